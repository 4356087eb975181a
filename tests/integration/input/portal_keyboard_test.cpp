// The portal keyboard and the Wayland session's input port against a stand-in portal on a
// private bus (tests/fixtures/portal/portal_mock.py).
#include "platform/portal/portal_keyboard.h"
#include "input/paste.h"
#include "platform/portal/wayland_session_input.h"
#include "platform/sim/input_sim.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#ifndef KESTRO_PORTAL_FIXTURE_DIR
#error "KESTRO_PORTAL_FIXTURE_DIR must name tests/fixtures/portal"
#endif

namespace kestro {
namespace {

using namespace std::chrono_literals;

constexpr auto START_TIMEOUT = 20s;
using Keys = std::vector<std::pair<int, unsigned>>;
const Keys CTRL_V = {{KEYSYM_CONTROL_L, 1}, {KEYSYM_V, 1}, {KEYSYM_V, 0}, {KEYSYM_CONTROL_L, 0}};

// The mock's process and a connection of the test's own to drive it; both end with the object.
class PortalMock {
public:
    explicit PortalMock(bool bus_only = false)
    {
        std::string script = std::string(KESTRO_PORTAL_FIXTURE_DIR) + "/portal_mock.py";
        std::vector<const char*> argv = {"/usr/bin/python3", script.c_str()};
        if (bus_only) argv.push_back("--bus-only");
        argv.push_back(nullptr);
        int out = -1;
        GError* error = nullptr;
        if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv.data()), nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                                      nullptr, nullptr, &m_pid, &m_stdin, &out, nullptr, &error))
            throw std::runtime_error(std::string("cannot start portal_mock.py: ") + error->message);
        std::string line = read_line(out);
        close(out);
        constexpr std::string_view PREFIX = "DBUS_SESSION_BUS_ADDRESS=";
        if (!line.starts_with(PREFIX)) throw std::runtime_error("portal_mock.py did not report its bus");
        m_address = line.substr(PREFIX.size(), line.size() - PREFIX.size() - 1);
        m_bus = g_dbus_connection_new_for_address_sync(
            m_address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!m_bus) throw std::runtime_error(std::string("cannot reach the mock's bus: ") + error->message);
    }

    ~PortalMock()
    {
        if (m_bus) {
            g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
            g_object_unref(m_bus);
        }
        close(m_stdin);
        int status = 0;
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (waitpid(m_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
                break;
            }
            poll(nullptr, 0, 10);
        }
        g_spawn_close_pid(m_pid);
    }

    PortalMock(const PortalMock&) = delete;
    PortalMock& operator=(const PortalMock&) = delete;

    [[nodiscard]] const std::string& address() const { return m_address; }

    void configure(const std::string& key, GVariant* value)
    {
        GVariantBuilder settings;
        g_variant_builder_init(&settings, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&settings, "{sv}", key.c_str(), value);
        control("Configure", g_variant_new("(a{sv})", &settings));
    }

    void close_sessions() { control("CloseSessions", nullptr); }
    // The user's answer to the permission dialogs open meanwhile: "grant" or "decline".
    void answer_held(const char* answer) { g_variant_unref(control("AnswerHeld", g_variant_new("(s)", answer))); }

    [[nodiscard]] Keys keys()
    {
        GVariant* reply = control("Keys", nullptr);
        Keys keys;
        GVariantIter* iter = nullptr;
        g_variant_get(reply, "(a(iu))", &iter);
        int keysym = 0;
        guint32 state = 0;
        while (g_variant_iter_next(iter, "(iu)", &keysym, &state)) keys.emplace_back(keysym, state);
        g_variant_iter_free(iter);
        g_variant_unref(reply);
        return keys;
    }

    // The portal calls so far, each {"method", "options"}.
    [[nodiscard]] nlohmann::json calls()
    {
        GVariant* reply = control("Calls", nullptr);
        const gchar* text = nullptr;
        g_variant_get(reply, "(&s)", &text);
        auto calls = nlohmann::json::parse(text);
        g_variant_unref(reply);
        return calls;
    }

    [[nodiscard]] int count(const std::string& method)
    {
        int n = 0;
        for (const auto& call : calls()) n += call["method"] == method;
        return n;
    }

private:
    static std::string read_line(int fd)
    {
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + START_TIMEOUT;
        while ((line.empty() || line.back() != '\n') && std::chrono::steady_clock::now() < deadline) {
            pollfd pfd{fd, POLLIN, 0};
            if (poll(&pfd, 1, 100) <= 0) continue;
            char c;
            if (read(fd, &c, 1) != 1) break;
            line.push_back(c);
        }
        return line;
    }

    GVariant* control(const char* method, GVariant* parameters)
    {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            m_bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.kestro.PortalMock", method,
            parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        if (!reply) throw std::runtime_error(std::string("PortalMock.") + method + ": " + error->message);
        return reply;
    }

    GPid m_pid = 0;
    int m_stdin = -1;
    std::string m_address;
    GDBusConnection* m_bus = nullptr;
};

