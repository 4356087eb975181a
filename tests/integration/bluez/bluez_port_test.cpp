// The BLE port's BlueZ backend against the BlueZ mock with Veskan companion devices.
#include "bluez_mock.h"
#include "platform/ble.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kestro::ble {
namespace {

using kestro::testing::BluezMock;
using kestro::testing::CompanionOptions;
using kestro::testing::wait_until;
using namespace std::chrono_literals;

constexpr const char* COMPANION_ADDRESS = "00:1A:7D:DA:71:13";
constexpr std::uint64_t COMPANION_ADDRESS_VALUE = 0x001A7DDA7113;
constexpr BleUuid BATTERY_SERVICE = BleUuid::constant("0000180f-0000-1000-8000-00805f9b34fb");
constexpr BleUuid BATTERY_LEVEL = BleUuid::constant("00002a19-0000-1000-8000-00805f9b34fb");
constexpr BleUuid VENDOR_SERVICE = BleUuid::constant("00008102-0000-1000-8000-00805F9B34FB");
constexpr BleUuid BUTTON_V2 = BleUuid::constant("00009100-0000-1000-8000-00805F9B34FB");
constexpr BleUuid HEARTBEAT_V2 = BleUuid::constant("00009104-0000-1000-8000-00805F9B34FB");

template <class T>
T await(Started<T> started)
{
    if (!started) throw std::runtime_error("start failed: " + structured_form(started.error()));
    auto result = started->wait();
    if (!result) throw std::runtime_error("await failed: " + structured_form(result.error()));
    return std::move(*result);
}

template <class T>
T value_of(Result<T> result)
{
    if (!result) throw std::runtime_error(structured_form(result.error()));
    return std::move(*result);
}

// Values handed over from platform threads.
template <class T>
class Inbox {
public:
    void put(T value)
    {
        std::lock_guard lock(m_mutex);
        m_items.push_back(std::move(value));
        m_changed.notify_all();
    }
    // Waits until `count` items have arrived.
    bool wait_for(std::size_t count, std::chrono::milliseconds timeout = 5s)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_items.size() >= count; });
    }
    std::vector<T> items()
    {
        std::lock_guard lock(m_mutex);
        return m_items;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<T> m_items;
};

class BluezPort : public ::testing::Test {
protected:
    void SetUp() override
    {
        mock = BluezMock::start();
        auto made = make_system_ble_platform();
        ASSERT_TRUE(made) << structured_form(made.error());
        platform = std::move(*made);
    }
    void TearDown() override
    {
        platform.reset();
        mock.reset();
    }

    std::string add_companion(const CompanionOptions& options = {}, const char* address = COMPANION_ADDRESS,
                              const char* name = "Veskan-01")
    {
        if (adapter.empty()) adapter = mock->add_adapter("hci0");
        return mock->add_companion(adapter, address, name, options);
    }

    std::shared_ptr<BleDevice> open(const std::string& path) { return await(platform->device_from_id_async(path)); }

    std::vector<std::shared_ptr<GattDeviceService>> services(BleDevice& device, std::optional<BleUuid> uuid,
                                                             std::optional<CacheMode> mode,
                                                             GattCommunicationStatus expected = GATT_SUCCESS)
    {
        auto result = uuid ? await(device.get_gatt_services_for_uuid_async(*uuid, mode))
                           : await(device.get_gatt_services_async(mode.value_or(CacheMode::cached)));
        EXPECT_EQ(value_of(result.status), expected);
        std::vector<std::shared_ptr<GattDeviceService>> list;
        for (const auto& item : value_of(std::move(result.services)).items) list.push_back(value_of(item));
        return list;
    }

    std::shared_ptr<GattCharacteristic> characteristic(BleDevice& device, const BleUuid& service, const BleUuid& uuid)
    {
        auto found = services(device, service, CacheMode::uncached);
        if (found.size() != 1) throw std::runtime_error("service not found once");
        auto result = await(found[0]->get_characteristics_for_uuid_async(uuid));
        EXPECT_EQ(value_of(result.status), GATT_SUCCESS);
        auto list = value_of(std::move(result.characteristics));
        if (list.items.size() != 1) throw std::runtime_error("characteristic not found once");
        return value_of(list.items[0]);
    }

