#include "platform/bluez/bus.h"

#include <condition_variable>
#include <future>

namespace kestro::bluez {

namespace {
constexpr const char* PROPERTIES_INTERFACE_NAME = "org.freedesktop.DBus.Properties";
}  // namespace

// ---- ObjectSnapshot ----

Variant ObjectSnapshot::properties(const std::string& path, const char* interface) const
{
    auto object = objects.find(path);
    if (object == objects.end()) return {};
    auto found = object->second.find(interface);
    return found == object->second.end() ? Variant{} : found->second;
}

// ---- Subscription ----

struct Subscription::Slot {
    std::recursive_mutex mutex;
    bool alive = true;
    Bus::SignalHandler handler;
};

Subscription::Subscription(GDBusConnection* connection, std::shared_ptr<Slot> slot, guint id)
    : m_connection(static_cast<GDBusConnection*>(g_object_ref(connection))), m_slot(std::move(slot)), m_id(id)
{
}

Subscription::Subscription(Subscription&& other) noexcept
    : m_connection(std::exchange(other.m_connection, nullptr)),
      m_slot(std::move(other.m_slot)),
      m_id(std::exchange(other.m_id, 0))
{
}

Subscription& Subscription::operator=(Subscription&& other) noexcept
{
    if (this != &other) {
        reset();
        m_connection = std::exchange(other.m_connection, nullptr);
        m_slot = std::move(other.m_slot);
        m_id = std::exchange(other.m_id, 0);
    }
    return *this;
}

Subscription::~Subscription()
{
    reset();
}

void Subscription::reset()
{
    if (m_slot) {
        // Waits for a handler call in flight on the bus thread; the recursive mutex lets a
        // handler end its own subscription.
        std::lock_guard lock(m_slot->mutex);
        m_slot->alive = false;
    }
    if (m_connection) {
        if (m_id != 0) g_dbus_connection_signal_unsubscribe(m_connection, m_id);
        g_object_unref(m_connection);
    }
    m_connection = nullptr;
    m_slot.reset();
    m_id = 0;
}

// ---- Bus ----

std::expected<std::shared_ptr<Bus>, PlatformError> Bus::connect_system()
{
    GError* error = nullptr;
    // Honours DBUS_SYSTEM_BUS_ADDRESS, like every D-Bus client.
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!address) {
        auto failure = failure_from_gerror(error);
        g_error_free(error);
        return std::unexpected(failure.error);
    }
    auto bus = connect(address);
    g_free(address);
    return bus;
}

std::expected<std::shared_ptr<Bus>, PlatformError> Bus::connect(const std::string& address)
{
    GError* error = nullptr;
    // A private connection rather than the process-wide singleton: it is ours to close, its
    // signals go to our own thread, and it never ends the process when the bus goes away.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection) {
        auto failure = failure_from_gerror(error);
        g_error_free(error);
        return std::unexpected(failure.error);
    }
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    return std::shared_ptr<Bus>(new Bus(connection));
}

Bus::Bus(GDBusConnection* connection)
    : m_connection(connection), m_context(g_main_context_new()), m_loop(g_main_loop_new(m_context, FALSE))
{
    std::promise<void> running;
    auto started = running.get_future();
    // The thread keeps references of its own: it may outlive this object (see ~Bus).
    m_thread = std::thread([context = g_main_context_ref(m_context), loop = g_main_loop_ref(m_loop), &running] {
        g_main_context_push_thread_default(context);
        GSource* idle = g_idle_source_new();
        g_source_set_callback(
            idle,
            [](gpointer data) {
                static_cast<std::promise<void>*>(data)->set_value();
                return G_SOURCE_REMOVE;
            },
            &running, nullptr);
        g_source_attach(idle, context);
        g_source_unref(idle);
        g_main_loop_run(loop);
        // Let pending destroy notifications of ended subscriptions run.
        while (g_main_context_pending(context)) g_main_context_iteration(context, FALSE);
        g_main_context_pop_thread_default(context);
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    });
    started.wait();
}

Bus::~Bus()
{
    g_main_loop_quit(m_loop);
    if (m_thread.get_id() == std::this_thread::get_id())
        m_thread.detach();  // the last user let go from a handler; the thread ends on its own
    else if (m_thread.joinable())
        m_thread.join();
    g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
    g_object_unref(m_connection);
    g_main_loop_unref(m_loop);
    g_main_context_unref(m_context);
}

std::string Bus::unique_name() const
{
    const char* name = g_dbus_connection_get_unique_name(m_connection);
    return name ? name : "";
}

Reply Bus::call(const std::string& path, const char* interface, const char* method, GVariant* parameters,
                const GVariantType* reply_type, int timeout_ms, const char* destination) const
{
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(m_connection, destination, path.c_str(), interface, method, parameters, reply_type,
                                    G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
    if (!reply) {
        auto failure = failure_from_gerror(error);
        g_error_free(error);
        return std::unexpected(std::move(failure));
    }
    return Variant::adopt(reply);
}

Reply Bus::get_property(const std::string& path, const char* interface, const char* name) const
{
    auto reply = call(path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name),
                      G_VARIANT_TYPE("(v)"), PROPERTY_TIMEOUT_MS);
    if (!reply) return reply;
    return reply->child(0).unboxed();
}