// A Wayland session whose focused window is a native Wayland one, with the X11 side simulated.
struct Session {
    explicit Session(const std::string& bus_address, std::filesystem::path token_file = {},
                     std::chrono::milliseconds patience = PORTAL_PERMISSION_TIMEOUT)
    {
        auto owned_x11 = std::make_unique<SimInput>();
        x11 = owned_x11.get();
        port = make_wayland_session_input({
            .x11 = std::move(owned_x11),
            .focus_outside_x = [this] { return wayland_focused; },
            .portal = make_portal_keyboard({.bus_address = bus_address,
                                            .restore_token_file = std::move(token_file),
                                            .permission_timeout = patience}),
            .wayland_clipboard = nullptr,
        });
    }

    std::expected<void, std::string> paste(std::string_view text)
    {
        return paste_text(*port, text, [](std::chrono::milliseconds) {});
    }

    SimInput* x11 = nullptr;
    bool wayland_focused = true;
    std::unique_ptr<InputPort> port;
};

TEST(PortalPaste, StartsOneSessionWithTheKeyboardAndSendsCtrlVByKeysym)
{
    PortalMock portal;
    Session session(portal.address());
    ASSERT_TRUE(session.paste("Veskan 你好 ü")) << "first paste";
    ASSERT_TRUE(session.paste("second")) << "second paste";

    EXPECT_EQ(session.x11->clipboard(), "second");
    EXPECT_TRUE(session.x11->key_events().empty()) << "XTest would have gone nowhere";
    Keys twice = CTRL_V;
    twice.insert(twice.end(), CTRL_V.begin(), CTRL_V.end());
    EXPECT_EQ(portal.keys(), twice);

    auto calls = portal.calls();
    ASSERT_EQ(calls.size(), 3u) << calls.dump();
    EXPECT_EQ(calls[0]["method"], "CreateSession");
    EXPECT_TRUE(calls[0]["options"].contains("session_handle_token"));
    EXPECT_EQ(calls[1]["method"], "SelectDevices");
    EXPECT_EQ(calls[1]["options"]["types"], 1);
    EXPECT_FALSE(calls[1]["options"].contains("persist_mode")) << "version 1 has no persist_mode";
    EXPECT_EQ(calls[2]["method"], "Start");
    for (const auto& call : calls) EXPECT_TRUE(call["options"].contains("handle_token")) << call.dump();
}

TEST(PortalPaste, AnX11WindowIsPastedIntoThroughX11)
{
    PortalMock portal;
    Session session(portal.address());
    session.wayland_focused = false;
    session.x11->focus_field("");
    ASSERT_TRUE(session.paste("to X11"));
    EXPECT_EQ(session.x11->field(), "to X11");
    EXPECT_TRUE(portal.calls().empty()) << "the desktop must not be asked";
}

