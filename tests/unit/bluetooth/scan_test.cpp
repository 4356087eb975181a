// The scan: paired devices, the advertisement watch, merge, connected device, order and cache.
#include "bluetooth/device_scan.h"

#include "link_fixture.h"

namespace kestro::bluetooth::testing {
namespace {

constexpr std::uint64_t OTHER = 0x00AABBCCDDEE;
const std::string OTHER_TEXT = "00:AA:BB:CC:DD:EE";

class ScanTest : public LinkTest {
protected:
    std::vector<DeviceRecord> scan()
    {
        auto result = scan_ble_devices(link);
        EXPECT_TRUE(result) << result.error();
        return result.value_or(std::vector<DeviceRecord>{});
    }
    DeviceMap cache() { return state.DEVICE_CACHE->get(); }
};

TEST_F(ScanTest, RadioOffLeavesTheCacheAlone)
{
    sim.set_radio_state(0, ble::RadioState::off);
    mark_connected(record_of());
    EXPECT_EQ(scan_ble_devices(link), std::unexpected("bluetooth_not_ready"));
    EXPECT_EQ(cache().size(), 2u);
    sim.fail("radios.await", FAILURE);
    EXPECT_EQ(scan_ble_devices(link), std::unexpected("Await radios failed: " + FAILURE_TEXT));
}

TEST_F(ScanTest, MergesPairedAndAdvertisedDevicesByAddress)
{
    // Paired and advertising.
    auto both = companion();
    both.name = "Veskan-old-name";
    both.advertised_name = "Veskan-01";
    both.advertising_rssi = -40;
    both.address_type = ble::AddressType::random;
    sim.add_peripheral(both);
    // Paired, connected to the system, silent.
    auto paired = companion(0x000000000002, "BluetoothLE#paired-only", "Veskan-02");
    paired.status = ble::ConnectionStatus::connected;
    sim.add_peripheral(paired);
    // Heard only advertising.
    auto advertised = companion(OTHER, "", "  Veskan-03  ");
    advertised.paired = false;
    advertised.advertising_rssi = -70;
    sim.add_peripheral(advertised);
    // Filtered out both ways.
    auto foreign = companion(0x000000000004, "BluetoothLE#foreign", "Headset");
    foreign.advertising_rssi = -20;
    sim.add_peripheral(foreign);

    auto list = scan();
    ASSERT_EQ(list.size(), 3u);
    // A paired device heard nowhere keeps rssi 0 and so comes before the advertising ones.
    EXPECT_EQ(list[0], (DeviceRecord{.id = "BluetoothLE#paired-only", .name = "Veskan-02", .address = "00:00:00:00:00:02",
                                     .rssi = 0, .connected = true}));
    EXPECT_EQ(list[1], (DeviceRecord{.id = SYSTEM_ID, .name = "Veskan-01", .address = ADDRESS_TEXT, .rssi = -40,
                                     .connected = false, .battery = std::nullopt, .address_type = 1}));
    EXPECT_EQ(list[2], (DeviceRecord{.id = "addr:00AABBCCDDEE", .name = "  Veskan-03  ", .address = OTHER_TEXT,
                                     .rssi = -70, .connected = false, .battery = std::nullopt, .address_type = 0}));
    auto cached = cache();
    EXPECT_EQ(cached.size(), 6u);
    EXPECT_EQ(cached.at(SYSTEM_ID), list[1]);
    EXPECT_EQ(cached.at(ADDRESS_TEXT), list[1]);
    EXPECT_EQ(cached.at("addr:00AABBCCDDEE"), list[2]);
}

TEST_F(ScanTest, TheConnectedDeviceIsMarkedWithItsIdAndAFreshBattery)
{
    // Connected under its advertised id, heard only advertising now.
    auto p = companion();
    p.paired = false;
    p.advertising_rssi = -60;
    sim.add_peripheral(p);
    auto quiet = companion(OTHER, "BluetoothLE#other", "Veskan-00");
    quiet.advertising_rssi = -10;
    sim.add_peripheral(quiet);
    auto cached = record_of(ADVERTISED_ID);
    cached.battery = 10;
    cached.address_type = 1;
    mark_connected(cached);

    auto list = scan();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, ADVERTISED_ID);
    EXPECT_TRUE(list[0].connected);
    EXPECT_EQ(list[0].battery, 87);
    EXPECT_EQ(list[0].address_type, 0u);  // its own advertised type wins over the cached one
    EXPECT_EQ(list[1].id, "BluetoothLE#other");

