// An event sink for tests: records every event the code under test emits, from any thread, with
// the time it came, and lets a test wait for what it expects.
#pragma once

#include "app/events.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::test {

struct RecordedEvent {
    std::string name;
    Json payload;
    std::chrono::steady_clock::time_point at;
};

class RecordingSink final : public EventSink {
public:
    void emit(const std::string& event, OrderedJson payload, const EventDelivery&) override
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back({event, std::move(payload), std::chrono::steady_clock::now()});
        m_changed.notify_all();
    }

    // Like the shell: a page listens to every event unless the test said otherwise.
    [[nodiscard]] bool has_listeners(std::string_view event) const override
    {
        std::lock_guard lock(m_mutex);
        return std::ranges::find(m_unheard, event) == m_unheard.end();
    }
    void set_listened(const std::string& event, bool listened)
    {
        std::lock_guard lock(m_mutex);
        std::erase(m_unheard, event);
        if (!listened) m_unheard.push_back(event);
    }

    [[nodiscard]] std::vector<RecordedEvent> events() const
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

    [[nodiscard]] std::size_t count() const
    {
        std::lock_guard lock(m_mutex);
        return m_events.size();
    }

    [[nodiscard]] bool wait_for_count(std::size_t n,
                                      std::chrono::milliseconds deadline = std::chrono::seconds(10)) const
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, deadline, [&] { return m_events.size() >= n; });
    }

    // Waits until `done(events)` holds.
    template <class Predicate>
    [[nodiscard]] bool wait_until(Predicate done, std::chrono::milliseconds deadline) const
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, deadline, [&] { return done(m_events); });
    }

    // The events named `name`, in order.
    [[nodiscard]] std::vector<RecordedEvent> named(std::string_view name) const
    {
        std::vector<RecordedEvent> out;
        for (auto& event : events())
            if (event.name == name) out.push_back(event);
        return out;
    }

    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_events.clear();
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<RecordedEvent> m_events;
    std::vector<std::string> m_unheard;
};

}  // namespace kestro::test
