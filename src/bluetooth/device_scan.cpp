#include "bluetooth/device_scan.h"

#include "bluetooth/device_access.h"
#include "bluetooth/device_ids.h"
#include "bluetooth/unicode_trim.h"

#include <algorithm>
#include <map>
#include <memory>

namespace kestro::bluetooth {

namespace {

using AdvertisedDevices = Shared<std::unordered_map<std::string, DeviceRecord>>;

ble::Status on_advertisement_received(AdvertisedDevices& advertised, const ble::AdvertisementReceivedArgs* args)
{
    if (!args) return {};
    auto address = args->bluetooth_address();
    if (!address) return std::unexpected(address.error());
    std::optional<std::uint32_t> address_type;
    if (auto type = args->bluetooth_address_type()) address_type = static_cast<std::uint32_t>(*type);
    auto advertisement = args->advertisement();
    if (!advertisement) return std::unexpected(advertisement.error());
    auto name = (*advertisement)->local_name();
    std::string local_name = name ? *name : std::string();
    if (!name_passes_filter(local_name)) return {};
    auto rssi = args->raw_signal_strength_in_dbm();
    DeviceRecord record{.id = advertised_device_id(*address),
                        .name = std::move(local_name),
                        .address = format_bluetooth_address(*address),
                        .rssi = rssi ? *rssi : std::int16_t{0},
                        .connected = false,
                        .battery = std::nullopt,
                        .address_type = address_type};
    // A callback thread must never wait: while the map is held, the advertisement is dropped
    // and the device's next one counts.
    if (auto hold = advertised.try_write()) (**hold)[record.address] = std::move(record);
    return {};
}

// Runs the watch and returns what it heard, or the text of a failed set-up step.
std::expected<std::unordered_map<std::string, DeviceRecord>, std::string> watch_advertisements(DeviceLink& link)
{
    using R = std::expected<std::unordered_map<std::string, DeviceRecord>, std::string>;
    auto advertised = std::make_shared<AdvertisedDevices>();
    auto watcher = link.platform.create_advertisement_watcher();
    if (!watcher) return R(std::unexpect, failed("Create BLE advertisement watcher failed: ", watcher.error()));
    if (auto set = (*watcher)->set_scanning_mode(ble::ScanningMode::active); !set)
        return R(std::unexpect, set.error().message);
    // The handler keeps the map alive by itself, so a late callback after the scan still finds it.
    auto token = (*watcher)->add_received([advertised](const ble::AdvertisementReceivedArgs* args) {
        return on_advertisement_received(*advertised, args);
    });
    if (!token) return R(std::unexpect, token.error().message);
    if (auto started = (*watcher)->start(); !started) {
        (void)(*watcher)->remove_received(*token);
        return R(std::unexpect, started.error().message);
    }
    link.clock.sleep_for(SCAN_DURATION);
    (void)(*watcher)->stop();
    (void)(*watcher)->remove_received(*token);
    return *advertised->read();
}

}  // namespace

bool name_passes_filter(std::string_view name)
{
    return trim_unicode_space(name).starts_with(DEVICE_NAME_PREFIX);
}

bool compare_devices(const DeviceRecord& a, const DeviceRecord& b)
{
    if (a.connected != b.connected) return a.connected;
    if (a.rssi != b.rssi) return a.rssi > b.rssi;
    return a.name < b.name;  // byte-wise, as unsigned bytes
}

void sort_device_list(std::vector<DeviceRecord>& records)
{
    std::stable_sort(records.begin(), records.end(), compare_devices);
}

std::expected<std::vector<DeviceRecord>, std::string> list_paired_devices(DeviceLink& link)
{
    using R = std::expected<std::vector<DeviceRecord>, std::string>;
    auto selector = link.platform.ble_device_selector();
    if (!selector) return R(std::unexpect, failed("Get BLE selector failed: ", selector.error()));
    auto devices = await_platform(link.platform.find_all_devices_async(*selector),
                                  "Find BLE devices failed: ", "Await BLE devices failed: ");
    if (!devices) return R(std::unexpect, devices.error());
    auto size = devices->size();
    if (!size) return R(std::unexpect, failed("Get BLE device count failed: ", size.error()));
    std::vector<DeviceRecord> records;
    for (std::uint32_t i = 0; i < *size; ++i) {
        auto info = devices->at(i);
        if (!info) return R(std::unexpect, failed("Read BLE device info failed: ", info.error()));
        auto id = (*info)->id();
        if (!id) return R(std::unexpect, failed("Read BLE device id failed: ", id.error()));
        auto started = link.platform.device_from_id_async(*id);
        if (!started) return R(std::unexpect, failed("Get paired BLE device failed: ", started.error()));
        auto device = started->wait();
        if (!device || !*device) {
            PlatformError error =
                device ? PlatformError{platform_code::NOT_FOUND, "Element not found."} : device.error();
            link.print_line(failed("Skip paired BLE device that cannot be opened: ", error));
            continue;
        }
        auto record = build_device_info(link, **device, *id, 0, false);
        if (!record) return R(std::unexpect, record.error());
        if (!name_passes_filter(record->name)) continue;
        auto status = (*device)->connection_status();
        record->connected = status && *status == ble::ConnectionStatus::connected;
        records.push_back(std::move(*record));
    }
    return records;
}

std::expected<std::vector<DeviceRecord>, std::string> scan_ble_devices(DeviceLink& link)
{
    using R = std::expected<std::vector<DeviceRecord>, std::string>;
    auto radio_on = read_radio_state(link);
    if (!radio_on) return R(std::unexpect, radio_on.error());
    if (!*radio_on) return R(std::unexpect, "bluetooth_not_ready");

    std::map<std::string, DeviceRecord> found_devices;
    auto paired = list_paired_devices(link);
    if (!paired) return R(std::unexpect, paired.error());
    for (auto& record : *paired) found_devices.insert_or_assign(record.address, std::move(record));

    auto advertised = watch_advertisements(link);
    if (!advertised) return R(std::unexpect, advertised.error());
    for (const auto& advertisement : *advertised) {
        const std::string& address = advertisement.first;
        const DeviceRecord& record = advertisement.second;
        if (auto it = found_devices.find(address); it != found_devices.end()) {
            it->second.name = record.name;
            it->second.rssi = record.rssi;
            it->second.address_type = record.address_type;
        } else {
            found_devices.emplace(address, record);
        }
    }

    std::optional<std::string> current_id = link.state.CURRENT_DEVICE_ID->get();
    std::optional<DeviceRecord> cached;
    if (current_id) {
        auto cache = link.state.DEVICE_CACHE->read();
        if (auto it = cache->find(*current_id); it != cache->end()) cached = it->second;
    }

    std::vector<DeviceRecord> records;
    records.reserve(found_devices.size());
    for (auto& [address, record] : found_devices) records.push_back(std::move(record));
    if (current_id && cached) {
        auto it = std::ranges::find_if(records, [&](const DeviceRecord& r) { return r.address == cached->address; });
        if (it != records.end()) {
            it->connected = true;
            it->id = *current_id;
            if (!it->address_type) it->address_type = cached->address_type;
            it->battery = cached->battery;
            if (auto device = resolve_ble_device(link, *current_id))
                if (auto level = read_battery_level(link, **device)) it->battery = *level;
        }
    }
    sort_device_list(records);

    {
        auto cache = link.state.DEVICE_CACHE->write();
        cache->clear();
        for (const auto& record : records) {
            (*cache)[record.id] = record;
            (*cache)[record.address] = record;
        }
    }
    return records;
}

}  // namespace kestro::bluetooth
