// Radio check, device resolution, the record builder, the battery read and the buffer reader.
#include "bluetooth/device_access.h"

#include "link_fixture.h"

namespace kestro::bluetooth::testing {
namespace {


TEST(RadioState, WalksTheRadiosInOrder)
{
    using K = ble::RadioKind;
    using S = ble::RadioState;
    struct Case {
        std::string name;
        std::vector<SimRadio> radios;
        std::expected<bool, std::string> result;
    };
    const Case cases[] = {
        {"none", {}, std::unexpected("No Bluetooth radio found")},
        {"wifi only, off", {{K::wifi, S::off}}, std::unexpected("No Bluetooth radio found")},
        {"bluetooth on beside wifi off", {{K::wifi, S::off}, {K::bluetooth, S::on}}, true},
        {"bluetooth off", {{K::bluetooth, S::off}}, false},
        {"two, the second off", {{K::bluetooth, S::on}, {K::bluetooth, S::off}}, false},
        {"bluetooth disabled", {{K::bluetooth, S::disabled}}, false},
    };
    for (const auto& c : cases) {
        ble::sim::SimBlePlatform sim;
        for (auto radio : c.radios) sim.add_radio(radio);
        DeviceLinkState state;
        RecordingSink events;
        TestClock clock;
        Runtime runtime(1);
        DeviceLink link{sim, state, runtime, events, clock, [](std::string_view) {}};
        EXPECT_EQ(read_radio_state(link), c.result) << c.name;
    }
}

TEST_F(LinkTest, RadioFailuresNameTheirStep)
{
    sim.add_radio({ble::RadioKind::wifi, ble::RadioState::on});
    const std::pair<std::string, std::string> cases[] = {
        {"radios.start", "Get radios failed: "},
        {"radios.await", "Await radios failed: "},
        {"radio.kind", "Read radio kind failed: "},
        {"radio.state", "Read Bluetooth radio state failed: "},
    };
    for (const auto& [operation, prefix] : cases) {
        sim.fail(operation, FAILURE, 1);
        EXPECT_EQ(read_radio_state(link), std::unexpected(prefix + FAILURE_TEXT)) << operation;
    }
    EXPECT_EQ(read_radio_state(link), true);
}

TEST_F(LinkTest, ResolveOpensByCachedAddressWithItsTypeThenByIdAddressThenBySystemId)
{
    sim.add_peripheral(companion());
    // An advertised id the cache does not hold: by address, untyped.
    ASSERT_TRUE(resolve_ble_device(link, ADVERTISED_ID));
    // A system id the cache does not hold: by id.
    ASSERT_TRUE(resolve_ble_device(link, SYSTEM_ID));
    // A cached record with address type 1: by address, as a random address.
    auto record = record_of();
    record.address_type = 1;
    mark_connected(record);
    ASSERT_TRUE(resolve_ble_device(link, SYSTEM_ID));

    auto opens = sim.opens();
    ASSERT_EQ(opens.size(), 3u);
    EXPECT_FALSE(opens[0].by_id);
    EXPECT_EQ(opens[0].address, ADDRESS);
    EXPECT_EQ(opens[0].address_type, std::nullopt);
    EXPECT_TRUE(opens[1].by_id);
    EXPECT_EQ(opens[1].id, SYSTEM_ID);
    EXPECT_FALSE(opens[2].by_id);
    EXPECT_EQ(opens[2].address_type, ble::AddressType::random);
}

TEST_F(LinkTest, ResolveFailuresNameTheOpenTheyTried)
{
    EXPECT_EQ(resolve_ble_device(link, "BluetoothLE#unknown").error(),
              R"(Await BLE device by id failed: Error { code: HRESULT(0x80070490), message: "Element not found." })");
    EXPECT_EQ(resolve_ble_device(link, ADVERTISED_ID).error(),
              R"(Await BLE device by address failed: Error { code: HRESULT(0x80070490), message: "Element not found." })");
    sim.fail("open_id.start", FAILURE, 1);
    EXPECT_EQ(resolve_ble_device(link, "BluetoothLE#unknown").error(), "Get BLE device by id failed: " + FAILURE_TEXT);
    auto record = record_of();
    record.address_type = 0;
    mark_connected(record);
    sim.fail("open_address.start", FAILURE, 1);
    EXPECT_EQ(resolve_ble_device(link, SYSTEM_ID).error(), "Get BLE device by typed address failed: " + FAILURE_TEXT);
    EXPECT_EQ(resolve_ble_device(link, SYSTEM_ID).error(),
              R"(Await BLE device by typed address failed: Error { code: HRESULT(0x80070490), message: "Element not found." })");
    EXPECT_EQ(system_get_ble_device(link, ADDRESS, std::nullopt).error(),
              R"(Await BLE device failed: Error { code: HRESULT(0x80070490), message: "Element not found." })");
}

TEST_F(LinkTest, BuildDeviceInfoFillsTheRecord)
{
    auto p = companion();
    p.status = ble::ConnectionStatus::connected;
    sim.add_peripheral(p);
    auto device = resolve_ble_device(link, ADVERTISED_ID).value();

    auto record = build_device_info(link, *device, "", -30, true).value();
    EXPECT_EQ(record, (DeviceRecord{.id = ADVERTISED_ID, .name = "Veskan-01", .address = ADDRESS_TEXT, .rssi = -30,
                                    .connected = true, .battery = 87}));

    const std::pair<std::string, std::string> names[] = {{"   ", "Unknown device"}, {"", "Unknown device"},
                                                         {" Veskan-01 ", " Veskan-01 "}};
    for (const auto& [name, shown] : names) {
        sim.update(ADDRESS, [&](SimPeripheral& q) { q.name = name; });
        EXPECT_EQ(build_device_info(link, *device, "id", 0, false)->name, shown);
    }
    sim.fail("device.name", FAILURE, 1);
    sim.fail("device.status", FAILURE, 1);
    sim.fail("services_uuid.start", FAILURE, 1);
    record = build_device_info(link, *device, "id", 0, true).value();
    EXPECT_EQ(record.name, "Unknown device");
    EXPECT_FALSE(record.connected);
    EXPECT_EQ(record.battery, std::nullopt);
    EXPECT_EQ(record.id, "id");

    sim.fail("device.address", FAILURE, 1);
    EXPECT_EQ(build_device_info(link, *device, "id", 0, false).error(), "Get Bluetooth address failed: " + FAILURE_TEXT);
}

TEST_F(LinkTest, BatteryReadTakesTheFirstByteOfTheFirstReadableValue)
{
    using ble::PROPERTY_NOTIFY;
    using ble::PROPERTY_READ;
    struct Case {
        std::string name;
        std::vector<SimService> services;
        std::expected<std::uint8_t, std::string> level;
    };
    auto battery = [](std::vector<SimCharacteristic> characteristics, ble::GattCommunicationStatus status = 0) {
        return SimService{.uuid = BATTERY_SERVICE_UUID, .characteristics = std::move(characteristics),
                          .characteristics_status = status};
    };
    auto level = [](std::uint32_t properties, std::vector<std::uint8_t> value) {
        return characteristic(BATTERY_LEVEL_UUID, properties, std::move(value));
    };
    auto unreadable = level(PROPERTY_READ, {50});
    unreadable.read_status = ble::GATT_PROTOCOL_ERROR;
    const Case cases[] = {
        {"no battery service", {}, std::unexpected("Battery service or characteristic not found")},
        {"two bytes", {battery({level(PROPERTY_READ, {42, 7})})}, 42},
        {"above 100", {battery({level(PROPERTY_READ, {200})})}, 200},
        {"not readable, then empty, then a value",
         {battery({level(PROPERTY_NOTIFY, {10}), level(PROPERTY_READ, {}), unreadable, level(PROPERTY_READ, {33})})},
         33},
        {"first service refuses its characteristics",
         {battery({level(PROPERTY_READ, {1})}, ble::GATT_ACCESS_DENIED), battery({level(PROPERTY_READ, {2})})}, 2},
        {"only unusable characteristics", {battery({level(PROPERTY_NOTIFY, {10})})},
         std::unexpected("Battery service or characteristic not found")},
    };
    for (const auto& c : cases) {
        auto p = companion();
        p.services = c.services;
        sim.add_peripheral(p);
        auto device = resolve_ble_device(link, ADVERTISED_ID).value();
        EXPECT_EQ(read_battery_level(link, *device), c.level) << c.name;
    }
}

TEST_F(LinkTest, BatteryFailuresNameTheirStep)
{
    sim.add_peripheral(companion());
    auto device = resolve_ble_device(link, ADVERTISED_ID).value();
    const std::pair<std::string, std::string> cases[] = {
        {"services_uuid.start", "Get battery service failed: " + FAILURE_TEXT},
        {"services_uuid.await", "Await battery service failed: " + FAILURE_TEXT},
        {"services_uuid.status", FAILURE_TEXT},
        {"services_uuid.list", "Read battery services failed: " + FAILURE_TEXT},
        {"chars.start", "Get battery characteristic failed: " + FAILURE_TEXT},
        {"chars.await", "Await battery characteristic failed: " + FAILURE_TEXT},
        {"chars.status", FAILURE_TEXT},
        {"chars.list", "Read battery characteristics failed: " + FAILURE_TEXT},
        {"char.props", "Read battery characteristic props failed: " + FAILURE_TEXT},
        {"read.start", "Read battery value failed: " + FAILURE_TEXT},
        {"read.await", "Await battery value failed: " + FAILURE_TEXT},
        {"read.status", FAILURE_TEXT},
        {"read.value", "Read battery buffer failed: " + FAILURE_TEXT},
        {"reader.create", "Create DataReader failed: " + FAILURE_TEXT},
        {"reader.length", "Read buffer length failed: " + FAILURE_TEXT},
        {"reader.read", "Read buffer bytes failed: " + FAILURE_TEXT},
    };
    for (const auto& [operation, text] : cases) {
        sim.fail(operation, FAILURE, 1);
        EXPECT_EQ(read_battery_level(link, *device), std::unexpected(text)) << operation;
    }
    sim.update(ADDRESS, [](SimPeripheral& p) { p.services[0].query_status = ble::GATT_UNREACHABLE; });
    EXPECT_EQ(read_battery_level(link, *device), std::unexpected("Battery service is not reachable"));
}

TEST_F(LinkTest, BufferReaderGivesEmptyBytesForAnEmptyBuffer)
{
    EXPECT_EQ(read_buffer_bytes(sim, ble::Buffer{}), std::vector<std::uint8_t>{});
    EXPECT_EQ(read_buffer_bytes(sim, ble::Buffer{{1, 2, 3}}), (std::vector<std::uint8_t>{1, 2, 3}));
}

}  // namespace
}  // namespace kestro::bluetooth::testing
