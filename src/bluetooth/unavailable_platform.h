// The BLE port when the system's Bluetooth service cannot be reached at start-up: every entry
// point fails with that error, so the device commands answer a clear text instead of being
// missing.
#pragma once

#include "platform/ble.h"

#include <memory>

namespace kestro::bluetooth {

[[nodiscard]] std::unique_ptr<ble::BlePlatform> make_unavailable_ble_platform(PlatformError error);

}  // namespace kestro::bluetooth
