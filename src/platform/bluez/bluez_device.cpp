// Devices (Device1) and GATT sessions: identity, link state, services and the kept connection.
#include "platform/bluez/backend.h"
#include "platform/bluez/bluez_names.h"
#include "platform/bluez/property_watch.h"

#include <atomic>

namespace kestro::bluez {

namespace {

using namespace kestro::ble;
using namespace std::chrono_literals;

// How long a services request waits for bluetoothd to resolve the services of a device it has
// just connected.
constexpr auto SERVICES_RESOLVE_TIMEOUT = 10s;
// Pause between attempts to bring a kept connection back.
constexpr auto RECONNECT_DELAY = 2s;

class BluezBleDevice final : public BleDevice {
public:
    BluezBleDevice(BackendPtr backend, std::string path)
        : m_backend(std::move(backend)), m_path(std::move(path)), m_properties(m_backend->bus, m_path, DEVICE_INTERFACE)
    {
    }

    Result<std::uint64_t> bluetooth_address() const override
    {
        if (m_closed) return std::unexpected(closed_error());
        auto value = read("Address");
        if (!value) return std::unexpected(value.error());
        auto address = parse_address_text(value->as_string().value_or(""));
        if (!address) return std::unexpected(missing_property(m_path, "Address"));
        return *address;
    }

    Result<std::string> name() const override
    {
        if (m_closed) return std::unexpected(closed_error());
        auto all = m_backend->bus->get_all(m_path, DEVICE_INTERFACE);
        if (!all) return std::unexpected(all.error().error);
        // Without a Name the Alias is BlueZ's stand-in made from the address: the device has
        // no name. With one, the Alias is what the user may have renamed it to.
        auto name = all->lookup("Name").as_string();
        if (!name) return std::string();
        return all->lookup("Alias").as_string().value_or(*name);
    }

    Result<ConnectionStatus> connection_status() const override
    {
        if (m_closed) return std::unexpected(closed_error());
        // Asked every check while the button is listened to.
        auto all = m_properties.read();
        if (!all) return std::unexpected(all.error().error);
        auto connected = all->lookup("Connected").as_bool();
        if (!connected) return std::unexpected(missing_property(m_path, "Connected"));
        return *connected ? ConnectionStatus::connected : ConnectionStatus::disconnected;
    }

    Result<std::shared_ptr<DeviceInformation>> device_information() override
    {
        if (m_closed) return std::unexpected(closed_error());
        return make_device_information(m_backend, m_path);
    }

    Result<std::string> bluetooth_device_id() const override
    {
        if (m_closed) return std::unexpected(closed_error());
        return m_path;
    }

    Started<GattServicesResult> get_gatt_services_async(CacheMode mode) override
    {
        if (m_closed) return std::unexpected(closed_error());
        return services(mode, std::nullopt);
    }

    Started<GattServicesResult> get_gatt_services_for_uuid_async(const BleUuid& uuid,
                                                                 std::optional<CacheMode> mode) override
    {
        if (m_closed) return std::unexpected(closed_error());
        return services(mode, uuid);
    }

    Status close() override
    {
        m_closed = true;
        return {};
    }

private:
    Result<Variant> read(const char* name) const
    {
        auto value = m_backend->bus->get_property(m_path, DEVICE_INTERFACE, name);
        if (!value) return std::unexpected(value.error().error);
        return *value;
    }

    // Uncached asks bluetoothd to talk to the device: connected and services resolved. Cached
    // lists what bluetoothd holds. Without a mode, what it holds when it holds any, else as
    // Uncached.
    Started<GattServicesResult> services(std::optional<CacheMode> mode, std::optional<BleUuid> uuid)
    {
        return Pending<GattServicesResult>(
            [backend = m_backend, path = m_path, mode, uuid]() -> Result<GattServicesResult> {
                auto unreachable = [](GattCommunicationStatus status) {
                    return GattServicesResult{status, PlatformList<std::shared_ptr<GattDeviceService>>{}};
                };
                if (mode != CacheMode::cached) {
                    bool resolve = mode == CacheMode::uncached;
                    if (!resolve) {
                        auto held = list_services(backend, path, std::nullopt);
                        if (!held) return std::unexpected(held.error().error);
                        resolve = held->items.empty();
                    }
                    if (resolve) {
                        auto status = resolve_services(*backend, path);
                        if (!status) return std::unexpected(status.error());
                        if (*status != GATT_SUCCESS) return unreachable(*status);
                    }
                }
                auto list = list_services(backend, path, uuid);
                if (!list) return std::unexpected(list.error().error);
                return GattServicesResult{GATT_SUCCESS, std::move(*list)};
            });
    }

