// The companion device's GATT UUIDs. The texts are kept exactly as the device's documentation
// writes them (the standard and first-generation ones in lower case, the vendor ones in upper
// case); each is parsed at compile time, so a text that does not parse cannot be built.
#pragma once

#include "platform/ble.h"

namespace kestro::bluetooth {

using ble::BleUuid;

inline constexpr BleUuid BATTERY_SERVICE_UUID = BleUuid::constant("0000180f-0000-1000-8000-00805f9b34fb");
inline constexpr BleUuid BATTERY_LEVEL_UUID = BleUuid::constant("00002a19-0000-1000-8000-00805f9b34fb");
inline constexpr BleUuid BUTTON_SERVICE_UUID_V1 = BleUuid::constant("0000fff0-0000-1000-8000-00805f9b34fb");
inline constexpr BleUuid BUTTON_CHAR_UUID_V1 = BleUuid::constant("0000fff6-0000-1000-8000-00805f9b34fb");
inline constexpr BleUuid VENDOR_SERVICE_UUID = BleUuid::constant("00008102-0000-1000-8000-00805F9B34FB");
inline constexpr BleUuid BUTTON_CHAR_UUID_V2 = BleUuid::constant("00009100-0000-1000-8000-00805F9B34FB");
inline constexpr BleUuid HEARTBEAT_CHAR_UUID_V2 = BleUuid::constant("00009104-0000-1000-8000-00805F9B34FB");
inline constexpr BleUuid BUTTON_CHAR_UUID_V3 = BleUuid::constant("00009113-0000-1000-8000-00805F9B34FB");
inline constexpr BleUuid HEARTBEAT_CHAR_UUID_V3 = BleUuid::constant("00009112-0000-1000-8000-00805F9B34FB");

}  // namespace kestro::bluetooth
