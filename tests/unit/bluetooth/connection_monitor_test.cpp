// The connection monitor.
#include "bluetooth/connection_monitor.h"
#include "bluetooth/device_connect.h"
#include "bluetooth/device_events.h"

#include "link_fixture.h"

#include <future>

namespace kestro::bluetooth::testing {
namespace {

class MonitorTest : public LinkTest {
protected:
    void SetUp() override
    {
        sim.add_peripheral(companion());
        auto connected = system_connect(link, SYSTEM_ID);
        ASSERT_TRUE(connected);
        record = *connected;
        state.BUTTON_LISTENING->set(true);
        state.HEARTBEAT_RUNNING->set(true);
    }
    std::future<void> start() { return std::async(std::launch::async, [this] { monitor_connection(link, record); }); }
    void run()
    {
        auto done = start();
        ASSERT_EQ(done.wait_for(DEADLINE), std::future_status::ready);
    }
    void expect_loss(std::string_view reason)
    {
        auto lost = events.named(CONNECTION_LOST_EVENT);
        ASSERT_EQ(lost.size(), 1u);
        EXPECT_EQ(lost[0].payload, (Json{{"device_id", SYSTEM_ID}, {"name", "Veskan-01"}, {"address", ADDRESS_TEXT},
                                         {"reason", std::string(reason)}}));
        EXPECT_EQ(state.CURRENT_DEVICE_ID->get(), std::nullopt);
        EXPECT_TRUE(state.GATT_SESSIONS->get().empty());
        EXPECT_FALSE(state.BUTTON_LISTENING->get());
        EXPECT_FALSE(state.HEARTBEAT_RUNNING->get());
        // Released, not closed: the link is gone already.
        EXPECT_FALSE(sim.sessions().back().closed);
    }
    void expect_no_loss()
    {
        EXPECT_TRUE(events.named(CONNECTION_LOST_EVENT).empty());
        EXPECT_TRUE(state.BUTTON_LISTENING->get());
    }

    DeviceRecord record;
};

TEST_F(MonitorTest, ALinkDropIsReportedWithinASecond)
{
    sim.set_status(ADDRESS, ble::ConnectionStatus::disconnected);
    auto before = clock.now();
    run();
    EXPECT_EQ(clock.now() - before, MONITOR_INTERVAL);
    expect_loss(ConnectionLostReason::device_disconnected);
}

TEST_F(MonitorTest, ARadioSwitchedOffIsBluetoothOffEvenWhileConnected)
{
    sim.set_radio_state(0, ble::RadioState::off);
    run();
    expect_loss(ConnectionLostReason::bluetooth_off);
}

TEST_F(MonitorTest, OneFailedRadioCheckIsForgivenTwoInARowAreNot)
{
    sim.fail("radios.await", FAILURE, 1);
    auto done = start();
    ASSERT_TRUE(eventually([&] { return clock.sleeps() >= 3; }));
    EXPECT_EQ(lines.count_prefix("Bluetooth radio check error: "), 1u);
    expect_no_loss();
    sim.fail("radios.await", FAILURE, 2);
    ASSERT_EQ(done.wait_for(DEADLINE), std::future_status::ready);
    EXPECT_EQ(lines.count_prefix("Bluetooth radio check error: Await radios failed: " + FAILURE_TEXT), 3u);
    expect_loss(ConnectionLostReason::bluetooth_off);
}

TEST_F(MonitorTest, AStatusThatCannotBeReadIsALoss)
{
    sim.fail("device.status", FAILURE);
    run();
    EXPECT_TRUE(lines.contains("Connection status check error: Unspecified error (0x80004005)"));
    expect_loss(ConnectionLostReason::device_disconnected);
}

TEST_F(MonitorTest, AStatusThatCannotBeReadWithTheRadioOffIsBluetoothOff)
{
    sim.fail("device.status", FAILURE);
    sim.set_radio_state(0, ble::RadioState::off);
    run();
    expect_loss(ConnectionLostReason::bluetooth_off);
}

TEST_F(MonitorTest, EndsSilentlyWhenTheDeviceIsDisconnectedOrReplaced)
{
    const std::optional<std::string> successors[] = {std::nullopt, "BluetoothLE#another"};
    for (const auto& successor : successors) {
        auto done = start();
        ASSERT_TRUE(eventually([&] { return clock.sleeps() >= 2; }));
        state.CURRENT_DEVICE_ID->set(successor);
        ASSERT_EQ(done.wait_for(DEADLINE), std::future_status::ready);
        expect_no_loss();
        EXPECT_EQ(state.CURRENT_DEVICE_ID->get(), successor);
        EXPECT_EQ(state.GATT_SESSIONS->get().size(), 1u);
        state.CURRENT_DEVICE_ID->set(SYSTEM_ID);
    }
}

TEST_F(MonitorTest, ADeviceThatCannotBeResolvedEndsWithALine)
{
    record.id = "BluetoothLE#unknown";
    state.CURRENT_DEVICE_ID->set(record.id);
    run();
    EXPECT_EQ(lines.all(), std::vector<std::string>{
                               R"(Connection monitor task error: Await BLE device by id failed: Error { code: HRESULT(0x80070490), message: "Element not found." })"});
    expect_no_loss();
    EXPECT_EQ(state.CURRENT_DEVICE_ID->get(), "BluetoothLE#unknown");
}

}  // namespace
}  // namespace kestro::bluetooth::testing