    std::unique_ptr<BluezMock> mock;
    std::unique_ptr<BlePlatform> platform;
    std::string adapter;
};

// ---- radios ----

TEST_F(BluezPort, EveryAdapterIsABluetoothRadioOnWhilePowered)
{
    EXPECT_TRUE(await(platform->get_radios_async()).items.empty());

    adapter = mock->add_adapter("hci0");
    auto radios = await(platform->get_radios_async());
    ASSERT_EQ(radios.items.size(), 1u);
    auto radio = value_of(radios.items[0]);
    EXPECT_EQ(value_of(radio->kind()), RadioKind::bluetooth);
    EXPECT_EQ(value_of(radio->state()), RadioState::on);

    mock->set_adapter_powered(adapter, false);
    EXPECT_EQ(value_of(radio->state()), RadioState::off);
}

// The button listener reads the radio and the link ten times a second; read again and again, they
// are fetched again only once BlueZ has signalled a change, and must still follow every change.
TEST_F(BluezPort, StatesReadAgainAndAgainFollowEveryChange)
{
    std::string path = add_companion();
    auto radio = value_of(await(platform->get_radios_async()).items.at(0));
    auto device = open(path);
    services(*device, std::nullopt, CacheMode::uncached);  // connects it
    for (int read = 0; read < 3; ++read) {
        EXPECT_EQ(value_of(radio->state()), RadioState::on);
        EXPECT_EQ(value_of(device->connection_status()), ConnectionStatus::connected);
    }
    auto radio_reads = [&](RadioState expected) {
        return wait_until([&] {
            auto state = radio->state();
            return state && *state == expected;
        });
    };
    auto link_reads = [&](ConnectionStatus expected) {
        return wait_until([&] {
            auto status = device->connection_status();
            return status && *status == expected;
        });
    };

    mock->drop_link(path);
    EXPECT_TRUE(link_reads(ConnectionStatus::disconnected));
    mock->restore_link(path);
    services(*device, std::nullopt, CacheMode::uncached);
    EXPECT_TRUE(link_reads(ConnectionStatus::connected));

    mock->set_adapter_powered(adapter, false);
    EXPECT_TRUE(radio_reads(RadioState::off));
    EXPECT_TRUE(link_reads(ConnectionStatus::disconnected));
    mock->set_adapter_powered(adapter, true);
    EXPECT_TRUE(radio_reads(RadioState::on));
}

TEST(BluezPortWithoutBluetoothService, NoServiceMeansNoRadio)
{
    auto bus = BluezMock::start({.bus_only = true});
    auto platform = value_of(make_system_ble_platform());
    EXPECT_TRUE(await(platform->get_radios_async()).items.empty());
    EXPECT_TRUE(await(platform->find_all_devices_async(value_of(platform->ble_device_selector()))).items.empty());
}

// ---- devices ----

TEST_F(BluezPort, OnlyPairedDevicesAreListedUnderTheirObjectPath)
{
    std::string paired = add_companion({.paired = true});
    add_companion({}, "00:1A:7D:DA:71:14", "Veskan-02");

    auto devices = await(platform->find_all_devices_async(value_of(platform->ble_device_selector())));
    ASSERT_EQ(devices.items.size(), 1u);
    EXPECT_EQ(value_of(value_of(devices.items[0])->id()), paired);

    auto other =
        platform->find_all_devices_async("System.Devices.Aep.IsPaired:=System.StructuredQueryType.Boolean#True");
    ASSERT_FALSE(other);
    EXPECT_EQ(static_cast<std::uint32_t>(other.error().code), 0x80070057u);
}

