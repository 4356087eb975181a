// The backend's own D-Bus connection to BlueZ: blocking calls with time-outs, the object
// manager's snapshot, signal subscriptions and exported objects, all on a private connection
// whose signals and method handlers run on one thread of its own (the "bus thread").
//
// Threads: every function may be called from any thread, the bus thread included. Signal
// handlers and exported-object handlers run on the bus thread; blocking calls made there work
// (GDBus serves them through its worker thread) but hold up other handlers meanwhile.
#pragma once

#include "platform/bluez/dbus_error.h"
#include "platform/bluez/variant.h"

#include <gio/gio.h>

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kestro::bluez {

inline constexpr const char* BLUEZ_SERVICE = "org.bluez";

// Time-outs of blocking calls. Property reads should be quick; methods that talk to a device
// get what bluetoothd itself needs at most.
inline constexpr int PROPERTY_TIMEOUT_MS = 5'000;
inline constexpr int METHOD_TIMEOUT_MS = 25'000;

using Reply = std::expected<Variant, DbusFailure>;

// Interfaces of one object: interface name → a{sv} of its properties.
using ObjectInterfaces = std::map<std::string, Variant>;

// What GetManagedObjects answered: object path → interfaces.
struct ObjectSnapshot {
    std::map<std::string, ObjectInterfaces> objects;

    // The a{sv} of `interface` on `path`; empty when absent.
    [[nodiscard]] Variant properties(const std::string& path, const char* interface) const;
};

class Bus;

// A signal subscription; ends when destroyed. After reset() or destruction returns, its handler
// is not running and will not run again (unless reset() is called from the handler itself,
// which then finishes).
class Subscription {
public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept;
    Subscription& operator=(Subscription&&) noexcept;
    ~Subscription();

    void reset();

private:
    friend class Bus;
    struct Slot;
    Subscription(GDBusConnection* connection, std::shared_ptr<Slot> slot, guint id);

    GDBusConnection* m_connection = nullptr;  // a reference of our own
    std::shared_ptr<Slot> m_slot;
    guint m_id = 0;
};

// How a wait for properties goes on: keep waiting, or end with the answer.
enum class WaitVerdict { keep_waiting, satisfied, failed };
enum class WaitOutcome { satisfied, failed, timed_out };

class Bus : public std::enable_shared_from_this<Bus> {
public:
    // Connects to the system bus, or to DBUS_SYSTEM_BUS_ADDRESS when that is set.
    [[nodiscard]] static std::expected<std::shared_ptr<Bus>, PlatformError> connect_system();
    [[nodiscard]] static std::expected<std::shared_ptr<Bus>, PlatformError> connect(const std::string& address);

    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;
    ~Bus();

    // Calls `method` on BlueZ's object `path` and blocks for the reply. `parameters` may be
    // null or floating (it is consumed); `reply_type` null accepts any reply.
    [[nodiscard]] Reply call(const std::string& path, const char* interface, const char* method, GVariant* parameters,
                             const GVariantType* reply_type, int timeout_ms = METHOD_TIMEOUT_MS,
                             const char* destination = BLUEZ_SERVICE) const;
    // One property, unboxed.
    [[nodiscard]] Reply get_property(const std::string& path, const char* interface, const char* name) const;
    // All properties of one interface, as a{sv}.
    [[nodiscard]] Reply get_all(const std::string& path, const char* interface) const;
    [[nodiscard]] std::expected<ObjectSnapshot, DbusFailure> managed_objects() const;

    using SignalHandler =
        std::function<void(const std::string& path, const std::string& interface, const Variant& parameters)>;
    // Subscribes to BlueZ's signal `member` of `interface` (both may be null for any), sent from
    // `path` (null: any; with `path_namespace`, that path and every path below it) whose first
    // argument is `arg0` (null: any). `sender` is BlueZ unless named.
    [[nodiscard]] Subscription subscribe(const char* interface, const char* member, const char* path,
                                         bool path_namespace, const char* arg0, SignalHandler handler,
                                         const char* sender = BLUEZ_SERVICE);

    // Watches the properties of `interface` on `path` until `decide` (called with a fresh read
    // of their a{sv}, at first and after every change) says satisfied or failed, or until
    // `timeout` has passed. A failed read is the error.
    [[nodiscard]] std::expected<WaitOutcome, DbusFailure> wait_for_properties(
        const std::string& path, const char* interface, const std::function<WaitVerdict(const Variant&)>& decide,
        std::chrono::milliseconds timeout);

    // Runs `task` on the bus thread and waits for it; runs it at once when called there.
    void run_on_bus_thread(const std::function<void()>& task);
    // Runs `task` on the bus thread after `delay` without waiting; gives the source id, which
    // cancel_timer() takes (on any thread).
    guint run_later(std::chrono::milliseconds delay, std::function<void()> task);
    void cancel_timer(guint id);

    [[nodiscard]] GDBusConnection* connection() const { return m_connection; }
    [[nodiscard]] std::string unique_name() const;

private:
    explicit Bus(GDBusConnection* connection);

    GDBusConnection* m_connection = nullptr;
    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    std::thread m_thread;
};

}  // namespace kestro::bluez
