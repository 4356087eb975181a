// Connect and system pairing.
#include "bluetooth/device_connect.h"

#include "link_fixture.h"

namespace kestro::bluetooth::testing {
namespace {

class ConnectTest : public LinkTest {
protected:
    // An unpaired companion, cached by the last scan under its advertised id.
    void add_unpaired(std::function<void(SimPeripheral&)> change = {})
    {
        auto p = companion();
        p.paired = false;
        if (change) change(p);
        sim.add_peripheral(p);
        state.CURRENT_DEVICE_ID->set(std::nullopt);
        state.GATT_SESSIONS->set({});
        cache_advertised();
    }
    void cache_advertised(std::optional<std::uint32_t> type = std::nullopt)
    {
        DeviceRecord r{.id = ADVERTISED_ID, .name = "Veskan-01", .address = ADDRESS_TEXT, .rssi = -50, .address_type = type};
        auto cache = state.DEVICE_CACHE->write();
        (*cache)[r.id] = r;
        (*cache)[r.address] = r;
    }
    void expect_nothing_recorded()
    {
        EXPECT_EQ(state.CURRENT_DEVICE_ID->get(), std::nullopt);
        EXPECT_TRUE(state.GATT_SESSIONS->get().empty());
        EXPECT_EQ(state.DEVICE_CACHE->get().at(ADVERTISED_ID).connected, false);
    }
};

TEST_F(ConnectTest, AnAlreadyPairedDeviceConnectsWithoutACeremony)
{
    sim.add_peripheral(companion());
    cache_advertised(1);

    auto record = system_connect(link, ADVERTISED_ID);
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(*record, (DeviceRecord{.id = ADVERTISED_ID, .name = "Veskan-01", .address = ADDRESS_TEXT, .rssi = 0,
                                     .connected = true, .battery = 87, .address_type = 1}));
    EXPECT_TRUE(sim.pairings().empty());
    EXPECT_EQ(sim.device_closes(ADDRESS), 1u);
    // The pairing check opens by the cached typed address, then resolution opens again.
    auto opens = sim.opens();
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[0].address_type, ble::AddressType::random);

    EXPECT_EQ(state.CURRENT_DEVICE_ID->get(), ADVERTISED_ID);
    auto cache = state.DEVICE_CACHE->get();
    EXPECT_EQ(cache.at(ADVERTISED_ID), *record);
    EXPECT_EQ(cache.at(ADDRESS_TEXT), *record);
    EXPECT_EQ(state.GATT_SESSIONS->get().count(ADVERTISED_ID), 1u);
    auto sessions = sim.sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].maintain, std::vector<bool>{true});
    EXPECT_FALSE(sessions[0].closed);
}

TEST_F(ConnectTest, PairingAnswersWhatTheSystemAsks)
{
    struct Case {
        std::string name;
        std::uint32_t kind;
        std::string system_pin;
        std::optional<std::string> answer;
    };
    const Case cases[] = {
        {"confirm only", ble::PAIRING_CONFIRM_ONLY, "", std::nullopt},
        {"PIN from the system", ble::PAIRING_PROVIDE_PIN, "123456", "123456"},
        {"no PIN from the system", ble::PAIRING_PROVIDE_PIN, "", std::string(FALLBACK_PAIRING_PIN)},
    };
    for (const auto& c : cases) {
        add_unpaired([&](SimPeripheral& p) {
            p.pairing_kind = c.kind;
            p.system_pin = c.system_pin;
        });
        auto before = sim.pairings().size();
        auto record = system_connect(link, ADVERTISED_ID);
        ASSERT_TRUE(record) << c.name << ": " << record.error();
        auto pairings = sim.pairings();
        ASSERT_EQ(pairings.size(), before + 1) << c.name;
        EXPECT_EQ(pairings.back().kinds, ble::PAIRING_CONFIRM_ONLY | ble::PAIRING_PROVIDE_PIN);
        EXPECT_EQ(pairings.back().minimum, ble::ProtectionLevel::none);
        EXPECT_TRUE(pairings.back().accepted) << c.name;
        EXPECT_EQ(pairings.back().pin, c.answer) << c.name;
        EXPECT_TRUE(sim.peripheral(ADDRESS)->paired);
    }
}

