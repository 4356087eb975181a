// The two text forms that name a device (the system's device id, or "addr:" and twelve hex
// digits for a device heard only advertising), the address text "00:12:AB:34:CD:56", and how
// ids are compared through the device cache.
#pragma once

#include "bluetooth/device_record.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestro::bluetooth {

inline constexpr std::string_view ADVERTISED_ID_PREFIX = "addr:";

// Every known device, stored under its device id and under its address text.
using DeviceMap = std::unordered_map<std::string, DeviceRecord>;

// The 48-bit address a device id or an address text carries: an optional lower-case "addr:"
// prefix is dropped, every character but an ASCII hex digit is ignored, and exactly twelve digits
// must remain. None otherwise (a system device id carries far more).
[[nodiscard]] std::optional<std::uint64_t> parse_bluetooth_address(std::string_view text);

// "00:12:AB:34:CD:56" of the low 48 bits; always 17 characters.
[[nodiscard]] std::string format_bluetooth_address(std::uint64_t address);

// "addr:0012AB34CD56" of the low 48 bits.
[[nodiscard]] std::string advertised_device_id(std::uint64_t address);

// The address text naming the same device as `id`: the cached record's address when the cache
// holds `id` as a key, else the address the id itself carries, else none. The caller holds a
// read hold of DEVICE_CACHE.
[[nodiscard]] std::optional<std::string> canonical_device_id(std::string_view id, const DeviceMap& cache);

// True when both ids name the same device: equal texts, or equal canonical forms.
[[nodiscard]] bool same_device_id(std::string_view a, std::string_view b, const DeviceMap& cache);

// For every entry whose record's id names the same device as `first` or `second`: the record's
// id, then its address (so each device comes out twice, once per entry).
[[nodiscard]] std::vector<std::string> candidate_device_ids(const DeviceMap& cache, std::string_view first,
                                                            std::string_view second);

}  // namespace kestro::bluetooth
