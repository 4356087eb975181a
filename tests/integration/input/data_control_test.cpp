// The Wayland clipboard through the data-control protocol, on a headless sway (a wlroots
// compositor that offers it), read back with wl-paste as another Wayland client would.
#include "platform/wayland/data_control_clipboard.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace kestro {
namespace {

using namespace std::chrono_literals;

// sway refuses to run as root; it runs as nobody in a runtime folder of its own, and this
// process (root) connects to its socket.
constexpr uid_t COMPOSITOR_USER = 65534;

std::string run(const std::string& command)
{
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    char buffer[256];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    pclose(pipe);
    return output;
}

class Sway : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* program : {"/usr/bin/sway", "/usr/bin/wl-paste", "/usr/bin/wl-copy", "/usr/bin/setpriv"})
            if (access(program, X_OK) != 0) GTEST_SKIP() << "not installed: " << program;
        m_folder = std::filesystem::path(::testing::TempDir()) / ("kestro-sway-" + std::to_string(getpid()));
        std::filesystem::remove_all(m_folder);
        std::filesystem::create_directories(m_folder / "runtime");
        std::filesystem::permissions(m_folder / "runtime", std::filesystem::perms::owner_all);
        ASSERT_EQ(chown((m_folder / "runtime").c_str(), COMPOSITOR_USER, COMPOSITOR_USER), 0);
        std::ofstream(m_folder / "config") << "xwayland disable\n";
        setenv("XDG_RUNTIME_DIR", (m_folder / "runtime").c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");

        m_sway = fork();
        ASSERT_GE(m_sway, 0);
        if (m_sway == 0) {
            std::string home = "HOME=" + m_folder.string();
            std::string runtime = "XDG_RUNTIME_DIR=" + (m_folder / "runtime").string();
            std::string config = (m_folder / "config").string();
            std::string log = (m_folder / "sway.log").string();
            std::freopen(log.c_str(), "w", stderr);
            std::freopen("/dev/null", "w", stdout);
            execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env", "-i",
                  home.c_str(), runtime.c_str(), "WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1",
                  "WLR_RENDERER=pixman", "/usr/bin/sway", "-c", config.c_str(), nullptr);
            _exit(127);
        }
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (m_display.empty() && std::chrono::steady_clock::now() < deadline) {
            for (const auto& entry : std::filesystem::directory_iterator(m_folder / "runtime")) {
                auto name = entry.path().filename().string();
                if (name.starts_with("wayland-") && !name.ends_with(".lock")) m_display = name;
            }
            int status = 0;
            if (waitpid(m_sway, &status, WNOHANG) == m_sway) {
                m_sway = -1;
                FAIL() << "sway ended at start-up; see " << (m_folder / "sway.log");
            }
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_FALSE(m_display.empty()) << "sway made no Wayland socket";
        setenv("WAYLAND_DISPLAY", m_display.c_str(), 1);
    }

    void TearDown() override
    {
        if (m_sway > 0) {
            kill(m_sway, SIGTERM);
            waitpid(m_sway, nullptr, 0);
        }
        unsetenv("WAYLAND_DISPLAY");
        if (!m_folder.empty()) std::filesystem::remove_all(m_folder);
    }

    static std::string paste() { return run("timeout 10 wl-paste --no-newline 2>&1"); }

    pid_t m_sway = -1;
    std::filesystem::path m_folder;
    std::string m_display;
};

TEST_F(Sway, TheTextIsOnTheWaylandClipboardWithoutAWindow)
{
    auto clipboard = make_data_control_clipboard();
    ASSERT_NE(clipboard, nullptr) << "sway offers zwlr_data_control_manager_v1";
    ASSERT_TRUE(clipboard->set_text("Veskan 你好 ü"));
    EXPECT_EQ(paste(), "Veskan 你好 ü");
    EXPECT_EQ(run("timeout 10 wl-paste --list-types"),
              "text/plain;charset=utf-8\ntext/plain\nUTF8_STRING\nSTRING\nTEXT\n");
    // Read again: the offer stays until someone else takes the clipboard.
    EXPECT_EQ(paste(), "Veskan 你好 ü");

    ASSERT_TRUE(clipboard->set_text("a newer text"));
    EXPECT_EQ(paste(), "a newer text");

    // Another client takes the clipboard; a later text takes it back.
    run("timeout 10 wl-copy --paste-once other; true");
    ASSERT_TRUE(clipboard->set_text("mine again"));
    EXPECT_EQ(paste(), "mine again");
}

TEST(DataControl, NoWaylandDisplayMeansNoClipboard)
{
    setenv("WAYLAND_DISPLAY", "kestro-no-such-display", 1);
    EXPECT_EQ(make_data_control_clipboard(), nullptr);
    unsetenv("WAYLAND_DISPLAY");
}

}  // namespace
}  // namespace kestro