    // The battery read fails: the cached level stays.
    sim.fail("services_uuid.start", FAILURE);
    mark_connected(cached);
    list = scan();
    EXPECT_EQ(list[0].battery, 10);
}

TEST_F(ScanTest, TheConnectedDeviceNotFoundIsDroppedFromListAndCache)
{
    sim.add_peripheral(companion(OTHER, "BluetoothLE#other", "Veskan-00"));
    mark_connected(record_of());
    auto list = scan();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, "BluetoothLE#other");
    EXPECT_FALSE(cache().contains(SYSTEM_ID));
}

TEST_F(ScanTest, NothingFoundEmptiesTheCache)
{
    mark_connected(record_of());
    EXPECT_TRUE(scan().empty());
    EXPECT_TRUE(cache().empty());
}

TEST_F(ScanTest, PairedDeviceFailures)
{
    sim.add_peripheral(companion());
    auto foreign = companion(OTHER, "BluetoothLE#foreign", "Headset");
    sim.add_peripheral(foreign);

    // A device that cannot be opened is skipped with a line.
    sim.fail("open_id.await", FAILURE, 1, ADDRESS);
    auto list = scan();
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(lines.contains("Skip paired BLE device that cannot be opened: " + FAILURE_TEXT));

    // An unreadable address fails the scan, even for a device the filter would drop.
    sim.fail("device.address", FAILURE, 1, OTHER);
    EXPECT_EQ(scan_ble_devices(link), std::unexpected("Get Bluetooth address failed: " + FAILURE_TEXT));

    const std::pair<std::string, std::string> cases[] = {
        {"selector", "Get BLE selector failed: "},
        {"find.start", "Find BLE devices failed: "},
        {"find.await", "Await BLE devices failed: "},
        {"find.size", "Get BLE device count failed: "},
        {"find.item", "Read BLE device info failed: "},
        {"info.id", "Read BLE device id failed: "},
        {"open_id.start", "Get paired BLE device failed: "},
        {"watcher.create", "Create BLE advertisement watcher failed: "},
    };
    for (const auto& [operation, prefix] : cases) {
        mark_connected(record_of());
        sim.fail(operation, FAILURE, 1);
        EXPECT_EQ(scan_ble_devices(link), std::unexpected(prefix + FAILURE_TEXT)) << operation;
        EXPECT_EQ(cache().size(), 2u) << "a failed scan keeps the cache";
    }
}

TEST_F(ScanTest, WatcherSetUpFailuresGiveThePlatformMessageAlone)
{
    for (const char* operation : {"watcher.mode", "watcher.add", "watcher.start"}) {
        sim.fail(operation, {platform_code::NOT_READY, "Resource Not Ready"}, 1);
        EXPECT_EQ(scan_ble_devices(link), std::unexpected("Resource Not Ready")) << operation;
    }
    sim.fail("watcher.stop", FAILURE);
    sim.fail("watcher.remove", FAILURE);
    EXPECT_TRUE(scan_ble_devices(link));
}

TEST_F(ScanTest, AdvertisementFieldsThatCannotBeRead)
{
    auto p = companion(ADDRESS, "");
    p.paired = false;
    p.advertising_rssi = -50;
    sim.add_peripheral(p);
    sim.fail("adv.type", FAILURE, 1);
    sim.fail("adv.rssi", FAILURE, 1);
    auto list = scan();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].rssi, 0);
    EXPECT_EQ(list[0].address_type, std::nullopt);

    for (const char* operation : {"adv.address", "adv.advertisement", "adv.name"}) {
        sim.fail(operation, FAILURE, 1);
        EXPECT_TRUE(scan().empty()) << operation;
    }
}

TEST_F(ScanTest, TheLatestAdvertisementOfADeviceWins)
{
    auto p = companion(ADDRESS, "");
    p.paired = false;
    p.advertising_rssi = -50;
    sim.add_peripheral(p);
    // A second advertisement, with another signal strength, while the watch runs.
    std::thread late([&] {
        ASSERT_TRUE(eventually([&] {
            sim.update(ADDRESS, [](SimPeripheral& q) { q.advertising_rssi = -45; });
            return sim.advertise(ADDRESS) > 0;
        }));
    });
    auto list = scan();
    late.join();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].rssi, -45);
}

}  // namespace
}  // namespace kestro::bluetooth::testing
