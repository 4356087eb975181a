// The simulated devices: the paired-device listing, opening a device by id or address, its
// identity and link state, pairing and unpairing with the pairing requests the system raises,
// and GATT sessions.
#include "platform/sim/ble_sim.h"

#include "platform/sim/ble_sim_core.h"

#include <thread>

namespace kestro::ble::sim {

namespace {

class SimPairingRequest final : public PairingRequest {
public:
    SimPairingRequest(std::shared_ptr<Core> core, std::uint64_t address, std::uint32_t kind, std::string pin,
                      PairingRecord& record)
        : m_core(std::move(core)), m_address(address), m_kind(kind), m_pin(std::move(pin)), m_record(record)
    {
    }
    Result<std::uint32_t> pairing_kind() const override
    {
        if (auto ok = m_core->check("request.kind", m_address); !ok) return std::unexpected(ok.error());
        return m_kind;
    }
    Result<std::string> pin() const override
    {
        if (auto ok = m_core->check("request.pin", m_address); !ok) return std::unexpected(ok.error());
        return m_pin;
    }
    Status accept() override
    {
        m_record.accepted = true;
        m_record.pin.reset();
        return {};
    }
    Status accept_with_pin(const std::string& pin) override
    {
        m_record.accepted = true;
        m_record.pin = pin;
        return {};
    }

private:
    std::shared_ptr<Core> m_core;
    std::uint64_t m_address;
    std::uint32_t m_kind;
    std::string m_pin;
    PairingRecord& m_record;
};

class SimCustomPairing final : public CustomPairing {
public:
    SimCustomPairing(std::shared_ptr<Core> core, std::uint64_t address) : m_core(std::move(core)), m_address(address) {}

    Result<EventToken> add_pairing_requested(PairingRequestedHandler handler) override
    {
        std::lock_guard lock(m_core->mutex);
        if (auto fault = m_core->take_fault("pairing.add_handler", m_address)) return std::unexpected(*fault);
        return m_handlers.add(std::move(handler));
    }
    Status remove_pairing_requested(EventToken token) override
    {
        std::lock_guard lock(m_core->mutex);
        if (auto fault = m_core->take_fault("pairing.remove_handler", m_address)) return std::unexpected(*fault);
        (void)m_handlers.remove(token);
        return {};
    }
    Started<PairingResult> pair_with_protection_level_async(std::uint32_t kinds, ProtectionLevel minimum) override
    {
        return m_core->start<PairingResult>(
            "pair.start", "pair.await", m_address, [this, kinds, minimum]() -> Result<PairingResult> {
                SimPeripheral peripheral;
                std::vector<PairingRequestedHandler> handlers;
                {
                    std::lock_guard lock(m_core->mutex);
                    auto* p = m_core->find(m_address);
                    if (!p) return std::unexpected(GONE_ERROR);
                    peripheral = *p;
                    handlers = m_handlers.handlers();
                }
                PairingRecord record{m_address, kinds, minimum, std::nullopt, false};
                DevicePairingResultStatus status = 0;
                if (peripheral.paired) {
                    status = 3;  // AlreadyPaired
                } else if (!(peripheral.pairing_kind & kinds)) {
                    status = 16;  // RequiredHandlerNotRegistered: no ceremony both sides support
                } else {
                    SimPairingRequest request(m_core, m_address, peripheral.pairing_kind, peripheral.system_pin,
                                              record);
                    on_platform_thread([&] {
                        for (auto& handler : handlers) (void)handler(&request);
                    });
                    bool pin_ok =
                        !(peripheral.pairing_kind & PAIRING_PROVIDE_PIN) ||
                        (record.pin && (peripheral.device_pin.empty() || *record.pin == peripheral.device_pin));
                    if (handlers.empty())
                        status = 16;  // RequiredHandlerNotRegistered
                    else if (!record.accepted)
                        status = 17;  // RejectedByHandler
                    else if (!pin_ok)
                        status = 9;  // AuthenticationFailure
                }
                if (peripheral.pairing_result) status = *peripheral.pairing_result;
                std::lock_guard lock(m_core->mutex);
                m_core->pairings.push_back(record);
                if (status == 0 || status == 3)
                    if (auto* p = m_core->find(m_address)) p->paired = true;
                if (auto fault = m_core->take_fault("pair.status", m_address))
                    return PairingResult{std::unexpected(*fault)};
                return PairingResult{status};
            });
    }

private:
    std::shared_ptr<Core> m_core;
    std::uint64_t m_address;
    HandlerRegistry<PairingRequestedHandler> m_handlers;
};

class SimDevicePairing final : public DevicePairing {
public:
    SimDevicePairing(std::shared_ptr<Core> core, std::uint64_t address) : m_core(std::move(core)), m_address(address) {}