    BackendPtr m_backend;
    std::string m_path;
    mutable PropertyWatch m_properties;
    std::atomic<bool> m_closed = false;
};

// The state of a kept connection, shared with the callbacks on the bus thread.
class SessionCore : public std::enable_shared_from_this<SessionCore> {
public:
    SessionCore(BackendPtr backend, std::string path) : m_backend(std::move(backend)), m_path(std::move(path)) {}

    // Subscribing and unsubscribing wait for the bus thread, whose handlers take m_mutex: both
    // happen outside it.
    void maintain(bool on)
    {
        Subscription ended;
        guint timer = 0;
        {
            std::lock_guard lock(m_mutex);
            if (on == m_maintain) return;
            m_maintain = on;
            if (!on) {
                ended = std::move(m_watch);
                timer = std::exchange(m_timer, 0);
            }
        }
        if (!on) {
            ended.reset();
            m_backend->bus->cancel_timer(timer);
            return;
        }
        std::weak_ptr<SessionCore> weak = weak_from_this();
        auto watch = m_backend->bus->subscribe(
            PROPERTIES_INTERFACE, "PropertiesChanged", m_path.c_str(), false, DEVICE_INTERFACE,
            [weak](const std::string&, const std::string&, const Variant& parameters) {
                auto connected = parameters.child(1).lookup("Connected").as_bool();
                if (auto core = weak.lock(); core && connected == false) core->schedule_connect();
            });
        {
            std::lock_guard lock(m_mutex);
            if (m_maintain) std::swap(m_watch, watch);
        }
        watch.reset();
        m_backend->bus->run_later(0ms, [weak] {
            if (auto core = weak.lock()) core->connect_now();
        });
    }

    [[nodiscard]] bool maintaining()
    {
        std::lock_guard lock(m_mutex);
        return m_maintain;
    }

private:
    void schedule_connect()
    {
        std::lock_guard lock(m_mutex);
        if (!m_maintain || m_timer != 0) return;
        std::weak_ptr<SessionCore> weak = weak_from_this();
        m_timer = m_backend->bus->run_later(RECONNECT_DELAY, [weak] {
            if (auto core = weak.lock()) {
                {
                    std::lock_guard inner(core->m_mutex);
                    core->m_timer = 0;
                }
                core->connect_now();
            }
        });
    }

    // Runs on the bus thread, so the reply comes back there too.
    void connect_now()
    {
        {
            std::lock_guard lock(m_mutex);
            if (!m_maintain || m_connecting) return;
            m_connecting = true;
        }
        auto* weak = new std::weak_ptr<SessionCore>(weak_from_this());
        g_dbus_connection_call(
            m_backend->bus->connection(), BLUEZ_SERVICE, m_path.c_str(), DEVICE_INTERFACE, "Connect", nullptr, nullptr,
            G_DBUS_CALL_FLAGS_NONE, METHOD_TIMEOUT_MS, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::weak_ptr<SessionCore>> weak(static_cast<std::weak_ptr<SessionCore>*>(data));
                GError* error = nullptr;
                GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                std::optional<DbusFailure> failure;
                if (reply) {
                    g_variant_unref(reply);
                } else {
                    failure = failure_from_gerror(error);
                    g_error_free(error);
                }
                auto core = weak->lock();
                if (!core) return;
                {
                    std::lock_guard lock(core->m_mutex);
                    core->m_connecting = false;
                }
                if (failure && !failure->is(ERROR_ALREADY_CONNECTED) && !failure->is(ERROR_IN_PROGRESS))
                    core->schedule_connect();
            },
            weak);
    }

