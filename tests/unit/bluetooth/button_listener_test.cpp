// The button listener and the connection check before it.
#include "bluetooth/button_listener.h"
#include "bluetooth/device_events.h"

#include "link_fixture.h"

#include <future>

namespace kestro::bluetooth::testing {
namespace {

SimService v1_service(std::uint32_t properties = ble::PROPERTY_NOTIFY)
{
    return SimService{.uuid = BUTTON_SERVICE_UUID_V1,
                      .characteristics = {characteristic(BUTTON_CHAR_UUID_V1, properties)}};
}

SimService vendor_service(const ble::BleUuid& button)
{
    return SimService{.uuid = VENDOR_SERVICE_UUID,
                      .characteristics = {characteristic(button, ble::PROPERTY_NOTIFY),
                                          characteristic(HEARTBEAT_CHAR_UUID_V2, ble::PROPERTY_WRITE)}};
}

const std::string NOT_FOUND = "Button event characteristic not found or does not support notify";

class ListenerTest : public LinkTest {
protected:
    void add(std::vector<SimService> services)
    {
        add_connected_companion(std::move(services));
        state.BUTTON_LISTENING->set(true);
    }
    std::future<void> start()
    {
        return std::async(std::launch::async, [this] { run_button_listener(link, SYSTEM_ID, state.BUTTON_LISTENING); });
    }
    bool subscribed(const ble::BleUuid& uuid)
    {
        return eventually([&] {
            auto writes = sim.cccd_writes();
            return !writes.empty() && writes.back().value == ble::CccdValue::notify &&
                   writes.back().characteristic == uuid;
        });
    }
    std::vector<Json> button_values()
    {
        std::vector<Json> values;
        for (const auto& e : events.named(BUTTON_EVENT)) values.push_back(e.payload.at("button_value"));
        return values;
    }
    void expect_unsubscribed()
    {
        EXPECT_EQ(sim.cccd_writes().back().value, ble::CccdValue::none);
        EXPECT_EQ(sim.notification_handlers(ADDRESS), 0u);
        EXPECT_FALSE(state.BUTTON_LISTENING->get());
    }
    void expect_lost(std::string_view reason)
    {
        auto lost = events.named(CONNECTION_LOST_EVENT);
        ASSERT_EQ(lost.size(), 1u);
        EXPECT_EQ(lost[0].payload,
                  (Json{{"device_id", SYSTEM_ID}, {"name", ""}, {"address", ""}, {"reason", std::string(reason)}}));
        expect_unsubscribed();
    }
};

TEST_F(ListenerTest, FallsBackThroughTheThreeGenerations)
{
    struct Case {
        std::string name;
        std::vector<SimService> services;
        const ble::BleUuid& uuid;
        std::vector<std::string> lines;
        std::vector<std::vector<std::uint8_t>> notifications;
        std::vector<Json> values;
    };
    const std::string v1_missing = "Button V1 characteristic unavailable: " + NOT_FOUND;
    const std::string v2_missing = "Button V2 characteristic unavailable: " + NOT_FOUND;
    const Case cases[] = {
        {"V1",
         {v1_service(), vendor_service(BUTTON_CHAR_UUID_V2)},
         BUTTON_CHAR_UUID_V1,
         {},
         {{0xAA, 1}, {7}, {0xAA, 2, 9}, {0, 255}},
         {1, 2, 255}},
        {"V2",
         {vendor_service(BUTTON_CHAR_UUID_V2)},
         BUTTON_CHAR_UUID_V2,
         {v1_missing, "Falling back to V2 button UUIDs"},
         {{1}, {}, {2, 0xAA}, {0}},
         {1, 2, 0}},
        {"V3 behind an indicate-only V1",
         {v1_service(ble::PROPERTY_INDICATE), vendor_service(BUTTON_CHAR_UUID_V3)},
         BUTTON_CHAR_UUID_V3,
         {v1_missing, "Falling back to V2 button UUIDs", v2_missing, "Falling back to V3 button UUIDs"},
         {{1}, {2}},
         {1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        add(c.services);
        auto done = start();
        ASSERT_TRUE(subscribed(c.uuid));
        for (const auto& bytes : c.notifications) sim.notify(ADDRESS, c.uuid, bytes);
        EXPECT_EQ(button_values(), c.values);
        for (const auto& e : events.named(BUTTON_EVENT)) EXPECT_EQ(e.payload.at("device_id"), SYSTEM_ID);

        state.BUTTON_LISTENING->set(false);
        ASSERT_EQ(done.wait_for(DEADLINE), std::future_status::ready);
        expect_unsubscribed();
        EXPECT_TRUE(events.named(CONNECTION_LOST_EVENT).empty());
        EXPECT_EQ(lines.all(), c.lines);
        // After the stop a notification reaches nobody.
        EXPECT_EQ(sim.notify(ADDRESS, c.uuid, {1, 1}), 0u);
        lines.clear();
        events.clear();
    }
}

TEST_F(ListenerTest, StopsWithinOneCheckInterval)
{
    add({vendor_service(BUTTON_CHAR_UUID_V3)});
    auto done = start();
    ASSERT_TRUE(subscribed(BUTTON_CHAR_UUID_V3));
    auto stopped_at = clock.now();
    state.BUTTON_LISTENING->set(false);
    ASSERT_EQ(done.wait_for(DEADLINE), std::future_status::ready);
    EXPECT_LE(clock.now() - stopped_at, LISTENER_CHECK_INTERVAL);
    expect_unsubscribed();
    EXPECT_TRUE(events.events().empty());
}

TEST_F(ListenerTest, ARadioSwitchedOffEndsTheListenerWithOneLoss)
{
    add({vendor_service(BUTTON_CHAR_UUID_V3)});
    auto done = start();
    ASSERT_TRUE(subscribed(BUTTON_CHAR_UUID_V3));
    sim.set_radio_state(0, ble::RadioState::off);
    ASSERT_EQ(done.wait_for(DEADLINE), std::future_status::ready);
    EXPECT_TRUE(lines.contains("Bluetooth radio is off, disconnecting"));
    expect_lost(ConnectionLostReason::bluetooth_off);
}

TEST_F(ListenerTest, ListsTheRadiosOnceAndReadsTheirStateAtEveryCheck)
{
    add({vendor_service(BUTTON_CHAR_UUID_V3)});
    auto done = start();
    ASSERT_TRUE(subscribed(BUTTON_CHAR_UUID_V3));
    ASSERT_TRUE(eventually([&] { return sim.status_reads(ADDRESS) >= 2; }));
    // Listing them again would now fail and end the listener as a radio gone.
    sim.fail("radios.start", FAILURE);
    auto reads = sim.status_reads(ADDRESS);
    ASSERT_TRUE(eventually([&] { return sim.status_reads(ADDRESS) >= reads + 5; }));
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_TRUE(events.named(CONNECTION_LOST_EVENT).empty());

    sim.set_radio_state(0, ble::RadioState::off);
    ASSERT_EQ(done.wait_for(DEADLINE), std::future_status::ready);
    expect_lost(ConnectionLostReason::bluetooth_off);
}

TEST_F(ListenerTest, ALostLinkEndsTheListenerWithOneLoss)
{
    add({vendor_service(BUTTON_CHAR_UUID_V3)});
    auto done = start();
    ASSERT_TRUE(subscribed(BUTTON_CHAR_UUID_V3));
    sim.set_status(ADDRESS, ble::ConnectionStatus::disconnected);
    ASSERT_EQ(done.wait_for(DEADLINE), std::future_status::ready);
    EXPECT_EQ(lines.count_prefix("Failed to get connection status"), 0u);
    expect_lost(ConnectionLostReason::device_disconnected);
    // The listener leaves the rest of the connected state alone.
    EXPECT_EQ(state.CURRENT_DEVICE_ID->get(), std::nullopt);
}

TEST_F(ListenerTest, AStatusThatFailsOrHangsCountsAsDisconnected)
{
    for (bool hang : {false, true}) {
        SCOPED_TRACE(hang ? "hangs" : "fails");
        add({vendor_service(BUTTON_CHAR_UUID_V3)});
        auto done = start();
        ASSERT_TRUE(subscribed(BUTTON_CHAR_UUID_V3));
        if (hang)
            sim.update(ADDRESS, [](SimPeripheral& p) { p.status_read_delay = std::chrono::milliseconds(1500); });
        else
            sim.fail("device.status", FAILURE, 1);
        ASSERT_EQ(done.wait_for(DEADLINE), std::future_status::ready);
        EXPECT_TRUE(lines.contains("Failed to get connection status or timeout, assuming disconnected"));
        expect_lost(ConnectionLostReason::device_disconnected);
        lines.clear();
        events.clear();
    }
}

TEST_F(ListenerTest, SetUpFailuresEndWithALineAndNoEvent)
{
    struct Case {
        std::string name;
        std::vector<SimService> services;
        std::string operation;
        std::string line;
    };
    auto refusing = vendor_service(BUTTON_CHAR_UUID_V3);
    refusing.characteristics[0].subscribe_status = ble::GATT_ACCESS_DENIED;
    const Case cases[] = {
        {"no button", {}, "", "Button listener error: " + NOT_FOUND},
        {"register",
         {vendor_service(BUTTON_CHAR_UUID_V3)},
         "char.add_handler",
         "Button listener error: Register button notification failed: " + FAILURE_TEXT},
        {"subscribe start",
         {vendor_service(BUTTON_CHAR_UUID_V3)},
         "cccd.start",
         "Button listener error: Subscribe button notification failed: " + FAILURE_TEXT},
        {"subscribe await",
         {vendor_service(BUTTON_CHAR_UUID_V3)},
         "cccd.await",
         "Button listener error: Await subscribe button notification failed: " + FAILURE_TEXT},
        {"subscribe refused",
         {refusing},
         "",
         "Button listener error: Subscribe button notification failed: GattCommunicationStatus(3)"},
        {"service request",
         {vendor_service(BUTTON_CHAR_UUID_V3)},
         "services_uuid.start",
         "Button listener error: Get button service failed: " + FAILURE_TEXT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        add(c.services);
        if (!c.operation.empty()) sim.fail(c.operation, FAILURE, c.operation == "services_uuid.start" ? -1 : 1);
        run_button_listener(link, SYSTEM_ID, state.BUTTON_LISTENING);
        EXPECT_EQ(lines.all().back(), c.line);
        EXPECT_FALSE(state.BUTTON_LISTENING->get());
        EXPECT_EQ(sim.notification_handlers(ADDRESS), 0u);
        EXPECT_TRUE(events.events().empty());
        sim.clear_faults();
    }
    run_button_listener(link, "BluetoothLE#unknown", state.BUTTON_LISTENING);
    EXPECT_EQ(lines.all().back(),
              "Button listener error: Await BLE device by id failed: " +
                  std::string(R"(Error { code: HRESULT(0x80070490), message: "Element not found." })"));
}

TEST_F(ListenerTest, AnUnreadableNotificationIsDropped)
{
    add({vendor_service(BUTTON_CHAR_UUID_V3)});
    auto done = start();
    ASSERT_TRUE(subscribed(BUTTON_CHAR_UUID_V3));
    sim.fail("notify.value", FAILURE, 1);
    sim.notify(ADDRESS, BUTTON_CHAR_UUID_V3, {1});
    sim.fail("reader.create", FAILURE, 1);
    sim.notify(ADDRESS, BUTTON_CHAR_UUID_V3, {1});
    sim.notify(ADDRESS, BUTTON_CHAR_UUID_V3, {2});
    EXPECT_EQ(button_values(), std::vector<Json>{2});
    state.BUTTON_LISTENING->set(false);
    ASSERT_EQ(done.wait_for(DEADLINE), std::future_status::ready);
}

TEST_F(ListenerTest, ConnectionCheckBeforeListening)
{
    auto p = companion();
    sim.add_peripheral(p);
    // Not connected, but an uncached services request answers: connected.
    EXPECT_TRUE(ensure_device_connected(link, SYSTEM_ID));
    sim.set_status(ADDRESS, ble::ConnectionStatus::connected);
    sim.fail("services.start", FAILURE);
    EXPECT_TRUE(ensure_device_connected(link, SYSTEM_ID));
    sim.clear_faults();

    sim.set_status(ADDRESS, ble::ConnectionStatus::disconnected);
    sim.update(ADDRESS, [](SimPeripheral& q) { q.services_status = ble::GATT_UNREACHABLE; });
    EXPECT_EQ(ensure_device_connected(link, SYSTEM_ID), std::unexpected("Device is not connected"));
    const std::pair<std::string, std::string> cases[] = {
        {"services.start", "Connect before listening failed: " + FAILURE_TEXT},
        {"services.await", "Await connect before listening failed: " + FAILURE_TEXT},
        {"services.status", FAILURE_TEXT},
    };
    for (const auto& [operation, text] : cases) {
        sim.fail(operation, FAILURE, 1);
        auto checked = ensure_device_connected(link, SYSTEM_ID);
        EXPECT_EQ(checked ? "" : checked.error(), text) << operation;
    }
    EXPECT_EQ(ensure_device_connected(link, "BluetoothLE#unknown").error().rfind("Await BLE device by id failed: ", 0),
              0u);
}

}  // namespace
}  // namespace kestro::bluetooth::testing