    Result<bool> is_paired() const override
    {
        return read("pairing.is_paired", [](const SimPeripheral& p) { return p.paired; });
    }
    Result<bool> can_pair() const override
    {
        return read("pairing.can_pair", [](const SimPeripheral& p) { return p.can_pair; });
    }
    Result<std::shared_ptr<CustomPairing>> custom() override
    {
        if (auto ok = m_core->check("pairing.custom", m_address); !ok) return std::unexpected(ok.error());
        return std::make_shared<SimCustomPairing>(m_core, m_address);
    }
    Started<UnpairingResult> unpair_async() override
    {
        return m_core->start<UnpairingResult>("unpair.start", "unpair.await", m_address,
                                              [this]() -> Result<UnpairingResult> {
                                                  std::lock_guard lock(m_core->mutex);
                                                  auto* p = m_core->find(m_address);
                                                  if (!p) return std::unexpected(GONE_ERROR);
                                                  m_core->unpairs.push_back(m_address);
                                                  DeviceUnpairingResultStatus status = p->paired ? p->unpair_result : 1;
                                                  if (status == 0 || status == 1) {
                                                      p->paired = false;
                                                      p->status = ConnectionStatus::disconnected;
                                                  }
                                                  if (auto fault = m_core->take_fault("unpair.status", m_address))
                                                      return UnpairingResult{std::unexpected(*fault)};
                                                  return UnpairingResult{status};
                                              });
    }

private:
    Result<bool> read(std::string_view operation, bool (*field)(const SimPeripheral&)) const
    {
        std::lock_guard lock(m_core->mutex);
        if (auto fault = m_core->take_fault(operation, m_address)) return std::unexpected(*fault);
        auto* p = m_core->find(m_address);
        if (!p) return std::unexpected(GONE_ERROR);
        return field(*p);
    }

    std::shared_ptr<Core> m_core;
    std::uint64_t m_address;
};

class SimDeviceInformation final : public DeviceInformation {
public:
    SimDeviceInformation(std::shared_ptr<Core> core, std::uint64_t address, std::string id)
        : m_core(std::move(core)), m_address(address), m_id(std::move(id))
    {
    }
    Result<std::string> id() const override
    {
        if (auto ok = m_core->check("info.id", m_address); !ok) return std::unexpected(ok.error());
        return m_id;
    }
    Result<std::shared_ptr<DevicePairing>> pairing() override
    {
        if (auto ok = m_core->check("info.pairing", m_address); !ok) return std::unexpected(ok.error());
        return std::make_shared<SimDevicePairing>(m_core, m_address);
    }

private:
    std::shared_ptr<Core> m_core;
    std::uint64_t m_address;
    std::string m_id;
};

class SimDevice final : public BleDevice {
public:
    SimDevice(std::shared_ptr<Core> core, std::uint64_t address) : m_core(std::move(core)), m_address(address) {}

