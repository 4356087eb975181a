// The BLE port on BlueZ: radios, paired devices, device lookup, pairing and the factory.
#include "platform/bluez/backend.h"
#include "platform/bluez/bluez_names.h"
#include "platform/bluez/property_watch.h"
#include "platform/handler_registry.h"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace kestro::bluez {

namespace {

using namespace kestro::ble;

// find_all_devices_async() takes only this selector: the paired devices BlueZ knows.
constexpr const char* PAIRED_DEVICES_SELECTOR = "bluez:Device1[Paired=true]";

// bluetoothd gives an agent 25 s per question; a pairing may ask more than one.
constexpr int PAIR_TIMEOUT_MS = 90'000;

PlatformError error_of(const DbusFailure& failure)
{
    return failure.error;
}

bool service_absent(const DbusFailure& failure)
{
    return failure.is("org.freedesktop.DBus.Error.ServiceUnknown") ||
           failure.is("org.freedesktop.DBus.Error.NameHasNoOwner");
}

// ---- radios ----

class BluezRadio final : public Radio {
public:
    BluezRadio(const BackendPtr& backend, std::string path)
        : m_adapter(backend->bus, std::move(path), ADAPTER_INTERFACE)
    {
    }

    Result<RadioKind> kind() const override { return RadioKind::bluetooth; }

    Result<RadioState> state() const override
    {
        auto all = m_adapter.read();
        if (!all) return std::unexpected(error_of(all.error()));
        // Newer bluetoothd tells a blocked radio (rfkill) apart from one that is merely off.
        if (auto power_state = all->lookup("PowerState").as_string()) {
            if (*power_state == "on") return RadioState::on;
            if (*power_state == "off-blocked") return RadioState::disabled;
            return RadioState::off;
        }
        auto powered = all->lookup("Powered").as_bool();
        if (!powered) return std::unexpected(missing_property(m_adapter.path(), "Powered"));
        return *powered ? RadioState::on : RadioState::off;
    }

private:
    mutable PropertyWatch m_adapter;
};

// ---- pairing ----

DevicePairingResultStatus pairing_status_for(const DbusFailure& failure, bool refused_by_us)
{
    static constexpr std::array<std::pair<std::string_view, DevicePairingResultStatus>, 8> STATUSES{{
        {"org.bluez.Error.AlreadyExists", 3},            // AlreadyPaired
        {"org.bluez.Error.AuthenticationFailed", 9},     // AuthenticationFailure
        {"org.bluez.Error.AuthenticationTimeout", 7},    // AuthenticationTimeout
        {"org.bluez.Error.AuthenticationCanceled", 14},  // PairingCanceled
        {"org.bluez.Error.ConnectionAttemptFailed", 4},  // ConnectionRejected
        {"org.bluez.Error.InProgress", 15},              // OperationAlreadyInProgress
        {"org.bluez.Error.NotReady", 1},                 // NotReadyToPair
        {"org.bluez.Error.AuthenticationRejected", 9},
    }};
    // bluetoothd reports our own agent's refusal and the peripheral's alike; we know which.
    if (failure.is("org.bluez.Error.AuthenticationRejected") && refused_by_us) return 17;  // RejectedByHandler
    for (const auto& [name, status] : STATUSES)
        if (failure.is(name)) return status;
    return 19;  // Failed
}

class BluezCustomPairing final : public CustomPairing {
public:
    BluezCustomPairing(BackendPtr backend, std::string path)
        : m_backend(std::move(backend)), m_path(std::move(path)), m_handlers(std::make_shared<Handlers>())
    {
    }

    Result<EventToken> add_pairing_requested(PairingRequestedHandler handler) override
    {
        return m_handlers->add(std::move(handler));
    }

    Status remove_pairing_requested(EventToken token) override
    {
        if (!m_handlers->remove(token)) return std::unexpected(unknown_handler_token());
        return {};
    }

