// The device commands through the real command path, on the BlueZ backend and the BlueZ mock
// with the Veskan companion: what the device page sees.
#include "bluetooth/device_commands.h"
#include "app/command_table.h"
#include "app/runtime.h"
#include "bluetooth/clock.h"
#include "bluetooth/device_link.h"
#include "bluetooth/link_state.h"
#include "bluez_mock.h"
#include "platform/ble.h"
#include "recording_sink.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

namespace kestro::bluetooth {
namespace {

using kestro::testing::BluezMock;
using kestro::testing::CompanionOptions;
using kestro::testing::wait_until;
using namespace std::chrono_literals;

constexpr auto REPLY_DEADLINE = 30s;
constexpr auto EVENT_DEADLINE = 10s;

// The procedures' own time, four times as fast as the wall clock: the 5 s scan takes 1.25 s and
// the 15 s heartbeat interval 3.75 s, while every D-Bus exchange happens in real time.
class FastClock final : public Clock {
public:
    static constexpr int SPEED = 4;
    TimePoint now() const override { return m_start + (std::chrono::steady_clock::now() - m_start) * SPEED; }
    void sleep_for(Duration duration) override { std::this_thread::sleep_for(duration / SPEED); }

private:
    TimePoint m_start = std::chrono::steady_clock::now();
};

using kestro::test::RecordingSink;

struct Reply {
    bool ok = false;
    std::string text;
};

class DeviceCommandsOnBluez : public ::testing::Test {
protected:
    void SetUp() override
    {
        mock = BluezMock::start();
        auto made = ble::make_system_ble_platform();
        ASSERT_TRUE(made) << structured_form(made.error());
        platform = std::move(*made);
        link = std::make_unique<DeviceLink>(
            DeviceLink{*platform, state, *runtime, events, clock, [this](std::string_view line) {
                           std::lock_guard lock(m_lines_mutex);
                           m_lines.emplace_back(line);
                       }});
        table = std::make_unique<CommandTable>(*runtime);
        add_device_commands(*table, *link);
    }

    void TearDown() override
    {
        if (HasFailure()) {
            // What the device link printed tells which step went wrong.
            for (const auto& line : lines()) std::fprintf(stderr, "link: %s\n", line.c_str());
            for (const auto& event : events.events())
                std::fprintf(stderr, "event: %s %s\n", event.name.c_str(), event.payload.dump().c_str());
        }
        // Ends every loop, waits for every job, then lets the platform and the servers go.
        state.BUTTON_LISTENING->set(false);
        state.HEARTBEAT_RUNNING->set(false);
        state.CURRENT_DEVICE_ID->set(std::nullopt);
        table.reset();
        runtime.reset();
        link.reset();
        platform.reset();
        mock.reset();
    }

    Reply call(const std::string& command, Json args = Json::object())
    {
        auto promise = std::make_shared<std::promise<Reply>>();
        auto future = promise->get_future();
        EXPECT_TRUE(
            table->dispatch(Invoke{command, std::move(args), "main", Responder([promise](bool ok, std::string text) {
                                       promise->set_value({ok, std::move(text)});
                                   })}));
        if (future.wait_for(REPLY_DEADLINE) != std::future_status::ready) {
            ADD_FAILURE() << command << ": no reply";
            return {};
        }
        return future.get();
    }

    std::vector<std::string> lines()
    {
        std::lock_guard lock(m_lines_mutex);
        return m_lines;
    }
    bool printed(std::string_view line)
    {
        auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }

    std::string add_companion(const char* address, const char* name, const CompanionOptions& options = {})
    {
        if (adapter.empty()) adapter = mock->add_adapter("hci0");
        return mock->add_companion(adapter, address, name, options);
    }

