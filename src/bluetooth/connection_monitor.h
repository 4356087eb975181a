// Watches the connected device once a second while it stays the connected one; on a loss it
// clears the connected state and sends one "bluetooth://connection-lost".
#pragma once

#include "bluetooth/device_link.h"
#include "bluetooth/device_record.h"

#include <chrono>

namespace kestro::bluetooth {

inline constexpr auto MONITOR_INTERVAL = std::chrono::seconds(1);

// Runs until the device is no longer the connected one or a loss has been reported. Its platform
// calls block, so it runs on the blocking pool.
void monitor_connection(DeviceLink& link, const DeviceRecord& record);

}  // namespace kestro::bluetooth