    Started<PairingResult> pair_with_protection_level_async(std::uint32_t kinds, ProtectionLevel) override
    {
        // BlueZ has no minimum protection level for an outgoing pairing: the ceremony follows
        // from the agent's capability (from `kinds`) and the peripheral's.
        auto handlers = m_handlers;
        auto lease = m_backend->agent->begin(m_path, kinds, [handlers](PairingRequest* request) -> Status {
            for (const auto& handler : handlers->handlers()) (void)handler(request);
            return {};
        });
        if (!lease) return std::unexpected(error_of(lease.error()));

        std::shared_ptr<PairingAgent::Lease> held(std::move(*lease));
        return Pending<PairingResult>([backend = m_backend, path = m_path, held]() mutable -> Result<PairingResult> {
            auto reply = backend->bus->call(path, DEVICE_INTERFACE, "Pair", nullptr, nullptr, PAIR_TIMEOUT_MS);
            bool refused = held->refused_a_request();
            if (!reply && reply.error().error.code == platform_code::TIMEOUT)
                (void)backend->bus->call(path, DEVICE_INTERFACE, "CancelPairing", nullptr, nullptr,
                                         PROPERTY_TIMEOUT_MS);
            held.reset();  // the agent is unregistered before the result is looked at
            if (reply) return PairingResult{DevicePairingResultStatus{0}};
            const auto& failure = reply.error();
            if (is_transport_failure(failure) || failure.error.code == platform_code::TIMEOUT ||
                failure.error.code == platform_code::NOT_FOUND)
                return std::unexpected(failure.error);
            return PairingResult{pairing_status_for(failure, refused)};
        });
    }

private:
    using Handlers = HandlerRegistry<PairingRequestedHandler>;

    BackendPtr m_backend;
    std::string m_path;
    // Shared with the agent's route, which may still run once this object has gone.
    std::shared_ptr<Handlers> m_handlers;
};

class BluezDevicePairing final : public DevicePairing {
public:
    BluezDevicePairing(BackendPtr backend, std::string path) : m_backend(std::move(backend)), m_path(std::move(path)) {}

    Result<bool> is_paired() const override { return read_bool("Paired"); }

    Result<bool> can_pair() const override
    {
        // Outgoing pairing works with any device BlueZ knows, unless the user blocked it.
        auto blocked = read_bool("Blocked");
        if (!blocked) return std::unexpected(blocked.error());
        return !*blocked;
    }

    Result<std::shared_ptr<CustomPairing>> custom() override
    {
        return std::make_shared<BluezCustomPairing>(m_backend, m_path);
    }

    Started<UnpairingResult> unpair_async() override
    {
        return Pending<UnpairingResult>([backend = m_backend, path = m_path]() -> Result<UnpairingResult> {
            std::string adapter = path.substr(0, path.rfind('/'));
            if (auto owner = backend->bus->get_property(path, DEVICE_INTERFACE, "Adapter"))
                adapter = owner->as_string().value_or(adapter);
            auto removed = backend->bus->call(adapter, ADAPTER_INTERFACE, "RemoveDevice",
                                              g_variant_new("(o)", path.c_str()), nullptr);
            if (removed) return UnpairingResult{DeviceUnpairingResultStatus{0}};  // Unpaired
            const auto& failure = removed.error();
            if (is_transport_failure(failure)) return std::unexpected(failure.error);
            if (failure.is(ERROR_DOES_NOT_EXIST) || failure.error.code == platform_code::NOT_FOUND)
                return UnpairingResult{DeviceUnpairingResultStatus{1}};  // AlreadyUnpaired
            if (failure.is(ERROR_IN_PROGRESS)) return UnpairingResult{DeviceUnpairingResultStatus{2}};
            if (failure.error.code == platform_code::ACCESS_DENIED)
                return UnpairingResult{DeviceUnpairingResultStatus{3}};
            return UnpairingResult{DeviceUnpairingResultStatus{4}};  // Failed
        });
    }

private:
    Result<bool> read_bool(const char* name) const
    {
        auto value = m_backend->bus->get_property(m_path, DEVICE_INTERFACE, name);
        if (!value) return std::unexpected(error_of(value.error()));
        auto flag = value->as_bool();
        if (!flag) return std::unexpected(missing_property(m_path, name));
        return *flag;
    }

