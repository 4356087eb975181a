// Connect and system pairing: takes a device from an id to a device that is paired, connected
// and held open by the system, and records it as the connected device. Blocking: run it on the
// blocking pool.
#pragma once

#include "bluetooth/device_link.h"
#include "bluetooth/device_record.h"

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace kestro::bluetooth {

inline constexpr auto CONNECT_POLL_INTERVAL = std::chrono::milliseconds(200);
inline constexpr auto CONNECT_TIMEOUT = std::chrono::seconds(10);
// The PIN offered when the system asks for one and supplies none: one decimal digit, a build
// setting (KESTRO_FALLBACK_PAIRING_PIN).
extern const std::string_view FALLBACK_PAIRING_PIN;

[[nodiscard]] std::expected<DeviceRecord, std::string> system_connect(DeviceLink& link, const std::string& device_id);

// Answers a pairing request of the system: a PIN request with the system's PIN (or the fallback
// PIN when it gives none), anything else with a plain accept. Never refuses; always success.
ble::Status on_pairing_requested(ble::PairingRequest* request);

// "NotReadyToPair", ..., "Failed"; "Unknown" for 0, 3 and values above 19.
[[nodiscard]] std::string_view pairing_status_name(ble::DevicePairingResultStatus status);

[[nodiscard]] std::expected<void, std::string> close_ble_device(ble::BleDevice& device);

}  // namespace kestro::bluetooth
