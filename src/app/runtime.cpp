#include "app/runtime.h"

#include <asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <thread>

namespace kestro {

namespace {
// An idle blocking thread ends after this long, so a burst of scans leaves no threads behind.
constexpr auto BLOCKING_IDLE_TIMEOUT = std::chrono::seconds(10);

std::size_t default_workers()
{
    return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}
}  // namespace

BlockingPool::~BlockingPool()
{
    std::unique_lock lock(m_mutex);
    m_stopping = true;
    m_wake.notify_all();
    m_done.wait(lock, [this] { return m_threads == 0; });
}

void BlockingPool::post(std::function<void()> job)
{
    std::lock_guard lock(m_mutex);
    m_jobs.push_back(std::move(job));
    // An idle thread that was woken but has not taken its job yet still counts as idle, so the
    // queue must not outgrow the idle threads: otherwise a job can wait behind a listener that
    // never returns.
    if (m_idle >= m_jobs.size()) {
        m_wake.notify_one();
        return;
    }
    ++m_threads;
    std::thread([this] { run_thread(); }).detach();
}

std::size_t BlockingPool::thread_count() const
{
    std::lock_guard lock(m_mutex);
    return m_threads;
}

void BlockingPool::run_thread()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        while (m_jobs.empty()) {
            if (m_stopping) break;
            ++m_idle;
            bool woke = m_wake.wait_for(lock, BLOCKING_IDLE_TIMEOUT, [this] { return !m_jobs.empty() || m_stopping; });
            --m_idle;
            if (!woke) break;
        }
        if (m_jobs.empty()) break;
        auto job = std::move(m_jobs.front());
        m_jobs.pop_front();
        lock.unlock();
        job();
        lock.lock();
    }
    --m_threads;
    m_done.notify_all();
}

Runtime::Runtime(std::size_t workers) : m_workers(workers ? workers : default_workers()) {}

Runtime::~Runtime()
{
    m_workers.join();
}

void Runtime::spawn(std::function<void()> job)
{
    asio::post(m_workers, std::move(job));
}

}  // namespace kestro
