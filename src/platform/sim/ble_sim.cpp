// Operation names for SimBlePlatform::fail (the start and await steps of an asynchronous
// operation are separate switches):
//   radios.start radios.await radio.kind radio.state selector find.start find.await find.size
//   find.item info.id info.pairing open_id.start open_id.await open_address.start
//   open_address.await session.start session.await session.maintain session.close
//   device.address device.name device.status device.information device.bluetooth_id device.close
//   services.start services.await services.status services.list (all services)
//   services_uuid.start services_uuid.await services_uuid.status services_uuid.list
//   pairing.is_paired pairing.can_pair pairing.custom pairing.add_handler pairing.remove_handler
//   pair.start pair.await pair.status request.kind request.pin unpair.start unpair.await
//   unpair.status service.uuid chars.start chars.await chars.status chars.list (by UUID)
//   chars_all.start chars_all.await chars_all.status chars_all.list char.uuid char.props
//   read.start read.await read.status read.value write.start write.await cccd.start cccd.await
//   char.add_handler char.remove_handler notify.value watcher.create watcher.mode watcher.add
//   watcher.start watcher.stop watcher.remove adv.address adv.type adv.rssi adv.advertisement
//   adv.name reader.create reader.length reader.read writer.create writer.write writer.detach
#include "platform/sim/ble_sim.h"

#include "platform/handler_registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace kestro::ble::sim {

namespace {

const PlatformError NOT_FOUND_ERROR{platform_code::NOT_FOUND, "Element not found."};
const PlatformError GONE_ERROR{platform_code::DISCONNECTED, "The object has disconnected from its clients."};

std::string address_text(std::uint64_t address)
{
    return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", (address >> 40) & 0xFF, (address >> 32) & 0xFF,
                       (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF);
}

// Runs `fn` on a thread of its own and waits for it, as a platform callback would run.
void on_platform_thread(const std::function<void()>& fn)
{
    std::thread thread(fn);
    thread.join();
}

}  // namespace

struct SimBlePlatform::Core {
    struct Fault {
        PlatformError error;
        int remaining;
        std::optional<std::uint64_t> address;
    };
    struct NotificationHandler {
        std::uint64_t address;
        BleUuid uuid;
        ValueChangedHandler handler;
    };
    struct WatcherState {
        HandlerRegistry<AdvertisementReceivedHandler> handlers;
        bool running = false;  // guarded by the core's mutex
    };

    mutable std::mutex mutex;
    std::vector<SimRadio> radios;
    std::map<std::uint64_t, SimPeripheral> peripherals;
    std::map<std::uint64_t, std::deque<ConnectionStatus>> status_scripts;
    std::map<std::uint64_t, std::size_t> status_reads;
    std::map<std::uint64_t, std::size_t> closes;
    std::map<std::string, std::vector<Fault>, std::less<>> faults;
    std::set<std::string, std::less<>> held;
    std::map<std::string, std::size_t, std::less<>> held_waiting;
    std::condition_variable held_changed;
    std::vector<OpenRecord> opens;
    std::vector<PairingRecord> pairings;
    std::vector<std::shared_ptr<SessionRecord>> sessions;
    std::vector<WriteRecord> writes;
    std::vector<CccdRecord> cccd_writes;
    std::vector<std::uint64_t> unpairs;
    HandlerRegistry<NotificationHandler> notification_handlers;
    std::vector<std::weak_ptr<WatcherState>> watchers;

    // Lock held. The fault armed for `operation` (and the peripheral), consuming one use.
    std::optional<PlatformError> take_fault(std::string_view operation, std::optional<std::uint64_t> address)
    {
        auto it = faults.find(operation);
        if (it == faults.end()) return std::nullopt;
        for (auto& fault : it->second) {
            if (fault.remaining == 0) continue;
            if (fault.address && fault.address != address) continue;
            if (fault.remaining > 0) --fault.remaining;
            return fault.error;
        }
        return std::nullopt;
    }

