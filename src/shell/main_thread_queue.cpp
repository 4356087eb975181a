#include "shell/main_thread_queue.h"

#include <cstdio>
#include <exception>
#include <utility>

namespace kestro {

namespace detail {
void report_escaped_exception(const char* where, std::exception_ptr error) noexcept
{
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", where, e.what());
    } catch (...) {
        std::fprintf(stderr, "%s: an exception of unknown type\n", where);
    }
}
}  // namespace detail

bool MainThreadQueue::post(std::function<void()> task)
{
    return push(std::move(task), false);
}

bool MainThreadQueue::post_gathered(std::function<void()> task)
{
    return push(std::move(task), m_wake_later != nullptr);
}

bool MainThreadQueue::push(std::function<void()> task, bool gathered)
{
    const std::function<void()>* wake = nullptr;
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) return false;
        m_tasks.push_back(std::move(task));
        if (!m_drain_scheduled) {
            if (!gathered) {
                m_drain_scheduled = true;
                wake = &m_wake;
            } else if (!m_later_scheduled) {
                m_later_scheduled = true;
                wake = &m_wake_later;
            }
        }
    }
    if (wake) (*wake)();
    return true;
}

void MainThreadQueue::drain()
{
    std::deque<std::function<void()>> tasks;
    {
        std::lock_guard lock(m_mutex);
        tasks.swap(m_tasks);
        // A wake-up still on its way finds the queue empty, or newer tasks it may run early.
        m_drain_scheduled = false;
        m_later_scheduled = false;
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
