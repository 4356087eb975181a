// One connection to the PulseAudio server with a threaded main loop of its own, and the queries
// the audio layer makes on it. Private to the PulseAudio implementation.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestro::pulse {

// Holds the main loop's lock for a scope. Never taken on the loop's own thread: callbacks run
// with the lock held already.
class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : m_loop(loop) { pa_threaded_mainloop_lock(m_loop); }
    ~LoopLock() { pa_threaded_mainloop_unlock(m_loop); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* m_loop;
};

// What the audio layer needs to know of a source or a sink.
struct DeviceRecord {
    std::string name;
    std::string description;
    pa_sample_spec sample_spec{};
    pa_channel_map channel_map{};
    bool is_monitor = false;     // sources: the monitor of a sink
    std::string monitor_source;  // sinks: the name of their monitor source
};

struct ServerDefaults {
    std::string source;  // empty when the server has none
    std::string sink;
};

// A failed query: the server's error code (PA_ERR_*) and its text.
struct QueryError {
    int code;
    std::string text;
};

class Connection {
public:
    // Connects and waits until the context is ready; the error is a sentence for the user.
    [[nodiscard]] static std::expected<std::unique_ptr<Connection>, std::string> open(
        const std::string& server, const std::string& application_name, const std::string& thread_name,
        std::chrono::milliseconds timeout);
    // Disconnects and ends the loop's thread; call it from any thread but that one.
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    [[nodiscard]] pa_threaded_mainloop* loop() const { return m_loop; }
    [[nodiscard]] pa_context* context() const { return m_context; }
    // False once the server has gone away. Lock held.
    [[nodiscard]] bool alive() const;
    // Runs on the loop's thread, with the lock held, when the connection fails.
    void on_lost(std::function<void()> listener) { m_lost = std::move(listener); }

    // Waits, with the lock held, until `done` is true, the connection fails or the time-out runs
    // out; true when `done` became true.
    [[nodiscard]] bool wait_until(const std::function<bool()>& done);
    // Waits for `operation` (which the callback ends by setting `done`), cancels it on failure.
    [[nodiscard]] std::expected<void, QueryError> complete(pa_operation* operation, const bool& done);

    // Queries; the lock must be held.
    [[nodiscard]] std::expected<std::vector<DeviceRecord>, QueryError> sources();
    [[nodiscard]] std::expected<std::vector<DeviceRecord>, QueryError> sinks();
    [[nodiscard]] std::expected<DeviceRecord, QueryError> source(const std::string& name);
    [[nodiscard]] std::expected<DeviceRecord, QueryError> sink(const std::string& name);
    [[nodiscard]] std::expected<ServerDefaults, QueryError> defaults();

    [[nodiscard]] QueryError last_error() const;
    void signal() { pa_threaded_mainloop_signal(m_loop, 0); }

private:
    Connection(pa_threaded_mainloop* loop, std::chrono::milliseconds timeout) : m_loop(loop), m_timeout(timeout) {}
    static void on_state(pa_context* context, void* self);

    pa_threaded_mainloop* m_loop;
    pa_context* m_context = nullptr;
    std::chrono::milliseconds m_timeout;
    std::function<void()> m_lost;
};

}  // namespace kestro::pulse
