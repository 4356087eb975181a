// An event sink for tests: records every event the code under test emits, from any thread.
#pragma once

#include "app/events.h"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::testing {

class RecordingSink final : public EventSink {
public:
    struct Event {
        std::string name;
        Json payload;
    };

    void emit(const std::string& event, OrderedJson payload, const EventDelivery&) override
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back({event, std::move(payload)});
    }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_events.clear();
    }
    [[nodiscard]] std::vector<Event> events() const
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    [[nodiscard]] std::vector<Event> named(std::string_view name) const
    {
        std::vector<Event> out;
        for (auto& e : events())
            if (e.name == name) out.push_back(e);
        return out;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Event> m_events;
};

}  // namespace kestro::testing
