#include "platform/portal/portal_keyboard.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <thread>
#include <utility>

namespace kestro {

namespace {

constexpr const char* PORTAL_BUS_NAME = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* REMOTE_DESKTOP = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* REQUEST = "org.freedesktop.portal.Request";
constexpr const char* SESSION = "org.freedesktop.portal.Session";

constexpr guint32 DEVICE_KEYBOARD = 1;
// persist_mode: keep the permission until the user revokes it.
constexpr guint32 PERSIST_UNTIL_REVOKED = 2;
// The first interface version with persist_mode and restore_token.
constexpr guint32 PERSIST_VERSION = 2;
constexpr guint32 KEY_RELEASED = 0;
constexpr guint32 KEY_PRESSED = 1;

// Request.Response's codes.
constexpr guint32 RESPONSE_SUCCESS = 0;
constexpr guint32 RESPONSE_CANCELLED = 1;

int timeout_ms(std::chrono::milliseconds duration)
{
    return static_cast<int>(duration.count());
}

std::string take_message(GError* error)
{
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return message;
}

struct VariantDeleter {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantDeleter>;

// The unique name as the portal puts it into request and session paths: without the leading
// colon, dots as underscores.
std::string path_element(const char* unique_name)
{
    std::string element = unique_name[0] == ':' ? unique_name + 1 : unique_name;
    for (char& c : element)
        if (c == '.') c = '_';
    return element;
}

std::optional<std::string> read_token(const std::filesystem::path& file)
{
    if (file.empty()) return std::nullopt;
    std::ifstream in(file);
    std::string token;
    if (!std::getline(in, token) || token.empty()) return std::nullopt;
    return token;
}

// Written beside the file and renamed over it, created user-only: the token lets whoever holds
// it control this user's desktop without asking.
void write_token(const std::filesystem::path& file, const std::string& token)
{
    if (file.empty()) return;
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
    std::string temporary = file.string() + ".new";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) return;
    std::string line = token + "\n";
    bool written =
        fchmod(fd, S_IRUSR | S_IWUSR) == 0 && write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    written = close(fd) == 0 && written;
    if (!written || std::rename(temporary.c_str(), file.c_str()) != 0) std::filesystem::remove(temporary, ignored);
}

class DbusPortalKeyboard final : public PortalKeyboard {
public:
    explicit DbusPortalKeyboard(PortalKeyboardOptions options)
        : m_options(std::move(options)), m_context(g_main_context_new())
    {
    }

    ~DbusPortalKeyboard() override
    {
        with_context([this] { end_session(); });
        if (m_bus) {
            g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
            g_object_unref(m_bus);
        }
        g_main_context_unref(m_context);
    }

    DbusPortalKeyboard(const DbusPortalKeyboard&) = delete;
    DbusPortalKeyboard& operator=(const DbusPortalKeyboard&) = delete;

    std::expected<void, std::string> send_ctrl_v() override
    {
        std::expected<void, std::string> result;
        with_context([&] {
            // A Closed signal that came while no paste ran is delivered here.
            while (g_main_context_iteration(m_context, FALSE)) {
            }
            if (m_session_closed) end_session();
            bool kept = !m_session.empty();
            if (!kept) {
                if (auto started = start_session(); !started) {
                    result = std::unexpected(started.error());
                    return;
                }
            }
            int sent = 0;
            result = send_keys(sent);
            // A kept session the desktop has closed refuses the first key; its Closed signal
            // can come after the refusal. Asking for a new session then serves this paste.
            if (!result && kept && sent == 0) {
                if (auto started = start_session(); !started) {
                    result = std::unexpected(started.error());
                    return;
                }
                result = send_keys(sent);
            }
        });
        return result;
    }

private:
    // Runs `body` with this object's context as the thread's default, so that signal
    // subscriptions made there deliver to it and not to the caller's main loop.
    template <typename Body>
    void with_context(Body&& body)
    {
        g_main_context_push_thread_default(m_context);
        body();
        g_main_context_pop_thread_default(m_context);
    }

    std::expected<void, std::string> connect()
    {
        if (m_bus && !g_dbus_connection_is_closed(m_bus)) return {};
        if (m_bus) g_object_unref(m_bus);
        m_bus = nullptr;
        GError* error = nullptr;
        std::string address = m_options.bus_address;
        if (address.empty()) {
            gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
            if (!found) return std::unexpected("no session bus: " + take_message(error));
            address = found;
            g_free(found);
        }
        m_bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!m_bus) return std::unexpected("no session bus: " + take_message(error));
        g_dbus_connection_set_exit_on_close(m_bus, FALSE);
        return {};
    }

    std::expected<Variant, std::string> call(const char* interface, const char* method, GVariant* parameters,
                                             const char* reply_type, const char* path = PORTAL_PATH)
    {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(m_bus, PORTAL_BUS_NAME, path, interface, method, parameters,
                                                      reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                      G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms(PORTAL_CALL_TIMEOUT),
                                                      nullptr, &error);
        if (!reply) return std::unexpected(take_message(error));
        return Variant(reply);
    }