TEST_F(BluezPort, DeviceOpensByIdAndByAddressWithItsType)
{
    std::string path = add_companion();
    std::string random = add_companion({.address_type = "random"}, "C4:00:00:00:00:01", "Veskan-R");

    auto device = open(path);
    EXPECT_EQ(value_of(device->bluetooth_address()), COMPANION_ADDRESS_VALUE);
    EXPECT_EQ(value_of(device->name()), "Veskan-01");
    EXPECT_EQ(value_of(device->connection_status()), ConnectionStatus::disconnected);
    EXPECT_EQ(value_of(device->bluetooth_device_id()), path);

    auto by_address = await(platform->device_from_bluetooth_address_async(COMPANION_ADDRESS_VALUE, std::nullopt));
    EXPECT_EQ(value_of(by_address->bluetooth_device_id()), path);
    auto typed = await(platform->device_from_bluetooth_address_async(0xC40000000001, AddressType::random));
    EXPECT_EQ(value_of(typed->bluetooth_device_id()), random);

    struct Missing {
        const char* what;
        Started<std::shared_ptr<BleDevice>> started;
    };
    Missing missing[] = {
        {"public address of a random device",
         platform->device_from_bluetooth_address_async(0xC40000000001, AddressType::public_address)},
        {"unknown address", platform->device_from_bluetooth_address_async(0x112233445566, std::nullopt)},
        {"unknown path", platform->device_from_id_async("/org/bluez/hci0/dev_11_22_33_44_55_66")},
        {"not a path", platform->device_from_id_async("BluetoothLE#BluetoothLE00:01")},
    };
    for (auto& m : missing) {
        SCOPED_TRACE(m.what);
        ASSERT_TRUE(m.started);
        auto result = m.started->wait();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, platform_code::NOT_FOUND);
    }
}

TEST_F(BluezPort, ClosedDeviceRefusesFurtherCalls)
{
    auto device = open(add_companion());
    ASSERT_TRUE(device->close());
    auto address = device->bluetooth_address();
    ASSERT_FALSE(address);
    EXPECT_EQ(static_cast<std::uint32_t>(address.error().code), 0x80000013u);
}

// ---- pairing ----

struct PairingCase {
    const char* what;
    CompanionOptions device;
    enum class Answer { fallback_pin, wrong_pin, accept, nothing } answer;
    DevicePairingResultStatus status;
    std::uint32_t kind;  // what the handler was asked, 0: not asked
    std::string pin;     // the PIN the request showed
};

