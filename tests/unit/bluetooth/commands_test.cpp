// The six device commands, dispatched as the pages call them.
#include "app/arguments.h"
#include "app/command_table.h"
#include "bluetooth/device_commands.h"
#include "bluetooth/device_events.h"

#include "link_fixture.h"

#include <future>

namespace kestro::bluetooth::testing {
namespace {

struct Reply {
    bool ok = false;
    std::string text;
    std::size_t disconnect_events_before = 0;  // "bluetooth://disconnect" seen when the reply came
};

class CommandsTest : public LinkTest {
protected:
    CommandsTest() { add_device_commands(table, link); }

    Invoke invoke(std::string command, Json args, std::shared_ptr<std::promise<Reply>> promise)
    {
        return Invoke{std::move(command), std::move(args), "main",
                      Responder([this, promise](bool ok, std::string text) {
                          promise->set_value({ok, std::move(text), events.named(DISCONNECT_EVENT).size()});
                      })};
    }
    Reply call(std::string command, Json args = Json::object())
    {
        auto promise = std::make_shared<std::promise<Reply>>();
        auto future = promise->get_future();
        EXPECT_TRUE(table.dispatch(invoke(std::move(command), std::move(args), promise)));
        if (future.wait_for(DEADLINE) != std::future_status::ready) {
            ADD_FAILURE() << "no reply";
            return {};
        }
        return future.get();
    }
    static std::string argument_error_of(const std::string& command, Json args)
    {
        Invoke probe{command, std::move(args), "main", Responder()};
        return string_argument(probe, "device_id").error();
    }

    CommandTable table{*runtime};
};

TEST_F(CommandsTest, ScanAnswersTheListOrEmptyBrackets)
{
    auto reply = call("scan_devices");
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.text, "[]");

    sim.add_peripheral(companion());
    reply = call("scan_devices");
    ASSERT_TRUE(reply.ok) << reply.text;
    auto list = Json::parse(reply.text);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0],
              Json::parse(
                  R"({"id":")" + SYSTEM_ID +
                  R"(","name":"Veskan-01","address":"00:1A:7D:DA:71:13","rssi":0,"connected":false,"battery":null})"));

    sim.set_radio_state(0, ble::RadioState::off);
    reply = call("scan_devices");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, "bluetooth_not_ready");
}

TEST_F(CommandsTest, DeviceIdArgumentErrors)
{
    const Json bad_args[] = {Json::object(), Json{{"device_id", 5}}, Json{{"deviceId", SYSTEM_ID}}};
    for (const char* command : {"connect_device", "disconnect_device", "start_button_listener"}) {
        for (const auto& args : bad_args) {
            auto reply = call(command, args);
            EXPECT_FALSE(reply.ok);
            EXPECT_EQ(reply.text, argument_error_of(command, args)) << command;
        }
    }
    EXPECT_FALSE(state.BUTTON_LISTENING->get());
    EXPECT_TRUE(sim.opens().empty());
    EXPECT_TRUE(events.events().empty());
}

TEST_F(CommandsTest, AFailedConnectStartsNothing)
{
    auto reply = call("connect_device", {{"device_id", "BluetoothLE#unknown"}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text,
              R"(Await BLE device by id failed: Error { code: HRESULT(0x80070490), message: "Element not found." })");
    EXPECT_FALSE(state.HEARTBEAT_RUNNING->get());
    EXPECT_EQ(state.CURRENT_DEVICE_ID->get(), std::nullopt);
}

TEST_F(CommandsTest, ConnectThenListenRunsOneHeartbeatAndTheMonitor)
{
    sim.add_peripheral(companion());
    auto reply = call("connect_device", {{"device_id", SYSTEM_ID}});
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(
        Json::parse(reply.text),
        Json::parse(R"({"id":")" + SYSTEM_ID +
                    R"(","name":"Veskan-01","address":"00:1A:7D:DA:71:13","rssi":0,"connected":true,"battery":87})"));

    ASSERT_TRUE(eventually([&] { return !sim.writes().empty(); }));
    reply = call("start_button_listener", {{"device_id", SYSTEM_ID}});
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.text, "null");
    EXPECT_EQ(call("is_button_listening").text, "true");
    ASSERT_TRUE(eventually([&] { return sim.notification_handlers(ADDRESS) == 1; }));
    sim.notify(ADDRESS, BUTTON_CHAR_UUID_V3, {1});
    ASSERT_TRUE(eventually([&] { return events.named(BUTTON_EVENT).size() == 1; }));
    EXPECT_EQ(events.named(BUTTON_EVENT)[0].payload, (Json{{"device_id", SYSTEM_ID}, {"button_value", 1}}));

    // The monitor sees the link drop and reports it with the record's name; the listener may see
    // it first and report it too, with empty name and address.
    sim.set_status(ADDRESS, ble::ConnectionStatus::disconnected);
    auto from_monitor = [&] {
        for (const auto& e : events.named(CONNECTION_LOST_EVENT))
            if (e.payload.at("name") == "Veskan-01") return true;
        return false;
    };
    ASSERT_TRUE(eventually(from_monitor));
    ASSERT_TRUE(eventually([&] { return !state.HEARTBEAT_RUNNING->get() && !state.BUTTON_LISTENING->get(); }));
    EXPECT_EQ(call("is_button_listening").text, "false");
    EXPECT_LE(events.named(CONNECTION_LOST_EVENT).size(), 2u);
    EXPECT_EQ(lines.count_prefix("Heartbeat discovery: looking for"), 1u);
}