    // Lock held by `lock`; waits, with it released, while `operation` is held.
    void pass(std::unique_lock<std::mutex>& lock, std::string_view operation)
    {
        auto waits = [&] { return held.find(operation) != held.end(); };
        if (!waits()) return;
        ++held_waiting[std::string(operation)];
        held_changed.notify_all();
        held_changed.wait(lock, [&] { return !waits(); });
        --held_waiting[std::string(operation)];
    }

    Status check(std::string_view operation, std::optional<std::uint64_t> address = std::nullopt)
    {
        std::unique_lock lock(mutex);
        pass(lock, operation);
        if (auto fault = take_fault(operation, address)) return std::unexpected(*fault);
        return {};
    }

    // Lock held.
    SimPeripheral* find(std::uint64_t address)
    {
        auto it = peripherals.find(address);
        return it == peripherals.end() ? nullptr : &it->second;
    }

    // A started operation: `start` is checked now, `await` and `run` when it is awaited.
    template <class T>
    Started<T> start(std::string_view start_op, std::string op_await, std::optional<std::uint64_t> address,
                     std::function<Result<T>()> run)
    {
        if (auto started = check(start_op, address); !started) return std::unexpected(started.error());
        return Pending<T>([this, op_await = std::move(op_await), address, run = std::move(run)]() -> Result<T> {
            if (auto awaited = check(op_await, address); !awaited) return std::unexpected(awaited.error());
            return run();
        });
    }
};

namespace {

using Core = SimBlePlatform::Core;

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

class SimValueChangedArgs final : public ValueChangedArgs {
public:
    SimValueChangedArgs(std::shared_ptr<Core> core, std::uint64_t address, std::vector<std::uint8_t> bytes)
        : m_core(std::move(core)), m_address(address), m_bytes(std::move(bytes))
    {
    }
    Result<Buffer> characteristic_value() const override
    {
        if (auto ok = m_core->check("notify.value", m_address); !ok) return std::unexpected(ok.error());
        return Buffer{m_bytes};
    }

private:
    std::shared_ptr<Core> m_core;
    std::uint64_t m_address;
    std::vector<std::uint8_t> m_bytes;
};

class SimCharacteristicObject final : public GattCharacteristic {
public:
    SimCharacteristicObject(std::shared_ptr<Core> core, std::uint64_t address, std::size_t service, std::size_t index)
        : m_core(std::move(core)), m_address(address), m_service(service), m_index(index)
    {
    }

