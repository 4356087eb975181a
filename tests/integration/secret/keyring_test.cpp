// The token protection against a real Secret Service: gnome-keyring-daemon on a private D-Bus
// session bus, both started here, with a fresh home folder, and stopped again at the end. The
// bus has no service files, so nothing is started behind the test's back.
//
// One process serves one kind of session, since the session bus is fixed once per process:
//   keyring_integration_tests keyring | no-secret-service | no-bus
#include "encoding/base64.h"
#include "platform/libsecret/libsecret_store.h"
#include "secret/text_protector.h"

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kestro {
namespace {

using namespace std::chrono_literals;

const std::string NOT_AUTHENTIC = "Unprotect text failed: the text was changed or protected with another key";

// A child process that ends with the test process at the latest.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { stop(); }

    // Starts `argv` with `input` written to its standard input and its standard output on the
    // returned descriptor (or on /dev/null when `capture_output` is false).
    std::optional<int> start(std::vector<std::string> argv, std::string input, bool capture_output)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
        m_pid = fork();
        if (m_pid < 0) return std::nullopt;
        if (m_pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(in[0], 0);
            int devnull = open("/dev/null", O_WRONLY);
            dup2(capture_output ? out[1] : devnull, 1);
            dup2(devnull, 2);
            std::vector<char*> args;
            for (auto& arg : argv) args.push_back(arg.data());
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        if (!input.empty() && write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
            return std::nullopt;
        close(in[1]);
        if (!capture_output) {
            close(out[0]);
            return -1;
        }
        return out[0];
    }

    void stop()
    {
        if (m_pid <= 0) return;
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
};

// The first line that `fd` delivers within `timeout`.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout)
{
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char c;
    while (std::chrono::steady_clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        GPollFD poll{fd, G_IO_IN | G_IO_HUP, 0};
        if (g_poll(&poll, 1, static_cast<gint>(left.count())) <= 0) break;
        if (read(fd, &c, 1) != 1) break;
        if (c == '\n') return line;
        line += c;
    }
    return std::nullopt;
}

// Runs the default main context until `name` has an owner on the session bus (or has none, when
// `owned` is false), or `timeout` has passed.
bool wait_for_bus_name(const char* name, bool owned, std::chrono::milliseconds timeout)
{
    struct State {
        bool owned;
        std::optional<bool> seen;
        bool expired = false;
    } state{owned};
    guint watch = g_bus_watch_name(
        G_BUS_TYPE_SESSION, name, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) { static_cast<State*>(data)->seen = true; },
        +[](GDBusConnection*, const gchar*, gpointer data) { static_cast<State*>(data)->seen = false; }, &state,
        nullptr);
    guint timer = g_timeout_add(
        static_cast<guint>(timeout.count()),
        +[](gpointer data) -> gboolean {
            static_cast<State*>(data)->expired = true;
            return G_SOURCE_REMOVE;
        },
        &state);
    while (state.seen != state.owned && !state.expired) g_main_context_iteration(nullptr, TRUE);
    if (!state.expired) g_source_remove(timer);
    g_bus_unwatch_name(watch);
    return state.seen == state.owned;
}

// A private home, bus and (optionally) keyring for this process.
class PrivateSession {
public:
    enum class Kind { keyring, no_secret_service, no_bus };

    ~PrivateSession()
    {
        m_keyring.stop();
        m_bus.stop();
        if (!m_dir.empty()) {
            gchar* argv[] = {const_cast<gchar*>("rm"), const_cast<gchar*>("-rf"), m_dir.data(), nullptr};
            g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr);
        }
    }

    // An error text when the session could not be set up.
    std::optional<std::string> start(Kind kind)
    {
        gchar* dir = g_dir_make_tmp("kestro-keyring-XXXXXX", nullptr);
        if (!dir) return "no temporary folder";
        m_dir = dir;
        g_free(dir);
        for (const char* sub : {"/run", "/data", "/config", "/cache"}) g_mkdir((m_dir + sub).c_str(), 0700);
        setenv("HOME", m_dir.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (m_dir + "/run").c_str(), 1);
        setenv("XDG_DATA_HOME", (m_dir + "/data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (m_dir + "/config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (m_dir + "/cache").c_str(), 1);
        unsetenv("DISPLAY");  // no D-Bus autolaunch through X11

        if (kind == Kind::no_bus) {
            setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + m_dir + "/run/no-bus-here").c_str(), 1);
            return std::nullopt;
        }

        std::ofstream(m_dir + "/bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:dir="
            << m_dir << "/run</listen><auth>EXTERNAL</auth>"
            << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        auto out = m_bus.start({"dbus-daemon", "--nofork", "--config-file=" + m_dir + "/bus.conf", "--print-address=1"},
                               "", true);
        if (!out) return "dbus-daemon did not start";
        auto address = read_line(*out, 10s);
        close(*out);
        if (!address || address->empty()) return "dbus-daemon gave no address";
        setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
        if (kind == Kind::no_secret_service) return std::nullopt;

        return start_keyring(true);
    }

    // Starts the keyring daemon again, with the login keyring unlocked or left locked.
    std::optional<std::string> restart_keyring(bool unlocked)
    {
        m_keyring.stop();
        if (!wait_for_bus_name(SERVICE, false, 20s)) return "the keyring did not leave the bus";
        return start_keyring(unlocked);
    }

private:
    static constexpr const char* SERVICE = "org.freedesktop.secrets";

    std::optional<std::string> start_keyring(bool unlocked)
    {
        // --unlock reads the login keyring's password from standard input and creates the
        // keyring when there is none; it becomes the default collection.
        std::vector<std::string> argv = {"gnome-keyring-daemon", "--foreground", "--components=secrets"};
        if (unlocked) argv.push_back("--unlock");
        if (!m_keyring.start(argv, unlocked ? "test-password" : "", false)) return "gnome-keyring-daemon did not start";
        if (!wait_for_bus_name(SERVICE, true, 20s)) return "the keyring did not appear on the bus";
        return std::nullopt;
    }

    std::string m_dir;
    Child m_bus;
    Child m_keyring;
};

PrivateSession* g_session = nullptr;

// A well-formed value of 40 bytes that no key made.
std::string foreign_value()
{
    return base64_encode("\x01" + std::string(39, 'x'));
}

TEST(WithKeyring, RoundTripsAndTheKeyStaysInTheKeyring)
{
    auto keyring = make_libsecret_store();
    TextProtector protector(*keyring);
    const std::string token = R"({"token":"bearer-\u4e2d-\U0001F600"})";
    auto value = protector.protect(token);
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(value->find("bearer"), std::string::npos);
    EXPECT_EQ(protector.unprotect(*value), token);

    auto key = keyring->lookup(PROTECTION_KEY_NAME);
    ASSERT_TRUE(key) << key.error();
    ASSERT_TRUE(*key) << "the key was created in the keyring";
    EXPECT_EQ(base64_decode(**key)->size(), 32u);

    // The next run of the application, with its own connection to the service.
    auto next_run = make_libsecret_store();
    EXPECT_EQ(TextProtector(*next_run).unprotect(*value), token);
}

TEST(WithKeyring, TwoProtectionsOfOneTextDiffer)
{
    auto keyring = make_libsecret_store();
    TextProtector protector(*keyring);
    std::set<std::string> values;
    for (int i = 0; i < 3; ++i) {
        auto value = protector.protect("same text");
        ASSERT_TRUE(value) << value.error();
        values.insert(*value);
    }
    EXPECT_EQ(values.size(), 3u);
}

TEST(WithKeyring, AFlippedByteIsRejected)
{
    auto keyring = make_libsecret_store();
    TextProtector protector(*keyring);
    auto value = protector.protect("token");
    ASSERT_TRUE(value) << value.error();
    auto sealed = *base64_decode(*value);
    for (std::size_t i : {std::size_t{5}, sealed.size() / 2, sealed.size() - 1}) {
        std::string changed = sealed;
        changed[i] = static_cast<char>(changed[i] ^ 0x04);
        EXPECT_EQ(protector.unprotect(base64_encode(changed)).error(), NOT_AUTHENTIC) << "byte " << i;
    }
}

TEST(WithKeyring, AValueOfAReplacedKeyIsRejected)
{
    auto keyring = make_libsecret_store();
    TextProtector protector(*keyring);
    auto value = protector.protect("token");
    ASSERT_TRUE(value) << value.error();
    ASSERT_TRUE(keyring->store(PROTECTION_KEY_NAME, "replaced", base64_encode(std::string(32, 'k'))));
    EXPECT_EQ(protector.unprotect(*value).error(), NOT_AUTHENTIC);
    auto fresh = protector.protect("token");
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_EQ(protector.unprotect(*fresh), "token");
}

TEST(WithKeyring, ALockedKeyringIsReportedAndItsKeyKept)
{
    auto keyring = make_libsecret_store();
    TextProtector protector(*keyring);
    auto value = protector.protect("token");
    ASSERT_TRUE(value) << value.error();

    // Nobody can answer the unlock prompt here: the keyring stays locked.
    ASSERT_EQ(g_session->restart_keyring(false), std::nullopt);
    EXPECT_EQ(protector.protect("token").error(),
              "Protect text failed: the keyring cannot be used: the default keyring is locked");
    EXPECT_EQ(protector.unprotect(*value).error(),
              "Unprotect text failed: the keyring cannot be used: the default keyring is locked");

    ASSERT_EQ(g_session->restart_keyring(true), std::nullopt);
    EXPECT_EQ(protector.unprotect(*value), "token") << "the key was not replaced while the keyring was locked";
}

void expect_keyring_unusable()
{
    auto keyring = make_libsecret_store();
    TextProtector protector(*keyring);
    auto value = protector.protect("token");
    ASSERT_FALSE(value);
    EXPECT_TRUE(value.error().starts_with("Protect text failed: the keyring cannot be used: ")) << value.error();
    auto text = protector.unprotect(foreign_value());
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().starts_with("Unprotect text failed: the keyring cannot be used: ")) << text.error();
}

