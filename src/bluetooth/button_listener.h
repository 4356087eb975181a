// The button listener: finds the button characteristic (three generations of UUIDs), subscribes
// to its notifications and turns each into "bluetooth://button-event"; watches the radio and
// the link every 100 ms and reports a loss as "bluetooth://connection-lost".
#pragma once

#include "bluetooth/device_link.h"

#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace kestro::bluetooth {

inline constexpr auto LISTENER_CHECK_INTERVAL = std::chrono::milliseconds(100);
// Real time, also under a test clock: it bounds a platform call that hangs.
inline constexpr auto STATUS_TIMEOUT = std::chrono::seconds(1);

// Success when the device reads Connected or answers an uncached services request. Blocking.
[[nodiscard]] std::expected<void, std::string> ensure_device_connected(DeviceLink& link, const std::string& device_id);

// Listens until `listening` goes false or the link is lost; clears `listening` on every way out.
// Occupies its blocking-pool thread for as long as it listens.
void run_button_listener(DeviceLink& link, const std::string& device_id,
                         const std::shared_ptr<Shared<bool>>& listening);

}  // namespace kestro::bluetooth