TEST_F(BluezPort, PairingRequestsGoThroughTheHandlerAndEndInTheirStatus)
{
    using Answer = PairingCase::Answer;
    const std::string fallback = KESTRO_FALLBACK_PAIRING_PIN;
    const PairingCase cases[] = {
        {"PIN code", {.pairing = "pin", .pin = fallback}, Answer::fallback_pin, 0, PAIRING_PROVIDE_PIN, ""},
        {"passkey",
         {.pairing = "passkey", .passkey = static_cast<std::uint32_t>(std::stoul(fallback))},
         Answer::fallback_pin,
         0,
         PAIRING_PROVIDE_PIN,
         ""},
        {"numeric comparison",
         {.pairing = "confirm", .passkey = 123456},
         Answer::accept,
         0,
         PAIRING_CONFIRM_PIN_MATCH,
         "123456"},
        {"authorization", {.pairing = "authorize"}, Answer::accept, 0, PAIRING_CONFIRM_ONLY, ""},
        {"just works", {.pairing = "justworks"}, Answer::nothing, 0, 0, ""},
        {"wrong PIN", {.pairing = "pin", .pin = "1234"}, Answer::wrong_pin, 9, PAIRING_PROVIDE_PIN, ""},
        {"handler does not answer", {.pairing = "pin"}, Answer::nothing, 17, PAIRING_PROVIDE_PIN, ""},
        {"already paired", {.paired = true}, Answer::nothing, 3, 0, ""},
        {"authentication timeout", {.pairing = "org.bluez.Error.AuthenticationTimeout"}, Answer::nothing, 7, 0, ""},
        {"connection attempt failed",
         {.pairing = "org.bluez.Error.ConnectionAttemptFailed"},
         Answer::nothing,
         4,
         0,
         ""},
        {"cancelled", {.pairing = "org.bluez.Error.AuthenticationCanceled"}, Answer::nothing, 14, 0, ""},
        {"other failure", {.pairing = "org.bluez.Error.Failed"}, Answer::nothing, 19, 0, ""},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string address = fmt::format("00:1A:7D:DA:72:{:02X}", index++);
        std::string path = add_companion(c.device, address.c_str());
        auto device = open(path);
        auto pairing = value_of(value_of(device->device_information())->pairing());
        EXPECT_TRUE(value_of(pairing->can_pair()));
        auto custom = value_of(pairing->custom());

        std::uint32_t asked_kind = 0;
        std::string asked_pin;
        ASSERT_TRUE(custom->add_pairing_requested([&](PairingRequest* request) -> Status {
            asked_kind = value_of(request->pairing_kind());
            asked_pin = value_of(request->pin());
            switch (c.answer) {
                case Answer::fallback_pin:
                    return request->accept_with_pin(fallback);
                case Answer::wrong_pin:
                    return request->accept_with_pin("4321");
                case Answer::accept:
                    return request->accept();
                case Answer::nothing:
                    return {};
            }
            return {};
        }));
        auto result = await(custom->pair_with_protection_level_async(PAIRING_CONFIRM_ONLY | PAIRING_PROVIDE_PIN,
                                                                     ProtectionLevel::none));
        EXPECT_EQ(value_of(result.status), c.status);
        EXPECT_EQ(asked_kind, c.kind);
        EXPECT_EQ(asked_pin, c.pin);
        EXPECT_EQ(value_of(pairing->is_paired()), c.status == 0 || c.status == 3);
    }
    // The agent was there only while a pairing ran.
    auto calls = mock->calls("/org/bluez");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "RegisterAgent"),
              std::count(calls.begin(), calls.end(), "UnregisterAgent"));
    EXPECT_GT(std::count(calls.begin(), calls.end(), "RegisterAgent"), 0);
}

TEST_F(BluezPort, PinAnsweredThroughTheAgentReachesTheDevice)
{
    std::string path = add_companion({.pairing = "pin", .pin = "7"});
    auto custom = value_of(value_of(value_of(open(path)->device_information())->pairing())->custom());
    ASSERT_TRUE(custom->add_pairing_requested([](PairingRequest* request) { return request->accept_with_pin("7"); }));
    auto result = await(
        custom->pair_with_protection_level_async(PAIRING_CONFIRM_ONLY | PAIRING_PROVIDE_PIN, ProtectionLevel::none));
    EXPECT_EQ(value_of(result.status), 0u);
    EXPECT_EQ(mock->pairing_log(path), (std::vector<std::pair<std::string, std::string>>{{"RequestPinCode", "7"}}));
    EXPECT_EQ(mock->call_arguments("/org/bluez", "RegisterAgent"),
              std::vector<std::string>{"[<objectpath '/com/kestro/translator/pairing_agent'>, <'KeyboardDisplay'>]"});
}

