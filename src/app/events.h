// How the native side sends a named event with a JSON payload to the pages.
#pragma once

#include "app/invoke.h"

#include <string>

namespace kestro {

class EventSink {
public:
    virtual ~EventSink() = default;
    // Sends `event` to every page listening to that name. May be called from any thread; events
    // from one thread reach each page in the order they were emitted.
    virtual void emit(const std::string& event, Json payload) = 0;
};

}  // namespace kestro