TEST(WithoutSecretService, ProtectAndUnprotectAreRejected)
{
    expect_keyring_unusable();
}

TEST(WithoutBus, ProtectAndUnprotectAreRejected)
{
    expect_keyring_unusable();
}

}  // namespace
}  // namespace kestro

int main(int argc, char** argv)
{
    using kestro::PrivateSession;
    ::testing::InitGoogleTest(&argc, argv);
    const std::string mode = argc > 1 ? argv[1] : "";
    PrivateSession::Kind kind;
    if (mode == "keyring") {
        kind = PrivateSession::Kind::keyring;
        GTEST_FLAG_SET(filter, "WithKeyring.*");
    } else if (mode == "no-secret-service") {
        kind = PrivateSession::Kind::no_secret_service;
        GTEST_FLAG_SET(filter, "WithoutSecretService.*");
    } else if (mode == "no-bus") {
        kind = PrivateSession::Kind::no_bus;
        GTEST_FLAG_SET(filter, "WithoutBus.*");
    } else {
        std::fprintf(stderr, "usage: %s keyring|no-secret-service|no-bus\n", argv[0]);
        return 2;
    }
    PrivateSession session;
    kestro::g_session = &session;
    if (auto error = session.start(kind)) {
        std::fprintf(stderr, "cannot set up the session: %s\n", error->c_str());
        return 1;
    }
    return RUN_ALL_TESTS();
}
