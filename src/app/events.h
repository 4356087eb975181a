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
};

}  // namespace kestro