    struct Response {
        std::optional<guint32> code;
        Variant results;
    };

    static void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                            GVariant* parameters, gpointer data)
    {
        auto* response = static_cast<Response*>(data);
        if (response->code || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
        guint32 code = 0;
        GVariant* results = nullptr;
        g_variant_get(parameters, "(u@a{sv})", &code, &results);
        response->code = code;
        response->results.reset(results);
    }

    static void on_session_closed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                                  gpointer data)
    {
        *static_cast<bool*>(data) = true;
    }

    // A portal request: the method is called with a handle_token of ours added to its options,
    // and its answer comes as the Response signal of the Request object whose path that token
    // fixes. The signal is subscribed before the call so that a quick answer is not missed, and
    // only from the portal's owner: any client of the bus could send a "granted" or "closed".
    // `what` names the step in the error text.
    std::expected<Variant, std::string> request(const char* method, const char* what,
                                                std::initializer_list<GVariant*> leading, GVariantBuilder* options,
                                                std::chrono::milliseconds patience)
    {
        std::string token = fmt::format("kestro_{}_{}", getpid(), ++m_tokens);
        g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        std::string expected_path =
            fmt::format("{}/request/{}/{}", PORTAL_PATH, path_element(g_dbus_connection_get_unique_name(m_bus)), token);
        Response response;
        auto subscribe = [&](const std::string& path) {
            return g_dbus_connection_signal_subscribe(m_bus, PORTAL_BUS_NAME, REQUEST, "Response", path.c_str(),
                                                      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response, &response,
                                                      nullptr);
        };
        guint subscription = subscribe(expected_path);

        // The method's own arguments come first, the options last.
        GVariantBuilder arguments;
        g_variant_builder_init(&arguments, G_VARIANT_TYPE_TUPLE);
        for (GVariant* argument : leading) g_variant_builder_add_value(&arguments, argument);
        g_variant_builder_add_value(&arguments, g_variant_builder_end(options));
        GVariant* parameters = g_variant_builder_end(&arguments);
        auto handle = call(REMOTE_DESKTOP, method, parameters, "(o)");
        if (!handle) {
            g_dbus_connection_signal_unsubscribe(m_bus, subscription);
            return std::unexpected(fmt::format("{} failed: {}", what, handle.error()));
        }
        const gchar* path = nullptr;
        g_variant_get(handle->get(), "(&o)", &path);
        std::string request_path = path;
        // Portals older than the handle_token convention choose the path themselves.
        if (request_path != expected_path) {
            g_dbus_connection_signal_unsubscribe(m_bus, subscription);
            subscription = subscribe(request_path);
        }

        bool timed_out = false;
        GSource* timer = g_timeout_source_new(static_cast<guint>(patience.count()));
        g_source_set_callback(
            timer,
            [](gpointer flag) {
                *static_cast<bool*>(flag) = true;
                return G_SOURCE_REMOVE;
            },
            &timed_out, nullptr);
        g_source_attach(timer, m_context);
        while (!response.code && !timed_out && !g_dbus_connection_is_closed(m_bus))
            g_main_context_iteration(m_context, TRUE);
        g_source_destroy(timer);
        g_source_unref(timer);
        g_dbus_connection_signal_unsubscribe(m_bus, subscription);

        if (!response.code) {
            // Takes the dialog away, so that a late answer does not start a session nobody uses.
            (void)call(REQUEST, "Close", nullptr, nullptr, request_path.c_str());
            if (timed_out)
                return std::unexpected(fmt::format("{}: the desktop gave no answer within {:g} s", what,
                                                   std::chrono::duration<double>(patience).count()));
            return std::unexpected(fmt::format("{}: the session bus went away", what));
        }
        if (*response.code == RESPONSE_CANCELLED)
            return std::unexpected(fmt::format("{}: the user declined remote control of the keyboard", what));
        if (*response.code != RESPONSE_SUCCESS)
            return std::unexpected(fmt::format("{}: the desktop ended the request", what));
        return std::move(response.results);
    }

