#include "shell/main_thread_queue.h"

#include <cstdio>
#include <exception>

namespace kestro {

namespace detail {
void report_escaped_exception(const char* where, std::exception_ptr error) noexcept
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", where, e.what());
    } catch (...) {
        std::fprintf(stderr, "%s: an exception of unknown type\n", where);
    }
}
}  // namespace detail

bool MainThreadQueue::post(std::function<void()> task)
{
    bool wake = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) return false;
        m_tasks.push_back(std::move(task));
        wake = !m_drain_scheduled;
        m_drain_scheduled = true;
    }
    if (wake) m_wake();
    return true;
}

void MainThreadQueue::drain()
{
    std::deque<std::function<void()>> tasks;
    {
        std::lock_guard lock(m_mutex);
        tasks.swap(m_tasks);
        m_drain_scheduled = false;
    }
    for (auto& task : tasks) run_guarded("main-thread task", task);
}

void MainThreadQueue::close()
{
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        dropped.swap(m_tasks);
    }
}

bool MainThreadQueue::empty() const
{
    std::lock_guard lock(m_mutex);
    return m_tasks.empty();
}

}  // namespace kestro
