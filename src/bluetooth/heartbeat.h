// The heartbeat: one byte 0x01 written to the device's heartbeat characteristic every 15 s while
// the device stays the connected one, the radio stays on and the link stays up; three failed
// writes in a row stop it. HEARTBEAT_RUNNING keeps a second loop from starting.
#pragma once

#include "bluetooth/device_link.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace kestro::bluetooth {

inline constexpr std::uint8_t HEARTBEAT_BYTE = 0x01;
inline constexpr auto HEARTBEAT_INTERVAL = std::chrono::seconds(15);
inline constexpr unsigned HEARTBEAT_FAILURE_LIMIT = 3;

// Starts start_heartbeat on a worker and returns at once. Any thread.
void spawn_start_heartbeat(DeviceLink& link, std::string device_id);

// Claims the flag (test and set under one write hold) and, when it was free, starts the loop on
// the blocking pool without waiting for it.
void start_heartbeat(DeviceLink& link, std::string device_id, std::shared_ptr<Shared<bool>> running);

// The loop itself; clears `running` when it ends. Occupies its blocking-pool thread.
void run_heartbeat_loop(DeviceLink& link, const std::string& device_id, const std::shared_ptr<Shared<bool>>& running);

}  // namespace kestro::bluetooth
