// One Bluetooth LE device as the device link knows it and as the pages receive it.
#pragma once

#include "app/invoke.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestro::bluetooth {

struct DeviceRecord {
    std::string id;       // system device id, or "addr:" + 12 hex digits
    std::string name;
    std::string address;  // "00:12:AB:34:CD:56"
    std::int16_t rssi = 0;  // dBm as advertised; 0 when not heard advertising
    bool connected = false;
    std::optional<std::uint8_t> battery;  // 0-255 as read from the device, unscaled
    // The platform's address type as advertised (0 public, 1 random, 2 unspecified); not sent to
    // the pages.
    std::optional<std::uint32_t> address_type;

    friend bool operator==(const DeviceRecord&, const DeviceRecord&) = default;
};

// Appends the record as compact JSON with its six keys in the order id, name, address, rssi,
// connected, battery.
void serialize_device_record(const DeviceRecord& record, std::string& out);
void write_device_connected_field(bool connected, std::string& out);
void write_device_battery_field(std::optional<std::uint8_t> battery, std::string& out);
// "[" + records joined by "," + "]"
[[nodiscard]] std::string serialize_device_records(const std::vector<DeviceRecord>& records);

// The record as a JSON value for a command reply.
[[nodiscard]] Json device_record_json(const DeviceRecord& record);

}  // namespace kestro::bluetooth