Reply Bus::get_all(const std::string& path, const char* interface) const
{
    auto reply = call(path, "org.freedesktop.DBus.Properties", "GetAll", g_variant_new("(s)", interface),
                      G_VARIANT_TYPE("(a{sv})"), PROPERTY_TIMEOUT_MS);
    if (!reply) return reply;
    return reply->child(0);
}

std::expected<ObjectSnapshot, DbusFailure> Bus::managed_objects() const
{
    auto reply = call("/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", nullptr,
                      G_VARIANT_TYPE("(a{oa{sa{sv}}})"), PROPERTY_TIMEOUT_MS);
    if (!reply) return std::unexpected(reply.error());
    ObjectSnapshot snapshot;
    Variant objects = reply->child(0);
    for (std::size_t i = 0; i < g_variant_n_children(objects.get()); ++i) {
        Variant entry = objects.child(i);
        auto& interfaces = snapshot.objects[entry.child(0).as_string().value_or("")];
        Variant by_interface = entry.child(1);
        for (std::size_t j = 0; j < g_variant_n_children(by_interface.get()); ++j) {
            Variant interface = by_interface.child(j);
            interfaces[interface.child(0).as_string().value_or("")] = interface.child(1);
        }
    }
    return snapshot;
}

Subscription Bus::subscribe(const char* interface, const char* member, const char* path, bool path_namespace,
                            const char* arg0, SignalHandler handler, const char* sender)
{
    auto slot = std::make_shared<Subscription::Slot>();
    if (path_namespace && path) {
        // GDBus offers path namespaces only for arg0; match the namespace here instead.
        slot->handler = [prefix = std::string(path), inner = std::move(handler)](
                            const std::string& object_path, const std::string& iface, const Variant& parameters) {
            if (object_path == prefix || object_path.starts_with(prefix + "/")) inner(object_path, iface, parameters);
        };
    } else {
        slot->handler = std::move(handler);
    }
    guint id = 0;
    run_on_bus_thread([&] {
        id = g_dbus_connection_signal_subscribe(
            m_connection, sender, interface, member, path_namespace ? nullptr : path, arg0, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const char*, const char* object_path, const char* signal_interface, const char*,
               GVariant* parameters, gpointer data) {
                auto& shared = *static_cast<std::shared_ptr<Subscription::Slot>*>(data);
                std::lock_guard lock(shared->mutex);
                if (!shared->alive) return;
                shared->handler(object_path, signal_interface, Variant::share(parameters));
            },
            new std::shared_ptr<Subscription::Slot>(slot),
            [](gpointer data) { delete static_cast<std::shared_ptr<Subscription::Slot>*>(data); });
    });
    return Subscription(m_connection, std::move(slot), id);
}

std::expected<WaitOutcome, DbusFailure> Bus::wait_for_properties(
    const std::string& path, const char* interface, const std::function<WaitVerdict(const Variant&)>& decide,
    std::chrono::milliseconds timeout)
{
    // Signals only wake the wait; every decision is made on a fresh read. A change signalled
    // while a read is under way may or may not be in that read, so merging signals into a read
    // could go back in time; reading again cannot.
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::uint64_t changes = 0;
    };
    auto shared = std::make_shared<Shared>();
    auto subscription = subscribe(PROPERTIES_INTERFACE_NAME, "PropertiesChanged", path.c_str(), false, interface,
                                  [shared](const std::string&, const std::string&, const Variant&) {
                                      std::lock_guard lock(shared->mutex);
                                      ++shared->changes;
                                      shared->changed.notify_all();
                                  });
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(shared->mutex);
            seen = shared->changes;
        }
        auto current = get_all(path, interface);
        if (!current) return std::unexpected(current.error());
        WaitVerdict verdict = decide(*current);
        if (verdict == WaitVerdict::satisfied) return WaitOutcome::satisfied;
        if (verdict == WaitVerdict::failed) return WaitOutcome::failed;
        std::unique_lock lock(shared->mutex);
        if (!shared->changed.wait_until(lock, deadline, [&] { return shared->changes != seen; }))
            return WaitOutcome::timed_out;
    }
}

void Bus::run_on_bus_thread(const std::function<void()>& task)
{
    if (g_main_context_is_owner(m_context)) {
        task();
        return;
    }
    struct Call {
        const std::function<void()>* task;
        std::promise<void> done;
    } call{&task, {}};
    auto finished = call.done.get_future();
    g_main_context_invoke_full(
        m_context, G_PRIORITY_DEFAULT,
        [](gpointer data) {
            auto* c = static_cast<Call*>(data);
            (*c->task)();
            c->done.set_value();
            return G_SOURCE_REMOVE;
        },
        &call, nullptr);
    finished.wait();
}

guint Bus::run_later(std::chrono::milliseconds delay, std::function<void()> task)
{
    GSource* source = g_timeout_source_new(static_cast<guint>(delay.count()));
    g_source_set_callback(
        source,
        [](gpointer data) {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    guint id = g_source_attach(source, m_context);
    g_source_unref(source);
    return id;
}

void Bus::cancel_timer(guint id)
{
    if (id == 0) return;
    if (GSource* source = g_main_context_find_source_by_id(m_context, id)) g_source_destroy(source);
}

}  // namespace kestro::bluez