TEST_F(ConnectTest, PairingOutcomes)
{
    struct Case {
        std::string name;
        std::function<void(SimPeripheral&)> change;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"already paired", [](SimPeripheral& p) { p.pairing_result = 3; }, std::nullopt},
        {"cancelled", [](SimPeripheral& p) { p.pairing_result = 14; }, "system_pairing_failed:PairingCanceled"},
        {"refused", [](SimPeripheral& p) { p.pairing_result = 19; }, "system_pairing_failed:Failed"},
        {"out of table", [](SimPeripheral& p) { p.pairing_result = 42; }, "system_pairing_failed:Unknown"},
        {"wrong PIN",
         [](SimPeripheral& p) {
             p.pairing_kind = ble::PAIRING_PROVIDE_PIN;
             p.device_pin = "999999";
         },
         "system_pairing_failed:AuthenticationFailure"},
        {"cannot pair", [](SimPeripheral& p) { p.can_pair = false; }, "pairing_not_supported"},
    };
    for (const auto& c : cases) {
        add_unpaired(c.change);
        auto closes = sim.device_closes(ADDRESS);
        auto record = system_connect(link, ADVERTISED_ID);
        if (!c.error) {
            EXPECT_TRUE(record) << c.name;
            continue;
        }
        EXPECT_EQ(record, std::unexpected(*c.error)) << c.name;
        // The pairing check's device and the pairing's device were both closed.
        EXPECT_EQ(sim.device_closes(ADDRESS), closes + 2) << c.name;
        expect_nothing_recorded();
    }
}

TEST_F(ConnectTest, PairingCheckThatCannotReadThePairingSkipsThePairing)
{
    add_unpaired();
    sim.fail("device.information", FAILURE, 1);
    ASSERT_TRUE(system_connect(link, ADVERTISED_ID));
    EXPECT_TRUE(sim.pairings().empty());

    // IsPaired unreadable: pairs.
    sim.fail("pairing.is_paired", FAILURE, 2);
    sim.update(ADDRESS, [](SimPeripheral& p) { p.paired = false; });
    ASSERT_TRUE(system_connect(link, ADVERTISED_ID));
    EXPECT_EQ(sim.pairings().size(), 1u);
}

TEST_F(ConnectTest, ASystemIdNoScanCachedGoesStraightToResolution)
{
    auto p = companion();
    p.paired = false;
    sim.add_peripheral(p);
    auto record = system_connect(link, SYSTEM_ID);
    ASSERT_TRUE(record) << record.error();
    EXPECT_TRUE(sim.pairings().empty());
    auto opens = sim.opens();
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_TRUE(opens[0].by_id);
    EXPECT_EQ(record->id, SYSTEM_ID);
    EXPECT_EQ(record->address_type, std::nullopt);
}

TEST_F(ConnectTest, StepFailuresNameTheirStep)
{
    const std::pair<std::string, std::string> cases[] = {
        {"pairing.custom", "Read custom pairing failed: " + FAILURE_TEXT},
        {"pairing.add_handler", "Register pairing handler failed: " + FAILURE_TEXT},
        {"pair.start", "Start custom pairing failed: " + FAILURE_TEXT},
        {"pair.await", "Await custom pairing failed: " + FAILURE_TEXT},
        {"pair.status", "Read pairing status failed: " + FAILURE_TEXT},
        {"open_address.start", "Get BLE device by address failed: " + FAILURE_TEXT},
        {"device.close", "Close BLE device failed: " + FAILURE_TEXT},
        {"device.bluetooth_id", "Read Bluetooth device id failed: " + FAILURE_TEXT},
        {"session.start", "Create GATT session failed: " + FAILURE_TEXT},
        {"session.await", "Await GATT session failed: " + FAILURE_TEXT},
        {"session.maintain", "Maintain GATT connection failed: " + FAILURE_TEXT},
        {"services.start", "Connect/Get GATT services failed: " + FAILURE_TEXT},
        {"services.await", "Await GATT services failed: " + FAILURE_TEXT},
        {"services.status", FAILURE_TEXT},
    };
    for (const auto& [operation, text] : cases) {
        add_unpaired();
        sim.fail(operation, FAILURE, 1);
        EXPECT_EQ(system_connect(link, ADVERTISED_ID), std::unexpected(text)) << operation;
        expect_nothing_recorded();
    }
}

TEST_F(ConnectTest, GattServicesUnavailable)
{
    add_unpaired([](SimPeripheral& p) { p.services_status = ble::GATT_UNREACHABLE; });
    EXPECT_EQ(system_connect(link, ADVERTISED_ID),
              std::unexpected("System BLE connection failed: GATT services unavailable"));
    expect_nothing_recorded();
}

