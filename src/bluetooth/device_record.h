// One Bluetooth LE device as the device link knows it and as the pages receive it.
#pragma once

#include "app/invoke.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestro::bluetooth {

struct DeviceRecord {
    std::string id;  // system device id, or "addr:" + 12 hex digits
    std::string name;
    std::string address;    // "00:12:AB:34:CD:56"
    std::int16_t rssi = 0;  // dBm as advertised; 0 when not heard advertising
    bool connected = false;
    std::optional<std::uint8_t> battery;  // 0-255 as read from the device, unscaled
    // The platform's address type as advertised (0 public, 1 random, 2 unspecified); not sent to
    // the pages.
    std::optional<std::uint32_t> address_type;

    friend bool operator==(const DeviceRecord&, const DeviceRecord&) = default;
};

// The record as the pages receive it: the six keys in the order id, name, address, rssi,
// connected, battery (the address type stays native).
[[nodiscard]] OrderedJson device_record_json(const DeviceRecord& record);

}  // namespace kestro::bluetooth
