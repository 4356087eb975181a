// A private PulseAudio server for a test: its own HOME, XDG_RUNTIME_DIR and socket, the modules
// of a given script, ended when the object goes (and with the test process, should that die).
// Also a tone that plays into a sink until stopped.
#pragma once

#include <pulse/error.h>
#include <pulse/simple.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kestro::test {

// Sends SIGTERM to `target` (the process itself, or its group as minus the group's id) and reaps
// `pid`; SIGKILL follows when it has not ended within five seconds.
inline void terminate_process(pid_t pid, pid_t target)
{
    kill(target, SIGTERM);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            kill(target, SIGKILL);
            waitpid(pid, &status, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

class PulseServer {
public:
    // `script` is the server's start-up script without the protocol module, which comes first.
    explicit PulseServer(const std::string& script)
    {
        char pattern[] = "/tmp/kestro-pulse-XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
        m_dir = pattern;
        std::filesystem::create_directories(m_dir / "home");
        std::filesystem::create_directories(m_dir / "runtime");
        std::filesystem::permissions(m_dir / "runtime", std::filesystem::perms::owner_all);
        m_socket = (m_dir / "native").string();
        {
            std::ofstream config(m_dir / "default.pa");
            config << "load-module module-native-protocol-unix socket=" << m_socket << " auth-anonymous=1\n" << script;
        }
        launch();
    }

    // A new server on the same address, with the same script, after this one ended.
    void restart()
    {
        kill_now();
        launch();
    }

    // Stops the server process where it is (SIGSTOP), as a hung sound server would; it keeps its
    // socket but answers nothing until resume().
    void pause()
    {
        if (m_pid <= 0) return;
        kill(m_pid, SIGSTOP);
        int status = 0;
        waitpid(m_pid, &status, WUNTRACED);
    }
    void resume()
    {
        if (m_pid > 0) kill(m_pid, SIGCONT);
    }

    ~PulseServer()
    {
        stop();
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // Ends the server now, as a crash of the user's sound server would.
    void kill_now()
    {
        if (m_pid <= 0) return;
        kill(m_pid, SIGKILL);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

    // The address clients connect to.
    [[nodiscard]] std::string address() const { return "unix:" + m_socket; }

    // Runs pactl against this server; true when it succeeded.
    bool pactl(const std::string& arguments) const
    {
        std::string command = "pactl -s " + address() + " " + arguments + " >/dev/null 2>&1 </dev/null";
        return std::system(command.c_str()) == 0;
    }

    // The lines pactl prints for `arguments`.
    [[nodiscard]] std::vector<std::string> pactl_lines(const std::string& arguments) const
    {
        std::string command = "pactl -s " + address() + " " + arguments + " 2>/dev/null </dev/null";
        std::vector<std::string> lines;
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) return lines;
        char line[1024];
        while (std::fgets(line, sizeof line, pipe)) lines.emplace_back(line);
        pclose(pipe);
        return lines;
    }

    // The index of the loaded module whose arguments contain `needle`, or -1.
    [[nodiscard]] int module_index(const std::string& needle) const
    {
        for (const auto& line : pactl_lines("list short modules"))
            if (line.find(needle) != std::string::npos) return std::atoi(line.c_str());
        return -1;
    }

private:
    void launch()
    {
        std::string home = "HOME=" + (m_dir / "home").string();
        std::string runtime = "XDG_RUNTIME_DIR=" + (m_dir / "runtime").string();
        std::string config_file = (m_dir / "default.pa").string();

        m_pid = fork();
        if (m_pid < 0) throw std::runtime_error("fork failed");
        if (m_pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            int null = open("/dev/null", O_RDWR);
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            char* env[] = {home.data(), runtime.data(), nullptr};
            const char* argv[] = {"pulseaudio",
                                  "-n",
                                  "-F",
                                  config_file.c_str(),
                                  "--daemonize=no",
                                  "--exit-idle-time=-1",
                                  "--use-pid-file=no",
                                  "--realtime=no",
                                  "--high-priority=no",
                                  "--log-target=stderr",
                                  "--log-level=error",
                                  nullptr};
            execve("/usr/bin/pulseaudio", const_cast<char**>(argv), env);
            _exit(127);
        }
        if (!wait_for_socket(std::chrono::seconds(15))) {
            stop();
            throw std::runtime_error("the PulseAudio server did not start");
        }
    }

    bool wait_for_socket(std::chrono::seconds deadline) const
    {
        auto until = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < until) {
            int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", m_socket.c_str());
            bool up = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            close(fd);
            if (up) return true;
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    void stop()
    {
        if (m_pid <= 0) return;
        kill(m_pid, SIGCONT);  // a paused server cannot act on SIGTERM
        terminate_process(m_pid, m_pid);
        m_pid = -1;
    }

    std::filesystem::path m_dir;
    std::string m_socket;
    pid_t m_pid = -1;
};

// A sine played into a sink, 10 ms at a time, until the object goes.
class Tone {
public:
    // Played at the sink's own rate: the server switches an idle sink to the rate of a stream
    // that plays at its alternate rate. `application` is the name the player gives itself.
    Tone(const std::string& server, const std::string& sink, double frequency, std::uint32_t rate = 48000,
         double amplitude = 0.5, const std::string& application = "test tone")
    {
        pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, rate, 1};
        pa_buffer_attr attributes{};
        attributes.maxlength = static_cast<std::uint32_t>(-1);
        attributes.tlength = rate * 4 / 20;  // 50 ms, so that stopping is quick
        attributes.prebuf = static_cast<std::uint32_t>(-1);
        attributes.minreq = static_cast<std::uint32_t>(-1);
        attributes.fragsize = static_cast<std::uint32_t>(-1);
        int error = 0;
        m_simple = pa_simple_new(server.c_str(), application.c_str(), PA_STREAM_PLAYBACK, sink.c_str(), "tone", &spec,
                                 nullptr, &attributes, &error);
        if (!m_simple) throw std::runtime_error(std::string("cannot play a tone: ") + pa_strerror(error));
        m_thread = std::thread([this, frequency, rate, amplitude] {
            std::vector<float> chunk(rate / 100);
            std::size_t frame = 0;
            while (!m_stop) {
                for (float& sample : chunk)
                    sample = static_cast<float>(
                        amplitude * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(frame++) / rate));
                int error = 0;
                if (pa_simple_write(m_simple, chunk.data(), chunk.size() * sizeof(float), &error) < 0) break;
                ++m_chunks;
            }
        });
    }

    ~Tone()
    {
        m_stop = true;
        m_thread.join();
        pa_simple_free(m_simple);
    }

    // Chunks of 10 ms written so far; the server takes them at the pace it plays them.
    [[nodiscard]] std::size_t chunks() const { return m_chunks; }

private:
    pa_simple* m_simple = nullptr;
    std::atomic<bool> m_stop{false};
    std::atomic<std::size_t> m_chunks{0};
    std::thread m_thread;
};

// Copies what is written to standard error into a buffer that a test can wait on, and passes it
// on to the real standard error when it ends.
class StderrTap {
public:
    StderrTap()
    {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
        std::fflush(stderr);
        m_saved = dup(STDERR_FILENO);
        dup2(fds[1], STDERR_FILENO);
        close(fds[1]);
        m_read = fds[0];
        m_thread = std::thread([this] {
            char buffer[4096];
            ssize_t n;
            while ((n = read(m_read, buffer, sizeof buffer)) > 0) {
                std::lock_guard lock(m_mutex);
                m_text.append(buffer, static_cast<std::size_t>(n));
            }
        });
    }

    ~StderrTap()
    {
        std::fflush(stderr);
        dup2(m_saved, STDERR_FILENO);  // closes the pipe's last write end: the reader ends
        close(m_saved);
        m_thread.join();
        close(m_read);
        std::fputs(text().c_str(), stderr);
    }

    [[nodiscard]] std::string text() const
    {
        std::lock_guard lock(m_mutex);
        return m_text;
    }

    // Waits until `needle` has been written, polling with a deadline.
    [[nodiscard]] bool wait_for(const std::string& needle, std::chrono::seconds deadline) const
    {
        auto until = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < until) {
            if (text().find(needle) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return text().find(needle) != std::string::npos;
    }

private:
    int m_saved = -1;
    int m_read = -1;
    mutable std::mutex m_mutex;
    std::string m_text;
    std::thread m_thread;
};

}  // namespace kestro::test
