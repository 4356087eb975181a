// The events waiting for one page while the page is still busy with the last ones it was given.
// The shell hands a page one batch at a time and the next only when the page has run the last
// (one script call in flight per page); whatever arrives meanwhile waits here and goes out as
// the next batch. What waits is bounded:
// - an event that names a superseding key (the level bars of one audio channel) replaces the one
//   of the same name and key still waiting: only the newest bars are worth drawing;
// - every other event (audio, results, window events) is kept, in order; only a page that takes
//   nothing at all for long enough to pile up more than the byte limit loses the oldest ones.
// Not thread-safe: the shell uses it on the main thread.
#pragma once

#include <cstddef>
#include <deque>
#include <string>

namespace kestro {

class PageEventQueue {
public:
    struct Event {
        std::string targets;  // JSON list of the page's [handler, eventId] pairs
        std::string event;
        std::string payload;  // JSON text
        // Not empty: a later event of the same name and key replaces this one while it waits.
        std::string superseding_key;
    };

    // About six minutes of both audio channels' PCM events.
    static constexpr std::size_t DEFAULT_LIMIT_BYTES = std::size_t{32} << 20;

    explicit PageEventQueue(std::size_t limit_bytes = DEFAULT_LIMIT_BYTES) : m_limit(limit_bytes) {}

    void push(Event event);
    [[nodiscard]] bool empty() const { return m_events.empty(); }
    [[nodiscard]] std::size_t size() const { return m_events.size(); }
    [[nodiscard]] std::size_t bytes() const { return m_bytes; }

    // Takes every waiting event as one batch for the page bridge's delivery: a JSON list of
    // [targets, event, payload text] in the order the events were emitted. Empty list when
    // nothing waits.
    [[nodiscard]] std::string take_batch();

    // The page is gone: what waits was addressed to its listeners.
    void clear();

    // How many events were dropped for the byte limit since the last call.
    [[nodiscard]] std::size_t take_dropped();

private:
    static std::size_t weight(const Event& event);

    std::deque<Event> m_events;
    std::size_t m_bytes = 0;
    std::size_t m_limit;
    std::size_t m_dropped = 0;
};

}  // namespace kestro