    Result<BleUuid> uuid() const override
    {
        std::lock_guard lock(m_core->mutex);
        if (auto fault = m_core->take_fault("char.uuid", m_address)) return std::unexpected(*fault);
        auto* c = get();
        if (!c) return std::unexpected(GONE_ERROR);
        return c->uuid;
    }
    Result<std::uint32_t> properties() const override
    {
        std::lock_guard lock(m_core->mutex);
        if (auto fault = m_core->take_fault("char.props", m_address)) return std::unexpected(*fault);
        auto* c = get();
        if (!c) return std::unexpected(GONE_ERROR);
        return c->properties;
    }
    Started<GattReadResult> read_value_async() override
    {
        return m_core->start<GattReadResult>("read.start", "read.await", m_address, [this]() -> Result<GattReadResult> {
            std::lock_guard lock(m_core->mutex);
            auto* c = get();
            if (!c) return std::unexpected(GONE_ERROR);
            GattReadResult result{c->read_status, Buffer{c->value}};
            if (auto fault = m_core->take_fault("read.status", m_address)) result.status = std::unexpected(*fault);
            if (auto fault = m_core->take_fault("read.value", m_address)) result.value = std::unexpected(*fault);
            return result;
        });
    }
    Started<GattCommunicationStatus> write_value_with_option_async(Buffer value, WriteOption option) override
    {
        return m_core->start<GattCommunicationStatus>(
            "write.start", "write.await", m_address,
            [this, value = std::move(value), option]() -> Result<GattCommunicationStatus> {
                std::lock_guard lock(m_core->mutex);
                auto* c = get();
                if (!c) return std::unexpected(GONE_ERROR);
                m_core->writes.push_back({m_address, c->uuid, value.bytes, option});
                return c->write_status;
            });
    }
    Started<GattCommunicationStatus> write_client_characteristic_configuration_descriptor_async(
        CccdValue value) override
    {
        return m_core->start<GattCommunicationStatus>(
            "cccd.start", "cccd.await", m_address, [this, value]() -> Result<GattCommunicationStatus> {
                std::lock_guard lock(m_core->mutex);
                auto* c = get();
                if (!c) return std::unexpected(GONE_ERROR);
                m_core->cccd_writes.push_back({m_address, c->uuid, value});
                return value == CccdValue::none ? GATT_SUCCESS : c->subscribe_status;
            });
    }
    Result<EventToken> add_value_changed(ValueChangedHandler handler) override
    {
        std::lock_guard lock(m_core->mutex);
        if (auto fault = m_core->take_fault("char.add_handler", m_address)) return std::unexpected(*fault);
        auto* c = get();
        if (!c) return std::unexpected(GONE_ERROR);
        return m_core->notification_handlers.add(Core::NotificationHandler{m_address, c->uuid, std::move(handler)});
    }
    Status remove_value_changed(EventToken token) override
    {
        std::lock_guard lock(m_core->mutex);
        if (auto fault = m_core->take_fault("char.remove_handler", m_address)) return std::unexpected(*fault);
        (void)m_core->notification_handlers.remove(token);
        return {};
    }

private:
    // Lock held.
    SimCharacteristic* get() const
    {
        auto* p = m_core->find(m_address);
        if (!p || m_service >= p->services.size() || m_index >= p->services[m_service].characteristics.size())
            return nullptr;
        return &p->services[m_service].characteristics[m_index];
    }

    std::shared_ptr<Core> m_core;
    std::uint64_t m_address;
    std::size_t m_service, m_index;
};

class SimServiceObject final : public GattDeviceService {
public:
    SimServiceObject(std::shared_ptr<Core> core, std::uint64_t address, std::size_t index)
        : m_core(std::move(core)), m_address(address), m_index(index)
    {
    }
    Result<BleUuid> uuid() const override
    {
        std::lock_guard lock(m_core->mutex);
        if (auto fault = m_core->take_fault("service.uuid", m_address)) return std::unexpected(*fault);
        auto* p = m_core->find(m_address);
        if (!p || m_index >= p->services.size()) return std::unexpected(GONE_ERROR);
        return p->services[m_index].uuid;
    }
    Started<GattCharacteristicsResult> get_characteristics_for_uuid_async(const BleUuid& uuid) override
    {
        return characteristics("chars", uuid);
    }
    Started<GattCharacteristicsResult> get_characteristics_async(CacheMode) override
    {
        return characteristics("chars_all", std::nullopt);
    }

private:
    Started<GattCharacteristicsResult> characteristics(std::string prefix, std::optional<BleUuid> uuid)
    {
        return m_core->start<GattCharacteristicsResult>(
            prefix + ".start", prefix + ".await", m_address,
            [this, prefix, uuid]() -> Result<GattCharacteristicsResult> {
                std::lock_guard lock(m_core->mutex);
                auto* p = m_core->find(m_address);
                if (!p || m_index >= p->services.size()) return std::unexpected(GONE_ERROR);
                const SimService& service = p->services[m_index];
                PlatformList<std::shared_ptr<GattCharacteristic>> list;
                for (std::size_t i = 0; i < service.characteristics.size(); ++i)
                    if (!uuid || service.characteristics[i].uuid == *uuid)
                        list.items.emplace_back(
                            std::make_shared<SimCharacteristicObject>(m_core, m_address, m_index, i));
                GattCharacteristicsResult result{service.characteristics_status, std::move(list)};
                if (auto fault = m_core->take_fault(prefix + ".status", m_address))
                    result.status = std::unexpected(*fault);
                if (auto fault = m_core->take_fault(prefix + ".list", m_address))
                    result.characteristics = std::unexpected(*fault);
                return result;
            });
    }