TEST_F(CommandsTest, DisconnectSendsOneEventOnSuccessOnly)
{
    auto reply = call("disconnect_device", {{"device_id", "BluetoothLE#unknown"}});
    EXPECT_FALSE(reply.ok);
    EXPECT_TRUE(reply.text.starts_with("Await BLE device for unpair failed: "));
    EXPECT_TRUE(events.named(DISCONNECT_EVENT).empty());

    sim.add_peripheral(companion());
    ASSERT_TRUE(call("connect_device", {{"device_id", SYSTEM_ID}}).ok);
    reply = call("disconnect_device", {{"device_id", ADVERTISED_ID}});
    EXPECT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(reply.text, "null");
    EXPECT_EQ(reply.disconnect_events_before, 1u);
    auto sent = events.named(DISCONNECT_EVENT);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].payload.is_null());
    EXPECT_EQ(state.CURRENT_DEVICE_ID->get(), std::nullopt);
    // The monitor ends without a loss event once the id is gone.
    EXPECT_TRUE(events.named(CONNECTION_LOST_EVENT).empty());
}

TEST_F(CommandsTest, StartButtonListenerChecksTheConnectionOnce)
{
    // Already listening: answers at once without looking at the device.
    state.BUTTON_LISTENING->set(true);
    EXPECT_EQ(call("start_button_listener", {{"device_id", "BluetoothLE#unknown"}}).text, "null");
    EXPECT_TRUE(sim.opens().empty());

    // The connection check fails: its text, and the flag stays clear.
    state.BUTTON_LISTENING->set(false);
    auto p = companion();
    p.services_status = ble::GATT_UNREACHABLE;
    sim.add_peripheral(p);
    auto reply = call("start_button_listener", {{"device_id", SYSTEM_ID}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, "Device is not connected");
    EXPECT_EQ(call("is_button_listening").text, "false");
    EXPECT_FALSE(state.HEARTBEAT_RUNNING->get());
}

TEST_F(CommandsTest, OverlappingStartsStartOneListener)
{
    auto p = companion();
    p.status = ble::ConnectionStatus::connected;
    p.status_read_delay = std::chrono::milliseconds(20);  // keeps the first check busy
    sim.add_peripheral(p);
    auto first = std::make_shared<std::promise<Reply>>();
    auto second = std::make_shared<std::promise<Reply>>();
    table.dispatch(invoke("start_button_listener", {{"device_id", SYSTEM_ID}}, first));
    table.dispatch(invoke("start_button_listener", {{"device_id", SYSTEM_ID}}, second));
    EXPECT_TRUE(first->get_future().get().ok);
    EXPECT_TRUE(second->get_future().get().ok);
    ASSERT_TRUE(eventually([&] { return sim.notification_handlers(ADDRESS) >= 1; }));
    std::this_thread::sleep_for(100ms);  // a second listener, were there one, would subscribe by now
    EXPECT_EQ(sim.notification_handlers(ADDRESS), 1u);
}

TEST_F(CommandsTest, StopButtonListener)
{
    EXPECT_EQ(call("stop_button_listener").text, "null");
    EXPECT_EQ(call("is_button_listening").text, "false");

    auto p = companion();
    p.status = ble::ConnectionStatus::connected;
    sim.add_peripheral(p);
    ASSERT_EQ(call("start_button_listener", {{"device_id", SYSTEM_ID}}).text, "null");
    ASSERT_TRUE(eventually([&] { return sim.notification_handlers(ADDRESS) == 1; }));
    EXPECT_EQ(call("stop_button_listener").text, "null");
    ASSERT_TRUE(eventually([&] { return sim.notification_handlers(ADDRESS) == 0; }));
    // The listener lets go of its handler before it turns the notifications off on the device.
    EXPECT_TRUE(eventually([&] {
        auto writes = sim.cccd_writes();
        return !writes.empty() && writes.back().value == ble::CccdValue::none;
    }));
    EXPECT_TRUE(events.named(CONNECTION_LOST_EVENT).empty());
}

}  // namespace
}  // namespace kestro::bluetooth::testing
