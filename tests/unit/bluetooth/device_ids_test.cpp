// Ids, address forms, records and the small pure pieces of the device link.
#include "bluetooth/device_ids.h"
#include "bluetooth/device_connect.h"
#include "bluetooth/device_events.h"
#include "bluetooth/device_record.h"
#include "bluetooth/device_scan.h"
#include "bluetooth/gatt_discovery.h"
#include "bluetooth/gatt_uuids.h"
#include "platform/platform_error.h"

#include <gtest/gtest.h>

namespace kestro::bluetooth {
namespace {

const std::string SYSTEM_ID = "BluetoothLE#BluetoothLE00:11:22:33:44:55-a1:b2:c3:d4:e5:f6";

struct ParseCase {
    std::string text;
    std::optional<std::uint64_t> address;
};

TEST(DeviceIds, ParsesTheAddressAnIdOrAddressTextCarries)
{
    const ParseCase cases[] = {
        {"addr:A1B2C3D4E5F6", 0xA1B2C3D4E5F6},
        {"A1:B2:C3:D4:E5:F6", 0xA1B2C3D4E5F6},
        {"a1-b2-c3-d4-e5-f6", 0xA1B2C3D4E5F6},
        {"a1b2c3d4e5f6", 0xA1B2C3D4E5F6},
        {"addr:a1b2c3d4e5f6", 0xA1B2C3D4E5F6},
        {"addr:000000000000", 0},
        {"addr:", std::nullopt},
        {"", std::nullopt},
        {"addr:12", std::nullopt},
        // The prefix counts only in lower case: A, D, D become digits and fifteen remain.
        {"ADDR:A1B2C3D4E5F6", std::nullopt},
        {"A1:B2:C3:D4:E5:F6:07", std::nullopt},
        {"zz A1B2C3 xx D4E5F6 ü", 0xA1B2C3D4E5F6},
        {SYSTEM_ID, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_bluetooth_address(c.text), c.address) << c.text;
}

TEST(DeviceIds, FormatsTheLow48BitsInUpperCase)
{
    EXPECT_EQ(format_bluetooth_address(0), "00:00:00:00:00:00");
    EXPECT_EQ(format_bluetooth_address(0xFFFF001A7DDA7113), "00:1A:7D:DA:71:13");
    EXPECT_EQ(format_bluetooth_address(0xA1B2C3D4E5F6), "A1:B2:C3:D4:E5:F6");
    EXPECT_EQ(advertised_device_id(0x001A7DDA7113), "addr:001A7DDA7113");
    EXPECT_EQ(advertised_device_id(0x12), "addr:000000000012");
}

DeviceMap cache_with(const std::string& id, const std::string& address)
{
    DeviceRecord record{.id = id, .name = "Veskan-01", .address = address};
    return DeviceMap{{id, record}, {address, record}};
}

TEST(DeviceIds, CanonicalFormComesFromTheCacheThenFromTheIdItself)
{
    DeviceMap empty;
    EXPECT_EQ(canonical_device_id("addr:000000000000", empty), "00:00:00:00:00:00");
    EXPECT_EQ(canonical_device_id("a1b2c3d4e5f6", empty), "A1:B2:C3:D4:E5:F6");
    EXPECT_EQ(canonical_device_id(SYSTEM_ID, empty), std::nullopt);
    // The cached record's address is taken as stored.
    auto cache = cache_with(SYSTEM_ID, "a1:b2:c3:d4:e5:f6");
    EXPECT_EQ(canonical_device_id(SYSTEM_ID, cache), "a1:b2:c3:d4:e5:f6");
}

TEST(DeviceIds, SameDeviceThroughCanonicalForms)
{
    DeviceMap empty;
    auto cache = cache_with(SYSTEM_ID, "A1:B2:C3:D4:E5:F6");
    struct Case {
        std::string a, b;
        const DeviceMap* map;
        bool same;
    };
    const Case cases[] = {
        {"A1:B2:C3:D4:E5:F6", "addr:a1b2c3d4e5f6", &empty, true},
        {SYSTEM_ID, "A1:B2:C3:D4:E5:F6", &empty, false},
        {SYSTEM_ID, "A1:B2:C3:D4:E5:F6", &cache, true},
        {SYSTEM_ID, "addr:A1B2C3D4E5F6", &cache, true},
        {SYSTEM_ID, SYSTEM_ID, &empty, true},
        {"BluetoothLE#one", "BluetoothLE#two", &empty, false},
        {"addr:A1B2C3D4E5F6", "addr:A1B2C3D4E5F7", &empty, false},
    };
    for (const auto& c : cases) EXPECT_EQ(same_device_id(c.a, c.b, *c.map), c.same) << c.a << " / " << c.b;
}

TEST(DeviceIds, CandidateIdsYieldIdAndAddressOncePerEntry)
{
    auto cache = cache_with(SYSTEM_ID, "A1:B2:C3:D4:E5:F6");
    auto ids = candidate_device_ids(cache, SYSTEM_ID, SYSTEM_ID);
    std::vector<std::string> expected{SYSTEM_ID, "A1:B2:C3:D4:E5:F6", SYSTEM_ID, "A1:B2:C3:D4:E5:F6"};
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(candidate_device_ids(cache, "addr:a1b2c3d4e5f6", "unrelated").size(), 4u);
    EXPECT_TRUE(candidate_device_ids(cache, "BluetoothLE#other", "addr:000000000001").empty());
}

TEST(DeviceRecordJson, SerialisesSixKeysInOrderWithoutWhiteSpace)
{
    struct Case {
        DeviceRecord record;
        std::string json;
    };
    const Case cases[] = {
        {{.id = "addr:001A7DDA7113", .name = "Veskan-01", .address = "00:1A:7D:DA:71:13", .rssi = -58},
         R"({"id":"addr:001A7DDA7113","name":"Veskan-01","address":"00:1A:7D:DA:71:13","rssi":-58,"connected":false,"battery":null})"},
        {{.id = "x", .name = "n", .address = "a", .rssi = 0, .connected = true, .battery = 0},
         R"({"id":"x","name":"n","address":"a","rssi":0,"connected":true,"battery":0})"},
        {{.id = "x", .name = "q\"b\\\b\f\n\r\t\x01\x1f/é", .address = "a", .battery = 255, .address_type = 1},
         R"({"id":"x","name":"q\"b\\\b\f\n\r\t\u0001\u001f/é","address":"a","rssi":0,"connected":false,"battery":255})"},
    };
    for (const auto& c : cases) EXPECT_EQ(device_record_json(c.record).dump(), c.json);
}

TEST(NameFilter, RequiresTheProductPrefixAfterTrimming)
{
    const std::pair<std::string, bool> cases[] = {
        {"Veskan-", true},
        {"Veskan", false},
        {"  Veskan-01  ", true},
        {"\u00a0\tVeskan-01\u3000", true},
        {"veskan-01", false},
        {"Unknown device", false},
        {"", false},
        {"My Veskan-01", false},
    };
    for (const auto& [name, passes] : cases) EXPECT_EQ(name_passes_filter(name), passes) << name;
}

TEST(DeviceOrder, ConnectedThenStrongerSignalThenName)
{
    auto rec = [](std::string name, std::int16_t rssi, bool connected) {
        return DeviceRecord{.id = name, .name = name, .address = name, .rssi = rssi, .connected = connected};
    };
    std::vector<DeviceRecord> list{rec("b", -80, false),      rec("a", -40, false),       rec("z", -90, true),
                                   rec("Veskan-2", 0, false), rec("Veskan-10", 0, false), rec("Veskan-1", 0, false),
                                   rec("veskan-0", 0, false)};
    sort_device_list(list);
    std::vector<std::string> names;
    for (const auto& r : list) names.push_back(r.name);
    EXPECT_EQ(names, (std::vector<std::string>{"z", "Veskan-1", "Veskan-10", "Veskan-2", "veskan-0", "a", "b"}));
}

TEST(PropertyNames, NamesTheKnownBitsInTableOrder)
{
    EXPECT_EQ(property_names(0x1A), "read|write|notify");
    EXPECT_EQ(property_names(0x0C), "write|writeWithoutResponse");
    EXPECT_EQ(property_names(0x3E), "read|write|writeWithoutResponse|notify|indicate");
    EXPECT_EQ(property_names(0x01), "none");
    EXPECT_EQ(property_names(0), "none");
    EXPECT_EQ(gatt_status_text(3), "GattCommunicationStatus(3)");
}

TEST(PairingStatusName, NamesFailuresAndCallsTheRestUnknown)
{
    const std::pair<std::uint32_t, std::string_view> cases[] = {
        {0, "Unknown"},       {1, "NotReadyToPair"},     {2, "NotPaired"},
        {3, "Unknown"},       {4, "ConnectionRejected"}, {9, "AuthenticationFailure"},
        {12, "AccessDenied"}, {14, "PairingCanceled"},   {19, "Failed"},
        {20, "Unknown"},      {0xFFFFFFFF, "Unknown"},
    };
    for (const auto& [status, name] : cases) EXPECT_EQ(pairing_status_name(status), name) << status;
}

TEST(PlatformErrorForms, StructuredAndDisplay)
{
    PlatformError error{platform_code::FAILED, "Unspecified error"};
    EXPECT_EQ(structured_form(error), R"(Error { code: HRESULT(0x80004005), message: "Unspecified error" })");
    EXPECT_EQ(display_form(error), "Unspecified error (0x80004005)");
    EXPECT_EQ(display_form({platform_code::NOT_FOUND, ""}), "0x80070490");
    EXPECT_EQ(structured_form({0x12, "x"}), R"(Error { code: HRESULT(0x00000012), message: "x" })");
}

TEST(GattUuids, KeepTheirTextsInBothCases)
{
    EXPECT_EQ(BATTERY_SERVICE_UUID.to_string(), "0000180f-0000-1000-8000-00805f9b34fb");
    EXPECT_EQ(VENDOR_SERVICE_UUID.to_string(true), "00008102-0000-1000-8000-00805F9B34FB");
    EXPECT_EQ(HEARTBEAT_CHAR_UUID_V3.to_string(), "00009112-0000-1000-8000-00805f9b34fb");
    EXPECT_EQ(BUTTON_CHAR_UUID_V1.bytes[2], 0xff);
    EXPECT_EQ(BUTTON_CHAR_UUID_V1.bytes[3], 0xf6);
    EXPECT_FALSE(ble::BleUuid::parse("0000180f-0000-1000-8000-00805f9b34f"));
    EXPECT_FALSE(ble::BleUuid::parse("0000180f+0000-1000-8000-00805f9b34fb"));
}

TEST(FallbackPin, IsOneDecimalDigit)
{
    ASSERT_EQ(FALLBACK_PAIRING_PIN.size(), 1u);
    EXPECT_TRUE(FALLBACK_PAIRING_PIN[0] >= '0' && FALLBACK_PAIRING_PIN[0] <= '9');
}

}  // namespace
}  // namespace kestro::bluetooth

namespace kestro::bluetooth {
namespace {

// The pages receive the payloads' keys in their documented order, not sorted.
TEST(DeviceEventPayloads, KeepTheirKeyOrder)
{
    struct Sink : EventSink {
        std::vector<std::string> texts;
        void emit(const std::string& event, OrderedJson payload, const EventDelivery&) override
        {
            texts.push_back(event + " " + payload.dump());
        }
    } sink;
    EXPECT_TRUE(emit_connection_lost(sink, {"addr:001A7DDA7113", "Veskan-01", "00:1A:7D:DA:71:13", "bluetooth_off"}));
    EXPECT_TRUE(emit_button_event(sink, {"addr:001A7DDA7113", 2}));
    EXPECT_TRUE(emit_disconnect(sink));
    EXPECT_EQ(
        sink.texts,
        (std::vector<std::string>{
            R"(bluetooth://connection-lost {"device_id":"addr:001A7DDA7113","name":"Veskan-01","address":"00:1A:7D:DA:71:13","reason":"bluetooth_off"})",
            R"(bluetooth://button-event {"device_id":"addr:001A7DDA7113","button_value":2})",
            "bluetooth://disconnect null",
        }));
}

}  // namespace
}  // namespace kestro::bluetooth