    std::unique_ptr<BluezMock> mock;
    std::unique_ptr<ble::BlePlatform> platform;
    DeviceLinkState state;
    RecordingSink events;
    FastClock clock;
    std::unique_ptr<Runtime> runtime = std::make_unique<Runtime>(4);
    std::unique_ptr<DeviceLink> link;
    std::unique_ptr<CommandTable> table;
    std::string adapter;
    std::mutex m_lines_mutex;
    std::vector<std::string> m_lines;
};

const std::string PIN = KESTRO_FALLBACK_PAIRING_PIN;

TEST_F(DeviceCommandsOnBluez, ScanMergesPairedAndAdvertisedCompanionsAndSortsThem)
{
    add_companion("00:1A:7D:DA:71:13", "Veskan-01", {.rssi = -58});
    std::string paired_advertising = add_companion("00:1A:7D:DA:71:14", "Veskan-02", {.paired = true, .rssi = -70});
    std::string paired_silent = add_companion("00:1A:7D:DA:71:15", "Veskan-03", {.paired = true, .advertising = false});
    add_companion("00:1A:7D:DA:71:16", "Headphones", {.rssi = -40});

    auto reply = call("scan_devices");
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(
        Json::parse(reply.text),
        Json::parse(fmt::format(
            R"([{{"id":"{}","name":"Veskan-03","address":"00:1A:7D:DA:71:15","rssi":0,"connected":false,"battery":null}},)"
            R"({{"id":"addr:001A7DDA7113","name":"Veskan-01","address":"00:1A:7D:DA:71:13","rssi":-58,"connected":false,"battery":null}},)"
            R"({{"id":"{}","name":"Veskan-02","address":"00:1A:7D:DA:71:14","rssi":-70,"connected":false,"battery":null}}])",
            paired_silent, paired_advertising)));
    EXPECT_EQ(mock->bool_property(adapter, "org.bluez.Adapter1", "Discovering"), false);
}

TEST_F(DeviceCommandsOnBluez, ScanWithoutAdapterFindsNoRadio)
{
    auto reply = call("scan_devices");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, "No Bluetooth radio found");
}

TEST_F(DeviceCommandsOnBluez, ConnectPairsListensKeepsAliveAndDisconnectUnpairs)
{
    std::string path = add_companion("00:1A:7D:DA:71:13", "Veskan-01", {.pairing = "pin", .pin = PIN, .battery = 64});
    ASSERT_TRUE(call("scan_devices").ok);

    auto connected = call("connect_device", {{"device_id", "addr:001A7DDA7113"}});
    ASSERT_TRUE(connected.ok) << connected.text;
    EXPECT_EQ(
        Json::parse(connected.text),
        Json::parse(
            R"({"id":"addr:001A7DDA7113","name":"Veskan-01","address":"00:1A:7D:DA:71:13","rssi":0,"connected":true,"battery":64})"));
    EXPECT_EQ(mock->pairing_log(path), (std::vector<std::pair<std::string, std::string>>{{"RequestPinCode", PIN}}));
    EXPECT_EQ(mock->bool_property(path, "org.bluez.Device1", "Paired"), true);

    // The heartbeat writes its byte at once, with a write request.
    ASSERT_TRUE(
        wait_until([&] { return !mock->writes(path, kestro::testing::HEARTBEAT_V2_UUID).empty(); }, EVENT_DEADLINE));
    auto beat = mock->writes(path, kestro::testing::HEARTBEAT_V2_UUID).front();
    EXPECT_EQ(beat.value, std::vector<std::uint8_t>{0x01});
    EXPECT_EQ(beat.type, "request");
    EXPECT_TRUE(printed("Heartbeat write: option=withResponse properties=write|writeWithoutResponse"));

    auto listening = call("start_button_listener", {{"device_id", "addr:001A7DDA7113"}});
    ASSERT_TRUE(listening.ok) << listening.text;
    EXPECT_EQ(listening.text, "null");
    ASSERT_TRUE(wait_until([&] { return !mock->notify_clients(path, kestro::testing::BUTTON_V2_UUID).empty(); },
                           EVENT_DEADLINE));
    EXPECT_EQ(call("is_button_listening").text, "true");
    EXPECT_TRUE(printed("Falling back to V2 button UUIDs"));

    ASSERT_TRUE(mock->send_notification(path, kestro::testing::BUTTON_V2_UUID, {0x01}));
    ASSERT_TRUE(mock->send_notification(path, kestro::testing::BUTTON_V2_UUID, {0x02}));
    ASSERT_TRUE(wait_until([&] { return events.named("bluetooth://button-event").size() == 2; }, EVENT_DEADLINE));
    auto presses = events.named("bluetooth://button-event");
    EXPECT_EQ(presses[0].payload, Json::parse(R"({"device_id":"addr:001A7DDA7113","button_value":1})"));
    EXPECT_EQ(presses[1].payload, Json::parse(R"({"device_id":"addr:001A7DDA7113","button_value":2})"));

    auto disconnected = call("disconnect_device", {{"device_id", "addr:001A7DDA7113"}});
    ASSERT_TRUE(disconnected.ok) << disconnected.text;
    EXPECT_EQ(disconnected.text, "null");
    auto ends = events.named("bluetooth://disconnect");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_TRUE(ends[0].payload.is_null());
    EXPECT_FALSE(mock->object_exists(path));  // unpaired: bluetoothd forgot the device
    EXPECT_EQ(call("is_button_listening").text, "false");
    EXPECT_TRUE(events.named("bluetooth://connection-lost").empty());
}

TEST_F(DeviceCommandsOnBluez, DroppedLinkIsReportedAsDeviceDisconnected)
{
    std::string path = add_companion("00:1A:7D:DA:71:13", "Veskan-01", {.pin = PIN});
    ASSERT_TRUE(call("connect_device", {{"device_id", "addr:001A7DDA7113"}}).ok);
    ASSERT_TRUE(call("start_button_listener", {{"device_id", "addr:001A7DDA7113"}}).ok);
    ASSERT_TRUE(wait_until([&] { return !mock->notify_clients(path, kestro::testing::BUTTON_V2_UUID).empty(); },
                           EVENT_DEADLINE));

    mock->drop_link(path);
    // The listener reports the loss with empty name and address, the monitor with the device's.
    ASSERT_TRUE(wait_until([&] { return events.named("bluetooth://connection-lost").size() == 2; }, EVENT_DEADLINE));
    std::vector<Json> payloads;
    for (const auto& e : events.named("bluetooth://connection-lost")) payloads.push_back(e.payload);
    std::sort(payloads.begin(), payloads.end(), [](const Json& a, const Json& b) { return a["name"] < b["name"]; });
    EXPECT_EQ(
        payloads,
        (std::vector<Json>{
            Json::parse(R"({"device_id":"addr:001A7DDA7113","name":"","address":"","reason":"device_disconnected"})"),
            Json::parse(
                R"({"device_id":"addr:001A7DDA7113","name":"Veskan-01","address":"00:1A:7D:DA:71:13","reason":"device_disconnected"})"),
        }));
    EXPECT_EQ(call("is_button_listening").text, "false");
    EXPECT_FALSE(state.CURRENT_DEVICE_ID->get().has_value());
}

TEST_F(DeviceCommandsOnBluez, AdapterPoweredOffIsReportedAsBluetoothOff)
{
    add_companion("00:1A:7D:DA:71:13", "Veskan-01", {.pin = PIN});
    ASSERT_TRUE(call("connect_device", {{"device_id", "addr:001A7DDA7113"}}).ok);

    mock->set_adapter_powered(adapter, false);
    ASSERT_TRUE(wait_until([&] { return !events.named("bluetooth://connection-lost").empty(); }, EVENT_DEADLINE));
    EXPECT_EQ(
        events.named("bluetooth://connection-lost")[0].payload,
        Json::parse(
            R"({"device_id":"addr:001A7DDA7113","name":"Veskan-01","address":"00:1A:7D:DA:71:13","reason":"bluetooth_off"})"));

    auto scan = call("scan_devices");
    EXPECT_FALSE(scan.ok);
    EXPECT_EQ(scan.text, "bluetooth_not_ready");
}

TEST_F(DeviceCommandsOnBluez, WrongPinEndsInThePairingStatusName)
{
    std::string path = add_companion("00:1A:7D:DA:71:13", "Veskan-01", {.pin = PIN == "9" ? "8" : "9"});
    auto reply = call("connect_device", {{"device_id", "addr:001A7DDA7113"}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, "system_pairing_failed:AuthenticationFailure");
    EXPECT_EQ(mock->bool_property(path, "org.bluez.Device1", "Paired"), false);
    EXPECT_FALSE(state.CURRENT_DEVICE_ID->get().has_value());
}

}  // namespace
}  // namespace kestro::bluetooth
