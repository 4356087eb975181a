// The simulated scanning: advertisement watchers and the advertisements they hear, once for each
// advertising peripheral as a watch starts and whenever a test sends one.
#include "platform/sim/ble_sim.h"

#include "platform/sim/ble_sim_core.h"

namespace kestro::ble::sim {

namespace {

class SimAdvertisement final : public Advertisement {
public:
    SimAdvertisement(std::shared_ptr<Core> core, std::uint64_t address, std::string name)
        : m_core(std::move(core)), m_address(address), m_name(std::move(name))
    {
    }
    Result<std::string> local_name() const override
    {
        if (auto ok = m_core->check("adv.name", m_address); !ok) return std::unexpected(ok.error());
        return m_name;
    }

private:
    std::shared_ptr<Core> m_core;
    std::uint64_t m_address;
    std::string m_name;
};

class SimAdvertisementArgs final : public AdvertisementReceivedArgs {
public:
    SimAdvertisementArgs(std::shared_ptr<Core> core, const SimPeripheral& p)
        : m_core(std::move(core)),
          m_address(p.address),
          m_type(p.address_type),
          m_rssi(p.advertising_rssi.value_or(0)),
          m_name(p.advertised_name.value_or(p.name))
    {
    }
    Result<std::uint64_t> bluetooth_address() const override
    {
        if (auto ok = m_core->check("adv.address", m_address); !ok) return std::unexpected(ok.error());
        return m_address;
    }
    Result<AddressType> bluetooth_address_type() const override
    {
        if (auto ok = m_core->check("adv.type", m_address); !ok) return std::unexpected(ok.error());
        return m_type;
    }
    Result<std::int16_t> raw_signal_strength_in_dbm() const override
    {
        if (auto ok = m_core->check("adv.rssi", m_address); !ok) return std::unexpected(ok.error());
        return m_rssi;
    }
    Result<std::shared_ptr<Advertisement>> advertisement() const override
    {
        if (auto ok = m_core->check("adv.advertisement", m_address); !ok) return std::unexpected(ok.error());
        return std::make_shared<SimAdvertisement>(m_core, m_address, m_name);
    }

private:
    std::shared_ptr<Core> m_core;
    std::uint64_t m_address;
    AddressType m_type;
    std::int16_t m_rssi;
    std::string m_name;
};

// Delivers the advertisements of `peripherals` to the handlers, on a platform thread.
void deliver(const std::shared_ptr<Core>& core, const std::vector<SimPeripheral>& peripherals,
             const std::vector<AdvertisementReceivedHandler>& handlers)
{
    if (peripherals.empty() || handlers.empty()) return;
    on_platform_thread([&] {
        for (const auto& peripheral : peripherals) {
            SimAdvertisementArgs args(core, peripheral);
            for (const auto& handler : handlers) (void)handler(&args);
        }
    });
}

class SimWatcher final : public AdvertisementWatcher {
public:
    explicit SimWatcher(std::shared_ptr<Core> core)
        : m_core(std::move(core)), m_state(std::make_shared<Core::WatcherState>())
    {
        std::lock_guard lock(m_core->mutex);
        m_core->watchers.push_back(m_state);
    }
    Status set_scanning_mode(ScanningMode) override { return m_core->check("watcher.mode"); }
    Result<EventToken> add_received(AdvertisementReceivedHandler handler) override
    {
        std::lock_guard lock(m_core->mutex);
        if (auto fault = m_core->take_fault("watcher.add", std::nullopt)) return std::unexpected(*fault);
        return m_state->handlers.add(std::move(handler));
    }
    Status remove_received(EventToken token) override
    {
        std::lock_guard lock(m_core->mutex);
        if (auto fault = m_core->take_fault("watcher.remove", std::nullopt)) return std::unexpected(*fault);
        (void)m_state->handlers.remove(token);
        return {};
    }
    // Every advertising peripheral is heard once as the watch begins; tests add more with
    // SimBlePlatform::advertise.
    Status start() override
    {
        std::vector<SimPeripheral> advertising;
        std::vector<AdvertisementReceivedHandler> handlers;
        {
            std::lock_guard lock(m_core->mutex);
            if (auto fault = m_core->take_fault("watcher.start", std::nullopt)) return std::unexpected(*fault);
            m_state->running = true;
            for (const auto& entry : m_core->peripherals) {
                const SimPeripheral& p = entry.second;
                if (!p.advertising_rssi) continue;
                advertising.push_back(p);
                for (auto rssi : p.later_rssi) {
                    advertising.push_back(p);
                    advertising.back().advertising_rssi = rssi;
                }
            }
            handlers = m_state->handlers.handlers();
        }
        deliver(m_core, advertising, handlers);
        return {};
    }
    Status stop() override
    {
        std::lock_guard lock(m_core->mutex);
        if (auto fault = m_core->take_fault("watcher.stop", std::nullopt)) return std::unexpected(*fault);
        m_state->running = false;
        return {};
    }

private:
    std::shared_ptr<Core> m_core;
    std::shared_ptr<Core::WatcherState> m_state;
};

}  // namespace

Result<std::unique_ptr<AdvertisementWatcher>> SimBlePlatform::create_advertisement_watcher()
{
    if (auto ok = m_core->check("watcher.create"); !ok) return std::unexpected(ok.error());
    return std::make_unique<SimWatcher>(m_core);
}

std::size_t SimBlePlatform::advertise(std::uint64_t address)
{
    std::vector<SimPeripheral> peripherals;
    std::vector<AdvertisementReceivedHandler> handlers;
    {
        std::lock_guard lock(m_core->mutex);
        auto* p = m_core->find(address);
        if (!p) return 0;
        peripherals.push_back(*p);
        for (const auto& weak : m_core->watchers)
            if (auto state = weak.lock(); state && state->running)
                for (auto& handler : state->handlers.handlers()) handlers.push_back(std::move(handler));
    }
    deliver(m_core, peripherals, handlers);
    return handlers.size();
}

}  // namespace kestro::ble::sim
