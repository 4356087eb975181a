// What the simulated platform's object families share: the core that holds the scripted
// peripherals, the armed faults and holds and the record of what the application did, and the
// few objects that one family hands out for another. Internal to the simulator.
#pragma once

#include "platform/handler_registry.h"
#include "platform/sim/ble_sim.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::ble::sim {

inline const PlatformError NOT_FOUND_ERROR{platform_code::NOT_FOUND, "Element not found."};
inline const PlatformError GONE_ERROR{platform_code::DISCONNECTED, "The object has disconnected from its clients."};

// "aa:bb:cc:dd:ee:ff", as the system's device ids spell it.
[[nodiscard]] std::string address_text(std::uint64_t address);

// Runs `fn` on a thread of its own and waits for it, as a platform callback would run.
void on_platform_thread(const std::function<void()>& fn);

// Returns when `operation` is in the table of operations (ble_sim.cpp); otherwise writes its
// name to standard error and aborts, so that a misspelt name stops the test that used it.
void require_operation(std::string_view operation);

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
        require_operation(operation);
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

    // Lock held. A listing's scripted faults: "<prefix>.status" fails its status and "<prefix>.list"
    // its list, each consuming one use.
    template <class Status, class List>
    void take_listing_faults(const std::string& prefix, std::uint64_t address, Status& status, List& list)
    {
        if (auto fault = take_fault(prefix + ".status", address)) status = std::unexpected(*fault);
        if (auto fault = take_fault(prefix + ".list", address)) list = std::unexpected(*fault);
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

using Core = SimBlePlatform::Core;

// The service `index` of the peripheral at `address` (ble_sim_gatt.cpp), for the device's
// services requests.
[[nodiscard]] std::shared_ptr<GattDeviceService> make_service_object(std::shared_ptr<Core> core, std::uint64_t address,
                                                                     std::size_t index);

}  // namespace kestro::ble::sim
