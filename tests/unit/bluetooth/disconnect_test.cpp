// Disconnect and unpair.
#include "bluetooth/device_access.h"
#include "bluetooth/device_connect.h"
#include "bluetooth/device_disconnect.h"

#include "link_fixture.h"

#include <future>

namespace kestro::bluetooth::testing {
namespace {

class DisconnectTest : public LinkTest {
protected:
    // The companion connected under its system id, with both flags set.
    void connect()
    {
        sim.add_peripheral(companion());
        ASSERT_TRUE(system_connect(link, SYSTEM_ID));
        state.BUTTON_LISTENING->set(true);
        state.HEARTBEAT_RUNNING->set(true);
    }
    void expect_flags_cleared()
    {
        EXPECT_FALSE(state.BUTTON_LISTENING->get());
        EXPECT_FALSE(state.HEARTBEAT_RUNNING->get());
    }
};

TEST_F(DisconnectTest, AnAdvertisedIdReachesTheDeviceConnectedUnderItsSystemId)
{
    connect();
    // A stray session stored under the advertised form is closed too.
    auto stray = sim.gatt_session_from_device_id_async("BluetoothLE#00:1a:7d:da:71:13")->wait().value();
    (*state.GATT_SESSIONS->write())[ADVERTISED_ID] = stray;

    ASSERT_EQ(disconnect_and_unpair(link, ADVERTISED_ID), (std::expected<void, std::string>{}));
    expect_flags_cleared();
    EXPECT_EQ(state.CURRENT_DEVICE_ID->get(), std::nullopt);
    EXPECT_TRUE(state.GATT_SESSIONS->get().empty());
    EXPECT_TRUE(state.DEVICE_CACHE->get().empty());
    for (const auto& session : sim.sessions()) {
        EXPECT_TRUE(session.closed);
        EXPECT_EQ(session.maintain.back(), false);
    }
    EXPECT_EQ(sim.unpairs(), std::vector<std::uint64_t>{ADDRESS});
    EXPECT_FALSE(sim.peripheral(ADDRESS)->paired);
    EXPECT_GE(clock.now().time_since_epoch(), DISCONNECT_SETTLE_DELAY);
}

TEST_F(DisconnectTest, ADeviceThatIsNotConnectedIsStillUnpairedAndForgotten)
{
    sim.add_peripheral(companion());
    auto record = record_of();
    record.connected = false;
    mark_connected(record);
    state.CURRENT_DEVICE_ID->set(std::nullopt);
    ASSERT_TRUE(disconnect_and_unpair(link, SYSTEM_ID));
    EXPECT_EQ(state.CURRENT_DEVICE_ID->get(), std::nullopt);
    EXPECT_EQ(sim.unpairs().size(), 1u);
    EXPECT_TRUE(state.DEVICE_CACHE->get().empty());
}

TEST_F(DisconnectTest, DisconnectingAnotherDeviceStopsTheLoopsButKeepsTheConnectedId)
{
    connect();
    auto other = companion(0x0000000000AA, "BluetoothLE#other", "Veskan-02");
    sim.add_peripheral(other);
    ASSERT_TRUE(disconnect_and_unpair(link, "BluetoothLE#other"));
    expect_flags_cleared();
    EXPECT_EQ(state.CURRENT_DEVICE_ID->get(), SYSTEM_ID);
    EXPECT_EQ(state.GATT_SESSIONS->get().size(), 1u);
    EXPECT_EQ(sim.unpairs(), std::vector<std::uint64_t>{0xAA});
}

TEST_F(DisconnectTest, NothingToUnpairIsSuccess)
{
    connect();
    sim.update(ADDRESS, [](SimPeripheral& p) { p.paired = false; });
    ASSERT_TRUE(disconnect_and_unpair(link, SYSTEM_ID));
    EXPECT_TRUE(sim.unpairs().empty());
    EXPECT_TRUE(state.DEVICE_CACHE->get().empty());

    connect();
    sim.fail("pairing.is_paired", FAILURE, 1);
    ASSERT_TRUE(disconnect_and_unpair(link, SYSTEM_ID));
    EXPECT_TRUE(sim.unpairs().empty());
}

TEST_F(DisconnectTest, UnpairingStatusesThatFail)
{
    const std::pair<std::uint32_t, std::string> cases[] = {
        {2, "System unpair failed: OperationAlreadyInProgress (DeviceUnpairingResultStatus(2))"},
        {3, "System unpair failed: AccessDenied (DeviceUnpairingResultStatus(3))"},
        {4, "System unpair failed: Failed (DeviceUnpairingResultStatus(4))"},
        {7, "System unpair failed: Unknown (DeviceUnpairingResultStatus(7))"},
    };
    for (const auto& [status, text] : cases) {
        connect();
        sim.update(ADDRESS, [status](SimPeripheral& p) { p.unpair_result = status; });
        EXPECT_EQ(disconnect_and_unpair(link, SYSTEM_ID), std::unexpected(text));
        // Flags, connected id and sessions are gone; the cache keeps the device.
        expect_flags_cleared();
        EXPECT_EQ(state.CURRENT_DEVICE_ID->get(), std::nullopt);
        EXPECT_TRUE(state.GATT_SESSIONS->get().empty());
        EXPECT_EQ(state.DEVICE_CACHE->get().size(), 2u);
        EXPECT_TRUE(sim.peripheral(ADDRESS)->paired);
    }
}

TEST_F(DisconnectTest, UnpairStepFailures)
{
    const std::pair<std::string, std::string> cases[] = {
        {"device.information", "Read DeviceInformation for unpair failed: "},
        {"info.pairing", "Read pairing for unpair failed: "},
        {"device.close", "Close BLE device failed: "},
        {"unpair.start", "Start system unpair failed: "},
        {"unpair.await", "Await system unpair failed: "},
        {"unpair.status", "Read unpair status failed: "},
        {"open_address.start", "Get BLE device failed: "},
    };
    for (const auto& [operation, prefix] : cases) {
        connect();
        sim.fail(operation, FAILURE, 1);
        EXPECT_EQ(disconnect_and_unpair(link, SYSTEM_ID), std::unexpected(prefix + FAILURE_TEXT)) << operation;
        EXPECT_EQ(state.DEVICE_CACHE->get().size(), 2u) << operation;
    }
}

TEST_F(DisconnectTest, AnIdWithoutAddressThatTheSystemCannotOpen)
{
    state.CURRENT_DEVICE_ID->set("BluetoothLE#gone");
    state.BUTTON_LISTENING->set(true);
    EXPECT_EQ(
        disconnect_and_unpair(link, "BluetoothLE#gone"),
        std::unexpected(
            R"(Await BLE device for unpair failed: Error { code: HRESULT(0x80070490), message: "Element not found." })"));
    expect_flags_cleared();
    EXPECT_EQ(state.CURRENT_DEVICE_ID->get(), std::nullopt);
    sim.fail("open_id.start", FAILURE, 1);
    EXPECT_EQ(disconnect_and_unpair(link, "BluetoothLE#gone"),
              std::unexpected("Get BLE device for unpair failed: " + FAILURE_TEXT));
}

TEST_F(DisconnectTest, ASessionThatWillNotCloseEndsTheDisconnect)
{
    const std::pair<std::string, std::string> cases[] = {
        {"session.maintain", "Disable GATT maintain connection failed: "},
        {"session.close", "Close GATT session failed: "},
    };
    for (const auto& [operation, prefix] : cases) {
        connect();
        sim.fail(operation, FAILURE, 1);
        EXPECT_EQ(disconnect_and_unpair(link, SYSTEM_ID), std::unexpected(prefix + FAILURE_TEXT)) << operation;
        // The failing session is out of the map, the device still paired and cached.
        EXPECT_TRUE(state.GATT_SESSIONS->get().empty());
        EXPECT_EQ(state.CURRENT_DEVICE_ID->get(), std::nullopt);
        EXPECT_TRUE(sim.peripheral(ADDRESS)->paired);
        EXPECT_EQ(state.DEVICE_CACHE->get().size(), 2u);
    }
}

TEST_F(DisconnectTest, ASlowSessionCloseStallsNeitherAConnectNorDeviceResolution)
{
    connect();
    const std::string other_id = "BluetoothLE#other";
    sim.add_peripheral(companion(0x0000000000AA, other_id, "Veskan-02"));

    // The system takes its time to take the first link down.
    std::future<std::expected<void, std::string>> disconnecting;
    std::future<std::expected<DeviceRecord, std::string>> connecting;
    std::future<bool> resolving;
    struct Release {
        ble::sim::SimBlePlatform& sim;
        ~Release() { sim.release("session.close"); }
    } release{sim};
    sim.hold("session.close");
    disconnecting = std::async(std::launch::async, [&] { return disconnect_and_unpair(link, SYSTEM_ID); });
    ASSERT_TRUE(sim.wait_for_held("session.close", 1, DEADLINE));

    // Meanwhile another device connects, and the connected devices can be opened by their ids.
    connecting = std::async(std::launch::async, [&] { return system_connect(link, other_id); });
    ASSERT_EQ(connecting.wait_for(DEADLINE), std::future_status::ready) << "the connect waits for the disconnect";
    auto connected = connecting.get();
    ASSERT_TRUE(connected) << connected.error();
    resolving = std::async(std::launch::async, [&] { return resolve_ble_device(link, other_id).has_value(); });
    ASSERT_EQ(resolving.wait_for(DEADLINE), std::future_status::ready) << "device resolution waits";
    EXPECT_TRUE(resolving.get());
    EXPECT_EQ(disconnecting.wait_for(0s), std::future_status::timeout);

    sim.release("session.close");
    ASSERT_EQ(disconnecting.wait_for(DEADLINE), std::future_status::ready);
    EXPECT_EQ(disconnecting.get(), (std::expected<void, std::string>{}));
    // The first device is gone; the new one keeps its id, session and records.
    EXPECT_EQ(state.CURRENT_DEVICE_ID->get(), other_id);
    auto sessions = state.GATT_SESSIONS->get();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_TRUE(sessions.contains(other_id));
    EXPECT_EQ(state.DEVICE_CACHE->get().size(), 2u);
    EXPECT_EQ(sim.unpairs(), std::vector<std::uint64_t>{ADDRESS});
}

}  // namespace
}  // namespace kestro::bluetooth::testing