    BackendPtr m_backend;
    std::string m_path;
};

class BluezDeviceInformation final : public DeviceInformation {
public:
    BluezDeviceInformation(BackendPtr backend, std::string path)
        : m_backend(std::move(backend)), m_path(std::move(path))
    {
    }

    Result<std::string> id() const override { return m_path; }
    Result<std::shared_ptr<DevicePairing>> pairing() override
    {
        return std::make_shared<BluezDevicePairing>(m_backend, m_path);
    }

private:
    BackendPtr m_backend;
    std::string m_path;
};

// ---- the platform ----

class BluezPlatform final : public BlePlatform {
public:
    explicit BluezPlatform(BackendPtr backend) : m_backend(std::move(backend)) {}

    Started<PlatformList<std::shared_ptr<Radio>>> get_radios_async() override
    {
        return Pending<PlatformList<std::shared_ptr<Radio>>>(
            [backend = m_backend]() -> Result<PlatformList<std::shared_ptr<Radio>>> {
                PlatformList<std::shared_ptr<Radio>> radios;
                auto snapshot = backend->bus->managed_objects();
                if (!snapshot) {
                    // Without bluetoothd the machine has no Bluetooth radio to offer.
                    if (service_absent(snapshot.error())) return radios;
                    return std::unexpected(error_of(snapshot.error()));
                }
                for (const auto& [path, interfaces] : snapshot->objects)
                    if (interfaces.contains(ADAPTER_INTERFACE))
                        radios.items.emplace_back(std::make_shared<BluezRadio>(backend, path));
                return radios;
            });
    }

    Result<std::string> ble_device_selector() override { return std::string(PAIRED_DEVICES_SELECTOR); }

    Started<PlatformList<std::shared_ptr<DeviceInformation>>> find_all_devices_async(
        const std::string& selector) override
    {
        if (selector != PAIRED_DEVICES_SELECTOR)
            return std::unexpected(
                PlatformError{bluez_code::INVALID_ARGUMENT, fmt::format("Unknown device selector \"{}\"", selector)});
        return Pending<PlatformList<std::shared_ptr<DeviceInformation>>>(
            [backend = m_backend]() -> Result<PlatformList<std::shared_ptr<DeviceInformation>>> {
                PlatformList<std::shared_ptr<DeviceInformation>> devices;
                auto snapshot = backend->bus->managed_objects();
                if (!snapshot) {
                    if (service_absent(snapshot.error())) return devices;
                    return std::unexpected(error_of(snapshot.error()));
                }
                for (const auto& [path, interfaces] : snapshot->objects) {
                    auto device = interfaces.find(DEVICE_INTERFACE);
                    if (device != interfaces.end() && device->second.lookup("Paired").as_bool().value_or(false))
                        devices.items.emplace_back(make_device_information(backend, path));
                }
                return devices;
            });
    }

    Started<std::shared_ptr<BleDevice>> device_from_id_async(const std::string& id) override
    {
        return Pending<std::shared_ptr<BleDevice>>([backend = m_backend, id]() -> Result<std::shared_ptr<BleDevice>> {
            if (!g_variant_is_object_path(id.c_str()))
                return std::unexpected(unknown_device(fmt::format("No Bluetooth device has the id \"{}\"", id)));
            auto address = backend->bus->get_property(id, DEVICE_INTERFACE, "Address");
            if (!address) {
                if (address.error().error.code == platform_code::NOT_FOUND)
                    return std::unexpected(unknown_device(fmt::format("No Bluetooth device has the id \"{}\"", id)));
                return std::unexpected(error_of(address.error()));
            }
            return make_device(backend, id);
        });
    }

