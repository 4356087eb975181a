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
    return event.targets.size() + event.event.size() + event.payload.size() +
           (event.superseding_key ? event.superseding_key->size() : 0);
}

void PageEventQueue::push(Event event)
{
    if (event.superseding_key) {
        // From the newest: the one it replaces came a buffer or two ago, however much audio waits.
        auto older = std::find_if(m_entries.rbegin(), m_entries.rend(), [&](const auto& entry) {
            const Event* waiting = std::get_if<Event>(&entry);
            return waiting && waiting->superseding_key == event.superseding_key && waiting->event == event.event;
        });
        if (older != m_entries.rend()) {
            m_bytes -= weight(std::get<Event>(*older));
            m_entries.erase(std::next(older).base());
            --m_event_count;
        }
    }
    m_bytes += weight(event);
    m_entries.emplace_back(std::move(event));
    ++m_event_count;
    // The newest event always stays: a single one larger than the limit still goes out.
    while (m_bytes > m_limit && m_event_count > 1) drop_oldest_event();
}

void PageEventQueue::push_answer(Answer answer)
{
    m_entries.emplace_back(std::move(answer));
}

void PageEventQueue::drop_oldest_event()
{
    auto oldest = std::find_if(m_entries.begin(), m_entries.end(),
                               [](const auto& entry) { return std::holds_alternative<Event>(entry); });
    m_bytes -= weight(std::get<Event>(*oldest));
    m_entries.erase(oldest);
    --m_event_count;
    ++m_dropped;
}

PageEventQueue::Answer PageEventQueue::take_answer()
{
    if (m_entries.empty() || !std::holds_alternative<Answer>(m_entries.front())) return {};
    Answer answer = std::move(std::get<Answer>(m_entries.front()));
    m_entries.pop_front();
    return answer;
}

std::string PageEventQueue::take_batch()
{
    // The targets and payloads are JSON texts already: they are written into the list as they are
    // (targets) and as strings (payloads, which every listener parses for itself).
    std::string batch = "[";
    while (!m_entries.empty()) {
        const Event* event = std::get_if<Event>(&m_entries.front());
        if (!event) break;
        if (batch.size() > 1) batch += ',';
        batch += '[';
        batch += event->targets;
        batch += ',';
        batch += json_string(event->event);
        batch += ',';
        batch += json_string(event->payload);
        batch += ']';
        m_bytes -= weight(*event);
        --m_event_count;
        m_entries.pop_front();
    }
    batch += ']';
    return batch;
}

void PageEventQueue::clear()
{
    m_entries.clear();
    m_event_count = 0;
    m_bytes = 0;
}

std::size_t PageEventQueue::take_dropped()
{
    return std::exchange(m_dropped, 0);
}

}  // namespace kestro
