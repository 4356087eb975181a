#include "bluetooth/device_access.h"

#include "bluetooth/device_ids.h"
#include "bluetooth/gatt_uuids.h"
#include "bluetooth/unicode_trim.h"

namespace kestro::bluetooth {

namespace {

struct OpenTexts {
    std::string_view typed_start, typed_await, start, await;
};

constexpr OpenTexts SYSTEM_OPEN_TEXTS{"Get typed BLE device failed: ", "Await typed BLE device failed: ",
                                      "Get BLE device failed: ", "Await BLE device failed: "};
constexpr OpenTexts ADDRESS_OPEN_TEXTS{
    "Get BLE device by typed address failed: ", "Await BLE device by typed address failed: ",
    "Get BLE device by address failed: ", "Await BLE device by address failed: "};

const PlatformError MISSING_DEVICE{platform_code::NOT_FOUND, "Element not found."};

ble::AddressType platform_address_type(std::uint32_t raw)
{
    switch (raw) {
        case 0:
            return ble::AddressType::public_address;
        case 1:
            return ble::AddressType::random;
        default:
            return ble::AddressType::unspecified;
    }
}

std::expected<DevicePtr, std::string> open_by_address(DeviceLink& link, std::uint64_t address,
                                                      std::optional<std::uint32_t> address_type, const OpenTexts& texts)
{
    std::optional<ble::AddressType> type;
    if (address_type) type = platform_address_type(*address_type);
    auto device = await_platform(link.platform.device_from_bluetooth_address_async(address, type),
                                 type ? texts.typed_start : texts.start, type ? texts.typed_await : texts.await);
    if (device && !*device) return std::unexpected(failed(type ? texts.typed_await : texts.await, MISSING_DEVICE));
    return device;
}

std::string structured_alone(const PlatformError& error)
{
    return structured_form(error);
}

}  // namespace

std::expected<Radios, std::string> find_bluetooth_radios(DeviceLink& link)
{
    auto listed = await_platform(link.platform.get_radios_async(), "Get radios failed: ", "Await radios failed: ");
    if (!listed) return std::unexpected(listed.error());
    Radios radios;
    for (std::uint32_t i = 0;; ++i) {
        auto radio = listed->at(i);
        if (!radio) break;
        auto kind = (*radio)->kind();
        if (!kind) return std::unexpected(failed("Read radio kind failed: ", kind.error()));
        if (*kind == ble::RadioKind::bluetooth) radios.push_back(std::move(*radio));
    }
    if (radios.empty()) return std::unexpected(std::string("No Bluetooth radio found"));
    return radios;
}

std::expected<bool, std::string> radios_on(const Radios& radios)
{
    for (const auto& radio : radios) {
        auto state = radio->state();
        if (!state) return std::unexpected(failed("Read Bluetooth radio state failed: ", state.error()));
        if (*state != ble::RadioState::on) return false;
    }
    return true;
}

std::expected<bool, std::string> read_radio_state(DeviceLink& link)
{
    auto radios = find_bluetooth_radios(link);
    if (!radios) return std::unexpected(radios.error());
    return radios_on(*radios);
}

std::expected<DevicePtr, std::string> system_get_ble_device(DeviceLink& link, std::uint64_t address,
                                                            std::optional<std::uint32_t> address_type)
{
    return open_by_address(link, address, address_type, SYSTEM_OPEN_TEXTS);
}

std::expected<DevicePtr, std::string> get_ble_device_by_address(DeviceLink& link, std::uint64_t address,
                                                                std::optional<std::uint32_t> address_type)
{
    return open_by_address(link, address, address_type, ADDRESS_OPEN_TEXTS);
}

std::expected<DevicePtr, std::string> resolve_ble_device(DeviceLink& link, const std::string& id)
{
    {
        auto cache = link.state.DEVICE_CACHE->read();
        if (auto it = cache->find(id); it != cache->end()) {
            const DeviceRecord record = it->second;
            auto address = parse_bluetooth_address(record.id);
            if (!address) address = parse_bluetooth_address(record.address);
            // The open runs under the read hold, so a cache writer waits until it has finished.
            if (address) return get_ble_device_by_address(link, *address, record.address_type);
        }
    }
    if (auto address = parse_bluetooth_address(id)) return get_ble_device_by_address(link, *address, std::nullopt);
    auto device = await_platform(link.platform.device_from_id_async(id),
                                 "Get BLE device by id failed: ", "Await BLE device by id failed: ");
    if (device && !*device) return std::unexpected(failed("Await BLE device by id failed: ", MISSING_DEVICE));
    return device;
}

std::expected<DeviceRecord, std::string> build_device_info(DeviceLink& link, ble::BleDevice& device,
                                                           const std::string& id, std::int16_t rssi, bool read_battery)
{
    auto address = device.bluetooth_address();
    if (!address) return std::unexpected(failed("Get Bluetooth address failed: ", address.error()));
    DeviceRecord record;
    record.address = format_bluetooth_address(*address);
    auto name = device.name();
    bool blank = !name || trim_unicode_space(*name).empty();
    record.name = !blank ? *name : std::string(UNKNOWN_DEVICE_NAME);
    auto status = device.connection_status();
    record.connected = status && *status == ble::ConnectionStatus::connected;
    record.id = id.empty() ? advertised_device_id(*address) : id;
    if (read_battery) {
        if (auto level = read_battery_level(link, device)) record.battery = *level;
    }
    record.rssi = rssi;
    return record;
}

std::expected<std::uint8_t, std::string> read_battery_level(DeviceLink& link, ble::BleDevice& device)
{
    auto services = await_platform(device.get_gatt_services_for_uuid_async(BATTERY_SERVICE_UUID, std::nullopt),
                                   "Get battery service failed: ", "Await battery service failed: ");
    if (!services) return std::unexpected(services.error());
    if (!services->status) return std::unexpected(structured_alone(services->status.error()));
    if (*services->status != ble::GATT_SUCCESS) return std::unexpected(std::string("Battery service is not reachable"));
    if (!services->services)
        return std::unexpected(failed("Read battery services failed: ", services->services.error()));
    for (std::uint32_t s = 0;; ++s) {
        auto service = services->services->at(s);
        if (!service) break;
        auto characteristics =
            await_platform((*service)->get_characteristics_for_uuid_async(BATTERY_LEVEL_UUID),
                           "Get battery characteristic failed: ", "Await battery characteristic failed: ");
        if (!characteristics) return std::unexpected(characteristics.error());
        if (!characteristics->status) return std::unexpected(structured_alone(characteristics->status.error()));
        if (*characteristics->status != ble::GATT_SUCCESS) continue;
        if (!characteristics->characteristics)
            return std::unexpected(
                failed("Read battery characteristics failed: ", characteristics->characteristics.error()));
        for (std::uint32_t c = 0;; ++c) {
            auto characteristic = characteristics->characteristics->at(c);
            if (!characteristic) break;
            auto properties = (*characteristic)->properties();
            if (!properties)
                return std::unexpected(failed("Read battery characteristic props failed: ", properties.error()));
            if (!(*properties & ble::PROPERTY_READ)) continue;
            auto read = await_platform((*characteristic)->read_value_async(),
                                       "Read battery value failed: ", "Await battery value failed: ");
            if (!read) return std::unexpected(read.error());
            if (!read->status) return std::unexpected(structured_alone(read->status.error()));
            if (*read->status != ble::GATT_SUCCESS) continue;
            if (!read->value) return std::unexpected(failed("Read battery buffer failed: ", read->value.error()));
            auto bytes = read_buffer_bytes(link.platform, *read->value);
            if (!bytes) return std::unexpected(bytes.error());
            if (bytes->empty()) continue;
            return (*bytes)[0];
        }
    }
    return std::unexpected(std::string("Battery service or characteristic not found"));
}

std::expected<std::vector<std::uint8_t>, std::string> read_buffer_bytes(ble::BlePlatform& platform,
                                                                        const ble::Buffer& buffer)
{
    auto reader = platform.data_reader_from_buffer(buffer);
    if (!reader) return std::unexpected(failed("Create DataReader failed: ", reader.error()));
    if (!*reader)
        return std::unexpected(
            failed("Create DataReader failed: ", PlatformError{platform_code::INVALID_POINTER, "Invalid pointer"}));
    auto length = (*reader)->unconsumed_buffer_length();
    if (!length) return std::unexpected(failed("Read buffer length failed: ", length.error()));
    std::vector<std::uint8_t> bytes(*length, 0);
    if (*length > 0) {
        if (auto read = (*reader)->read_bytes(bytes); !read)
            return std::unexpected(failed("Read buffer bytes failed: ", read.error()));
    }
    return bytes;
}

}  // namespace kestro::bluetooth