// The unique names on the bus other than the harness's own and the mock's.
std::vector<std::string> other_clients(BluezMock& mock)
{
    auto ask = [&](const char* method, GVariant* parameters, const char* type) {
        return g_dbus_connection_call_sync(mock.connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", method, parameters, G_VARIANT_TYPE(type),
                                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    };
    GVariant* owner = ask("GetNameOwner", g_variant_new("(s)", "org.bluez"), "(s)");
    GVariant* names = ask("ListNames", nullptr, "(as)");
    const char* bluez_owner = nullptr;
    g_variant_get(owner, "(&s)", &bluez_owner);
    std::string bluez = bluez_owner;
    std::string self = g_dbus_connection_get_unique_name(mock.connection());
    std::vector<std::string> clients;
    GVariantIter* iter = nullptr;
    g_variant_get(names, "(as)", &iter);
    const char* name = nullptr;
    while (g_variant_iter_next(iter, "&s", &name))
        if (name[0] == ':' && name != self && name != bluez) clients.emplace_back(name);
    g_variant_iter_free(iter);
    g_variant_unref(names);
    g_variant_unref(owner);
    return clients;
}

TEST_F(BluezPort, AgentAnswersOnlyTheBluetoothService)
{
    // While the pairing waits for the device, another client asks our agent for the PIN.
    std::string path = add_companion({.pairing = "pin", .agent_delay_ms = 1500});
    auto custom = value_of(value_of(value_of(open(path)->device_information())->pairing())->custom());
    int asked = 0;
    ASSERT_TRUE(custom->add_pairing_requested([&](PairingRequest* request) {
        ++asked;
        return request->accept_with_pin(KESTRO_FALLBACK_PAIRING_PIN);
    }));
    std::optional<Result<PairingResult>> result;
    std::thread pairing(
        [&] { result = custom->pair_with_protection_level_async(PAIRING_PROVIDE_PIN, ProtectionLevel::none)->wait(); });
    ASSERT_TRUE(wait_until([&] {
        auto calls = mock->calls("/org/bluez");
        return std::count(calls.begin(), calls.end(), "RegisterAgent") == 1;
    }));
    // Every other client of this private bus is asked: only the platform's connection has the
    // agent, and it must refuse a caller that is not bluetoothd.
    int refused = 0;
    for (const auto& client : other_clients(*mock)) {
        auto error = mock->call_as_stranger(client, "/com/kestro/translator/pairing_agent", "org.bluez.Agent1",
                                            "RequestPinCode", g_variant_new("(o)", path.c_str()));
        if (error == "org.bluez.Error.Rejected") ++refused;
    }
    pairing.join();
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(asked, 1);  // only bluetoothd's own request reached the handler
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(value_of((**result).status), 0u);
}

TEST_F(BluezPort, UnpairRemovesTheDeviceAndThenFindsNothingToDo)
{
    std::string path = add_companion({.paired = true});
    auto pairing = value_of(value_of(open(path)->device_information())->pairing());
    EXPECT_TRUE(value_of(pairing->is_paired()));
    EXPECT_EQ(value_of(await(pairing->unpair_async()).status), 0u);
    EXPECT_FALSE(mock->object_exists(path));
    EXPECT_FALSE(mock->object_exists(path + "/service0010"));
    EXPECT_EQ(value_of(await(pairing->unpair_async()).status), 1u);  // AlreadyUnpaired
    auto after = pairing->is_paired();
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().code, platform_code::NOT_FOUND);
}

// ---- GATT ----

TEST_F(BluezPort, UncachedServicesConnectTheDeviceAndWaitForResolution)
{
    std::string path = add_companion();
    auto device = open(path);
    EXPECT_TRUE(services(*device, std::nullopt, CacheMode::cached).empty());  // nothing known before a connection

    auto all = services(*device, std::nullopt, CacheMode::uncached);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(value_of(all[0]->uuid()), BATTERY_SERVICE);
    EXPECT_EQ(value_of(all[1]->uuid()), VENDOR_SERVICE);
    EXPECT_EQ(value_of(device->connection_status()), ConnectionStatus::connected);
    EXPECT_EQ(mock->bool_property(path, "org.bluez.Device1", "ServicesResolved"), true);

    auto vendor = services(*device, VENDOR_SERVICE, std::nullopt);
    ASSERT_EQ(vendor.size(), 1u);
    auto characteristics = value_of(await(vendor[0]->get_characteristics_async(CacheMode::uncached)).characteristics);
    ASSERT_EQ(characteristics.items.size(), 2u);
    EXPECT_EQ(value_of(value_of(characteristics.items[0])->uuid()), BUTTON_V2);
    EXPECT_EQ(value_of(value_of(characteristics.items[0])->properties()), PROPERTY_NOTIFY);
    EXPECT_EQ(value_of(value_of(characteristics.items[1])->uuid()), HEARTBEAT_V2);
    EXPECT_EQ(value_of(value_of(characteristics.items[1])->properties()),
              PROPERTY_WRITE | PROPERTY_WRITE_WITHOUT_RESPONSE);
    EXPECT_EQ(value_of(characteristic(*device, BATTERY_SERVICE, BATTERY_LEVEL)->properties()),
              PROPERTY_READ | PROPERTY_NOTIFY);
}