TEST_F(ConnectTest, TimesOutAfterTenSecondsOfStatusReads)
{
    add_unpaired([](SimPeripheral& p) { p.connects_on_services_request = false; });
    auto start = clock.now();
    EXPECT_EQ(system_connect(link, ADVERTISED_ID),
              std::unexpected("System BLE connection timed out before Windows reported Connected"));
    // Reads at 0, 0.2, ..., 10.0 s.
    EXPECT_EQ(sim.status_reads(ADDRESS), 51u);
    EXPECT_EQ(clock.now() - start, std::chrono::seconds(10));
    expect_nothing_recorded();
}

TEST_F(ConnectTest, AConnectedDevicePassesTheWaitWithoutPause)
{
    add_unpaired([](SimPeripheral& p) { p.status = ble::ConnectionStatus::connected; });
    ASSERT_TRUE(system_connect(link, ADVERTISED_ID));
    EXPECT_EQ(clock.sleeps(), 0);
}

TEST_F(ConnectTest, TheFinalCheckCanStillFail)
{
    add_unpaired([](SimPeripheral& p) { p.connects_on_services_request = false; });
    using S = ble::ConnectionStatus;
    sim.script_status(ADDRESS, {S::disconnected, S::connected, S::disconnected});
    EXPECT_EQ(system_connect(link, ADVERTISED_ID), std::unexpected("设备未建立蓝牙连接，请重试"));
    expect_nothing_recorded();
}

TEST_F(ConnectTest, AFailedRecordBuildLeavesTheIdSet)
{
    add_unpaired();
    sim.fail("device.address", FAILURE);
    EXPECT_EQ(system_connect(link, ADVERTISED_ID), std::unexpected("Get Bluetooth address failed: " + FAILURE_TEXT));
    EXPECT_EQ(state.CURRENT_DEVICE_ID->get(), ADVERTISED_ID);
    EXPECT_TRUE(state.GATT_SESSIONS->get().empty());
}

TEST_F(ConnectTest, ConnectingAgainReplacesTheSessionWithoutClosingTheOldOne)
{
    sim.add_peripheral(companion());
    ASSERT_TRUE(system_connect(link, SYSTEM_ID));
    auto first = state.GATT_SESSIONS->get().at(SYSTEM_ID);
    sim.update(ADDRESS, [](SimPeripheral& p) { p.services[0].characteristics[0].value = {12}; });
    auto record = system_connect(link, SYSTEM_ID);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->battery, 12);
    EXPECT_NE(state.GATT_SESSIONS->get().at(SYSTEM_ID), first);
    auto sessions = sim.sessions();
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_FALSE(sessions[0].closed);
    EXPECT_EQ(state.DEVICE_CACHE->get().at(ADDRESS_TEXT).battery, 12);
}

TEST_F(ConnectTest, TheRecordHasNoBatteryWhenItCannotBeRead)
{
    sim.add_peripheral(companion());
    sim.fail("services_uuid.await", FAILURE);
    auto record = system_connect(link, SYSTEM_ID);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->battery, std::nullopt);
}

TEST(PairingHandler, NeverRefuses)
{
    struct Request final : ble::PairingRequest {
        ble::Result<std::uint32_t> kind;
        ble::Result<std::string> pin_value;
        std::vector<std::string> calls;
        ble::Result<std::uint32_t> pairing_kind() const override { return kind; }
        ble::Result<std::string> pin() const override { return pin_value; }
        ble::Status accept() override
        {
            calls.push_back("accept");
            return std::unexpected(FAILURE);
        }
        ble::Status accept_with_pin(const std::string& pin) override
        {
            calls.push_back("pin " + pin);
            return {};
        }
    };
    const std::string fallback = "pin " + std::string(FALLBACK_PAIRING_PIN);
    struct Case {
        ble::Result<std::uint32_t> kind;
        ble::Result<std::string> pin;
        std::string call;
    };
    const Case cases[] = {
        {ble::PAIRING_CONFIRM_ONLY, "1", "accept"},
        {std::unexpected(FAILURE), "1", "accept"},
        {ble::PAIRING_PROVIDE_PIN | ble::PAIRING_CONFIRM_ONLY, "4321", "pin 4321"},
        {ble::PAIRING_PROVIDE_PIN, "", fallback},
        {ble::PAIRING_PROVIDE_PIN, std::unexpected(FAILURE), fallback},
    };
    for (const auto& c : cases) {
        Request request;
        request.kind = c.kind;
        request.pin_value = c.pin;
        EXPECT_TRUE(on_pairing_requested(&request));
        EXPECT_EQ(request.calls, std::vector<std::string>{c.call});
    }
    EXPECT_TRUE(on_pairing_requested(nullptr));
}

}  // namespace
}  // namespace kestro::bluetooth::testing