    std::expected<guint32, std::string> interface_version()
    {
        auto reply =
            call("org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", REMOTE_DESKTOP, "version"), "(v)");
        if (!reply) return std::unexpected("no RemoteDesktop portal on this desktop: " + reply.error());
        Variant value(g_variant_get_child_value(reply->get(), 0));
        Variant inner(g_variant_get_variant(value.get()));
        if (!g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_UINT32))
            return std::unexpected(std::string("no RemoteDesktop portal on this desktop: its version is not a number"));
        return g_variant_get_uint32(inner.get());
    }

    std::expected<void, std::string> start_session()
    {
        if (auto connected = connect(); !connected) return connected;
        auto version = interface_version();
        if (!version) return std::unexpected(version.error());

        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        std::string session_token = fmt::format("kestro_session_{}_{}", getpid(), ++m_tokens);
        g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
        auto created = request("CreateSession", "Starting remote control", {}, &options, PORTAL_CALL_TIMEOUT);
        if (!created) return std::unexpected(created.error());
        const gchar* handle = nullptr;
        if (!g_variant_lookup(created->get(), "session_handle", "&s", &handle) &&
            !g_variant_lookup(created->get(), "session_handle", "&o", &handle))
            return std::unexpected(std::string("Starting remote control: the desktop named no session"));
        m_session = handle;
        m_session_closed = false;
        m_closed_subscription =
            g_dbus_connection_signal_subscribe(m_bus, PORTAL_BUS_NAME, SESSION, "Closed", m_session.c_str(), nullptr,
                                               G_DBUS_SIGNAL_FLAGS_NONE, on_session_closed, &m_session_closed, nullptr);

        auto started = select_and_start(*version);
        if (!started) end_session();
        return started;
    }

    std::expected<void, std::string> select_and_start(guint32 version)
    {
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(DEVICE_KEYBOARD));
        if (version >= PERSIST_VERSION) {
            g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(PERSIST_UNTIL_REVOKED));
            if (auto token = read_token(m_options.restore_token_file))
                g_variant_builder_add(&options, "{sv}", "restore_token", g_variant_new_string(token->c_str()));
        }
        auto selected = request("SelectDevices", "Choosing the keyboard",
                                {g_variant_new_object_path(m_session.c_str())}, &options, PORTAL_CALL_TIMEOUT);
        if (!selected) return std::unexpected(selected.error());

        GVariantBuilder start_options;
        g_variant_builder_init(&start_options, G_VARIANT_TYPE_VARDICT);
        // The parent window is left empty: ours is an X11 window the dialog cannot attach to
        // on a Wayland desktop.
        auto started = request("Start", "Asking for remote control",
                               {g_variant_new_object_path(m_session.c_str()), g_variant_new_string("")}, &start_options,
                               m_options.permission_timeout);
        if (!started) return std::unexpected(started.error());
        guint32 devices = 0;
        if (!g_variant_lookup(started->get(), "devices", "u", &devices) || !(devices & DEVICE_KEYBOARD))
            return std::unexpected(std::string("Asking for remote control: the desktop did not grant the keyboard"));
        const gchar* restore_token = nullptr;
        if (g_variant_lookup(started->get(), "restore_token", "&s", &restore_token) && *restore_token)
            write_token(m_options.restore_token_file, restore_token);
        std::this_thread::sleep_for(m_options.grant_settle);
        return {};
    }

    // `sent` counts the keys the desktop took.
    std::expected<void, std::string> send_keys(int& sent)
    {
        constexpr struct {
            int keysym;
            guint32 state;
        } sequence[] = {{KEYSYM_CONTROL_L, KEY_PRESSED},
                        {KEYSYM_V, KEY_PRESSED},
                        {KEYSYM_V, KEY_RELEASED},
                        {KEYSYM_CONTROL_L, KEY_RELEASED}};
        sent = 0;
        for (const auto& key : sequence) {
            GVariantBuilder options;
            g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
            auto done = call(REMOTE_DESKTOP, "NotifyKeyboardKeysym",
                             g_variant_new("(oa{sv}iu)", m_session.c_str(), &options, key.keysym, key.state), nullptr);
            if (!done) {
                // A Control left down would turn the user's next keys into shortcuts.
                if (sent > 0) {
                    GVariantBuilder release;
                    g_variant_builder_init(&release, G_VARIANT_TYPE_VARDICT);
                    (void)call(REMOTE_DESKTOP, "NotifyKeyboardKeysym",
                               g_variant_new("(oa{sv}iu)", m_session.c_str(), &release, KEYSYM_CONTROL_L, KEY_RELEASED),
                               nullptr);
                }
                // The session is of no further use; the next paste starts a new one.
                end_session();
                return std::unexpected("the desktop refused the keys: " + done.error());
            }
            ++sent;
        }
        return {};
    }

    void end_session()
    {
        if (m_session.empty()) return;
        g_dbus_connection_signal_unsubscribe(m_bus, m_closed_subscription);
        m_closed_subscription = 0;
        if (!m_session_closed && !g_dbus_connection_is_closed(m_bus))
            (void)call(SESSION, "Close", nullptr, nullptr, m_session.c_str());
        m_session.clear();
        m_session_closed = false;
    }

    PortalKeyboardOptions m_options;
    GMainContext* m_context;
    GDBusConnection* m_bus = nullptr;
    std::string m_session;
    guint m_closed_subscription = 0;
    bool m_session_closed = false;
    unsigned m_tokens = 0;
};

}  // namespace

std::unique_ptr<PortalKeyboard> make_portal_keyboard(PortalKeyboardOptions options)
{
    return std::make_unique<DbusPortalKeyboard>(std::move(options));
}

}  // namespace kestro