    Started<std::shared_ptr<BleDevice>> device_from_bluetooth_address_async(std::uint64_t address,
                                                                            std::optional<AddressType> type) override
    {
        return Pending<std::shared_ptr<BleDevice>>([backend = m_backend, address,
                                                    type]() -> Result<std::shared_ptr<BleDevice>> {
            auto snapshot = backend->bus->managed_objects();
            if (!snapshot) return std::unexpected(error_of(snapshot.error()));
            const char* wanted_type = !type                                  ? nullptr
                                      : *type == AddressType::public_address ? "public"
                                      : *type == AddressType::random         ? "random"
                                                                             : nullptr;
            // Object paths sort by adapter, so the first adapter that knows the device wins.
            for (const auto& [path, interfaces] : snapshot->objects) {
                auto device = interfaces.find(DEVICE_INTERFACE);
                if (device == interfaces.end()) continue;
                auto text = device->second.lookup("Address").as_string();
                if (!text || parse_address_text(*text) != address) continue;
                if (wanted_type && device->second.lookup("AddressType").as_string() != wanted_type) continue;
                return make_device(backend, path);
            }
            return std::unexpected(
                unknown_device(fmt::format("No Bluetooth device with the address {} is known", address_text(address))));
        });
    }

    Started<std::shared_ptr<GattSession>> gatt_session_from_device_id_async(
        const std::string& bluetooth_device_id) override
    {
        return Pending<std::shared_ptr<GattSession>>(
            [backend = m_backend, id = bluetooth_device_id]() -> Result<std::shared_ptr<GattSession>> {
                if (!g_variant_is_object_path(id.c_str()))
                    return std::unexpected(unknown_device(fmt::format("No Bluetooth device has the id \"{}\"", id)));
                auto address = backend->bus->get_property(id, DEVICE_INTERFACE, "Address");
                if (!address) return std::unexpected(error_of(address.error()));
                return make_gatt_session(backend, id);
            });
    }

    Result<std::unique_ptr<AdvertisementWatcher>> create_advertisement_watcher() override
    {
        return make_advertisement_watcher(m_backend);
    }

private:
    static PlatformError unknown_device(std::string message)
    {
        return PlatformError{platform_code::NOT_FOUND, std::move(message)};
    }

    BackendPtr m_backend;
};

}  // namespace

// ---- shared helpers ----

std::optional<std::uint64_t> parse_address_text(std::string_view text)
{
    if (text.size() != 17) return std::nullopt;
    std::uint64_t address = 0;
    for (std::size_t i = 0; i < 17; ++i) {
        char c = text[i];
        if (i % 3 == 2) {
            if (c != ':') return std::nullopt;
            continue;
        }
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                           : -1;
        if (digit < 0) return std::nullopt;
        address = address << 4 | static_cast<std::uint64_t>(digit);
    }
    return address;
}

std::string address_text(std::uint64_t address)
{
    return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", (address >> 40) & 0xFF, (address >> 32) & 0xFF,
                       (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF);
}

std::uint32_t property_bits(const std::vector<std::string>& flags)
{
    static constexpr std::array<std::pair<std::string_view, std::uint32_t>, 16> BITS{{
        {"broadcast", PROPERTY_BROADCAST},
        {"read", PROPERTY_READ},
        {"encrypt-read", PROPERTY_READ},
        {"encrypt-authenticated-read", PROPERTY_READ},
        {"secure-read", PROPERTY_READ},
        {"write-without-response", PROPERTY_WRITE_WITHOUT_RESPONSE},
        {"write", PROPERTY_WRITE},
        {"encrypt-write", PROPERTY_WRITE},
        {"encrypt-authenticated-write", PROPERTY_WRITE},
        {"secure-write", PROPERTY_WRITE},
        {"notify", PROPERTY_NOTIFY},
        {"indicate", PROPERTY_INDICATE},
        {"authenticated-signed-writes", 0x40},
        {"extended-properties", 0x80},
        {"reliable-write", 0x100},
        {"writable-auxiliaries", 0x200},
    }};
    std::uint32_t bits = 0;
    for (const auto& flag : flags)
        for (const auto& [name, bit] : BITS)
            if (flag == name) bits |= bit;
    return bits;
}