    BackendPtr m_backend;
    std::string m_path;
    std::mutex m_mutex;
    bool m_maintain = false;
    bool m_connecting = false;
    guint m_timer = 0;
    Subscription m_watch;
};

// While the connection is maintained, bluetoothd is asked to connect the device, and to connect
// it again whenever the link drops. Dropping the session lets go of the link without taking it
// down; close() takes it down.
class BluezGattSession final : public GattSession {
public:
    BluezGattSession(BackendPtr backend, std::string path)
        : m_backend(backend), m_path(path), m_core(std::make_shared<SessionCore>(std::move(backend), std::move(path)))
    {
    }
    ~BluezGattSession() override { m_core->maintain(false); }

    Status set_maintain_connection(bool maintain) override
    {
        if (m_closed) return std::unexpected(closed_error());
        m_core->maintain(maintain);
        return {};
    }

    Status close() override
    {
        if (m_closed.exchange(true)) return {};
        m_core->maintain(false);
        auto disconnected = m_backend->bus->call(m_path, DEVICE_INTERFACE, "Disconnect", nullptr, nullptr);
        // A link that is already down, or a device already gone, is what closing wants.
        if (!disconnected && is_transport_failure(disconnected.error()))
            return std::unexpected(disconnected.error().error);
        return {};
    }

private:
    BackendPtr m_backend;
    std::string m_path;
    std::shared_ptr<SessionCore> m_core;
    std::atomic<bool> m_closed = false;
};

}  // namespace

ble::Result<ble::GattCommunicationStatus> resolve_services(const Backend& backend, const std::string& device_path)
{
    auto current = backend.bus->get_all(device_path, DEVICE_INTERFACE);
    if (!current) {
        if (is_transport_failure(current.error())) return std::unexpected(current.error().error);
        return GATT_UNREACHABLE;  // the device is gone
    }
    if (current->lookup("ServicesResolved").as_bool().value_or(false)) return GATT_SUCCESS;
    if (!current->lookup("Connected").as_bool().value_or(false)) {
        auto connected = backend.bus->call(device_path, DEVICE_INTERFACE, "Connect", nullptr, nullptr);
        if (!connected && !connected.error().is(ERROR_ALREADY_CONNECTED) && !connected.error().is(ERROR_IN_PROGRESS)) {
            if (is_transport_failure(connected.error())) return std::unexpected(connected.error().error);
            return GATT_UNREACHABLE;
        }
    }
    auto outcome = backend.bus->wait_for_properties(
        device_path, DEVICE_INTERFACE,
        [](const Variant& properties) {
            if (properties.lookup("ServicesResolved").as_bool().value_or(false)) return WaitVerdict::satisfied;
            if (!properties.lookup("Connected").as_bool().value_or(false)) return WaitVerdict::failed;
            return WaitVerdict::keep_waiting;
        },
        SERVICES_RESOLVE_TIMEOUT);
    if (!outcome) {
        if (is_transport_failure(outcome.error())) return std::unexpected(outcome.error().error);
        return GATT_UNREACHABLE;
    }
    return *outcome == WaitOutcome::satisfied ? GATT_SUCCESS : GATT_UNREACHABLE;
}

std::expected<ble::PlatformList<std::shared_ptr<ble::GattDeviceService>>, DbusFailure> list_services(
    const BackendPtr& backend, const std::string& device_path, const std::optional<ble::BleUuid>& uuid)
{
    auto snapshot = backend->bus->managed_objects();
    if (!snapshot) return std::unexpected(snapshot.error());
    ble::PlatformList<std::shared_ptr<ble::GattDeviceService>> services;
    // Paths end in the service's handle in hexadecimal, so map order is handle order.
    for (const auto& [path, interfaces] : snapshot->objects) {
        auto service = interfaces.find(GATT_SERVICE_INTERFACE);
        if (service == interfaces.end()) continue;
        if (service->second.lookup("Device").as_string() != device_path) continue;
        if (uuid) {
            auto text = service->second.lookup("UUID").as_string();
            if (!text || ble::BleUuid::parse(*text) != uuid) continue;
        }
        services.items.emplace_back(make_gatt_service(backend, path, device_path));
    }
    return services;
}

std::shared_ptr<ble::BleDevice> make_device(BackendPtr backend, std::string path)
{
    return std::make_shared<BluezBleDevice>(std::move(backend), std::move(path));
}

std::shared_ptr<ble::GattSession> make_gatt_session(BackendPtr backend, std::string device_path)
{
    return std::make_shared<BluezGattSession>(std::move(backend), std::move(device_path));
}

}  // namespace kestro::bluez
