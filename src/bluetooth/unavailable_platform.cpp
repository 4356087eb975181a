#include "bluetooth/unavailable_platform.h"

namespace kestro::bluetooth {

namespace {

class UnavailableBlePlatform final : public ble::BlePlatform {
public:
    explicit UnavailableBlePlatform(PlatformError error) : m_error(std::move(error)) {}

    ble::Started<ble::PlatformList<std::shared_ptr<ble::Radio>>> get_radios_async() override { return fail(); }
    ble::Result<std::string> ble_device_selector() override { return fail(); }
    ble::Started<ble::PlatformList<std::shared_ptr<ble::DeviceInformation>>> find_all_devices_async(
        const std::string&) override
    {
        return fail();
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
    std::unexpected<PlatformError> fail() const { return std::unexpected(m_error); }

    PlatformError m_error;
};

}  // namespace

std::unique_ptr<ble::BlePlatform> make_unavailable_ble_platform(PlatformError error)
{
    return std::make_unique<UnavailableBlePlatform>(std::move(error));
}

}  // namespace kestro::bluetooth
