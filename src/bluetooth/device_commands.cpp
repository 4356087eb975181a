#include "bluetooth/device_commands.h"

#include "app/arguments.h"
#include "bluetooth/button_listener.h"
#include "bluetooth/connection_monitor.h"
#include "bluetooth/device_connect.h"
#include "bluetooth/device_disconnect.h"
#include "bluetooth/device_events.h"
#include "bluetooth/device_scan.h"
#include "bluetooth/heartbeat.h"

namespace kestro::bluetooth {

namespace detail {
std::uint64_t next_blocking_task_id()
{
    static std::atomic<std::uint64_t> next{1};
    return next++;
}
}  // namespace detail

namespace {

using Done = std::expected<void, std::string>;

void scan_devices(DeviceLink& link, const Invoke& invoke)
{
    run_winrt_blocking<std::vector<DeviceRecord>>(
        link, [&link] { return scan_ble_devices(link); },
        [responder = invoke.responder](std::expected<std::vector<DeviceRecord>, std::string> result) {
            if (!result) return responder.reject(result.error());
            OrderedJson list = OrderedJson::array();
            for (const auto& record : *result) list.push_back(device_record_json(record));
            responder.resolve_ordered(list);
        });
}

void connect_device(DeviceLink& link, const Invoke& invoke)
{
    auto id = string_argument(invoke, "device_id");
    if (!id) return invoke.responder.reject(id.error());
    run_winrt_blocking<DeviceRecord>(
        link, [&link, id = *id] { return system_connect(link, id); },
        [&link, responder = invoke.responder](std::expected<DeviceRecord, std::string> record) {
            if (!record) return responder.reject(record.error());
            spawn_start_heartbeat(link, record->id);
            link.runtime.spawn_blocking([&link, copy = *record] { monitor_connection(link, copy); });
            responder.resolve_ordered(device_record_json(*record));
        });
}

void disconnect_device(DeviceLink& link, const Invoke& invoke)
{
    auto id = string_argument(invoke, "device_id");
    if (!id) return invoke.responder.reject(id.error());
    run_winrt_blocking<void>(
        link, [&link, id = *id] { return disconnect_and_unpair(link, id); },
        [&link, responder = invoke.responder](Done result) {
            if (!result) return responder.reject(result.error());
            (void)emit_disconnect(link.events);
            responder.resolve(nullptr);
        });
}

void start_button_listener(DeviceLink& link, const Invoke& invoke)
{
    auto id = string_argument(invoke, "device_id");
    if (!id) return invoke.responder.reject(id.error());
    {
        // Claimed before the connection check, under one hold, so that two overlapping starts
        // cannot both start a listener. A failed check gives the claim back.
        auto listening = link.state.BUTTON_LISTENING->write();
        if (*listening) return invoke.responder.resolve(nullptr);
        *listening = true;
    }
    run_winrt_blocking<void>(
        link, [&link, id = *id] { return ensure_device_connected(link, id); },
        [&link, id = *id, responder = invoke.responder](Done connected) {
            if (!connected) {
                link.state.BUTTON_LISTENING->set(false);
                return responder.reject(connected.error());
            }
            spawn_start_heartbeat(link, id);
            link.runtime.spawn_blocking(
                [&link, id, listening = link.state.BUTTON_LISTENING] { run_button_listener(link, id, listening); });
            responder.resolve(nullptr);
        });
}

void stop_button_listener(DeviceLink& link, const Invoke& invoke)
{
    link.state.BUTTON_LISTENING->set(false);
    invoke.responder.resolve(nullptr);
}

void is_button_listening(DeviceLink& link, const Invoke& invoke)
{
    invoke.responder.resolve(link.state.BUTTON_LISTENING->get());
}

}  // namespace

void add_device_commands(CommandTable& table, DeviceLink& link)
{
    auto add = [&](std::string_view name, void (*run)(DeviceLink&, const Invoke&)) {
        table.add({name, CommandKind::asynchronous, [&link, run](const Invoke& invoke) { run(link, invoke); }});
    };
    add("scan_devices", scan_devices);
    add("connect_device", connect_device);
    add("disconnect_device", disconnect_device);
    add("is_button_listening", is_button_listening);
    add("start_button_listener", start_button_listener);
    add("stop_button_listener", stop_button_listener);
}

}  // namespace kestro::bluetooth
