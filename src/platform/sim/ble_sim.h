// A simulated Bluetooth LE platform for the tests: radios and peripherals that a test scripts
// (names, addresses, pairing, link state, GATT layout, advertisements, notifications), a fault
// switch for every operation, and a record of what the application did (opens, pairings,
// sessions, writes, subscriptions, unpairings).
//
// It models devices rather than replaying expectations: a pairing marks the peripheral paired,
// an uncached services request brings its link up, an unpairing clears the pairing.
//
// Threads: every method may be called from any thread. Handlers (pairing requests,
// advertisements, notifications) run on a thread of the simulator's own, never under its lock.
#pragma once

#include "platform/ble.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestro::ble::sim {

struct SimCharacteristic {
    BleUuid uuid;
    std::uint32_t properties = 0;
    std::vector<std::uint8_t> value;  // what a read gives
    GattCommunicationStatus read_status = GATT_SUCCESS;
    GattCommunicationStatus write_status = GATT_SUCCESS;
    GattCommunicationStatus subscribe_status = GATT_SUCCESS;
};

struct SimService {
    BleUuid uuid;
    std::vector<SimCharacteristic> characteristics;
    // What a characteristics request on this service answers.
    GattCommunicationStatus characteristics_status = GATT_SUCCESS;
    // What a services request for this service's UUID answers (e.g. GATT_UNREACHABLE).
    GattCommunicationStatus query_status = GATT_SUCCESS;
};

struct SimPeripheral {
    std::string system_id;  // the system's device id; empty: known by address only
    std::string name;
    std::uint64_t address = 0;
    AddressType address_type = AddressType::public_address;

    bool paired = false;
    bool can_pair = true;
    std::uint32_t pairing_kind = PAIRING_CONFIRM_ONLY;  // what the system asks for while pairing
    std::string system_pin;  // the PIN the system supplies with a ProvidePin request (may be empty)
    std::string device_pin;  // the PIN the device accepts; empty accepts any
    std::optional<DevicePairingResultStatus> pairing_result;  // forces the pairing's outcome
    DeviceUnpairingResultStatus unpair_result = 0;

    ConnectionStatus status = ConnectionStatus::disconnected;
    bool connects_on_services_request = true;                // an uncached services request brings the link up
    GattCommunicationStatus services_status = GATT_SUCCESS;  // of the all-services request
    std::vector<SimService> services;
    std::chrono::milliseconds status_read_delay{0};  // real time a status read takes

    std::optional<std::int16_t> advertising_rssi;  // advertises while a watcher runs
    std::vector<std::int16_t> later_rssi;          // further advertisements at the watch's start, in order
    std::optional<std::string> advertised_name;    // defaults to `name`
};

struct SimRadio {
    RadioKind kind = RadioKind::bluetooth;
    RadioState state = RadioState::on;
};

struct OpenRecord {
    bool by_id = false;
    std::string id;
    std::uint64_t address = 0;
    std::optional<AddressType> address_type;
};

struct PairingRecord {
    std::uint64_t address = 0;
    std::uint32_t kinds = 0;
    ProtectionLevel minimum = ProtectionLevel::defaults;
    std::optional<std::string> pin;  // the PIN answered; none for a plain accept
    bool accepted = false;           // accept() or accept_with_pin() was called
};

struct SessionRecord {
    std::string bluetooth_device_id;
    std::vector<bool> maintain;  // every value set, in order
    bool closed = false;
};

struct WriteRecord {
    std::uint64_t address = 0;
    BleUuid characteristic;
    std::vector<std::uint8_t> bytes;
    WriteOption option = WriteOption::with_response;
};

struct CccdRecord {
    std::uint64_t address = 0;
    BleUuid characteristic;
    CccdValue value = CccdValue::none;
};

class SimBlePlatform final : public BlePlatform {
public:
    SimBlePlatform();
    ~SimBlePlatform() override;

    // ---- scripting ----
    std::size_t add_radio(SimRadio radio);
    void set_radio_state(std::size_t index, RadioState state);
    void add_peripheral(SimPeripheral peripheral);
    // Changes a peripheral under the simulator's lock.
    void update(std::uint64_t address, const std::function<void(SimPeripheral&)>& change);
    void set_status(std::uint64_t address, ConnectionStatus status);
    // The next status reads answer these, one each, before the peripheral's own status again.
    void script_status(std::uint64_t address, std::vector<ConnectionStatus> reads);

    // Makes `operation` fail with `error`, `times` times (forever when negative), for every
    // peripheral or only the one at `address`. The operations are the table in ble_sim.cpp; any
    // other name aborts the test with a message, since its fault could never fire.
    void fail(std::string operation, PlatformError error = {platform_code::FAILED, "Unspecified error"}, int times = -1,
              std::optional<std::uint64_t> address = std::nullopt);
    void clear_faults();

    // Makes every call of `operation` wait, with the simulator's lock released, until
    // release(operation): a system call that takes its time (BlueZ can keep a disconnect waiting
    // for 25 s). Honoured by "session.close" and every operation that fail() can fail at its
    // start or await step; a name outside the table aborts as in fail().
    void hold(std::string operation);
    void release(const std::string& operation);
    // Whether `count` calls of `operation` are waiting, within `deadline`.
    [[nodiscard]] bool wait_for_held(const std::string& operation, std::size_t count,
                                     std::chrono::milliseconds deadline);

    // Sends a notification of the characteristic to every registered handler; returns how many
    // handlers were called. Blocks until they have returned.
    std::size_t notify(std::uint64_t address, const BleUuid& characteristic, std::vector<std::uint8_t> bytes);
    // Delivers one advertisement of the peripheral to every running watcher.
    std::size_t advertise(std::uint64_t address);

    // ---- what the application did ----
    [[nodiscard]] std::vector<OpenRecord> opens() const;
    [[nodiscard]] std::vector<PairingRecord> pairings() const;
    [[nodiscard]] std::vector<SessionRecord> sessions() const;
    [[nodiscard]] std::vector<WriteRecord> writes() const;
    [[nodiscard]] std::vector<CccdRecord> cccd_writes() const;
    [[nodiscard]] std::vector<std::uint64_t> unpairs() const;
    [[nodiscard]] std::size_t status_reads(std::uint64_t address) const;
    [[nodiscard]] std::size_t device_closes(std::uint64_t address) const;
    [[nodiscard]] std::size_t notification_handlers(std::uint64_t address) const;
    [[nodiscard]] std::optional<SimPeripheral> peripheral(std::uint64_t address) const;

    // ---- BlePlatform ----
    Started<PlatformList<std::shared_ptr<Radio>>> get_radios_async() override;
    Result<std::string> ble_device_selector() override;
    Started<PlatformList<std::shared_ptr<DeviceInformation>>> find_all_devices_async(
        const std::string& selector) override;
    Started<std::shared_ptr<BleDevice>> device_from_id_async(const std::string& id) override;
    Started<std::shared_ptr<BleDevice>> device_from_bluetooth_address_async(std::uint64_t address,
                                                                            std::optional<AddressType> type) override;
    Started<std::shared_ptr<GattSession>> gatt_session_from_device_id_async(
        const std::string& bluetooth_device_id) override;
    Result<std::unique_ptr<AdvertisementWatcher>> create_advertisement_watcher() override;
    Result<std::unique_ptr<DataReader>> data_reader_from_buffer(const Buffer& buffer) override;
    Result<std::unique_ptr<DataWriter>> create_data_writer() override;

    struct Core;

private:
    std::shared_ptr<Core> m_core;
};

}  // namespace kestro::ble::sim