    std::shared_ptr<Core> m_core;
    std::uint64_t m_address;
    std::size_t m_index;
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
    Started<GattServicesResult> services(std::string prefix, std::optional<BleUuid> uuid, CacheMode mode)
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
                    result.services->items.emplace_back(std::make_shared<SimServiceObject>(m_core, m_address, i));
                }
                if (uuid) {
                    if (*result.status != GATT_SUCCESS) result.services->items.clear();
                    if (p->services_status != GATT_SUCCESS) result.status = p->services_status;
                }
                if (auto fault = m_core->take_fault(prefix + ".status", m_address))
                    result.status = std::unexpected(*fault);
                if (auto fault = m_core->take_fault(prefix + ".list", m_address))
                    result.services = std::unexpected(*fault);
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
            for (const auto& [address, p] : m_core->peripherals) {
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

class SimDataReader final : public DataReader {
public:
    SimDataReader(std::shared_ptr<Core> core, std::vector<std::uint8_t> bytes)
        : m_core(std::move(core)), m_bytes(std::move(bytes))
    {
    }
    Result<std::uint32_t> unconsumed_buffer_length() const override
    {
        if (auto ok = m_core->check("reader.length"); !ok) return std::unexpected(ok.error());
        return static_cast<std::uint32_t>(m_bytes.size());
    }
    Status read_bytes(std::span<std::uint8_t> out) override
    {
        if (auto ok = m_core->check("reader.read"); !ok) return ok;
        std::copy_n(m_bytes.begin(), std::min(out.size(), m_bytes.size()), out.begin());
        return {};
    }

private:
    std::shared_ptr<Core> m_core;
    std::vector<std::uint8_t> m_bytes;
};

class SimDataWriter final : public DataWriter {
public:
    explicit SimDataWriter(std::shared_ptr<Core> core) : m_core(std::move(core)) {}
    Status write_bytes(std::span<const std::uint8_t> bytes) override
    {
        if (auto ok = m_core->check("writer.write"); !ok) return ok;
        m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
        return {};
    }
    Result<Buffer> detach_buffer() override
    {
        if (auto ok = m_core->check("writer.detach"); !ok) return std::unexpected(ok.error());
        return Buffer{std::exchange(m_bytes, {})};
    }

private:
    std::shared_ptr<Core> m_core;
    std::vector<std::uint8_t> m_bytes;
};

}  // namespace

SimBlePlatform::SimBlePlatform() : m_core(std::make_shared<Core>()) {}
SimBlePlatform::~SimBlePlatform() = default;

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

void SimBlePlatform::add_peripheral(SimPeripheral peripheral)
{
    std::lock_guard lock(m_core->mutex);
    m_core->peripherals.insert_or_assign(peripheral.address, std::move(peripheral));
}

void SimBlePlatform::update(std::uint64_t address, const std::function<void(SimPeripheral&)>& change)
{
    std::lock_guard lock(m_core->mutex);
    if (auto* p = m_core->find(address)) change(*p);
}

void SimBlePlatform::set_status(std::uint64_t address, ConnectionStatus status)
{
    update(address, [status](SimPeripheral& p) { p.status = status; });
}

void SimBlePlatform::script_status(std::uint64_t address, std::vector<ConnectionStatus> reads)
{
    std::lock_guard lock(m_core->mutex);
    auto& script = m_core->status_scripts[address];
    script.insert(script.end(), reads.begin(), reads.end());
}

void SimBlePlatform::fail(std::string operation, PlatformError error, int times, std::optional<std::uint64_t> address)
{
    std::lock_guard lock(m_core->mutex);
    m_core->faults[std::move(operation)].push_back({std::move(error), times, address});
}

void SimBlePlatform::clear_faults()
{
    std::lock_guard lock(m_core->mutex);
    m_core->faults.clear();
}

void SimBlePlatform::hold(std::string operation)
{
    std::lock_guard lock(m_core->mutex);
    m_core->held.insert(std::move(operation));
}

void SimBlePlatform::release(const std::string& operation)
{
    std::lock_guard lock(m_core->mutex);
    m_core->held.erase(operation);
    m_core->held_changed.notify_all();
}

bool SimBlePlatform::wait_for_held(const std::string& operation, std::size_t count, std::chrono::milliseconds deadline)
{
    std::unique_lock lock(m_core->mutex);
    return m_core->held_changed.wait_for(lock, deadline, [&] {
        auto it = m_core->held_waiting.find(operation);
        return it != m_core->held_waiting.end() && it->second >= count;
    });
}

std::size_t SimBlePlatform::notify(std::uint64_t address, const BleUuid& characteristic,
                                   std::vector<std::uint8_t> bytes)
{
    auto handlers = m_core->notification_handlers.handlers_if([&](const Core::NotificationHandler& entry) {
        return entry.address == address && entry.uuid == characteristic;
    });
    SimValueChangedArgs args(m_core, address, std::move(bytes));
    on_platform_thread([&] {
        for (const auto& entry : handlers) (void)entry.handler(&args);
    });
    return handlers.size();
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

std::vector<OpenRecord> SimBlePlatform::opens() const
{
    std::lock_guard lock(m_core->mutex);
    return m_core->opens;
}

std::vector<PairingRecord> SimBlePlatform::pairings() const
{
    std::lock_guard lock(m_core->mutex);
    return m_core->pairings;
}

std::vector<SessionRecord> SimBlePlatform::sessions() const
{
    std::lock_guard lock(m_core->mutex);
    std::vector<SessionRecord> copies;
    for (const auto& session : m_core->sessions) copies.push_back(*session);
    return copies;
}

std::vector<WriteRecord> SimBlePlatform::writes() const
{
    std::lock_guard lock(m_core->mutex);
    return m_core->writes;
}

std::vector<CccdRecord> SimBlePlatform::cccd_writes() const
{
    std::lock_guard lock(m_core->mutex);
    return m_core->cccd_writes;
}

std::vector<std::uint64_t> SimBlePlatform::unpairs() const
{
    std::lock_guard lock(m_core->mutex);
    return m_core->unpairs;
}

std::size_t SimBlePlatform::status_reads(std::uint64_t address) const
{
    std::lock_guard lock(m_core->mutex);
    auto it = m_core->status_reads.find(address);
    return it == m_core->status_reads.end() ? 0 : it->second;
}

std::size_t SimBlePlatform::device_closes(std::uint64_t address) const
{
    std::lock_guard lock(m_core->mutex);
    auto it = m_core->closes.find(address);
    return it == m_core->closes.end() ? 0 : it->second;
}

std::size_t SimBlePlatform::notification_handlers(std::uint64_t address) const
{
    return m_core->notification_handlers.count_if(
        [address](const Core::NotificationHandler& entry) { return entry.address == address; });
}

std::optional<SimPeripheral> SimBlePlatform::peripheral(std::uint64_t address) const
{
    std::lock_guard lock(m_core->mutex);
    auto* p = m_core->find(address);
    if (!p) return std::nullopt;
    return *p;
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
        for (const auto& [a, p] : core->peripherals)
            if (!p.system_id.empty() && p.system_id == id) address = a;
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

Result<std::unique_ptr<AdvertisementWatcher>> SimBlePlatform::create_advertisement_watcher()
{
    if (auto ok = m_core->check("watcher.create"); !ok) return std::unexpected(ok.error());
    return std::make_unique<SimWatcher>(m_core);
}

Result<std::unique_ptr<DataReader>> SimBlePlatform::data_reader_from_buffer(const Buffer& buffer)
{
    if (auto ok = m_core->check("reader.create"); !ok) return std::unexpected(ok.error());
    return std::make_unique<SimDataReader>(m_core, buffer.bytes);
}

Result<std::unique_ptr<DataWriter>> SimBlePlatform::create_data_writer()
{
    if (auto ok = m_core->check("writer.create"); !ok) return std::unexpected(ok.error());
    return std::make_unique<SimDataWriter>(m_core);
}

}  // namespace kestro::ble::sim
