// GATT services (GattService1) and characteristics (GattCharacteristic1).
#include "platform/bluez/backend.h"
#include "platform/bluez/bluez_names.h"
#include "platform/handler_registry.h"

#include <fmt/format.h>

namespace kestro::bluez {

namespace {

using namespace kestro::ble;

// What a refusal of bluetoothd or the peripheral means for the device link.
GattCommunicationStatus gatt_status_for(const DbusFailure& failure)
{
    if (failure.error.code == platform_code::ACCESS_DENIED) return GATT_ACCESS_DENIED;
    if (failure.is("org.bluez.Error.InvalidOffset") || failure.is("org.bluez.Error.InvalidValueLength") ||
        failure.is("org.bluez.Error.NotSupported") || failure.is("org.bluez.Error.InvalidArguments") ||
        failure.is(ERROR_IN_PROGRESS))
        return GATT_PROTOCOL_ERROR;
    // "Not connected", a vanished object, no answer in time.
    return GATT_UNREACHABLE;
}

std::optional<BleUuid> uuid_of(const Variant& properties)
{
    auto text = properties.lookup("UUID").as_string();
    return text ? BleUuid::parse(*text) : std::nullopt;
}

class BluezGattService final : public GattDeviceService {
public:
    BluezGattService(BackendPtr backend, std::string path, std::string device_path)
        : m_backend(std::move(backend)), m_path(std::move(path)), m_device_path(std::move(device_path))
    {
    }

    Result<BleUuid> uuid() const override
    {
        auto value = m_backend->bus->get_property(m_path, GATT_SERVICE_INTERFACE, "UUID");
        if (!value) return std::unexpected(value.error().error);
        auto uuid = BleUuid::parse(value->as_string().value_or(""));
        if (!uuid) return std::unexpected(missing_property(m_path, "UUID"));
        return *uuid;
    }

    Started<GattCharacteristicsResult> get_characteristics_for_uuid_async(const BleUuid& uuid) override
    {
        return characteristics(false, uuid);
    }

    Started<GattCharacteristicsResult> get_characteristics_async(CacheMode mode) override
    {
        return characteristics(mode == CacheMode::uncached, std::nullopt);
    }

private:
    Started<GattCharacteristicsResult> characteristics(bool resolve, std::optional<BleUuid> uuid)
    {
        return Pending<GattCharacteristicsResult>([backend = m_backend, path = m_path, device = m_device_path, resolve,
                                                   uuid]() -> Result<GattCharacteristicsResult> {
            auto unreachable = [](GattCommunicationStatus status) {
                return GattCharacteristicsResult{status, PlatformList<std::shared_ptr<GattCharacteristic>>{}};
            };
            if (resolve) {
                auto status = resolve_services(*backend, device);
                if (!status) return std::unexpected(status.error());
                if (*status != GATT_SUCCESS) return unreachable(*status);
            }
            auto snapshot = backend->bus->managed_objects();
            if (!snapshot) return std::unexpected(snapshot.error().error);
            // The service is gone when the device was removed or its database changed.
            if (!snapshot->properties(path, GATT_SERVICE_INTERFACE)) return unreachable(GATT_UNREACHABLE);
            PlatformList<std::shared_ptr<GattCharacteristic>> found;
            for (const auto& [object_path, interfaces] : snapshot->objects) {
                auto characteristic = interfaces.find(GATT_CHARACTERISTIC_INTERFACE);
                if (characteristic == interfaces.end()) continue;
                if (characteristic->second.lookup("Service").as_string() != path) continue;
                if (uuid && uuid_of(characteristic->second) != uuid) continue;
                found.items.emplace_back(make_gatt_characteristic(backend, object_path, device));
            }
            return GattCharacteristicsResult{GATT_SUCCESS, std::move(found)};
        });
    }

    BackendPtr m_backend;
    std::string m_path;
    std::string m_device_path;
};

class ValueChangedArgsImpl final : public ValueChangedArgs {
public:
    explicit ValueChangedArgsImpl(Buffer value) : m_value(std::move(value)) {}
    Result<Buffer> characteristic_value() const override { return m_value; }

private:
    Buffer m_value;
};

class BluezGattCharacteristic final : public GattCharacteristic {
public:
    BluezGattCharacteristic(BackendPtr backend, std::string path, std::string device_path)
        : m_backend(std::move(backend)), m_path(std::move(path)), m_device_path(std::move(device_path))
    {
    }

    Result<BleUuid> uuid() const override
    {
        auto value = m_backend->bus->get_property(m_path, GATT_CHARACTERISTIC_INTERFACE, "UUID");
        if (!value) return std::unexpected(value.error().error);
        auto uuid = BleUuid::parse(value->as_string().value_or(""));
        if (!uuid) return std::unexpected(missing_property(m_path, "UUID"));
        return *uuid;
    }