TEST(PortalPaste, APasteThatCannotReachTheWindowIsRefusedAndLeavesTheTextOnTheClipboard)
{
    struct Case {
        const char* name;
        const char* key;
        GVariant* (*value)();
        std::string error;
    };
    const Case cases[] = {
        {"declined", "answer", [] { return g_variant_new_string("decline"); },
         "Paste not delivered: Asking for remote control: the user declined remote control of the keyboard"},
        {"no keyboard granted", "devices", [] { return g_variant_new_uint32(2); },
         "Paste not delivered: Asking for remote control: the desktop did not grant the keyboard"},
        {"no answer", "answer", [] { return g_variant_new_string("silent"); },
         "Paste not delivered: Asking for remote control: the desktop gave no answer within 0.3 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PortalMock portal;
        portal.configure(c.key, c.value());
        Session session(portal.address(), {}, 300ms);
        auto result = session.paste("kept");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(session.x11->clipboard(), "kept");
        EXPECT_TRUE(portal.keys().empty());
        EXPECT_EQ(portal.count("Session.Close"), 1) << "the unusable session is given back";
        // The next paste asks again rather than reporting an old answer.
        (void)session.paste("again");
        EXPECT_EQ(portal.count("Start"), 2);
    }
}

TEST(PortalPaste, WithoutAPortalThePasteIsRefused)
{
    PortalMock bus(/*bus_only=*/true);
    Session session(bus.address());
    auto result = session.paste("kept");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Paste not delivered: no RemoteDesktop portal on this desktop: "))
        << result.error();
    EXPECT_EQ(session.x11->clipboard(), "kept");

    Session nowhere("unix:path=/nonexistent/bus");
    result = nowhere.paste("kept");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Paste not delivered: no session bus: ")) << result.error();
}

TEST(PortalPaste, ASessionClosedByTheDesktopIsReplacedAtTheNextPaste)
{
    PortalMock portal;
    Session session(portal.address());
    ASSERT_TRUE(session.paste("one"));
    portal.close_sessions();
    ASSERT_TRUE(session.paste("two")) << "a new session is asked for";
    EXPECT_EQ(portal.count("CreateSession"), 2);
    EXPECT_EQ(portal.keys().size(), 2 * CTRL_V.size());

    // Closed again, and this time the user says no: the paste says so.
    portal.close_sessions();
    portal.configure("answer", g_variant_new_string("decline"));
    auto result = session.paste("three");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Paste not delivered: ")) << result.error();
    EXPECT_EQ(portal.keys().size(), 2 * CTRL_V.size());
}

TEST(PortalPaste, ThePermissionIsRememberedWhereThePortalOffersIt)
{
    PortalMock portal;
    portal.configure("version", g_variant_new_uint32(2));
    portal.configure("restore_token", g_variant_new_string("token-1"));
    auto folder = std::filesystem::path(testing::TempDir()) / ("portal-" + std::to_string(getpid()));
    std::filesystem::remove_all(folder);
    auto token_file = folder / "profile" / "remote-desktop-token";
    {
        Session first_run(portal.address(), token_file);
        ASSERT_TRUE(first_run.paste("one"));
    }
    struct stat info {};
    ASSERT_EQ(stat(token_file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);
    std::ifstream in(token_file);
    std::string stored;
    std::getline(in, stored);
    EXPECT_EQ(stored, "token-1");

    portal.configure("restore_token", g_variant_new_string("token-2"));
    {
        Session second_run(portal.address(), token_file);
        ASSERT_TRUE(second_run.paste("two"));
    }
    nlohmann::json selects;
    for (const auto& call : portal.calls())
        if (call["method"] == "SelectDevices") selects.push_back(call["options"]);
    ASSERT_EQ(selects.size(), 2u);
    EXPECT_EQ(selects[0]["persist_mode"], 2);
    EXPECT_FALSE(selects[0].contains("restore_token"));
    EXPECT_EQ(selects[1]["restore_token"], "token-1");
    std::ifstream again(token_file);
    std::getline(again, stored);
    EXPECT_EQ(stored, "token-2") << "each token is good for one start";
    std::filesystem::remove_all(folder);
}

// The first paste waits for the user's answer to the desktop's permission dialog. The caller's
// main loop runs on meanwhile, and the paste answers once: after the answer, or after the time-out.
TEST(PortalPaste, WhileTheDesktopAsksTheMainLoopRunsOnAndThePasteAnswersOnce)
{
    struct Case {
        const char* name;
        const char* answer;  // null: the user never answers
        std::chrono::milliseconds patience;
        std::expected<void, std::string> outcome;
        Keys keys;
    };
    const Case cases[] = {
        {"granted", "grant", 20s, {}, CTRL_V},
        {"declined",
         "decline",
         20s,
         std::unexpected(
             "Paste not delivered: Asking for remote control: the user declined remote control of the keyboard"),
         {}},
        {"no answer",
         nullptr,
         300ms,
         std::unexpected("Paste not delivered: Asking for remote control: the desktop gave no answer within 0.3 s"),
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PortalMock portal;
        portal.configure("answer", g_variant_new_string("silent"));
        Session session(portal.address(), {}, c.patience);

        int ticks = 0;
        guint tick = g_timeout_add(
            10,
            [](gpointer count) -> gboolean {
                ++*static_cast<int*>(count);
                return G_SOURCE_CONTINUE;
            },
            &ticks);
        auto run_until = [](auto done) {
            auto deadline = std::chrono::steady_clock::now() + 20s;
            while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
            return done();
        };
        // A second answer would set the promise twice, which ends the test.
        std::promise<std::expected<void, std::string>> answered;
        auto outcome = answered.get_future();
        auto ready = [&] { return outcome.wait_for(0s) == std::future_status::ready; };
        paste_text_then(
            *session.port, "asked", [](std::chrono::milliseconds) {},
            [&answered](std::expected<void, std::string> pasted) { answered.set_value(std::move(pasted)); });

        // The dialog is up, and the main loop goes on.
        ASSERT_TRUE(run_until([&] { return portal.count("Start") == 1 && ticks >= 3; }));
        if (c.answer) {
            EXPECT_FALSE(ready()) << "answered before the user did";
            portal.answer_held(c.answer);
        }
        ASSERT_TRUE(run_until(ready));
        g_source_remove(tick);
        EXPECT_EQ(outcome.get(), c.outcome);
        EXPECT_EQ(portal.keys(), c.keys);
        EXPECT_EQ(session.x11->clipboard(), "asked");
        session.port.reset();  // waits for the port's thread: a late second answer comes by now
    }
}

}  // namespace
}  // namespace kestro
