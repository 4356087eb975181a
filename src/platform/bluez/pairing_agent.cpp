#include "platform/bluez/pairing_agent.h"

#include "platform/bluez/bluez_names.h"

#include <fmt/format.h>

#include <charconv>
#include <vector>

namespace kestro::bluez {

namespace {

constexpr const char* AGENT_XML = R"(<node>
  <interface name="org.bluez.Agent1">
    <method name="Release"/>
    <method name="RequestPinCode"><arg type="o" direction="in"/><arg type="s" direction="out"/></method>
    <method name="DisplayPinCode"><arg type="o" direction="in"/><arg type="s" direction="in"/></method>
    <method name="RequestPasskey"><arg type="o" direction="in"/><arg type="u" direction="out"/></method>
    <method name="DisplayPasskey">
      <arg type="o" direction="in"/><arg type="u" direction="in"/><arg type="q" direction="in"/>
    </method>
    <method name="RequestConfirmation"><arg type="o" direction="in"/><arg type="u" direction="in"/></method>
    <method name="RequestAuthorization"><arg type="o" direction="in"/></method>
    <method name="AuthorizeService"><arg type="o" direction="in"/><arg type="s" direction="in"/></method>
    <method name="Cancel"/>
  </interface>
</node>)";

GDBusInterfaceInfo* agent_interface_info()
{
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(AGENT_XML, nullptr);
    return node->interfaces[0];
}

// The capability the agent announces decides which ceremonies bluetoothd may run.
const char* capability_for(std::uint32_t kinds)
{
    bool keyboard = (kinds & ble::PAIRING_PROVIDE_PIN) != 0;
    bool display = (kinds & (ble::PAIRING_DISPLAY_PIN | ble::PAIRING_CONFIRM_PIN_MATCH)) != 0;
    if (keyboard) return "KeyboardDisplay";
    if (display) return "DisplayYesNo";
    return "NoInputNoOutput";
}

enum class AnswerType { pin_code, passkey, none };

// One request of bluetoothd, as the pairing handler sees it. Answered at most once.
class AgentRequest final : public ble::PairingRequest {
public:
    AgentRequest(GDBusMethodInvocation* invocation, std::uint32_t kind, std::string pin, AnswerType answer)
        : m_invocation(invocation), m_kind(kind), m_pin(std::move(pin)), m_answer(answer)
    {
    }

    ble::Result<std::uint32_t> pairing_kind() const override { return m_kind; }
    ble::Result<std::string> pin() const override { return m_pin; }

    ble::Status accept() override
    {
        if (m_answered) return already_answered();
        if (m_answer != AnswerType::none) {
            // A PIN or passkey request cannot be confirmed without one: bluetoothd is told no.
            refuse();
            return {};
        }
        m_answered = true;
        g_dbus_method_invocation_return_value(m_invocation, nullptr);
        return {};
    }

    ble::Status accept_with_pin(const std::string& pin) override
    {
        if (m_answered) return already_answered();
        switch (m_answer) {
            case AnswerType::pin_code:
                // bluetoothd takes PIN codes of 1 to 16 characters.
                if (pin.empty() || pin.size() > 16) return invalid_pin("A PIN code has 1 to 16 characters");
                m_answered = true;
                g_dbus_method_invocation_return_value(m_invocation, g_variant_new("(s)", pin.c_str()));
                return {};
            case AnswerType::passkey: {
                std::uint32_t passkey = 0;
                auto [end, error] = std::from_chars(pin.data(), pin.data() + pin.size(), passkey);
                if (pin.empty() || error != std::errc() || end != pin.data() + pin.size() || passkey > 999'999)
                    return invalid_pin("A passkey is a number from 0 to 999999");
                m_answered = true;
                g_dbus_method_invocation_return_value(m_invocation, g_variant_new("(u)", passkey));
                return {};
            }
            case AnswerType::none:
                return accept();
        }
        return {};
    }

    [[nodiscard]] bool answered() const { return m_answered; }

    void refuse()
    {
        if (m_answered) return;
        m_answered = true;
        g_dbus_method_invocation_return_dbus_error(m_invocation, ERROR_REJECTED, "Rejected by the application");
    }

private:
    static ble::Status already_answered()
    {
        return std::unexpected(PlatformError{platform_code::FAILED, "The pairing request has already been answered"});
    }
    static ble::Status invalid_pin(const char* message)
    {
        return std::unexpected(PlatformError{bluez_code::INVALID_ARGUMENT, message});
    }

    GDBusMethodInvocation* m_invocation;
    std::uint32_t m_kind;
    std::string m_pin;
    AnswerType m_answer;
    bool m_answered = false;
};

}  // namespace

PairingAgent::Lease::~Lease()
{
    m_agent->end(m_device_path);
}

std::expected<std::unique_ptr<PairingAgent::Lease>, DbusFailure> PairingAgent::begin(
    const std::string& device_path, std::uint32_t kinds, ble::PairingRequestedHandler handler)
{
    std::lock_guard registration(m_registration_mutex);
    bool first = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_routes.contains(device_path))
            return std::unexpected(
                DbusFailure{ERROR_IN_PROGRESS, {bluez_code::BUSY, "A pairing of this device is already running"}});
        first = m_routes.empty();
    }
    if (first) {
        auto owner = m_bus->call("/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                                 g_variant_new("(s)", BLUEZ_SERVICE), G_VARIANT_TYPE("(s)"), PROPERTY_TIMEOUT_MS,
                                 "org.freedesktop.DBus");
        if (!owner) return std::unexpected(owner.error());

        GError* error = nullptr;
        m_bus->run_on_bus_thread([&] {
            m_registration = g_dbus_connection_register_object(
                m_bus->connection(), OBJECT_PATH, agent_interface_info(),
                [] {
                    static const GDBusInterfaceVTable vtable{
                        [](GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
                            auto agent = static_cast<std::weak_ptr<PairingAgent>*>(data)->lock();
                            if (!agent) {
                                g_dbus_method_invocation_return_dbus_error(invocation, ERROR_REJECTED,
                                                                           "The agent is gone");
                                return;
                            }
                            agent->handle_method(sender ? sender : "", method, Variant::share(parameters), invocation);
                        },
                        nullptr,
                        nullptr,
                        {}};
                    return &vtable;
                }(),
                new std::weak_ptr<PairingAgent>(weak_from_this()),
                [](gpointer data) { delete static_cast<std::weak_ptr<PairingAgent>*>(data); }, &error);
        });
        if (m_registration == 0) {
            auto failure = failure_from_gerror(error);
            g_error_free(error);
            return std::unexpected(failure);
        }
        auto registered = m_bus->call(AGENT_MANAGER_PATH, AGENT_MANAGER_INTERFACE, "RegisterAgent",
                                      g_variant_new("(os)", OBJECT_PATH, capability_for(kinds)), nullptr);
        if (!registered) {
            m_bus->run_on_bus_thread([&] { g_dbus_connection_unregister_object(m_bus->connection(), m_registration); });
            m_registration = 0;
            return std::unexpected(registered.error());
        }
        std::lock_guard lock(m_mutex);
        m_service_owner = *owner->child(0).as_string();
    }
    auto refused = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lock(m_mutex);
        m_routes[device_path] = Route{std::move(handler), refused};
    }
    return std::unique_ptr<Lease>(new Lease(shared_from_this(), device_path, refused));
}

