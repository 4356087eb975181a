#include "shell/page_event_queue.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <utility>

namespace kestro {

namespace {
// Never throws: a text that is not valid UTF-8 gets replacement characters.
std::string json_string(const std::string& text)
{
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

std::size_t PageEventQueue::weight(const Event& event)
{
    return event.targets.size() + event.event.size() + event.payload.size() + event.superseding_key.size();
}

void PageEventQueue::push(Event event)
{
    if (!event.superseding_key.empty()) {
        // From the newest: the one it replaces came a buffer or two ago, however much audio waits.
        auto older = std::find_if(m_events.rbegin(), m_events.rend(), [&](const Event& waiting) {
            return waiting.superseding_key == event.superseding_key && waiting.event == event.event;
        });
        if (older != m_events.rend()) {
            m_bytes -= weight(*older);
            m_events.erase(std::next(older).base());
        }
    }
    m_bytes += weight(event);
    m_events.push_back(std::move(event));
    // The newest event always stays: a single one larger than the limit still goes out.
    while (m_bytes > m_limit && m_events.size() > 1) {
        m_bytes -= weight(m_events.front());
        m_events.pop_front();
        ++m_dropped;
    }
}

std::string PageEventQueue::take_batch()
{
    // The targets and payloads are JSON texts already: they are written into the list as they are
    // (targets) and as strings (payloads, which every listener parses for itself).
    std::string batch = "[";
    for (const Event& event : m_events) {
        if (batch.size() > 1) batch += ',';
        batch += '[';
        batch += event.targets;
        batch += ',';
        batch += json_string(event.event);
        batch += ',';
        batch += json_string(event.payload);
        batch += ']';
    }
    batch += ']';
    m_events.clear();
    m_bytes = 0;
    return batch;
}

void PageEventQueue::clear()
{
    m_events.clear();
    m_bytes = 0;
}

std::size_t PageEventQueue::take_dropped()
{
    return std::exchange(m_dropped, 0);
}

}  // namespace kestro
