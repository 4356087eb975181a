// A device link over the simulated platform, with a fast clock, recorded events and recorded
// diagnostic lines.
#pragma once

#include "recording_sink.h"

#include "app/runtime.h"
#include "bluetooth/device_link.h"
#include "bluetooth/gatt_uuids.h"
#include "platform/sim/ble_sim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestro::bluetooth::testing {

using namespace std::chrono_literals;
using ble::sim::SimCharacteristic;
using ble::sim::SimPeripheral;
using ble::sim::SimRadio;
using ble::sim::SimService;

inline constexpr auto DEADLINE = 10s;

// Polls `condition` until it holds or the deadline passes.
template <class F>
bool eventually(F condition, std::chrono::milliseconds deadline = DEADLINE)
{
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Virtual time that advances by exactly what is slept; each sleep also takes 1/200 of its
// length in real time, so that concurrent procedures interleave as they would for real.
class TestClock final : public Clock {
public:
    TimePoint now() const override { return TimePoint(Duration(m_now.load())); }
    void sleep_for(Duration duration) override
    {
        m_now += duration.count();
        m_sleeps++;
        std::this_thread::sleep_for(duration / 200);
    }
    int sleeps() const { return m_sleeps; }

private:
    std::atomic<Duration::rep> m_now{0};
    std::atomic<int> m_sleeps{0};
};

using kestro::test::RecordingSink;

class Lines {
public:
    void add(std::string_view line)
    {
        std::lock_guard lock(m_mutex);
        m_lines.emplace_back(line);
    }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_lines.clear();
    }
    std::vector<std::string> all() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    bool contains(std::string_view line) const
    {
        auto lines = all();
        return std::ranges::find(lines, line) != lines.end();
    }
    std::size_t count_prefix(std::string_view prefix) const
    {
        auto lines = all();
        return std::ranges::count_if(lines, [&](const std::string& l) { return l.starts_with(prefix); });
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

inline const PlatformError FAILURE{platform_code::FAILED, "Unspecified error"};
inline const std::string FAILURE_TEXT = R"(Error { code: HRESULT(0x80004005), message: "Unspecified error" })";

inline constexpr std::uint64_t ADDRESS = 0x001A7DDA7113;
inline const std::string ADDRESS_TEXT = "00:1A:7D:DA:71:13";
inline const std::string ADVERTISED_ID = "addr:001A7DDA7113";
inline const std::string SYSTEM_ID = "BluetoothLE#BluetoothLE00:11:22:33:44:55-00:1a:7d:da:71:13";

inline SimCharacteristic characteristic(const ble::BleUuid& uuid, std::uint32_t properties,
                                        std::vector<std::uint8_t> value = {})
{
    return SimCharacteristic{.uuid = uuid, .properties = properties, .value = std::move(value)};
}

// The companion device of the third generation: battery 87, V3 button, V2 heartbeat.
inline SimPeripheral companion(std::uint64_t address = ADDRESS, std::string system_id = SYSTEM_ID,
                               std::string name = "Veskan-01")
{
    SimPeripheral p;
    p.system_id = std::move(system_id);
    p.name = std::move(name);
    p.address = address;
    p.paired = true;
    p.services = {
        SimService{
            .uuid = BATTERY_SERVICE_UUID,
            .characteristics = {characteristic(BATTERY_LEVEL_UUID, ble::PROPERTY_READ | ble::PROPERTY_NOTIFY, {87})}},
        SimService{.uuid = VENDOR_SERVICE_UUID,
                   .characteristics = {characteristic(BUTTON_CHAR_UUID_V3, ble::PROPERTY_NOTIFY),
                                       characteristic(HEARTBEAT_CHAR_UUID_V2, ble::PROPERTY_WRITE)}},
    };
    return p;
}

class LinkTest : public ::testing::Test {
protected:
    LinkTest() { sim.add_radio({ble::RadioKind::bluetooth, ble::RadioState::on}); }

    ~LinkTest() override
    {
        // Ends every loop, then waits for every job before the platform goes away.
        state.BUTTON_LISTENING->set(false);
        state.HEARTBEAT_RUNNING->set(false);
        state.CURRENT_DEVICE_ID->set(std::nullopt);
        runtime.reset();
    }

    // The companion device, linked, with these GATT services.
    void add_connected_companion(std::vector<SimService> services)
    {
        auto p = companion();
        p.status = ble::ConnectionStatus::connected;
        p.services = std::move(services);
        sim.add_peripheral(p);
    }

    // Marks `id` as the connected device, as a successful connect leaves it.
    void mark_connected(const DeviceRecord& record)
    {
        state.CURRENT_DEVICE_ID->set(record.id);
        auto cache = state.DEVICE_CACHE->write();
        (*cache)[record.id] = record;
        (*cache)[record.address] = record;
    }

    DeviceRecord record_of(const std::string& id = SYSTEM_ID, const std::string& address = ADDRESS_TEXT)
    {
        return DeviceRecord{.id = id, .name = "Veskan-01", .address = address, .rssi = 0, .connected = true};
    }

    ble::sim::SimBlePlatform sim;
    DeviceLinkState state;
    RecordingSink events;
    TestClock clock;
    Lines lines;
    std::unique_ptr<Runtime> runtime = std::make_unique<Runtime>(2);
    DeviceLink link{sim, state, *runtime, events, clock, [this](std::string_view line) { lines.add(line); }};
};

}  // namespace kestro::bluetooth::testing
