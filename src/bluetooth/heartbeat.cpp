#include "bluetooth/heartbeat.h"

#include "bluetooth/device_access.h"
#include "bluetooth/gatt_discovery.h"
#include "bluetooth/gatt_uuids.h"

#include <fmt/format.h>

namespace kestro::bluetooth {

namespace {

std::expected<void, std::string> write_heartbeat(DeviceLink& link, ble::GattCharacteristic& characteristic)
{
    using R = std::expected<void, std::string>;
    auto writer = link.platform.create_data_writer();
    if (!writer) return R(std::unexpect, failed("Create DataWriter failed: ", writer.error()));
    const std::uint8_t byte = HEARTBEAT_BYTE;
    if (auto written = (*writer)->write_bytes({&byte, 1}); !written)
        return R(std::unexpect, failed("Write bytes to buffer failed: ", written.error()));
    auto buffer = (*writer)->detach_buffer();
    if (!buffer) return R(std::unexpect, failed("Detach buffer failed: ", buffer.error()));
    auto properties = characteristic.properties();
    if (!properties) return R(std::unexpect, failed("Read write characteristic props failed: ", properties.error()));
    ble::WriteOption option;
    if (*properties & ble::PROPERTY_WRITE)
        option = ble::WriteOption::with_response;
    else if (*properties & ble::PROPERTY_WRITE_WITHOUT_RESPONSE)
        option = ble::WriteOption::without_response;
    else
        return R(std::unexpect, "Characteristic does not support write");
    link.print_line(fmt::format("Heartbeat write: option={} properties={}",
                                option == ble::WriteOption::with_response ? "withResponse" : "withoutResponse",
                                property_names(*properties)));
    auto status = await_platform(characteristic.write_value_with_option_async(std::move(*buffer), option),
                                 "Write characteristic value failed: ", "Await write characteristic value failed: ");
    if (!status) return R(std::unexpect, status.error());
    if (*status != ble::GATT_SUCCESS)
        return R(std::unexpect, fmt::format("Write characteristic value failed: {}", gatt_status_text(*status)));
    return {};
}

// The loop's body; an error text only for a device that cannot be resolved.
std::expected<void, std::string> heartbeat(DeviceLink& link, const std::string& device_id, Shared<bool>& running)
{
    using R = std::expected<void, std::string>;
    auto device = resolve_ble_device(link, device_id);
    if (!device) return R(std::unexpect, device.error());

    auto characteristic = find_heartbeat_characteristic(link, **device, VENDOR_SERVICE_UUID, HEARTBEAT_CHAR_UUID_V2);
    if (!characteristic) {
        link.print_line(fmt::format("Heartbeat V2 characteristic unavailable: {}", characteristic.error()));
        link.print_line("Falling back to V3 heartbeat UUID");
        auto v3 = find_heartbeat_characteristic(link, **device, VENDOR_SERVICE_UUID, HEARTBEAT_CHAR_UUID_V3);
        if (!v3) {
            link.print_line(fmt::format("Heartbeat disabled: V2={}; V3={}", characteristic.error(), v3.error()));
            return {};
        }
        characteristic = std::move(v3);
    }

    unsigned failure_count = 0;
    for (;;) {
        {
            auto current = link.state.CURRENT_DEVICE_ID->read();
            const std::optional<std::string>& id = *current;
            if (!id || *id != device_id) return {};
        }
        if (!running.get()) return {};
        auto radio = read_radio_state(link);
        if (!radio || !*radio) {
            link.print_line("Bluetooth radio is off, stopping heartbeat");
            return {};
        }
        auto status = (*device)->connection_status();
        if (!status || *status != ble::ConnectionStatus::connected) return {};
        if (auto written = write_heartbeat(link, **characteristic)) {
            failure_count = 0;
        } else {
            link.print_line(fmt::format("Heartbeat write failed: {}", written.error()));
            if (++failure_count >= HEARTBEAT_FAILURE_LIMIT) {
                link.print_line(fmt::format("Heartbeat failed {} times, stopping", HEARTBEAT_FAILURE_LIMIT));
                return {};
            }
        }
        link.clock.sleep_for(HEARTBEAT_INTERVAL);
    }
}

}  // namespace

void spawn_start_heartbeat(DeviceLink& link, std::string device_id)
{
    link.runtime.spawn([&link, id = std::move(device_id)]() mutable {
        start_heartbeat(link, std::move(id), link.state.HEARTBEAT_RUNNING);
    });
}

void start_heartbeat(DeviceLink& link, std::string device_id, std::shared_ptr<Shared<bool>> running)
{
    {
        auto flag = running->write();
        if (*flag) return;
        *flag = true;
    }
    link.runtime.spawn_blocking(
        [&link, id = std::move(device_id), running = std::move(running)] { run_heartbeat_loop(link, id, running); });
}

void run_heartbeat_loop(DeviceLink& link, const std::string& device_id, const std::shared_ptr<Shared<bool>>& running)
{
    if (auto result = heartbeat(link, device_id, *running); !result)
        link.print_line(fmt::format("Heartbeat task error: {}", result.error()));
    running->set(false);
}

}  // namespace kestro::bluetooth
