// The advertisement watcher: LE discovery on every adapter, with the devices that appear or
// announce a signal strength or name meanwhile reported as received advertisements.
#include "platform/bluez/backend.h"
#include "platform/bluez/bluez_names.h"
#include "platform/handler_registry.h"

#include <set>

namespace kestro::bluez {

namespace {

using namespace kestro::ble;

// What the watcher knows of one device, kept up to date from the signals.
struct Seen {
    std::optional<std::uint64_t> address;
    std::optional<AddressType> type;
    std::optional<std::int16_t> rssi;
    std::string name;
};

void merge(Seen& seen, const Variant& properties)
{
    if (auto text = properties.lookup("Address").as_string()) seen.address = parse_address_text(*text);
    if (auto type = properties.lookup("AddressType").as_string())
        seen.type = *type == "random" ? AddressType::random : AddressType::public_address;
    if (auto rssi = properties.lookup("RSSI").as_int()) seen.rssi = static_cast<std::int16_t>(*rssi);
    if (auto name = properties.lookup("Name").as_string()) seen.name = *name;
}

class AdvertisementImpl final : public Advertisement {
public:
    explicit AdvertisementImpl(std::string name) : m_name(std::move(name)) {}
    Result<std::string> local_name() const override { return m_name; }

private:
    std::string m_name;
};

class ReceivedArgs final : public AdvertisementReceivedArgs {
public:
    ReceivedArgs(std::string path, Seen seen) : m_path(std::move(path)), m_seen(std::move(seen)) {}

    Result<std::uint64_t> bluetooth_address() const override
    {
        if (!m_seen.address) return std::unexpected(missing_property(m_path, "Address"));
        return *m_seen.address;
    }
    Result<AddressType> bluetooth_address_type() const override
    {
        if (!m_seen.type) return std::unexpected(missing_property(m_path, "AddressType"));
        return *m_seen.type;
    }
    Result<std::int16_t> raw_signal_strength_in_dbm() const override
    {
        if (!m_seen.rssi) return std::unexpected(missing_property(m_path, "RSSI"));
        return *m_seen.rssi;
    }
    Result<std::shared_ptr<Advertisement>> advertisement() const override
    {
        return std::make_shared<AdvertisementImpl>(m_seen.name);
    }

private:
    std::string m_path;
    Seen m_seen;
};

// Shared with the signal handlers on the bus thread.
struct WatchState {
    // Held while handlers run, so that stop() returns only when none runs any more, and taken by
    // add_received() and remove_received(), so that a removal waits for a report under way.
    std::recursive_mutex dispatch;
    bool started = false;
    HandlerRegistry<AdvertisementReceivedHandler> handlers;
    std::map<std::string, Seen> seen;   // device path → what is known of it
    std::vector<std::string> adapters;  // where we discover

    bool watched(const std::string& device_path) const
    {
        for (const auto& adapter : adapters)
            if (device_path.starts_with(adapter + "/")) return true;
        return false;
    }

    // Called with `dispatch` held.
    void report(const std::string& path)
    {
        if (!started || !watched(path)) return;
        ReceivedArgs args(path, seen[path]);
        for (const auto& handler : handlers.handlers()) (void)handler(&args);
    }
};

class BluezAdvertisementWatcher final : public AdvertisementWatcher {
public:
    explicit BluezAdvertisementWatcher(BackendPtr backend)
        : m_backend(std::move(backend)), m_state(std::make_shared<WatchState>())
    {
    }
    ~BluezAdvertisementWatcher() override { (void)stop(); }

    // bluetoothd scans actively whenever it discovers; a passive scan is not offered to clients.
    Status set_scanning_mode(ScanningMode) override { return {}; }

    Result<EventToken> add_received(AdvertisementReceivedHandler handler) override
    {
        std::lock_guard lock(m_state->dispatch);
        return m_state->handlers.add(std::move(handler));
    }

    Status remove_received(EventToken token) override
    {
        std::lock_guard lock(m_state->dispatch);
        if (!m_state->handlers.remove(token)) return std::unexpected(unknown_handler_token());
        return {};
    }

