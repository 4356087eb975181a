// The BLE port when the system's Bluetooth service cannot be reached at start-up (no system bus,
// or a build without a Bluetooth backend). It answers as a machine without Bluetooth would: the
// radio listing and the paired-device listing complete empty, so the radio check gives
// "No Bluetooth radio found"; every other operation fails with that text as its platform error,
// so that whatever step a procedure fails at still tells the user why.
#pragma once

#include "platform/ble.h"

#include <memory>

namespace kestro::bluetooth {

[[nodiscard]] std::unique_ptr<ble::BlePlatform> make_unavailable_ble_platform();

}  // namespace kestro::bluetooth