TEST_F(BluezPort, UnreachableDeviceGivesUnreachableStatus)
{
    std::string path = add_companion();
    mock->drop_link(path);
    auto device = open(path);
    EXPECT_TRUE(services(*device, std::nullopt, CacheMode::uncached, GATT_UNREACHABLE).empty());
    EXPECT_TRUE(services(*device, VENDOR_SERVICE, CacheMode::uncached, GATT_UNREACHABLE).empty());
}

TEST_F(BluezPort, ReadAndWriteValuesWithBlueZsWriteTypes)
{
    std::string path = add_companion({.battery = 200});
    auto device = open(path);
    auto battery = characteristic(*device, BATTERY_SERVICE, BATTERY_LEVEL);
    auto read = await(battery->read_value_async());
    EXPECT_EQ(value_of(read.status), GATT_SUCCESS);
    EXPECT_EQ(value_of(read.value).bytes, std::vector<std::uint8_t>{200});

    auto heartbeat = characteristic(*device, VENDOR_SERVICE, HEARTBEAT_V2);
    EXPECT_EQ(await(heartbeat->write_value_with_option_async(Buffer{{0x01}}, WriteOption::with_response)),
              GATT_SUCCESS);
    EXPECT_EQ(await(heartbeat->write_value_with_option_async(Buffer{{0x01}}, WriteOption::without_response)),
              GATT_SUCCESS);
    auto writes = mock->writes(path, kestro::testing::HEARTBEAT_V2_UUID);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].value, std::vector<std::uint8_t>{0x01});
    EXPECT_EQ(writes[0].type, "request");
    EXPECT_EQ(writes[1].type, "command");

    auto button = characteristic(*device, VENDOR_SERVICE, BUTTON_V2);
    EXPECT_EQ(await(button->write_value_with_option_async(Buffer{{0x01}}, WriteOption::with_response)),
              GATT_ACCESS_DENIED);

    mock->drop_link(path);
    auto lost = await(battery->read_value_async());
    EXPECT_EQ(value_of(lost.status), GATT_UNREACHABLE);
    ASSERT_FALSE(lost.value);
    EXPECT_EQ(lost.value.error().message, "Not connected");
}

TEST_F(BluezPort, NotificationsArriveWhileSubscribedAndStopAfterwards)
{
    std::string path = add_companion();
    auto device = open(path);
    auto button = characteristic(*device, VENDOR_SERVICE, BUTTON_V2);

    Inbox<std::vector<std::uint8_t>> received;
    auto token = value_of(button->add_value_changed([&](const ValueChangedArgs* args) -> Status {
        received.put(value_of(args->characteristic_value()).bytes);
        return {};
    }));
    EXPECT_FALSE(mock->send_notification(path, kestro::testing::BUTTON_V2_UUID, {0x01}));  // not subscribed yet

    EXPECT_EQ(await(button->write_client_characteristic_configuration_descriptor_async(CccdValue::notify)),
              GATT_SUCCESS);
    EXPECT_EQ(await(button->write_client_characteristic_configuration_descriptor_async(CccdValue::notify)),
              GATT_SUCCESS);
    EXPECT_EQ(mock->notify_clients(path, kestro::testing::BUTTON_V2_UUID).size(), 1u);
    ASSERT_TRUE(mock->send_notification(path, kestro::testing::BUTTON_V2_UUID, {0x01}));
    ASSERT_TRUE(mock->send_notification(path, kestro::testing::BUTTON_V2_UUID, {0x02}));
    ASSERT_TRUE(received.wait_for(2));
    EXPECT_EQ(received.items(), (std::vector<std::vector<std::uint8_t>>{{0x01}, {0x02}}));

    EXPECT_EQ(await(button->write_client_characteristic_configuration_descriptor_async(CccdValue::none)), GATT_SUCCESS);
    EXPECT_EQ(await(button->write_client_characteristic_configuration_descriptor_async(CccdValue::none)), GATT_SUCCESS);
    EXPECT_TRUE(mock->notify_clients(path, kestro::testing::BUTTON_V2_UUID).empty());
    ASSERT_TRUE(button->remove_value_changed(token));
    EXPECT_FALSE(button->remove_value_changed(token));
}

