// Work handed to the main thread from any thread, run there in the order it was posted. Once the
// main loop has ended the queue is closed: what is posted afterwards is refused, so that nothing
// queued for the toolkit runs, or is destroyed, on the thread that posted it by mistake.
#pragma once

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace kestro {

class MainThreadQueue {
public:
    // Made on the main thread. `wake` asks the main loop to call drain() soon; `wake_later` asks
    // for it after the gathering interval of post_gathered(). Both are called from the posting
    // thread, once per batch. Without `wake_later`, gathered tasks wake the loop as others do.
    explicit MainThreadQueue(std::function<void()> wake, std::function<void()> wake_later = {})
        : m_wake(std::move(wake)), m_wake_later(std::move(wake_later)), m_main_thread(std::this_thread::get_id())
    {
    }
    MainThreadQueue(const MainThreadQueue&) = delete;
    MainThreadQueue& operator=(const MainThreadQueue&) = delete;

    // Any thread. False once closed; the task then never runs.
    bool post(std::function<void()> task);
    // Any thread. Like post(), but the task may wait for the gathering interval, so that work
    // streaming in from several threads (audio buffers) reaches the main loop a few pieces at a
    // time instead of waking it for each. Order with post() is kept: a task posted with post()
    // runs the gathered ones before it, at once.
    bool post_gathered(std::function<void()> task);
    // Main thread: runs every task queued so far, in order. A task that throws is reported on
    // standard error and the others still run.
    void drain();
    // Main thread: refuses every later post and drops the tasks still queued without running
    // them (they are destroyed here, on the main thread).
    void close();

    [[nodiscard]] bool empty() const;
    [[nodiscard]] bool on_main_thread() const { return std::this_thread::get_id() == m_main_thread; }

private:
    bool push(std::function<void()> task, bool gathered);

    std::function<void()> m_wake;
    std::function<void()> m_wake_later;
    std::thread::id m_main_thread;
    mutable std::mutex m_mutex;
    std::deque<std::function<void()>> m_tasks;
    bool m_drain_scheduled = false;
    bool m_later_scheduled = false;
    bool m_closed = false;
};

// Shares `object`, which may only be touched on the main thread, with other threads: whichever
// thread lets go of it last, it is destroyed on the main thread, by a posted task when need be.
// Once the queue is closed an object let go of elsewhere is never destroyed: the process is about
// to end, and destroying it on the wrong thread could bring it down first.
template <class T>
[[nodiscard]] std::shared_ptr<T> share_from_main_thread(MainThreadQueue& queue, T* object)
{
    return std::shared_ptr<T>(object, [&queue](T* owned) {
        if (queue.on_main_thread())
            delete owned;
        else
            queue.post([owned] { delete owned; });
    });
}

namespace detail {
void report_escaped_exception(const char* where, std::exception_ptr error) noexcept;
}

// Runs `body`, a callback's work, so that no exception leaves it: one that unwound into the
// toolkit's C frames would end the process. Reports it on standard error, naming `where`, and
// returns false; true when the body returned normally.
template <class F>
bool run_guarded(const char* where, F&& body) noexcept
{
    try {
        std::forward<F>(body)();
        return true;
    } catch (...) {
        detail::report_escaped_exception(where, std::current_exception());
        return false;
    }
}

}  // namespace kestro
