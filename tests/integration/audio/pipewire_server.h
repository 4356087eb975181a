// A private PipeWire session for a test: pipewire, WirePlumber and pipewire-pulse on a D-Bus
// session bus of their own, with their own HOME and XDG_RUNTIME_DIR, ended (the whole process
// group) when the object goes. Clients reach it as a PulseAudio server.
#pragma once

#include "pulse_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace kestro::test {

class PipeWireServer {
public:
    // `setup` is a list of pactl commands run once the server answers (null sinks, a default).
    explicit PipeWireServer(const std::vector<std::string>& setup)
    {
        char pattern[] = "/tmp/kestro-pipewire-XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
        m_dir = pattern;
        std::filesystem::create_directories(m_dir / "home");
        std::filesystem::create_directories(m_dir / "runtime");
        std::filesystem::permissions(m_dir / "runtime", std::filesystem::perms::owner_all);
        launch();
        for (const std::string& command : setup)
            if (!pactl(command)) fail("pactl " + command + " failed");
    }

    ~PipeWireServer()
    {
        stop();
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    PipeWireServer(const PipeWireServer&) = delete;
    PipeWireServer& operator=(const PipeWireServer&) = delete;

    [[nodiscard]] std::string address() const { return "unix:" + (m_dir / "runtime" / "pulse" / "native").string(); }

    bool pactl(const std::string& arguments) const
    {
        std::string command = "pactl -s " + address() + " " + arguments + " >/dev/null 2>&1 </dev/null";
        return std::system(command.c_str()) == 0;
    }

    // What `pactl info` says, empty when it fails.
    [[nodiscard]] std::string info() const
    {
        std::string command = "pactl -s " + address() + " info 2>/dev/null </dev/null";
        std::string text;
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char line[512];
            while (std::fgets(line, sizeof line, pipe)) text += line;
            pclose(pipe);
        }
        return text;
    }

private:
    void launch()
    {
        std::string home = "HOME=" + (m_dir / "home").string();
        std::string runtime = "XDG_RUNTIME_DIR=" + (m_dir / "runtime").string();
        std::string log = (m_dir / "session.log").string();
        // WirePlumber needs a session bus; the pulse server needs the policy WirePlumber sets up
        // (the default sink) and the graph pipewire runs.
        const char* script =
            "pipewire & "
            "while [ ! -S \"$XDG_RUNTIME_DIR/pipewire-0\" ]; do sleep 0.05; done; "
            "wireplumber & pipewire-pulse & wait";
        m_pid = fork();
        if (m_pid < 0) throw std::runtime_error("fork failed");
        if (m_pid == 0) {
            setpgid(0, 0);
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            int null = open("/dev/null", O_RDONLY);
            dup2(null, STDIN_FILENO);
            int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            char path[] = "PATH=/usr/bin:/bin";
            char* env[] = {home.data(), runtime.data(), path, nullptr};
            const char* argv[] = {"dbus-run-session", "--", "/bin/sh", "-c", script, nullptr};
            execve("/usr/bin/dbus-run-session", const_cast<char**>(argv), env);
            _exit(127);
        }
        setpgid(m_pid, m_pid);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (info().find("PipeWire") == std::string::npos) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                fail("the PipeWire session ended at its start");
            }
            if (std::chrono::steady_clock::now() > until) fail("the PipeWire session did not answer in 20 s");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    [[noreturn]] void fail(const std::string& what)
    {
        std::ifstream log(m_dir / "session.log");
        std::stringstream text;
        text << log.rdbuf();
        stop();
        throw std::runtime_error(what + "; its log:\n" + text.str());
    }

    void stop()
    {
        if (m_pid <= 0) return;
        terminate_process(m_pid, -m_pid);
        kill(-m_pid, SIGKILL);  // whatever of the session outlived its shell
        m_pid = -1;
    }

    std::filesystem::path m_dir;
    pid_t m_pid = -1;
};

}  // namespace kestro::test