TEST_F(BluezPort, MaintainedConnectionComesBackAndCloseTakesItDown)
{
    std::string path = add_companion();
    auto device = open(path);
    auto session = await(platform->gatt_session_from_device_id_async(value_of(device->bluetooth_device_id())));
    ASSERT_TRUE(session->set_maintain_connection(true));
    EXPECT_TRUE(wait_until([&] { return mock->bool_property(path, "org.bluez.Device1", "Connected") == true; }));

    mock->drop_link(path);
    EXPECT_EQ(value_of(device->connection_status()), ConnectionStatus::disconnected);
    mock->restore_link(path);
    EXPECT_TRUE(wait_until([&] { return mock->bool_property(path, "org.bluez.Device1", "Connected") == true; }, 10s));

    ASSERT_TRUE(session->close());
    EXPECT_EQ(mock->bool_property(path, "org.bluez.Device1", "Connected"), false);
    ASSERT_TRUE(session->close());  // closing twice is harmless
    EXPECT_FALSE(session->set_maintain_connection(true));
}

TEST_F(BluezPort, DroppedSessionLetsGoWithoutDisconnecting)
{
    std::string path = add_companion();
    auto session = await(platform->gatt_session_from_device_id_async(path));
    ASSERT_TRUE(session->set_maintain_connection(true));
    ASSERT_TRUE(wait_until([&] { return mock->bool_property(path, "org.bluez.Device1", "Connected") == true; }));
    session.reset();
    auto calls = mock->calls(path);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Disconnect"), 0);
    EXPECT_EQ(mock->bool_property(path, "org.bluez.Device1", "Connected"), true);

    auto unknown = platform->gatt_session_from_device_id_async("/org/bluez/hci0/dev_11_22_33_44_55_66")->wait();
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code, platform_code::NOT_FOUND);
}

// ---- advertisements ----

struct Heard {
    std::uint64_t address;
    std::optional<AddressType> type;
    std::int16_t rssi;
    std::string name;
};

std::unique_ptr<AdvertisementWatcher> watch(BlePlatform& platform, Inbox<Heard>& inbox)
{
    auto watcher = value_of(platform.create_advertisement_watcher());
    EXPECT_TRUE(watcher->set_scanning_mode(ScanningMode::active));
    EXPECT_TRUE(watcher->add_received([&inbox](const AdvertisementReceivedArgs* args) -> Status {
        auto type = args->bluetooth_address_type();
        inbox.put({value_of(args->bluetooth_address()), type ? std::optional(*type) : std::nullopt,
                   value_of(args->raw_signal_strength_in_dbm()),
                   value_of(value_of(args->advertisement())->local_name())});
        return {};
    }));
    return watcher;
}