    Result<std::uint64_t> bluetooth_address() const override
    {
        if (auto ok = m_core->check("device.address", m_address); !ok) return std::unexpected(ok.error());
        return m_address;
    }
    Result<std::string> name() const override
    {
        std::lock_guard lock(m_core->mutex);
        if (auto fault = m_core->take_fault("device.name", m_address)) return std::unexpected(*fault);
        auto* p = m_core->find(m_address);
        if (!p) return std::unexpected(GONE_ERROR);
        return p->name;
    }
    Result<ConnectionStatus> connection_status() const override
    {
        std::chrono::milliseconds delay{0};
        {
            std::lock_guard lock(m_core->mutex);
            if (auto* p = m_core->find(m_address)) delay = p->status_read_delay;
        }
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        std::lock_guard lock(m_core->mutex);
        ++m_core->status_reads[m_address];
        if (auto fault = m_core->take_fault("device.status", m_address)) return std::unexpected(*fault);
        auto* p = m_core->find(m_address);
        if (!p) return std::unexpected(GONE_ERROR);
        auto& script = m_core->status_scripts[m_address];
        if (!script.empty()) {
            auto status = script.front();
            script.pop_front();
            return status;
        }
        return p->status;
    }
    Result<std::shared_ptr<DeviceInformation>> device_information() override
    {
        std::lock_guard lock(m_core->mutex);
        if (auto fault = m_core->take_fault("device.information", m_address)) return std::unexpected(*fault);
        auto* p = m_core->find(m_address);
        if (!p) return std::unexpected(GONE_ERROR);
        return std::make_shared<SimDeviceInformation>(m_core, m_address, p->system_id);
    }
    Result<std::string> bluetooth_device_id() const override
    {
        if (auto ok = m_core->check("device.bluetooth_id", m_address); !ok) return std::unexpected(ok.error());
        return "BluetoothLE#" + address_text(m_address);
    }
    Started<GattServicesResult> get_gatt_services_async(CacheMode mode) override
    {
        return services("services", std::nullopt, mode);
    }
    Started<GattServicesResult> get_gatt_services_for_uuid_async(const BleUuid& uuid,
                                                                 std::optional<CacheMode> mode) override
    {
        return services("services_uuid", uuid, mode.value_or(CacheMode::cached));
    }
    Status close() override
    {
        std::lock_guard lock(m_core->mutex);
        if (auto fault = m_core->take_fault("device.close", m_address)) return std::unexpected(*fault);
        ++m_core->closes[m_address];
        return {};
    }

private:
    Started<GattServicesResult> services(const std::string& prefix, std::optional<BleUuid> uuid, CacheMode mode)
    {
        return m_core->start<GattServicesResult>(
            prefix + ".start", prefix + ".await", m_address,
            [this, prefix, uuid, mode]() -> Result<GattServicesResult> {
                std::lock_guard lock(m_core->mutex);
                auto* p = m_core->find(m_address);
                if (!p) return std::unexpected(GONE_ERROR);
                // Talking to the device brings its link up.
                if (mode == CacheMode::uncached && p->connects_on_services_request &&
                    p->services_status == GATT_SUCCESS)
                    p->status = ConnectionStatus::connected;
                GattServicesResult result{p->services_status, PlatformList<std::shared_ptr<GattDeviceService>>{}};
                for (std::size_t i = 0; i < p->services.size(); ++i) {
                    if (uuid && p->services[i].uuid != *uuid) continue;
                    if (uuid && p->services[i].query_status != GATT_SUCCESS)
                        result.status = p->services[i].query_status;
                    result.services->items.emplace_back(make_service_object(m_core, m_address, i));
                }
                if (uuid) {
                    if (*result.status != GATT_SUCCESS) result.services->items.clear();
                    if (p->services_status != GATT_SUCCESS) result.status = p->services_status;
                }
                m_core->take_listing_faults(prefix, m_address, result.status, result.services);
                return result;
            });
    }

