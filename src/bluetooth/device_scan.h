// The device scan: the paired devices and those advertising during a five-second watch whose
// name carries the product prefix, merged by address, the connected one marked, sorted. A
// completed scan replaces the whole device cache. Blocking: run it on the blocking pool.
#pragma once

#include "bluetooth/device_link.h"
#include "bluetooth/device_record.h"

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::bluetooth {

inline constexpr std::string_view DEVICE_NAME_PREFIX = "Veskan-";
inline constexpr auto SCAN_DURATION = std::chrono::seconds(5);

[[nodiscard]] std::expected<std::vector<DeviceRecord>, std::string> scan_ble_devices(DeviceLink& link);

// The paired devices whose name passes the filter, with their connection state.
[[nodiscard]] std::expected<std::vector<DeviceRecord>, std::string> list_paired_devices(DeviceLink& link);

// The name, trimmed of Unicode white space, begins with "Veskan-" (case-sensitive).
[[nodiscard]] bool name_passes_filter(std::string_view name);

// Connected first, then the stronger signal, then the byte-wise smaller name.
[[nodiscard]] bool compare_devices(const DeviceRecord& a, const DeviceRecord& b);
void sort_device_list(std::vector<DeviceRecord>& records);

}  // namespace kestro::bluetooth