TEST_F(BluezPort, WatcherDiscoversLeDevicesAndReportsThemAsAdvertisements)
{
    std::string path = add_companion({.rssi = -61});
    add_companion({.known = false, .rssi = -70, .address_type = "random"}, "C4:00:00:00:00:02", "Veskan-02");

    Inbox<Heard> heard;
    auto watcher = watch(*platform, heard);
    ASSERT_TRUE(watcher->start());
    EXPECT_EQ(mock->calls(adapter), (std::vector<std::string>{"SetDiscoveryFilter", "StartDiscovery"}));
    EXPECT_EQ(mock->call_arguments(adapter, "SetDiscoveryFilter"),
              std::vector<std::string>{"[<{'Transport': <'le'>}>]"});
    EXPECT_EQ(mock->bool_property(adapter, "org.bluez.Adapter1", "Discovering"), true);

    auto seen = [&](std::uint64_t address) {
        auto items = heard.items();
        return std::find_if(items.begin(), items.end(), [&](const Heard& h) { return h.address == address; }) !=
               items.end();
    };
    ASSERT_TRUE(wait_until([&] { return seen(COMPANION_ADDRESS_VALUE) && seen(0xC40000000002); }));
    for (const auto& h : heard.items()) {
        if (h.address == COMPANION_ADDRESS_VALUE) {
            EXPECT_EQ(h.name, "Veskan-01");
            EXPECT_EQ(h.rssi, -61);
            EXPECT_EQ(h.type, AddressType::public_address);
        } else {
            EXPECT_EQ(h.name, "Veskan-02");  // a device that only appeared during the watch
            EXPECT_EQ(h.rssi, -70);
            EXPECT_EQ(h.type, AddressType::random);
        }
    }

    ASSERT_TRUE(watcher->stop());
    EXPECT_EQ(mock->calls(adapter).back(), "StopDiscovery");
    EXPECT_EQ(mock->bool_property(adapter, "org.bluez.Adapter1", "Discovering"), false);
    // A stopped watcher hears nothing more. Signals reach every subscription of the platform's
    // connection in order, so once a new watcher hears the fixture, the announcement sent
    // before it has been dispatched too.
    std::size_t after_stop = heard.items().size();
    mock->announce_rssi(path, -10);
    Inbox<Heard> later;
    auto next = watch(*platform, later);
    ASSERT_TRUE(next->start());
    ASSERT_TRUE(later.wait_for(1));
    EXPECT_EQ(heard.items().size(), after_stop);
}

TEST_F(BluezPort, TwoWatchersShareOneDiscoverySession)
{
    add_companion();
    Inbox<Heard> first_heard, second_heard;
    auto first = watch(*platform, first_heard);
    auto second = watch(*platform, second_heard);
    ASSERT_TRUE(first->start());
    ASSERT_TRUE(second->start());
    EXPECT_TRUE(first_heard.wait_for(1));
    EXPECT_TRUE(second_heard.wait_for(1));
    ASSERT_TRUE(first->stop());
    EXPECT_EQ(mock->bool_property(adapter, "org.bluez.Adapter1", "Discovering"), true);
    ASSERT_TRUE(second->stop());
    EXPECT_EQ(mock->bool_property(adapter, "org.bluez.Adapter1", "Discovering"), false);
    auto calls = mock->calls(adapter);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "StartDiscovery"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "StopDiscovery"), 1);
}

TEST_F(BluezPort, WatcherOnAPoweredOffAdapterFailsWithBlueZsMessage)
{
    adapter = mock->add_adapter("hci0");
    mock->set_adapter_powered(adapter, false);
    Inbox<Heard> heard;
    auto watcher = watch(*platform, heard);
    auto started = watcher->start();
    ASSERT_FALSE(started);
    EXPECT_EQ(structured_form(started.error()),
              R"(Error { code: HRESULT(0x80070015), message: "Resource Not Ready" })");
}

// ---- the bus going away ----

TEST_F(BluezPort, CallsFailInsteadOfHangingWhenTheBusGoesAway)
{
    std::string path = add_companion();
    auto device = open(path);
    auto watched = open(path);  // read before: it answers from what BlueZ last signalled
    for (int read = 0; read < 2; ++read) ASSERT_TRUE(watched->connection_status());
    mock.reset();
    auto status = device->connection_status();
    ASSERT_FALSE(status);
    EXPECT_TRUE(wait_until([&] { return !watched->connection_status(); }));
    auto radios = platform->get_radios_async();
    ASSERT_TRUE(radios);
    EXPECT_FALSE(radios->wait());
}

}  // namespace
}  // namespace kestro::ble