void PairingAgent::end(const std::string& device_path)
{
    std::lock_guard registration(m_registration_mutex);
    {
        std::lock_guard lock(m_mutex);
        m_routes.erase(device_path);
        if (!m_routes.empty() || m_registration == 0) return;
        m_service_owner.clear();
    }
    // Failures are of no use to anyone here: bluetoothd forgets the agent when we leave the bus.
    (void)m_bus->call(AGENT_MANAGER_PATH, AGENT_MANAGER_INTERFACE, "UnregisterAgent", g_variant_new("(o)", OBJECT_PATH),
                      nullptr, PROPERTY_TIMEOUT_MS);
    m_bus->run_on_bus_thread([&] { g_dbus_connection_unregister_object(m_bus->connection(), m_registration); });
    m_registration = 0;
}

void PairingAgent::handle_method(const std::string& sender, const std::string& method, const Variant& parameters,
                                 GDBusMethodInvocation* invocation)
{
    std::optional<Route> route;
    {
        std::lock_guard lock(m_mutex);
        if (sender.empty() || sender != m_service_owner) {
            g_dbus_method_invocation_return_dbus_error(invocation, ERROR_REJECTED,
                                                       "Only the Bluetooth service may use this agent");
            return;
        }
        if (method != "Release" && method != "Cancel") {
            auto found = m_routes.find(parameters.child(0).as_string().value_or(""));
            if (found != m_routes.end()) route = found->second;
        }
    }

    if (method == "Release" || method == "Cancel") {
        // Requests are answered while they are asked, so nothing is left to cancel.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    if (!route) {
        g_dbus_method_invocation_return_dbus_error(invocation, ERROR_REJECTED, "No pairing of this device is running");
        return;
    }
    if (method == "AuthorizeService") {
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }

    std::uint32_t kind = 0;
    std::string pin;
    AnswerType answer = AnswerType::none;
    if (method == "RequestPinCode") {
        kind = ble::PAIRING_PROVIDE_PIN;
        answer = AnswerType::pin_code;
    } else if (method == "RequestPasskey") {
        kind = ble::PAIRING_PROVIDE_PIN;
        answer = AnswerType::passkey;
    } else if (method == "DisplayPinCode") {
        kind = ble::PAIRING_DISPLAY_PIN;
        pin = parameters.child(1).as_string().value_or("");
    } else if (method == "DisplayPasskey") {
        // Called again for every key the user types on the peripheral; only the first counts.
        if (parameters.child(2).as_int().value_or(0) > 0) {
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
        }
        kind = ble::PAIRING_DISPLAY_PIN;
        pin = fmt::format("{:06}", parameters.child(1).as_int().value_or(0));
    } else if (method == "RequestConfirmation") {
        kind = ble::PAIRING_CONFIRM_PIN_MATCH;
        pin = fmt::format("{:06}", parameters.child(1).as_int().value_or(0));
    } else {  // RequestAuthorization
        kind = ble::PAIRING_CONFIRM_ONLY;
    }

    AgentRequest request(invocation, kind, std::move(pin), answer);
    if (route->handler) (void)route->handler(&request);
    if (!request.answered()) {
        route->refused->store(true);
        request.refuse();
    }
}

}  // namespace kestro::bluez
