// An HTTP server on 127.0.0.1 for the proxy's tests and benchmark: a free port, its own thread,
// stopped and joined by stop() or the destructor.
#pragma once

#include <httplib.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace kestro::test {

class LoopbackServer {
public:
    LoopbackServer() = default;
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;
    ~LoopbackServer() { stop(); }

    httplib::Server& http() { return m_server; }

    // Binds a free port and starts serving; false when the server did not come up in time.
    [[nodiscard]] bool start(std::chrono::seconds deadline = std::chrono::seconds(30))
    {
        m_port = m_server.bind_to_any_port("127.0.0.1");
        if (m_port <= 0) return false;
        widen_backlog();
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        auto until = std::chrono::steady_clock::now() + deadline;
        while (!m_server.is_running() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        return m_server.is_running();
    }

    void stop()
    {
        if (!m_thread.joinable()) return;
        m_server.stop();
        m_thread.join();
    }

    [[nodiscard]] int port() const { return m_port; }
    [[nodiscard]] std::string url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }

private:
    // The library listens with a backlog of 5: a burst of overlapping connections beyond that
    // waits for the client's SYN retransmission, a second each. Listening again on the same
    // socket widens the queue.
    void widen_backlog() const
    {
        DIR* fds = opendir("/proc/self/fd");
        if (!fds) return;
        while (dirent* entry = readdir(fds)) {
            int fd = std::atoi(entry->d_name);
            if (fd <= 2) continue;
            int listening = 0;
            socklen_t size = sizeof listening;
            if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) continue;
            sockaddr_in address{};
            socklen_t length = sizeof address;
            if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
            if (address.sin_family == AF_INET && ntohs(address.sin_port) == m_port) listen(fd, SOMAXCONN);
        }
        closedir(fds);
    }

    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
};

}  // namespace kestro::test