PlatformError closed_error()
{
    return {bluez_code::OBJECT_CLOSED, "The object has been closed."};
}

PlatformError missing_property(const std::string& path, const char* name)
{
    return {platform_code::NOT_FOUND, fmt::format("BlueZ gives no {} for {}", name, path)};
}

PlatformError unknown_handler_token()
{
    return {platform_code::NOT_FOUND, "No handler is registered with this token"};
}

bool is_transport_failure(const DbusFailure& failure)
{
    // Local failures (closed connection, broken pipe) carry no D-Bus name; a vanished
    // bluetoothd shows as an unknown service.
    if (failure.name.empty()) return failure.error.code != platform_code::TIMEOUT;
    return failure.is("org.freedesktop.DBus.Error.ServiceUnknown") ||
           failure.is("org.freedesktop.DBus.Error.NameHasNoOwner") ||
           failure.is("org.freedesktop.DBus.Error.Disconnected");
}

ble::Status DiscoverySessions::acquire(const std::string& adapter_path)
{
    std::lock_guard lock(m_mutex);
    int& users = m_users[adapter_path];
    if (users == 0) {
        // Only LE devices: the companion never speaks BR/EDR, and bluetoothd would otherwise
        // alternate between both transports.
        GVariantBuilder filter;
        g_variant_builder_init(&filter, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&filter, "{sv}", "Transport", g_variant_new_string("le"));
        auto filtered = m_bus->call(adapter_path, ADAPTER_INTERFACE, "SetDiscoveryFilter",
                                    g_variant_new("(a{sv})", &filter), nullptr, PROPERTY_TIMEOUT_MS);
        if (!filtered) return std::unexpected(filtered.error().error);
        auto started =
            m_bus->call(adapter_path, ADAPTER_INTERFACE, "StartDiscovery", nullptr, nullptr, PROPERTY_TIMEOUT_MS);
        // InProgress: this connection already discovers there (a session we lost count of).
        if (!started && !started.error().is(ERROR_IN_PROGRESS)) return std::unexpected(started.error().error);
    }
    ++users;
    return {};
}

ble::Status DiscoverySessions::release(const std::string& adapter_path)
{
    std::lock_guard lock(m_mutex);
    auto found = m_users.find(adapter_path);
    if (found == m_users.end() || found->second == 0) return {};
    if (--found->second > 0) return {};
    m_users.erase(found);
    auto stopped = m_bus->call(adapter_path, ADAPTER_INTERFACE, "StopDiscovery", nullptr, nullptr, PROPERTY_TIMEOUT_MS);
    if (!stopped) return std::unexpected(stopped.error().error);
    return {};
}

std::shared_ptr<ble::DeviceInformation> make_device_information(BackendPtr backend, std::string path)
{
    return std::make_shared<BluezDeviceInformation>(std::move(backend), std::move(path));
}

}  // namespace kestro::bluez

namespace kestro::ble {

Result<std::unique_ptr<BlePlatform>> make_system_ble_platform()
{
    auto bus = bluez::Bus::connect_system();
    if (!bus) return std::unexpected(bus.error());
    auto backend = std::make_shared<bluez::Backend>();
    backend->bus = *bus;
    backend->agent = std::make_shared<bluez::PairingAgent>(*bus);
    backend->discovery = std::make_shared<bluez::DiscoverySessions>(*bus);
    return std::make_unique<bluez::BluezPlatform>(std::move(backend));
}

}  // namespace kestro::ble
