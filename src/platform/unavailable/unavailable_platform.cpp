#include "platform/unavailable/unavailable_platform.h"

namespace kestro::bluetooth {

namespace {

const PlatformError NO_RADIO{platform_code::NOT_READY, "No Bluetooth radio found"};

class UnavailableBlePlatform final : public ble::BlePlatform {
public:
    ble::Started<ble::PlatformList<std::shared_ptr<ble::Radio>>> get_radios_async() override
    {
        return nothing<std::shared_ptr<ble::Radio>>();
    }
    ble::Result<std::string> ble_device_selector() override { return fail(); }
    ble::Started<ble::PlatformList<std::shared_ptr<ble::DeviceInformation>>> find_all_devices_async(
        const std::string&) override
    {
        return nothing<std::shared_ptr<ble::DeviceInformation>>();
    }
    ble::Started<std::shared_ptr<ble::BleDevice>> device_from_id_async(const std::string&) override { return fail(); }
    ble::Started<std::shared_ptr<ble::BleDevice>> device_from_bluetooth_address_async(
        std::uint64_t, std::optional<ble::AddressType>) override
    {
        return fail();
    }
    ble::Started<std::shared_ptr<ble::GattSession>> gatt_session_from_device_id_async(const std::string&) override
    {
        return fail();
    }
    ble::Result<std::unique_ptr<ble::AdvertisementWatcher>> create_advertisement_watcher() override { return fail(); }

private:
    template <class T>
    static ble::Started<ble::PlatformList<T>> nothing()
    {
        return ble::Pending<ble::PlatformList<T>>::ready(ble::PlatformList<T>{});
    }
    static std::unexpected<PlatformError> fail() { return std::unexpected(NO_RADIO); }
};

}  // namespace

std::unique_ptr<ble::BlePlatform> make_unavailable_ble_platform()
{
    return std::make_unique<UnavailableBlePlatform>();
}

}  // namespace kestro::bluetooth
