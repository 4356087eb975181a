// Finding the button and heartbeat characteristics of the companion device, and the debug dump
// of its GATT layout that the heartbeat search prints when it finds nothing. Blocking: call from
// blocking-pool threads.
#pragma once

#include "bluetooth/device_link.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace kestro::bluetooth {

using CharacteristicPtr = std::shared_ptr<ble::GattCharacteristic>;

// The first characteristic `characteristic` of a service `service` that can notify.
[[nodiscard]] std::expected<CharacteristicPtr, std::string> find_button_characteristic(DeviceLink& link,
                                                                                       ble::BleDevice& device,
                                                                                       const ble::BleUuid& service,
                                                                                       const ble::BleUuid& characteristic);

// The first characteristic `characteristic` of a service `service` that can be written, with or
// without response. Prints its trace lines, and the dump when nothing fits.
[[nodiscard]] std::expected<CharacteristicPtr, std::string> find_heartbeat_characteristic(
    DeviceLink& link, ble::BleDevice& device, const ble::BleUuid& service, const ble::BleUuid& characteristic);

// Prints every service and characteristic of the device, each line beginning
// "BLE GATT debug [" + tag + "]: ".
[[nodiscard]] std::expected<void, std::string> dump_gatt_debug(DeviceLink& link, ble::BleDevice& device,
                                                               std::string_view tag);

// "read|write|notify" for 0x1A; "none" when no named bit is set.
[[nodiscard]] std::string property_names(std::uint32_t properties);

// "GattCommunicationStatus(3)"
[[nodiscard]] std::string gatt_status_text(ble::GattCommunicationStatus status);

}  // namespace kestro::bluetooth
