// Our org.bluez.Agent1: answers the PIN, passkey and confirmation requests bluetoothd raises
// while one of our pairings runs, through the pairing-request handlers of that pairing.
//
// The agent is exported and registered with the AgentManager1 only while at least one pairing
// runs (bluetoothd asks the agent of the client that called Device1.Pair), and it answers
// bluetoothd alone: a request from any other sender, or for a device none of our pairings is
// for, is refused.
#pragma once

#include "platform/ble.h"
#include "platform/bluez/bus.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kestro::bluez {

class PairingAgent : public std::enable_shared_from_this<PairingAgent> {
public:
    explicit PairingAgent(std::shared_ptr<Bus> bus) : m_bus(std::move(bus)) {}
    ~PairingAgent();

    // One running pairing. While it lives, requests for its device go to its handler; the
    // agent is unregistered when the last one ends.
    class Lease {
    public:
        ~Lease();
        // Whether the agent refused one of this pairing's requests (no handler answered it).
        [[nodiscard]] bool refused_a_request() const { return m_refused->load(); }

    private:
        friend class PairingAgent;
        Lease(std::shared_ptr<PairingAgent> agent, std::string device_path, std::shared_ptr<std::atomic<bool>> refused)
            : m_agent(std::move(agent)), m_device_path(std::move(device_path)), m_refused(std::move(refused))
        {
        }
        std::shared_ptr<PairingAgent> m_agent;
        std::string m_device_path;
        std::shared_ptr<std::atomic<bool>> m_refused;
    };

    // Routes requests for `device_path` to `handler`, registering the agent first when needed;
    // `kinds` (ble::PAIRING_* bits) choose the capability the agent registers with. Fails when
    // the agent cannot be exported or registered, or when a pairing of that device runs.
    [[nodiscard]] std::expected<std::unique_ptr<Lease>, DbusFailure> begin(const std::string& device_path,
                                                                           std::uint32_t kinds,
                                                                           ble::PairingRequestedHandler handler);

    static constexpr const char* OBJECT_PATH = "/com/kestro/translator/pairing_agent";

private:
    struct Route {
        ble::PairingRequestedHandler handler;
        std::shared_ptr<std::atomic<bool>> refused;
    };

    void end(const std::string& device_path);
    void handle_method(const std::string& sender, const std::string& method, const Variant& parameters,
                       GDBusMethodInvocation* invocation);

    std::shared_ptr<Bus> m_bus;
    // Held while the agent is exported, registered or taken down; never taken on the bus thread.
    std::mutex m_registration_mutex;
    // Guards the routes and the service owner; held only briefly, also on the bus thread.
    std::mutex m_mutex;
    std::map<std::string, Route> m_routes;  // device path → the pairing for it
    guint m_registration = 0;                // exported object, 0 while not exported
    std::string m_service_owner;             // bluetoothd's unique name while registered
};

}  // namespace kestro::bluez
