#include "bluetooth/connection_monitor.h"

#include "bluetooth/device_access.h"
#include "bluetooth/device_events.h"

#include <fmt/format.h>

namespace kestro::bluetooth {

namespace {

bool still_current(DeviceLink& link, const DeviceRecord& record)
{
    auto current = link.state.CURRENT_DEVICE_ID->read();
    const std::optional<std::string>& id = *current;
    return id && *id == record.id;
}

void report_loss(DeviceLink& link, const DeviceRecord& record, std::string_view reason)
{
    {
        // Checked and cleared under one hold: a device connected in the meantime keeps its id.
        auto current = link.state.CURRENT_DEVICE_ID->write();
        const std::optional<std::string>& id = *current;
        if (!id || *id != record.id) return;
        current->reset();
    }
    std::shared_ptr<ble::GattSession> session;
    {
        auto sessions = link.state.GATT_SESSIONS->write();
        if (auto it = sessions->find(record.id); it != sessions->end()) {
            session = std::move(it->second);
            sessions->erase(it);
        }
    }
    session.reset();  // released without closing: the link is gone already
    link.state.BUTTON_LISTENING->set(false);
    link.state.HEARTBEAT_RUNNING->set(false);
    (void)emit_connection_lost(link.events, {record.id, record.name, record.address, std::string(reason)});
}

}  // namespace

void monitor_connection(DeviceLink& link, const DeviceRecord& record)
{
    auto device = resolve_ble_device(link, record.id);
    if (!device) {
        link.print_line(fmt::format("Connection monitor task error: {}", device.error()));
        return;
    }
    unsigned radio_error_count = 0;
    bool radio_on = false;
    for (;;) {
        if (!still_current(link, record)) return;
        link.clock.sleep_for(MONITOR_INTERVAL);
        if (!still_current(link, record)) return;
        auto radio = read_radio_state(link);
        if (!radio) {
            link.print_line(fmt::format("Bluetooth radio check error: {}", radio.error()));
            if (++radio_error_count >= 2) return report_loss(link, record, ConnectionLostReason::bluetooth_off);
            continue;
        }
        radio_error_count = 0;
        radio_on = *radio;
        auto reason = radio_on ? ConnectionLostReason::device_disconnected : ConnectionLostReason::bluetooth_off;
        auto status = (*device)->connection_status();
        if (!status) {
            link.print_line(fmt::format("Connection status check error: {}", display_form(status.error())));
            return report_loss(link, record, reason);
        }
        if (*status == ble::ConnectionStatus::connected && radio_on) continue;
        return report_loss(link, record, reason);
    }
}

}  // namespace kestro::bluetooth
