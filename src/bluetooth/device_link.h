// What every device procedure works with: the platform, the shared state, the runtime whose
// blocking pool runs the procedures, the event sink of the application, the clock and the
// diagnostic output.
#pragma once

#include "app/events.h"
#include "app/runtime.h"
#include "bluetooth/clock.h"
#include "bluetooth/link_state.h"
#include "platform/ble.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kestro::bluetooth {

using DevicePtr = std::shared_ptr<ble::BleDevice>;

struct DeviceLink {
    ble::BlePlatform& platform;
    DeviceLinkState& state;
    Runtime& runtime;
    EventSink& events;  // the application handle: events go to every window
    Clock& clock;
    // Writes one diagnostic line (the product: standard output). Called from any thread.
    std::function<void(std::string_view line)> print;

    void print_line(std::string_view line) const { print(line); }
};

// The product's line printer: the line and a newline on standard output.
void print_to_stdout(std::string_view line);

// prefix + the error's structured form.
[[nodiscard]] std::string failed(std::string_view prefix, const PlatformError& error);

}  // namespace kestro::bluetooth