    std::shared_ptr<Core> m_core;
    std::uint64_t m_address;
};

class SimSession final : public GattSession {
public:
    SimSession(std::shared_ptr<Core> core, std::uint64_t address, std::shared_ptr<SessionRecord> record)
        : m_core(std::move(core)), m_address(address), m_record(std::move(record))
    {
    }
    Status set_maintain_connection(bool maintain) override
    {
        std::lock_guard lock(m_core->mutex);
        if (auto fault = m_core->take_fault("session.maintain", m_address)) return std::unexpected(*fault);
        m_record->maintain.push_back(maintain);
        return {};
    }
    Status close() override
    {
        std::unique_lock lock(m_core->mutex);
        m_core->pass(lock, "session.close");
        if (auto fault = m_core->take_fault("session.close", m_address)) return std::unexpected(*fault);
        m_record->closed = true;
        return {};
    }

private:
    std::shared_ptr<Core> m_core;
    std::uint64_t m_address;
    std::shared_ptr<SessionRecord> m_record;
};

}  // namespace

Result<std::string> SimBlePlatform::ble_device_selector()
{
    if (auto ok = m_core->check("selector"); !ok) return std::unexpected(ok.error());
    return std::string("System.Devices.Aep.ProtocolId:=\"{bb7bb05e-5972-42b5-94fc-76eaa7084d49}\"");
}

Started<PlatformList<std::shared_ptr<DeviceInformation>>> SimBlePlatform::find_all_devices_async(const std::string&)
{
    auto core = m_core;
    return core->start<PlatformList<std::shared_ptr<DeviceInformation>>>(
        "find.start", "find.await", std::nullopt, [core]() -> Result<PlatformList<std::shared_ptr<DeviceInformation>>> {
            std::lock_guard lock(core->mutex);
            PlatformList<std::shared_ptr<DeviceInformation>> list;
            for (const auto& [address, p] : core->peripherals) {
                if (!p.paired || p.system_id.empty()) continue;
                if (auto fault = core->take_fault("find.item", address))
                    list.items.emplace_back(std::unexpected(*fault));
                else
                    list.items.emplace_back(std::make_shared<SimDeviceInformation>(core, address, p.system_id));
            }
            if (auto fault = core->take_fault("find.size", std::nullopt)) list.size_error = *fault;
            return list;
        });
}

Started<std::shared_ptr<BleDevice>> SimBlePlatform::device_from_id_async(const std::string& id)
{
    auto core = m_core;
    std::optional<std::uint64_t> address;
    {
        std::lock_guard lock(core->mutex);
        core->opens.push_back({true, id, 0, std::nullopt});
        for (const auto& entry : core->peripherals)
            if (!entry.second.system_id.empty() && entry.second.system_id == id) address = entry.first;
    }
    return core->start<std::shared_ptr<BleDevice>>("open_id.start", "open_id.await", address,
                                                   [core, address]() -> Result<std::shared_ptr<BleDevice>> {
                                                       if (!address) return std::unexpected(NOT_FOUND_ERROR);
                                                       return std::make_shared<SimDevice>(core, *address);
                                                   });
}

Started<std::shared_ptr<BleDevice>> SimBlePlatform::device_from_bluetooth_address_async(std::uint64_t address,
                                                                                        std::optional<AddressType> type)
{
    auto core = m_core;
    {
        std::lock_guard lock(core->mutex);
        core->opens.push_back({false, "", address, type});
    }
    return core->start<std::shared_ptr<BleDevice>>("open_address.start", "open_address.await", address,
                                                   [core, address]() -> Result<std::shared_ptr<BleDevice>> {
                                                       std::lock_guard lock(core->mutex);
                                                       if (!core->find(address))
                                                           return std::unexpected(NOT_FOUND_ERROR);
                                                       return std::make_shared<SimDevice>(core, address);
                                                   });
}

Started<std::shared_ptr<GattSession>> SimBlePlatform::gatt_session_from_device_id_async(
    const std::string& bluetooth_device_id)
{
    auto core = m_core;
    std::optional<std::uint64_t> address;
    {
        std::lock_guard lock(core->mutex);
        for (const auto& [a, p] : core->peripherals)
            if ("BluetoothLE#" + address_text(a) == bluetooth_device_id) address = a;
    }
    return core->start<std::shared_ptr<GattSession>>(
        "session.start", "session.await", address,
        [core, address, bluetooth_device_id]() -> Result<std::shared_ptr<GattSession>> {
            if (!address) return std::unexpected(NOT_FOUND_ERROR);
            std::lock_guard lock(core->mutex);
            auto record = std::make_shared<SessionRecord>(SessionRecord{bluetooth_device_id, {}, false});
            core->sessions.push_back(record);
            return std::make_shared<SimSession>(core, *address, record);
        });
}

}  // namespace kestro::ble::sim
