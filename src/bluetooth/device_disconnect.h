// Disconnect and unpair: stops the listener and the heartbeat, forgets the connected device,
// closes its GATT sessions, removes the system pairing and drops the device from the cache.
// Blocking: run it on the blocking pool.
#pragma once

#include "bluetooth/device_link.h"

#include <chrono>
#include <expected>
#include <string>

namespace kestro::bluetooth {

// Gives the listener and the heartbeat time to see their cleared flags.
inline constexpr auto DISCONNECT_SETTLE_DELAY = std::chrono::milliseconds(300);

[[nodiscard]] std::expected<void, std::string> disconnect_and_unpair(DeviceLink& link, const std::string& requested_id);

// Turns the session's keep-connection flag off, then closes it.
[[nodiscard]] std::expected<void, std::string> close_gatt_session(ble::GattSession& session);

// Removes the system pairing of the device when it is paired. Closes the device object.
[[nodiscard]] std::expected<void, std::string> system_unpair(ble::BleDevice& device);

}  // namespace kestro::bluetooth
