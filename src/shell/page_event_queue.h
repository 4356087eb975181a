// What waits to reach one page while the page is still busy with the last batch it was given:
// events, and the answers of the page's calls. The shell hands a page one batch at a time and the
// next only when the page has run the last (one script call in flight per page); whatever arrives
// meanwhile waits here. An answer travels on another path than the batches, so it waits here too
// until every event before it has been run, and the events after it wait for it: the page gets
// both in the order they were posted.
// What waits is bounded:
// - an event that names a superseding key (the level bars of one audio channel) replaces the one
//   of the same name and key still waiting: only the newest bars are worth drawing;
// - every other event (audio, results, window events) is kept, in order; only a page that takes
//   nothing at all for long enough to pile up more than the byte limit loses the oldest ones;
// - answers are never dropped: each stands for a call the page awaits.
// Not thread-safe: the shell uses it on the main thread.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace kestro {

class PageEventQueue {
public:
    struct Event {
        std::string targets;  // JSON list of the page's [handler, eventId] pairs
        std::string event;
        std::string payload;  // JSON text
        // A later event of the same name and key replaces this one while it waits.
        std::optional<std::string> superseding_key;
    };

    // Sends the answer of one of the page's calls.
    using Answer = std::function<void()>;

    // About six minutes of both audio channels' PCM events.
    static constexpr std::size_t DEFAULT_LIMIT_BYTES = std::size_t{32} << 20;

    explicit PageEventQueue(std::size_t limit_bytes = DEFAULT_LIMIT_BYTES) : m_limit(limit_bytes) {}

    void push(Event event);
    void push_answer(Answer answer);
    [[nodiscard]] bool empty() const { return m_entries.empty(); }
    // Events and answers.
    [[nodiscard]] std::size_t size() const { return m_entries.size(); }
    // Of the events.
    [[nodiscard]] std::size_t bytes() const { return m_bytes; }

    // The answer at the front, once every event before it has been taken; none while an event
    // comes first.
    [[nodiscard]] Answer take_answer();
    // Takes the events up to the first answer as one batch for the page bridge's delivery: a JSON
    // list of [targets, event, payload text] in the order the events were emitted. Empty list when
    // an answer or nothing comes first.
    [[nodiscard]] std::string take_batch();

    // The page is gone: what waits was addressed to its listeners and its calls.
    void clear();

    // How many events were dropped for the byte limit since the last call.
    [[nodiscard]] std::size_t take_dropped();

private:
    static std::size_t weight(const Event& event);
    void drop_oldest_event();

    std::deque<std::variant<Event, Answer>> m_entries;
    std::size_t m_event_count = 0;
    std::size_t m_bytes = 0;
    std::size_t m_limit;
    std::size_t m_dropped = 0;
};

}  // namespace kestro
