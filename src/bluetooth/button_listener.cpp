#include "bluetooth/button_listener.h"

#include "bluetooth/device_access.h"
#include "bluetooth/device_events.h"
#include "bluetooth/gatt_discovery.h"
#include "bluetooth/gatt_uuids.h"

#include <fmt/format.h>

#include <future>

namespace kestro::bluetooth {

namespace {

ble::Status on_button_notification(DeviceLink& link, const std::string& device_id, bool value_in_first_byte,
                                   const ble::ValueChangedArgs* args)
{
    if (!args) return {};
    auto value = args->characteristic_value();
    if (!value) return std::unexpected(value.error());
    auto bytes = read_buffer_bytes(link.platform, *value);
    if (!bytes) return {};
    std::size_t index = value_in_first_byte ? 0 : 1;
    if (bytes->size() <= index) return {};
    (void)emit_button_event(link.events, {device_id, (*bytes)[index]});
    return {};
}

// The link state, or none when the read failed or did not answer within STATUS_TIMEOUT.
std::optional<ble::ConnectionStatus> connection_status_within_timeout(DeviceLink& link, const DevicePtr& device)
{
    auto future = link.runtime.blocking().submit([device] { return device->connection_status(); });
    if (future.wait_for(STATUS_TIMEOUT) != std::future_status::ready) return std::nullopt;
    auto status = future.get();
    if (!status) return std::nullopt;
    return *status;
}

struct ButtonSet {
    const ble::BleUuid& service;
    const ble::BleUuid& characteristic;
};

std::expected<void, std::string> listen(DeviceLink& link, const std::string& device_id, Shared<bool>& listening)
{
    using R = std::expected<void, std::string>;
    auto device = resolve_ble_device(link, device_id);
    if (!device) return R(std::unexpect, device.error());

    bool value_in_first_byte = false;
    auto characteristic = find_button_characteristic(link, **device, BUTTON_SERVICE_UUID_V1, BUTTON_CHAR_UUID_V1);
    if (!characteristic) {
        link.print_line(fmt::format("Button V1 characteristic unavailable: {}", characteristic.error()));
        link.print_line("Falling back to V2 button UUIDs");
        value_in_first_byte = true;
        characteristic = find_button_characteristic(link, **device, VENDOR_SERVICE_UUID, BUTTON_CHAR_UUID_V2);
        if (!characteristic) {
            link.print_line(fmt::format("Button V2 characteristic unavailable: {}", characteristic.error()));
            link.print_line("Falling back to V3 button UUIDs");
            characteristic = find_button_characteristic(link, **device, VENDOR_SERVICE_UUID, BUTTON_CHAR_UUID_V3);
            if (!characteristic) return R(std::unexpect, characteristic.error());
        }
    }
    auto& button = **characteristic;

    auto token = button.add_value_changed([&link, device_id, value_in_first_byte](const ble::ValueChangedArgs* args) {
        return on_button_notification(link, device_id, value_in_first_byte, args);
    });
    if (!token) return R(std::unexpect, failed("Register button notification failed: ", token.error()));
    auto subscribed =
        await_platform(button.write_client_characteristic_configuration_descriptor_async(ble::CccdValue::notify),
                       "Subscribe button notification failed: ", "Await subscribe button notification failed: ");
    if (!subscribed || *subscribed != ble::GATT_SUCCESS) {
        // No handler outlives a listener that never started: a subscription that went through
        // despite a failed await would otherwise keep sending button events.
        (void)button.remove_value_changed(*token);
        if (!subscribed) return R(std::unexpect, subscribed.error());
        return R(std::unexpect, fmt::format("Subscribe button notification failed: {}", gatt_status_text(*subscribed)));
    }

    auto lost = [&](std::string_view reason) {
        (void)emit_connection_lost(link.events, {device_id, "", "", std::string(reason)});
    };
    // Listed at the first check, then only read: this check runs ten times a second for as long
    // as the device stays connected.
    Radios radios;
    while (listening.get()) {
        link.clock.sleep_for(LISTENER_CHECK_INTERVAL);
        if (radios.empty()) radios = find_bluetooth_radios(link).value_or(Radios{});
        auto radio = radios.empty() ? false : radios_on(radios).value_or(false);
        if (!radio) {
            link.print_line("Bluetooth radio is off, disconnecting");
            lost(ConnectionLostReason::bluetooth_off);
            break;
        }
        auto status = connection_status_within_timeout(link, *device);
        if (!status) {
            link.print_line("Failed to get connection status or timeout, assuming disconnected");
            lost(ConnectionLostReason::device_disconnected);
            break;
        }
        if (*status != ble::ConnectionStatus::connected) {
            lost(ConnectionLostReason::device_disconnected);
            break;
        }
    }

    listening.set(false);
    (void)button.remove_value_changed(*token);
    if (auto started = button.write_client_characteristic_configuration_descriptor_async(ble::CccdValue::none))
        (void)started->wait();
    return {};
}

}  // namespace

std::expected<void, std::string> ensure_device_connected(DeviceLink& link, const std::string& device_id)
{
    using R = std::expected<void, std::string>;
    auto device = resolve_ble_device(link, device_id);
    if (!device) return R(std::unexpect, device.error());
    if (auto status = (*device)->connection_status(); status && *status == ble::ConnectionStatus::connected) return {};
    auto services = await_platform((*device)->get_gatt_services_async(ble::CacheMode::uncached),
                                   "Connect before listening failed: ", "Await connect before listening failed: ");
    if (!services) return R(std::unexpect, services.error());
    if (!services->status) return R(std::unexpect, structured_form(services->status.error()));
    if (*services->status != ble::GATT_SUCCESS) return R(std::unexpect, "Device is not connected");
    return {};
}

void run_button_listener(DeviceLink& link, const std::string& device_id, const std::shared_ptr<Shared<bool>>& listening)
{
    auto result = listen(link, device_id, *listening);
    if (!result) link.print_line(fmt::format("Button listener error: {}", result.error()));
    listening->set(false);
}

}  // namespace kestro::bluetooth
