// The heartbeat and the GATT discovery it relies on.
#include "bluetooth/heartbeat.h"
#include "bluetooth/gatt_discovery.h"

#include "link_fixture.h"

#include <future>

namespace kestro::bluetooth::testing {
namespace {

SimService vendor(std::vector<SimCharacteristic> characteristics)
{
    return SimService{.uuid = VENDOR_SERVICE_UUID, .characteristics = std::move(characteristics)};
}

class HeartbeatTest : public LinkTest {
protected:
    void add(std::vector<SimService> services)
    {
        add_connected_companion(std::move(services));
        state.CURRENT_DEVICE_ID->set(SYSTEM_ID);
        state.HEARTBEAT_RUNNING->set(true);
    }
    std::future<void> start()
    {
        return std::async(std::launch::async, [this] { run_heartbeat_loop(link, SYSTEM_ID, state.HEARTBEAT_RUNNING); });
    }
    void run()
    {
        auto done = start();
        ASSERT_EQ(done.wait_for(DEADLINE), std::future_status::ready);
        EXPECT_FALSE(state.HEARTBEAT_RUNNING->get());
    }
    std::size_t write_lines() { return lines.count_prefix("Heartbeat write: "); }
};

TEST_F(HeartbeatTest, WritesOneByteAtOnceAndThenEveryFifteenSeconds)
{
    add({vendor({characteristic(HEARTBEAT_CHAR_UUID_V3, ble::PROPERTY_WRITE)})});
    auto done = start();
    ASSERT_TRUE(eventually([&] { return sim.writes().size() >= 2; }));
    state.HEARTBEAT_RUNNING->set(false);
    ASSERT_EQ(done.wait_for(DEADLINE), std::future_status::ready);

    auto writes = sim.writes();
    EXPECT_EQ(writes[0].characteristic, HEARTBEAT_CHAR_UUID_V3);
    EXPECT_EQ(writes[0].bytes, std::vector<std::uint8_t>{HEARTBEAT_BYTE});
    EXPECT_GE(clock.now().time_since_epoch(), HEARTBEAT_INTERVAL);
    auto all = lines.all();
    const std::string v2_missing =
        "Heartbeat V2 characteristic unavailable: Heartbeat characteristic not found or does "
        "not support write";
    EXPECT_TRUE(lines.contains(v2_missing));
    EXPECT_TRUE(lines.contains("Falling back to V3 heartbeat UUID"));
    EXPECT_EQ(all.front(),
              "Heartbeat discovery: looking for service=00008102-0000-1000-8000-00805f9b34fb "
              "characteristic=00009104-0000-1000-8000-00805f9b34fb");
    EXPECT_TRUE(lines.contains("Heartbeat discovery: writable heartbeat characteristic found"));
    EXPECT_TRUE(lines.contains("Heartbeat write: option=withResponse properties=write"));
}

TEST_F(HeartbeatTest, ChoosesTheWriteOptionFromTheProperties)
{
    using ble::PROPERTY_WRITE;
    using ble::PROPERTY_WRITE_WITHOUT_RESPONSE;
    const std::tuple<std::uint32_t, ble::WriteOption, std::string> cases[] = {
        {PROPERTY_WRITE, ble::WriteOption::with_response, "option=withResponse properties=write"},
        {PROPERTY_WRITE_WITHOUT_RESPONSE, ble::WriteOption::without_response,
         "option=withoutResponse properties=writeWithoutResponse"},
        {PROPERTY_WRITE | PROPERTY_WRITE_WITHOUT_RESPONSE | ble::PROPERTY_READ, ble::WriteOption::with_response,
         "option=withResponse properties=read|write|writeWithoutResponse"},
    };
    for (const auto& [properties, option, line] : cases) {
        lines.clear();
        add({vendor({characteristic(HEARTBEAT_CHAR_UUID_V2, properties)})});
        auto writes = sim.writes().size();
        auto done = start();
        ASSERT_TRUE(eventually([&] { return sim.writes().size() > writes; }));
        state.HEARTBEAT_RUNNING->set(false);
        ASSERT_EQ(done.wait_for(DEADLINE), std::future_status::ready);
        EXPECT_EQ(sim.writes().back().option, option);
        EXPECT_TRUE(lines.contains("Heartbeat write: " + line)) << line;
    }
}

TEST_F(HeartbeatTest, StopsAfterThreeFailedWritesInARow)
{
    auto refusing = characteristic(HEARTBEAT_CHAR_UUID_V2, ble::PROPERTY_WRITE);
    refusing.write_status = ble::GATT_UNREACHABLE;
    add({vendor({refusing})});
    run();
    EXPECT_EQ(
        lines.count_prefix("Heartbeat write failed: Write characteristic value failed: GattCommunicationStatus(1)"),
        3u);
    EXPECT_EQ(lines.all().back(), "Heartbeat failed 3 times, stopping");
}

TEST_F(HeartbeatTest, ASuccessResetsTheFailureCount)
{
    add({vendor({characteristic(HEARTBEAT_CHAR_UUID_V2, ble::PROPERTY_WRITE)})});
    sim.fail("write.await", FAILURE, 2);
    auto done = start();
    ASSERT_TRUE(eventually([&] { return sim.writes().size() == 1; }));
    sim.fail("write.await", FAILURE, 2);
    ASSERT_TRUE(eventually([&] { return sim.writes().size() == 2; }));
    EXPECT_EQ(lines.count_prefix("Heartbeat write failed: Await write characteristic value failed: "), 4u);
    EXPECT_TRUE(state.HEARTBEAT_RUNNING->get());
    EXPECT_FALSE(lines.contains("Heartbeat failed 3 times, stopping"));
    state.HEARTBEAT_RUNNING->set(false);
    ASSERT_EQ(done.wait_for(DEADLINE), std::future_status::ready);
}

TEST_F(HeartbeatTest, WriteAttemptFailuresNameTheirStep)
{
    const std::pair<std::string, std::string> cases[] = {
        {"writer.create", "Create DataWriter failed: "},
        {"writer.write", "Write bytes to buffer failed: "},
        {"writer.detach", "Detach buffer failed: "},
        {"write.start", "Write characteristic value failed: "},
    };
    for (const auto& [operation, prefix] : cases) {
        lines.clear();
        add({vendor({characteristic(HEARTBEAT_CHAR_UUID_V2, ble::PROPERTY_WRITE)})});
        sim.fail(operation, FAILURE);
        run();
        EXPECT_EQ(lines.count_prefix("Heartbeat write failed: " + prefix + FAILURE_TEXT), 3u) << operation;
        sim.clear_faults();
    }
}

TEST_F(HeartbeatTest, AWriteWithoutWritePropertiesFails)
{
    // Found as writable, then the properties change under it.
    add({vendor({characteristic(HEARTBEAT_CHAR_UUID_V2, ble::PROPERTY_WRITE)})});
    auto done = start();
    ASSERT_TRUE(eventually([&] { return !sim.writes().empty(); }));
    sim.update(ADDRESS, [](SimPeripheral& p) { p.services[0].characteristics[0].properties = ble::PROPERTY_READ; });
    ASSERT_EQ(done.wait_for(DEADLINE), std::future_status::ready);
    EXPECT_EQ(lines.count_prefix("Heartbeat write failed: Characteristic does not support write"), 3u);
}

TEST_F(HeartbeatTest, EndsSilentlyWhenTheFlagTheDeviceOrTheLinkGoes)
{
    const std::pair<std::string, std::function<void()>> cases[] = {
        {"flag cleared", [&] { state.HEARTBEAT_RUNNING->set(false); }},
        {"another device", [&] { state.CURRENT_DEVICE_ID->set("BluetoothLE#another"); }},
        {"link dropped", [&] { sim.set_status(ADDRESS, ble::ConnectionStatus::disconnected); }},
    };
    for (const auto& [name, change] : cases) {
        add({vendor({characteristic(HEARTBEAT_CHAR_UUID_V2, ble::PROPERTY_WRITE)})});
        auto writes = sim.writes().size();
        auto done = start();
        ASSERT_TRUE(eventually([&] { return sim.writes().size() > writes; }));
        lines.clear();
        change();
        ASSERT_EQ(done.wait_for(DEADLINE), std::future_status::ready) << name;
        EXPECT_TRUE(lines.all().empty()) << name;
        EXPECT_FALSE(state.HEARTBEAT_RUNNING->get()) << name;
    }
}

TEST_F(HeartbeatTest, ARadioSwitchedOffStopsIt)
{
    add({vendor({characteristic(HEARTBEAT_CHAR_UUID_V2, ble::PROPERTY_WRITE)})});
    sim.set_radio_state(0, ble::RadioState::off);
    run();
    EXPECT_EQ(lines.all().back(), "Bluetooth radio is off, stopping heartbeat");
    EXPECT_TRUE(sim.writes().empty());
}

TEST_F(HeartbeatTest, NeitherGenerationUsableDisablesItWithADump)
{
    add({vendor({characteristic(HEARTBEAT_CHAR_UUID_V2, ble::PROPERTY_NOTIFY)}),
         SimService{.uuid = BATTERY_SERVICE_UUID}});
    run();
    const std::string missing = "Heartbeat characteristic not found or does not support write";
    EXPECT_EQ(lines.all().back(), "Heartbeat disabled: V2=" + missing + "; V3=" + missing);
    const std::string tag = "BLE GATT debug [heartbeat-characteristic-missing]: ";
    EXPECT_EQ(lines.count_prefix(tag + "services status=GattCommunicationStatus(0)"), 2u);
    EXPECT_TRUE(lines.contains(tag + "service_count=2"));
    EXPECT_TRUE(lines.contains(tag + "service uuid=00008102-0000-1000-8000-00805F9B34FB"));
    EXPECT_TRUE(lines.contains(tag + "service uuid=00008102-0000-1000-8000-00805F9B34FB characteristic_count=1"));
    EXPECT_TRUE(lines.contains(tag + "characteristic uuid=00009104-0000-1000-8000-00805F9B34FB properties=notify"));
    EXPECT_TRUE(lines.contains(tag + "service uuid=0000180F-0000-1000-8000-00805F9B34FB characteristic_count=0"));
    EXPECT_TRUE(sim.writes().empty());
}

TEST_F(HeartbeatTest, AnUnresolvableDeviceIsATaskError)
{
    state.CURRENT_DEVICE_ID->set(SYSTEM_ID);
    state.HEARTBEAT_RUNNING->set(true);
    run();
    EXPECT_EQ(
        lines.all(),
        std::vector<std::string>{
            R"(Heartbeat task error: Await BLE device by id failed: Error { code: HRESULT(0x80070490), message: "Element not found." })"});
}

TEST_F(HeartbeatTest, TwoStartsLaunchOneLoop)
{
    add({vendor({characteristic(HEARTBEAT_CHAR_UUID_V2, ble::PROPERTY_WRITE)})});
    state.HEARTBEAT_RUNNING->set(false);
    spawn_start_heartbeat(link, SYSTEM_ID);
    spawn_start_heartbeat(link, SYSTEM_ID);
    ASSERT_TRUE(eventually([&] { return sim.writes().size() >= 3; }));
    EXPECT_EQ(lines.count_prefix("Heartbeat discovery: looking for"), 1u);
}

class DiscoveryTest : public HeartbeatTest {
protected:
    DevicePtr device()
    {
        auto opened = sim.device_from_id_async(SYSTEM_ID)->wait();
        return opened.value();
    }
};

TEST_F(DiscoveryTest, TakesTheFirstWritableCandidate)
{
    auto second = characteristic(HEARTBEAT_CHAR_UUID_V2, ble::PROPERTY_WRITE_WITHOUT_RESPONSE);
    second.value = {2};
    add({vendor({characteristic(HEARTBEAT_CHAR_UUID_V2, ble::PROPERTY_READ), second})});
    auto found = find_heartbeat_characteristic(link, *device(), VENDOR_SERVICE_UUID, HEARTBEAT_CHAR_UUID_V2);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ((*found)->properties(), ble::PROPERTY_WRITE_WITHOUT_RESPONSE);
    std::vector<std::string> expected{
        "Heartbeat discovery: looking for service=00008102-0000-1000-8000-00805f9b34fb "
        "characteristic=00009104-0000-1000-8000-00805f9b34fb",
        "Heartbeat discovery: target service status=GattCommunicationStatus(0)",
        "Heartbeat discovery: target service count=1",
        "Heartbeat discovery: target characteristic status=GattCommunicationStatus(0)",
        "Heartbeat discovery: target characteristic count=2",
        "Heartbeat discovery: candidate characteristic properties=read",
        "Heartbeat discovery: candidate characteristic properties=writeWithoutResponse",
        "Heartbeat discovery: writable heartbeat characteristic found",
    };
    EXPECT_EQ(lines.all(), expected);
}

TEST_F(DiscoveryTest, AnUnreachableVendorServiceIsDumped)
{
    auto service = vendor({characteristic(HEARTBEAT_CHAR_UUID_V2, ble::PROPERTY_WRITE)});
    service.query_status = ble::GATT_UNREACHABLE;
    add({service});
    EXPECT_EQ(find_heartbeat_characteristic(link, *device(), VENDOR_SERVICE_UUID, HEARTBEAT_CHAR_UUID_V2),
              std::unexpected("Heartbeat service is not reachable"));
    EXPECT_TRUE(lines.contains("Heartbeat discovery: target service status=GattCommunicationStatus(1)"));
    EXPECT_TRUE(lines.contains("BLE GATT debug [heartbeat-service-unreachable]: service_count=1"));

    // A failing dump adds one line and leaves the search's own text.
    lines.clear();
    sim.fail("services.await", FAILURE, 1);
    EXPECT_EQ(find_heartbeat_characteristic(link, *device(), VENDOR_SERVICE_UUID, HEARTBEAT_CHAR_UUID_V2),
              std::unexpected("Heartbeat service is not reachable"));
    EXPECT_EQ(lines.all().back(),
              "BLE GATT debug [heartbeat-service-unreachable] failed: Await GATT services for "
              "debug failed: " +
                  FAILURE_TEXT);
}

TEST_F(DiscoveryTest, ButtonSearchWantsNotify)
{
    add({vendor({characteristic(BUTTON_CHAR_UUID_V3, ble::PROPERTY_INDICATE)})});
    EXPECT_EQ(find_button_characteristic(link, *device(), VENDOR_SERVICE_UUID, BUTTON_CHAR_UUID_V3),
              std::unexpected("Button event characteristic not found or does not support notify"));
    EXPECT_TRUE(lines.all().empty());
    sim.update(ADDRESS, [](SimPeripheral& p) { p.services[0].query_status = ble::GATT_UNREACHABLE; });
    EXPECT_EQ(find_button_characteristic(link, *device(), VENDOR_SERVICE_UUID, BUTTON_CHAR_UUID_V3),
              std::unexpected("Button service is not reachable"));
}

TEST_F(DiscoveryTest, DumpGoesOnPastAServiceWhoseCharacteristicsCannotBeRequested)
{
    add({vendor({characteristic(HEARTBEAT_CHAR_UUID_V2, ble::PROPERTY_WRITE)}),
         SimService{.uuid = BATTERY_SERVICE_UUID,
                    .characteristics = {characteristic(BATTERY_LEVEL_UUID, ble::PROPERTY_READ)}}});
    sim.fail("chars_all.start", FAILURE, 1);
    sim.fail("char.uuid", FAILURE, 1);
    ASSERT_TRUE(dump_gatt_debug(link, *device(), "t"));
    std::vector<std::string> expected{
        "BLE GATT debug [t]: services status=GattCommunicationStatus(0)",
        "BLE GATT debug [t]: service_count=2",
        "BLE GATT debug [t]: service uuid=00008102-0000-1000-8000-00805F9B34FB",
        "BLE GATT debug [t]: service uuid=00008102-0000-1000-8000-00805F9B34FB characteristics_error=" + FAILURE_TEXT,
        "BLE GATT debug [t]: service uuid=0000180F-0000-1000-8000-00805F9B34FB",
        "BLE GATT debug [t]: service uuid=0000180F-0000-1000-8000-00805F9B34FB "
        "characteristics_status=GattCommunicationStatus(0)",
        "BLE GATT debug [t]: service uuid=0000180F-0000-1000-8000-00805F9B34FB characteristic_count=1",
        "BLE GATT debug [t]: characteristic uuid=unreadable(" + FAILURE_TEXT + ") properties=read",
    };
    EXPECT_EQ(lines.all(), expected);
}

}  // namespace
}  // namespace kestro::bluetooth::testing
