// The building blocks of every device procedure: the radio check, opening a device by address or
// id, the record builder, the battery read and the buffer reader. Each gives a value or one error
// text naming the failed step. They block the calling thread on platform operations: call them
// from blocking-pool threads.
#pragma once

#include "bluetooth/device_link.h"
#include "bluetooth/device_record.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace kestro::bluetooth {

inline constexpr std::string_view UNKNOWN_DEVICE_NAME = "Unknown device";

// True when every Bluetooth radio is on; false as soon as one is not; "No Bluetooth radio found"
// when there is none.
[[nodiscard]] std::expected<bool, std::string> read_radio_state(DeviceLink& link);

// The same check in two steps, for a check that repeats: listing the radios asks the system for
// every Bluetooth object it knows, reading a listed radio's state asks for that radio's alone.
using Radios = std::vector<std::shared_ptr<ble::Radio>>;
// The Bluetooth radios; "No Bluetooth radio found" when there is none.
[[nodiscard]] std::expected<Radios, std::string> find_bluetooth_radios(DeviceLink& link);
// True when every one of `radios` is on; false as soon as one is not.
[[nodiscard]] std::expected<bool, std::string> radios_on(const Radios& radios);

// Opens a device by address (typed when a type is given: 0 public, 1 random, else unspecified).
// system_get_ble_device serves pairing and unpairing, get_ble_device_by_address everything else;
// they differ only in their error texts.
[[nodiscard]] std::expected<DevicePtr, std::string> system_get_ble_device(DeviceLink& link, std::uint64_t address,
                                                                          std::optional<std::uint32_t> address_type);
[[nodiscard]] std::expected<DevicePtr, std::string> get_ble_device_by_address(
    DeviceLink& link, std::uint64_t address, std::optional<std::uint32_t> address_type);

// Opens the device a device id names: through its cached record's address (keeping the cache's
// read hold while the open runs), else the address the id carries, else the system id.
[[nodiscard]] std::expected<DevicePtr, std::string> resolve_ble_device(DeviceLink& link, const std::string& id);

// The device's record; fails only when its address cannot be read.
[[nodiscard]] std::expected<DeviceRecord, std::string> build_device_info(DeviceLink& link, ble::BleDevice& device,
                                                                         const std::string& id, std::int16_t rssi,
                                                                         bool read_battery);

// The first byte of the first readable, non-empty Battery Level value.
[[nodiscard]] std::expected<std::uint8_t, std::string> read_battery_level(DeviceLink& link, ble::BleDevice& device);

// The buffer's bytes; empty for an empty buffer. May be called from a platform callback thread.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> read_buffer_bytes(ble::BlePlatform& platform,
                                                                                      const ble::Buffer& buffer);

// Waits for a started platform operation: start failures get `start_text`, await failures
// `await_text`, each followed by the structured error.
template <class T>
[[nodiscard]] std::expected<T, std::string> await_platform(ble::Started<T> started, std::string_view start_text,
                                                           std::string_view await_text)
{
    if (!started) return std::unexpected(failed(start_text, started.error()));
    auto result = started->wait();
    if (!result) return std::unexpected(failed(await_text, result.error()));
    return std::move(*result);
}

}  // namespace kestro::bluetooth
