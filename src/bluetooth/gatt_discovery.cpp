#include "bluetooth/gatt_discovery.h"

#include "bluetooth/device_access.h"

#include <fmt/format.h>

#include <utility>

namespace kestro::bluetooth {

namespace {

struct SearchTexts {
    std::uint32_t wanted;
    std::string_view get_service, await_service, read_services;
    std::string_view get_characteristic, await_characteristic, read_characteristics, read_props;
    bool heartbeat;  // trace lines, counts and dumps
};

constexpr SearchTexts BUTTON_SEARCH{ble::PROPERTY_NOTIFY,
                                    "Get button service failed: ",
                                    "Await button service failed: ",
                                    "Read button services failed: ",
                                    "Get button characteristic failed: ",
                                    "Await button characteristic failed: ",
                                    "Read button characteristics failed: ",
                                    "Read button characteristic props failed: ",
                                    false};
constexpr SearchTexts HEARTBEAT_SEARCH{ble::PROPERTY_WRITE | ble::PROPERTY_WRITE_WITHOUT_RESPONSE,
                                       "Get heartbeat service failed: ",
                                       "Await heartbeat service failed: ",
                                       "Read heartbeat services failed: ",
                                       "Get heartbeat characteristic failed: ",
                                       "Await heartbeat characteristic failed: ",
                                       "Read heartbeat characteristics failed: ",
                                       "Read heartbeat characteristic props failed: ",
                                       true};

void trace(DeviceLink& link, const SearchTexts& texts, std::string_view line)
{
    if (texts.heartbeat) link.print_line(fmt::format("Heartbeat discovery: {}", line));
}

// Runs the dump for a failed heartbeat search; its own failure only adds a line.
void dump_for(DeviceLink& link, ble::BleDevice& device, std::string_view tag)
{
    if (auto dumped = dump_gatt_debug(link, device, tag); !dumped)
        link.print_line(fmt::format("BLE GATT debug [{}] failed: {}", tag, dumped.error()));
}

std::expected<CharacteristicPtr, std::string> find_characteristic(DeviceLink& link, ble::BleDevice& device,
                                                                  const ble::BleUuid& service_uuid,
                                                                  const ble::BleUuid& characteristic_uuid,
                                                                  const SearchTexts& texts)
{
    using R = std::expected<CharacteristicPtr, std::string>;
    trace(link, texts,
          fmt::format("looking for service={} characteristic={}", service_uuid.to_string(),
                      characteristic_uuid.to_string()));
    auto services = await_platform(device.get_gatt_services_for_uuid_async(service_uuid, ble::CacheMode::uncached),
                                   texts.get_service, texts.await_service);
    if (!services) return R(std::unexpect, services.error());
    if (!services->status) return R(std::unexpect, structured_form(services->status.error()));
    trace(link, texts, fmt::format("target service status={}", gatt_status_text(*services->status)));
    if (*services->status != ble::GATT_SUCCESS) {
        if (!texts.heartbeat) return R(std::unexpect, "Button service is not reachable");
        dump_for(link, device, "heartbeat-service-unreachable");
        return R(std::unexpect, "Heartbeat service is not reachable");
    }
    if (!services->services) return R(std::unexpect, failed(texts.read_services, services->services.error()));
    if (texts.heartbeat) {
        auto count = services->services->size();
        if (!count) return R(std::unexpect, failed("Read heartbeat service count failed: ", count.error()));
        trace(link, texts, fmt::format("target service count={}", *count));
    }
    for (std::uint32_t s = 0;; ++s) {
        auto service = services->services->at(s);
        if (!service) break;
        auto characteristics = await_platform((*service)->get_characteristics_for_uuid_async(characteristic_uuid),
                                              texts.get_characteristic, texts.await_characteristic);
        if (!characteristics) return R(std::unexpect, characteristics.error());
        if (!characteristics->status) return R(std::unexpect, structured_form(characteristics->status.error()));
        trace(link, texts, fmt::format("target characteristic status={}", gatt_status_text(*characteristics->status)));
        if (*characteristics->status != ble::GATT_SUCCESS) continue;
        if (!characteristics->characteristics)
            return R(std::unexpect, failed(texts.read_characteristics, characteristics->characteristics.error()));
        if (texts.heartbeat) {
            auto count = characteristics->characteristics->size();
            if (!count) return R(std::unexpect, failed("Read heartbeat characteristic count failed: ", count.error()));
            trace(link, texts, fmt::format("target characteristic count={}", *count));
        }
        for (std::uint32_t c = 0;; ++c) {
            auto characteristic = characteristics->characteristics->at(c);
            if (!characteristic) break;
            auto properties = (*characteristic)->properties();
            if (!properties) return R(std::unexpect, failed(texts.read_props, properties.error()));
            trace(link, texts, fmt::format("candidate characteristic properties={}", property_names(*properties)));
            if (*properties & texts.wanted) {
                trace(link, texts, "writable heartbeat characteristic found");
                return std::move(*characteristic);
            }
        }
    }
    if (!texts.heartbeat) return R(std::unexpect, "Button event characteristic not found or does not support notify");
    dump_for(link, device, "heartbeat-characteristic-missing");
    return R(std::unexpect, "Heartbeat characteristic not found or does not support write");
}

template <class T>
std::string uuid_text(const ble::Result<T>& uuid)
{
    if (!uuid) return fmt::format("unreadable({})", structured_form(uuid.error()));
    return uuid->to_string(true);
}

}  // namespace

std::expected<CharacteristicPtr, std::string> find_button_characteristic(DeviceLink& link, ble::BleDevice& device,
                                                                         const ble::BleUuid& service,
                                                                         const ble::BleUuid& characteristic)
{
    return find_characteristic(link, device, service, characteristic, BUTTON_SEARCH);
}

std::expected<CharacteristicPtr, std::string> find_heartbeat_characteristic(DeviceLink& link, ble::BleDevice& device,
                                                                            const ble::BleUuid& service,
                                                                            const ble::BleUuid& characteristic)
{
    return find_characteristic(link, device, service, characteristic, HEARTBEAT_SEARCH);
}

std::expected<void, std::string> dump_gatt_debug(DeviceLink& link, ble::BleDevice& device, std::string_view tag)
{
    using R = std::expected<void, std::string>;
    auto print = [&](std::string_view line) { link.print_line(fmt::format("BLE GATT debug [{}]: {}", tag, line)); };
    auto services = await_platform(device.get_gatt_services_async(ble::CacheMode::uncached),
                                   "Get GATT services for debug failed: ", "Await GATT services for debug failed: ");
    if (!services) return R(std::unexpect, services.error());
    if (!services->status) return R(std::unexpect, failed("Read GATT services debug status failed: ", services->status.error()));
    print(fmt::format("services status={}", gatt_status_text(*services->status)));
    if (*services->status != ble::GATT_SUCCESS) return {};
    if (!services->services) return R(std::unexpect, failed("Read GATT services for debug failed: ", services->services.error()));
    auto service_count = services->services->size();
    if (!service_count) return R(std::unexpect, failed("Read GATT service count for debug failed: ", service_count.error()));
    print(fmt::format("service_count={}", *service_count));
    for (std::uint32_t s = 0;; ++s) {
        auto service = services->services->at(s);
        if (!service) break;
        std::string uuid = uuid_text((*service)->uuid());
        print(fmt::format("service uuid={}", uuid));
        auto started = (*service)->get_characteristics_async(ble::CacheMode::uncached);
        if (!started) {
            print(fmt::format("service uuid={} characteristics_error={}", uuid, structured_form(started.error())));
            continue;
        }
        auto characteristics = started->wait();
        if (!characteristics) return R(std::unexpect, failed("Await GATT characteristics for debug failed: ", characteristics.error()));
        if (!characteristics->status)
            return R(std::unexpect, failed("Read GATT characteristics debug status failed: ", characteristics->status.error()));
        print(fmt::format("service uuid={} characteristics_status={}", uuid, gatt_status_text(*characteristics->status)));
        if (*characteristics->status != ble::GATT_SUCCESS) continue;
        if (!characteristics->characteristics)
            return R(std::unexpect,
                     failed("Read GATT characteristics for debug failed: ", characteristics->characteristics.error()));
        auto count = characteristics->characteristics->size();
        if (!count) return R(std::unexpect, failed("Read GATT characteristic count for debug failed: ", count.error()));
        print(fmt::format("service uuid={} characteristic_count={}", uuid, *count));
        for (std::uint32_t c = 0;; ++c) {
            auto characteristic = characteristics->characteristics->at(c);
            if (!characteristic) break;
            auto properties = (*characteristic)->properties();
            std::string properties_text = properties ? property_names(*properties)
                                                     : fmt::format("unreadable({})", structured_form(properties.error()));
            print(fmt::format("characteristic uuid={} properties={}", uuid_text((*characteristic)->uuid()),
                              properties_text));
        }
    }
    return {};
}

std::string property_names(std::uint32_t properties)
{
    static constexpr std::pair<std::uint32_t, std::string_view> NAMES[] = {
        {ble::PROPERTY_READ, "read"},
        {ble::PROPERTY_WRITE, "write"},
        {ble::PROPERTY_WRITE_WITHOUT_RESPONSE, "writeWithoutResponse"},
        {ble::PROPERTY_NOTIFY, "notify"},
        {ble::PROPERTY_INDICATE, "indicate"},
    };
    std::string text;
    for (const auto& [bit, name] : NAMES) {
        if (!(properties & bit)) continue;
        if (!text.empty()) text.push_back('|');
        text += name;
    }
    return text.empty() ? "none" : text;
}

std::string gatt_status_text(ble::GattCommunicationStatus status)
{
    return fmt::format("GattCommunicationStatus({})", status);
}

}  // namespace kestro::bluetooth
