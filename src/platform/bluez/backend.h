// What every object of the BlueZ backend shares, and the small conversions they all use.
#pragma once

#include "platform/ble.h"
#include "platform/bluez/bus.h"
#include "platform/bluez/pairing_agent.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::bluez {

// Discovery sessions of this process, counted per adapter: bluetoothd allows one per client, and
// the device link may run two scans at once.
class DiscoverySessions {
public:
    explicit DiscoverySessions(std::shared_ptr<Bus> bus) : m_bus(std::move(bus)) {}
    // Starts discovery of LE devices on `adapter_path` unless this process already discovers
    // there.
    [[nodiscard]] ble::Status acquire(const std::string& adapter_path);
    // Stops it when the last user lets go.
    ble::Status release(const std::string& adapter_path);

private:
    std::shared_ptr<Bus> m_bus;
    std::mutex m_mutex;
    std::map<std::string, int> m_users;
};

struct Backend {
    std::shared_ptr<Bus> bus;
    std::shared_ptr<PairingAgent> agent;
    std::shared_ptr<DiscoverySessions> discovery;
};
using BackendPtr = std::shared_ptr<Backend>;

// "AA:BB:CC:DD:EE:FF" → the 48-bit address; none for any other text.
[[nodiscard]] std::optional<std::uint64_t> parse_address_text(std::string_view text);
[[nodiscard]] std::string address_text(std::uint64_t address);
// BlueZ's characteristic Flags → the port's PROPERTY_* bits.
[[nodiscard]] std::uint32_t property_bits(const std::vector<std::string>& flags);

[[nodiscard]] PlatformError closed_error();
[[nodiscard]] PlatformError missing_property(const std::string& path, const char* name);
// What a remove_xxx() answers for a token that no handler of it is registered with.
[[nodiscard]] PlatformError unknown_handler_token();

// Whether a failure means the service or the bus is gone, rather than a refusal by BlueZ.
[[nodiscard]] bool is_transport_failure(const DbusFailure& failure);

// Makes sure the device is connected and its GATT services are resolved, connecting it when
// needed. Gives GATT_SUCCESS, GATT_UNREACHABLE when the device cannot be reached or resolved in
// time, or an error when the bus fails.
[[nodiscard]] ble::Result<ble::GattCommunicationStatus> resolve_services(const Backend& backend,
                                                                         const std::string& device_path);

// ---- objects handed out to the device link ----

std::shared_ptr<ble::BleDevice> make_device(BackendPtr backend, std::string path);
std::shared_ptr<ble::DeviceInformation> make_device_information(BackendPtr backend, std::string path);
std::shared_ptr<ble::GattSession> make_gatt_session(BackendPtr backend, std::string device_path);
std::shared_ptr<ble::GattDeviceService> make_gatt_service(BackendPtr backend, std::string path,
                                                          std::string device_path);
std::shared_ptr<ble::GattCharacteristic> make_gatt_characteristic(BackendPtr backend, std::string path,
                                                                  std::string device_path);
std::unique_ptr<ble::AdvertisementWatcher> make_advertisement_watcher(BackendPtr backend);

// The GATT services of a device in handle order, optionally only those with `uuid`.
[[nodiscard]] std::expected<ble::PlatformList<std::shared_ptr<ble::GattDeviceService>>, DbusFailure> list_services(
    const BackendPtr& backend, const std::string& device_path, const std::optional<ble::BleUuid>& uuid);

}  // namespace kestro::bluez
