// How the native side sends a named event with a JSON payload to the pages.
#pragma once

#include "app/invoke.h"

#include <string>
#include <string_view>

namespace kestro {

// Event names: letters, digits, "-", "/", ":" and "_", at least one.
[[nodiscard]] bool is_valid_event_name(std::string_view name);

class EventSink {
public:
    virtual ~EventSink() = default;
    // Sends `event` to every page listening to that name. May be called from any thread; events
    // from one thread reach each page in the order they were emitted. The payload's keys reach
    // the pages in the order they were inserted.
    virtual void emit(const std::string& event, OrderedJson payload) = 0;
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
