// get_connected_device: the device this application holds a link to right now, for a page that
// starts while the native side already has one (its web process was restarted under it).
#pragma once

#include "app/command_table.h"
#include "bluetooth/device_link.h"

#include <optional>

namespace kestro::bluetooth {

// The current device's record with "connected" true: the cached one, or, when the last scan did
// not list it, one that carries only its id. None when no device is linked. Any thread; takes
// one lock at a time.
[[nodiscard]] std::optional<DeviceRecord> connected_device(const DeviceLinkState& state);

// Answers the record as the device commands do, or null. Runs on the blocking pool: a connect
// can hold the device cache for as long as the system takes.
void add_connected_device_command(CommandTable& table, DeviceLinkState& state);

}  // namespace kestro::bluetooth
