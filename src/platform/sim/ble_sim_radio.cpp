// The simulated radios: their kind and state as the test scripts them.
#include "platform/sim/ble_sim.h"

#include "platform/sim/ble_sim_core.h"

namespace kestro::ble::sim {

namespace {

class SimRadioObject final : public Radio {
public:
    SimRadioObject(std::shared_ptr<Core> core, std::size_t index) : m_core(std::move(core)), m_index(index) {}
    Result<RadioKind> kind() const override
    {
        std::lock_guard lock(m_core->mutex);
        if (auto fault = m_core->take_fault("radio.kind", std::nullopt)) return std::unexpected(*fault);
        return m_core->radios.at(m_index).kind;
    }
    Result<RadioState> state() const override
    {
        std::lock_guard lock(m_core->mutex);
        if (auto fault = m_core->take_fault("radio.state", std::nullopt)) return std::unexpected(*fault);
        return m_core->radios.at(m_index).state;
    }

private:
    std::shared_ptr<Core> m_core;
    std::size_t m_index;
};

}  // namespace

std::size_t SimBlePlatform::add_radio(SimRadio radio)
{
    std::lock_guard lock(m_core->mutex);
    m_core->radios.push_back(radio);
    return m_core->radios.size() - 1;
}

void SimBlePlatform::set_radio_state(std::size_t index, RadioState state)
{
    std::lock_guard lock(m_core->mutex);
    m_core->radios.at(index).state = state;
}

Started<PlatformList<std::shared_ptr<Radio>>> SimBlePlatform::get_radios_async()
{
    auto core = m_core;
    return core->start<PlatformList<std::shared_ptr<Radio>>>(
        "radios.start", "radios.await", std::nullopt, [core]() -> Result<PlatformList<std::shared_ptr<Radio>>> {
            std::lock_guard lock(core->mutex);
            PlatformList<std::shared_ptr<Radio>> list;
            for (std::size_t i = 0; i < core->radios.size(); ++i)
                list.items.emplace_back(std::make_shared<SimRadioObject>(core, i));
            return list;
        });
}

}  // namespace kestro::ble::sim
