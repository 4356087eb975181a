// How the native side sends a named event with a JSON payload to the pages.
#pragma once

#include "app/invoke.h"

#include <optional>
#include <string>
#include <string_view>

namespace kestro {

// Event names: letters, digits, "-", "/", ":" and "_", at least one.
[[nodiscard]] bool is_valid_event_name(std::string_view name);

// How an event travels to the pages; the sender says so with each emit. Whatever the delivery,
// the events of one thread reach each page in the order they were emitted.
struct EventDelivery {
    // As soon as the main loop can take it.
    [[nodiscard]] static EventDelivery in_order() { return {}; }
    // It may wait a few tens of milliseconds before the main loop takes it, with the others that
    // came meanwhile: for events that stream in from other threads (audio buffers), which would
    // otherwise wake the main loop, and everything behind it, once each.
    [[nodiscard]] static EventDelivery gathered() { return {.gather = true}; }
    // Gathered, and while it waits for a page that lags behind, a newer event of the same name
    // and `key` replaces it: for a state of which only the newest is worth showing.
    [[nodiscard]] static EventDelivery latest(std::string key)
    {
        return {.gather = true, .superseding_key = std::move(key)};
    }

    bool gather = false;
    std::optional<std::string> superseding_key;
};

class EventSink {
public:
    virtual ~EventSink() = default;
    // Sends `event` to every page listening to that name, as `delivery` says. May be called from
    // any thread; events from one thread reach each page in the order they were emitted. The
    // payload's keys reach the pages in the order they were inserted.
    virtual void emit(const std::string& event, OrderedJson payload, const EventDelivery& delivery) = 0;
    // True when some page listens to `event` now, so that a sender can skip building a payload
    // that nobody would receive. May be called from any thread; a listener that registers right
    // after a false answer misses only what was not sent meanwhile.
    [[nodiscard]] virtual bool has_listeners(std::string_view event) const
    {
        (void)event;
        return true;
    }
};

}  // namespace kestro