    Result<std::uint32_t> properties() const override
    {
        auto value = m_backend->bus->get_property(m_path, GATT_CHARACTERISTIC_INTERFACE, "Flags");
        if (!value) return std::unexpected(value.error().error);
        auto flags = value->as_strings();
        if (!flags) return std::unexpected(missing_property(m_path, "Flags"));
        return property_bits(*flags);
    }

    Started<GattReadResult> read_value_async() override
    {
        return Pending<GattReadResult>([backend = m_backend, path = m_path]() -> Result<GattReadResult> {
            GVariantBuilder options;
            g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
            auto reply = backend->bus->call(path, GATT_CHARACTERISTIC_INTERFACE, "ReadValue",
                                            g_variant_new("(a{sv})", &options), G_VARIANT_TYPE("(ay)"));
            if (!reply) {
                if (is_transport_failure(reply.error())) return std::unexpected(reply.error().error);
                return GattReadResult{gatt_status_for(reply.error()), std::unexpected(reply.error().error)};
            }
            return GattReadResult{GATT_SUCCESS,
                                  Buffer{reply->child(0).as_bytes().value_or(std::vector<std::uint8_t>{})}};
        });
    }

    Started<GattCommunicationStatus> write_value_with_option_async(Buffer value, WriteOption option) override
    {
        return Pending<GattCommunicationStatus>([backend = m_backend, path = m_path, value = std::move(value),
                                                 option]() -> Result<GattCommunicationStatus> {
            GVariantBuilder options;
            g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
            // "request" waits for the peripheral's write response, "command" does not.
            g_variant_builder_add(&options, "{sv}", "type",
                                  g_variant_new_string(option == WriteOption::with_response ? "request" : "command"));
            GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, value.bytes.data(), value.bytes.size(), 1);
            auto reply = backend->bus->call(path, GATT_CHARACTERISTIC_INTERFACE, "WriteValue",
                                            g_variant_new("(@aya{sv})", bytes, &options), nullptr);
            if (!reply) {
                if (is_transport_failure(reply.error())) return std::unexpected(reply.error().error);
                return gatt_status_for(reply.error());
            }
            return GATT_SUCCESS;
        });
    }

    Started<GattCommunicationStatus> write_client_characteristic_configuration_descriptor_async(
        CccdValue value) override
    {
        return Pending<GattCommunicationStatus>(
            [backend = m_backend, path = m_path, value]() -> Result<GattCommunicationStatus> {
                // bluetoothd writes the descriptor itself and picks notify or indicate from the
                // characteristic's properties.
                bool subscribe = value != CccdValue::none;
                auto reply = backend->bus->call(path, GATT_CHARACTERISTIC_INTERFACE,
                                                subscribe ? "StartNotify" : "StopNotify", nullptr, nullptr);
                if (reply) return GATT_SUCCESS;
                const auto& failure = reply.error();
                if (is_transport_failure(failure)) return std::unexpected(failure.error);
                // Subscribing twice, or unsubscribing when not subscribed, leaves the descriptor
                // as asked: "In Progress" and "No notify session started" mean just that.
                if (subscribe && failure.is(ERROR_IN_PROGRESS)) return GATT_SUCCESS;
                if (!subscribe && failure.is(ERROR_FAILED) && failure.error.message == "No notify session started")
                    return GATT_SUCCESS;
                return gatt_status_for(failure);
            });
    }

    Result<EventToken> add_value_changed(ValueChangedHandler handler) override
    {
        // Notifications arrive as changes of the Value property.
        auto subscription = m_backend->bus->subscribe(
            PROPERTIES_INTERFACE, "PropertiesChanged", m_path.c_str(), false, GATT_CHARACTERISTIC_INTERFACE,
            [handler = std::move(handler)](const std::string&, const std::string&, const Variant& parameters) {
                auto value = parameters.child(1).lookup("Value").as_bytes();
                if (!value) return;
                ValueChangedArgsImpl args(Buffer{std::move(*value)});
                (void)handler(&args);
            });
        return m_handlers.add(std::move(subscription));
    }

    Status remove_value_changed(EventToken token) override
    {
        auto ended = m_handlers.remove(token);
        if (!ended) return std::unexpected(unknown_handler_token());
        ended->reset();  // waits for a notification being handled
        return {};
    }

private:
    BackendPtr m_backend;
    std::string m_path;
    std::string m_device_path;
    // Each handler lives in its signal subscription.
    HandlerRegistry<Subscription> m_handlers;
};

}  // namespace

std::shared_ptr<ble::GattDeviceService> make_gatt_service(BackendPtr backend, std::string path, std::string device_path)
{
    return std::make_shared<BluezGattService>(std::move(backend), std::move(path), std::move(device_path));
}

std::shared_ptr<ble::GattCharacteristic> make_gatt_characteristic(BackendPtr backend, std::string path,
                                                                  std::string device_path)
{
    return std::make_shared<BluezGattCharacteristic>(std::move(backend), std::move(path), std::move(device_path));
}

}  // namespace kestro::bluez
