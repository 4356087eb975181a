// The threads that run work off the main thread: a fixed worker pool for asynchronous command
// bodies and short tasks, and a blocking pool for multi-step device procedures, which grows on
// demand so that long-running listeners and heartbeats can never starve it.
#pragma once

#include <asio/thread_pool.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <type_traits>

namespace kestro {

// Threads that are started on demand and kept for a while when idle. Thread-safe.
class BlockingPool {
public:
    BlockingPool() = default;
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;
    // Waits for every queued and running job to end.
    ~BlockingPool();

    void post(std::function<void()> job);

    // Runs `fn` on a pool thread; the future holds its result.
    template <class F>
    [[nodiscard]] auto submit(F fn) -> std::future<std::invoke_result_t<F>>
    {
        using R = std::invoke_result_t<F>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
        auto future = task->get_future();
        post([task] { (*task)(); });
        return future;
    }

    [[nodiscard]] std::size_t thread_count() const;

private:
    void run_thread();

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    std::deque<std::function<void()>> m_jobs;
    std::size_t m_threads = 0;
    std::size_t m_idle = 0;
    bool m_stopping = false;
};

class Runtime {
public:
    explicit Runtime(std::size_t workers = 0);  // 0: one worker per core, at least two
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();

    // Queues `job` on a worker; never runs it on the calling thread. Thread-safe.
    void spawn(std::function<void()> job);
    // Queues `job` on the blocking pool. Thread-safe.
    void spawn_blocking(std::function<void()> job) { m_blocking.post(std::move(job)); }

    asio::thread_pool& workers() { return m_workers; }
    BlockingPool& blocking() { return m_blocking; }

private:
    asio::thread_pool m_workers;
    BlockingPool m_blocking;
};

}  // namespace kestro
