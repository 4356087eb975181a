// The simulated GATT layout: services, characteristics with their reads, writes and
// subscriptions, and the notifications a test sends.
#include "platform/sim/ble_sim.h"

#include "platform/sim/ble_sim_core.h"

namespace kestro::ble::sim {

namespace {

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
    Started<GattCharacteristicsResult> characteristics(const std::string& prefix, std::optional<BleUuid> uuid)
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
                m_core->take_listing_faults(prefix, m_address, result.status, result.characteristics);
                return result;
            });
    }

    std::shared_ptr<Core> m_core;
    std::uint64_t m_address;
    std::size_t m_index;
};

}  // namespace

std::shared_ptr<GattDeviceService> make_service_object(std::shared_ptr<Core> core, std::uint64_t address,
                                                       std::size_t index)
{
    return std::make_shared<SimServiceObject>(std::move(core), address, index);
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

std::size_t SimBlePlatform::notification_handlers(std::uint64_t address) const
{
    return m_core->notification_handlers.count_if(
        [address](const Core::NotificationHandler& entry) { return entry.address == address; });
}

}  // namespace kestro::ble::sim