    Status start() override
    {
        {
            std::lock_guard lock(m_state->dispatch);
            if (m_state->started) return {};
        }
        std::weak_ptr<WatchState> weak = m_state;
        // Subscribed before the snapshot, so that nothing falls between the two.
        m_added = m_backend->bus->subscribe(OBJECT_MANAGER_INTERFACE, "InterfacesAdded", "/", false, nullptr,
                                            [weak](const std::string&, const std::string&, const Variant& parameters) {
                                                auto state = weak.lock();
                                                if (!state) return;
                                                auto path = *parameters.child(0).as_string();
                                                Variant device = parameters.child(1).lookup(DEVICE_INTERFACE);
                                                if (!device) return;
                                                std::lock_guard lock(state->dispatch);
                                                merge(state->seen[path], device);
                                                // A device that appears with a signal strength was just heard
                                                // advertising.
                                                if (device.lookup("RSSI")) state->report(path);
                                            });
        m_removed = m_backend->bus->subscribe(
            OBJECT_MANAGER_INTERFACE, "InterfacesRemoved", "/", false, nullptr,
            [weak](const std::string&, const std::string&, const Variant& parameters) {
                auto state = weak.lock();
                if (!state) return;
                auto interfaces = parameters.child(1).as_strings().value_or(std::vector<std::string>{});
                if (std::find(interfaces.begin(), interfaces.end(), DEVICE_INTERFACE) == interfaces.end()) return;
                std::lock_guard lock(state->dispatch);
                state->seen.erase(*parameters.child(0).as_string());
            });
        m_changed = m_backend->bus->subscribe(
            PROPERTIES_INTERFACE, "PropertiesChanged", "/org/bluez", true, DEVICE_INTERFACE,
            [weak](const std::string& path, const std::string&, const Variant& parameters) {
                auto state = weak.lock();
                if (!state) return;
                Variant changed = parameters.child(1);
                std::lock_guard lock(state->dispatch);
                auto& seen = state->seen[path];
                merge(seen, changed);
                if (!seen.address) {
                    // Known only by its path: dev_AA_BB_CC_DD_EE_FF.
                    auto leaf = path.substr(path.rfind('/') + 1);
                    if (leaf.starts_with("dev_")) {
                        std::string text = leaf.substr(4);
                        std::replace(text.begin(), text.end(), '_', ':');
                        seen.address = parse_address_text(text);
                    }
                }
                for (const char* key : {"RSSI", "Name", "ManufacturerData", "ServiceData", "TxPower"})
                    if (changed.lookup(key)) {
                        state->report(path);
                        break;
                    }
            });

        auto snapshot = m_backend->bus->managed_objects();
        if (!snapshot) {
            unsubscribe();
            return std::unexpected(snapshot.error().error);
        }
        std::vector<std::string> adapters;
        {
            std::lock_guard lock(m_state->dispatch);
            for (const auto& [path, interfaces] : snapshot->objects) {
                if (interfaces.contains(ADAPTER_INTERFACE)) adapters.push_back(path);
                auto device = interfaces.find(DEVICE_INTERFACE);
                if (device != interfaces.end()) {
                    Seen seen;
                    merge(seen, device->second);
                    seen.rssi.reset();  // a strength from an earlier discovery is not a new advertisement
                    auto& known = m_state->seen[path];
                    if (!known.address) known = seen;
                }
            }
        }
        if (adapters.empty()) {
            unsubscribe();
            return std::unexpected(PlatformError{platform_code::NOT_FOUND, "No Bluetooth adapter is present"});
        }
        std::vector<std::string> discovering;
        for (const auto& adapter : adapters) {
            auto acquired = m_backend->discovery->acquire(adapter);
            if (!acquired) {
                for (const auto& started : discovering) (void)m_backend->discovery->release(started);
                unsubscribe();
                return acquired;
            }
            discovering.push_back(adapter);
        }
        std::lock_guard lock(m_state->dispatch);
        m_state->adapters = std::move(discovering);
        m_state->started = true;
        return {};
    }

    Status stop() override
    {
        std::vector<std::string> adapters;
        {
            std::lock_guard lock(m_state->dispatch);
            if (!m_state->started) return {};
            m_state->started = false;
            adapters = std::exchange(m_state->adapters, {});
        }
        unsubscribe();
        Status result;
        for (const auto& adapter : adapters) {
            auto released = m_backend->discovery->release(adapter);
            if (!released && result) result = released;
        }
        return result;
    }

private:
    void unsubscribe()
    {
        m_added.reset();
        m_removed.reset();
        m_changed.reset();
    }

    BackendPtr m_backend;
    std::shared_ptr<WatchState> m_state;
    Subscription m_added;
    Subscription m_removed;
    Subscription m_changed;
};

}  // namespace

std::unique_ptr<ble::AdvertisementWatcher> make_advertisement_watcher(BackendPtr backend)
{
    return std::make_unique<BluezAdvertisementWatcher>(std::move(backend));
}

}  // namespace kestro::bluez
