// The Bluetooth LE port: the operations the device link needs from the system, and nothing more.
// No BlueZ, D-Bus or GLib type appears here; bluez/ implements the port for the product and sim/
// for the tests.
//
// Threads. Every operation may be called from any thread except the platform's own callback
// threads (see the handlers below). Operations may block the calling thread; the device link
// calls them only from blocking-pool threads. An asynchronous platform operation is split in two
// steps, because the callers report "could not start" and "failed while running" differently:
//   start: the call itself (xxx_async) returns a Started<T>: an error when the operation could
//          not be started at all (object gone, invalid argument, bus not reachable),
//   await: Pending<T>::wait() blocks until the operation has completed and returns its result,
//          or the error it failed with. An implementation may do all the work in either step.
// A backend that has no natural "start" failure simply never fails the start.
//
// Failures. Every fallible operation returns std::expected<..., PlatformError>, with an
// HRESULT-style code (platform_error.h) and the platform's own message. An open of a device that
// the system does not know must fail its await step with platform_code::NOT_FOUND; no operation
// returns an empty pointer as a success.
//
// Objects are shared (std::shared_ptr): dropping the last reference releases the object
// without closing it; close() is explicit where the port offers it.
#pragma once

#include "platform/platform_error.h"

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestro::ble {

template <class T>
using Result = std::expected<T, PlatformError>;
using Status = std::expected<void, PlatformError>;

// An operation that has been started; wait() blocks the calling thread until it completes.
// Call wait() at most once. Copyable only by moving.
template <class T>
class Pending {
public:
    using Wait = std::function<Result<T>()>;

    explicit Pending(Wait wait) : m_wait(std::move(wait)) {}
    // An operation that has already completed with `result`.
    static Pending ready(Result<T> result)
    {
        return Pending([r = std::move(result)]() mutable { return std::move(r); });
    }

    Pending(Pending&&) noexcept = default;
    Pending& operator=(Pending&&) noexcept = default;

    [[nodiscard]] Result<T> wait() { return m_wait(); }

private:
    Wait m_wait;
};

template <class T>
using Started = std::expected<Pending<T>, PlatformError>;

// A list as the platform hands it over: its size and each item can be unreadable. at() past the
// end fails with platform_code::BOUNDS, which is how callers that walk "until the next index
// fails" stop. Backends fill `items` (and normally leave `size_error` empty).
template <class T>
struct PlatformList {
    std::vector<Result<T>> items;
    std::optional<PlatformError> size_error;

    [[nodiscard]] Result<std::uint32_t> size() const
    {
        if (size_error) return std::unexpected(*size_error);
        return static_cast<std::uint32_t>(items.size());
    }
    [[nodiscard]] Result<T> at(std::uint32_t index) const
    {
        if (index >= items.size())
            return std::unexpected(PlatformError{platform_code::BOUNDS, "The operation attempted to access data outside the valid range"});
        return items[index];
    }
};

// A 128-bit UUID in text order (the first group's most significant byte first).
struct BleUuid {
    std::array<std::uint8_t, 16> bytes{};

    // Parses the 36-character hyphenated form, either case. Usable at compile time, where a text
    // that does not parse is a compile error.
    static constexpr std::optional<BleUuid> parse(std::string_view text)
    {
        if (text.size() != 36) return std::nullopt;
        BleUuid uuid;
        std::size_t out = 0;
        for (std::size_t i = 0; i < 36;) {
            if (i == 8 || i == 13 || i == 18 || i == 23) {
                if (text[i] != '-') return std::nullopt;
                ++i;
                continue;
            }
            int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
            if (hi < 0 || lo < 0) return std::nullopt;
            uuid.bytes[out++] = static_cast<std::uint8_t>(hi * 16 + lo);
            i += 2;
        }
        return uuid;
    }
    static consteval BleUuid constant(std::string_view text)
    {
        auto uuid = parse(text);
        if (!uuid) throw "not a UUID";  // ends compilation
        return *uuid;
    }

    // The 8-4-4-4-12 form with lower-case (upper = false) or upper-case hexadecimal digits.
    [[nodiscard]] std::string to_string(bool upper = false) const
    {
        const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        std::string text;
        text.reserve(36);
        for (std::size_t i = 0; i < 16; ++i) {
            if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
            text.push_back(digits[bytes[i] >> 4]);
            text.push_back(digits[bytes[i] & 0x0F]);
        }
        return text;
    }

    friend constexpr bool operator==(const BleUuid&, const BleUuid&) = default;

private:
    static constexpr int hex_value(char c)
    {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
};

// Handler registrations are removed by the token their add gave.
using EventToken = std::uint64_t;

// ---- values, with the numbers the logic tests and prints ----

enum class RadioKind : std::int32_t { other = 0, wifi = 1, mobile_broadband = 2, bluetooth = 3, fm = 4 };
enum class RadioState : std::int32_t { unknown = 0, on = 1, off = 2, disabled = 3 };
enum class ConnectionStatus : std::int32_t { disconnected = 0, connected = 1 };
// Raw values 0 public, 1 random, 2 unspecified (what a DeviceRecord keeps as address_type).
enum class AddressType : std::uint32_t { public_address = 0, random = 1, unspecified = 2 };
enum class CacheMode : std::int32_t { cached = 0, uncached = 1 };
enum class ScanningMode : std::int32_t { passive = 0, active = 1 };
enum class WriteOption : std::int32_t { with_response = 0, without_response = 1 };
enum class CccdValue : std::int32_t { none = 0, notify = 1, indicate = 2 };
enum class ProtectionLevel : std::int32_t { defaults = 0, none = 1, encryption = 2, encryption_and_authentication = 3 };

// Pairing kinds, a bit set.
inline constexpr std::uint32_t PAIRING_CONFIRM_ONLY = 1;
inline constexpr std::uint32_t PAIRING_DISPLAY_PIN = 2;
inline constexpr std::uint32_t PAIRING_PROVIDE_PIN = 4;
inline constexpr std::uint32_t PAIRING_CONFIRM_PIN_MATCH = 8;

// Characteristic property bits.
inline constexpr std::uint32_t PROPERTY_BROADCAST = 0x01;
inline constexpr std::uint32_t PROPERTY_READ = 0x02;
inline constexpr std::uint32_t PROPERTY_WRITE_WITHOUT_RESPONSE = 0x04;
inline constexpr std::uint32_t PROPERTY_WRITE = 0x08;
inline constexpr std::uint32_t PROPERTY_NOTIFY = 0x10;
inline constexpr std::uint32_t PROPERTY_INDICATE = 0x20;

// GATT communication status: 0 success, 1 unreachable, 2 protocol error, 3 access denied. Kept
// as a number because other values are printed as they come.
using GattCommunicationStatus = std::uint32_t;
inline constexpr GattCommunicationStatus GATT_SUCCESS = 0;
inline constexpr GattCommunicationStatus GATT_UNREACHABLE = 1;
inline constexpr GattCommunicationStatus GATT_PROTOCOL_ERROR = 2;
inline constexpr GattCommunicationStatus GATT_ACCESS_DENIED = 3;

// Pairing result: 0 Paired, 3 AlreadyPaired are success; the others are failures (1 NotReadyToPair,
// 2 NotPaired, 4 ConnectionRejected, ..., 12 AccessDenied, ..., 14 PairingCanceled, 17
// RejectedByHandler, 19 Failed).
using DevicePairingResultStatus = std::uint32_t;
// Unpairing result: 0 Unpaired, 1 AlreadyUnpaired, 2 OperationAlreadyInProgress, 3 AccessDenied,
// 4 Failed.
using DeviceUnpairingResultStatus = std::uint32_t;

// A block of bytes passed to or from the platform.
struct Buffer {
    std::vector<std::uint8_t> bytes;
};

// ---- objects ----

class Radio {
public:
    virtual ~Radio() = default;
    [[nodiscard]] virtual Result<RadioKind> kind() const = 0;
    [[nodiscard]] virtual Result<RadioState> state() const = 0;
};

// A pairing request the system raises while a custom pairing runs; see CustomPairing.
class PairingRequest {
public:
    virtual ~PairingRequest() = default;
    // The kinds the system asks for (PAIRING_* bits).
    [[nodiscard]] virtual Result<std::uint32_t> pairing_kind() const = 0;
    // The PIN the system supplies for a ProvidePin request; may be empty.
    [[nodiscard]] virtual Result<std::string> pin() const = 0;
    // Confirms the request (confirm-only pairing). May be called from the handler only.
    virtual Status accept() = 0;
    // Answers a PIN request with `pin`. May be called from the handler only.
    virtual Status accept_with_pin(const std::string& pin) = 0;
};

// Runs on a platform thread while the pairing is awaited. `request` is null when the platform
// delivered no arguments. Returns the status handed back to the platform.
using PairingRequestedHandler = std::function<Status(PairingRequest* request)>;

struct PairingResult {
    Result<DevicePairingResultStatus> status;
};

struct UnpairingResult {
    Result<DeviceUnpairingResultStatus> status;
};

class CustomPairing {
public:
    virtual ~CustomPairing() = default;
    // Registers the handler that answers the system's pairing requests (PIN or confirmation).
    [[nodiscard]] virtual Result<EventToken> add_pairing_requested(PairingRequestedHandler handler) = 0;
    virtual Status remove_pairing_requested(EventToken token) = 0;
    // Pairs with the peripheral, allowing the `kinds` (PAIRING_* bits) of ceremony. The await
    // returns once the pairing has ended, successfully or not; the registered handler is called
    // meanwhile on a platform thread. Backends should bound the wait (BlueZ: its own pairing
    // time-out) and fail the await with platform_code::TIMEOUT.
    [[nodiscard]] virtual Started<PairingResult> pair_with_protection_level_async(std::uint32_t kinds,
                                                                                 ProtectionLevel minimum) = 0;
};

class DevicePairing {
public:
    virtual ~DevicePairing() = default;
    [[nodiscard]] virtual Result<bool> is_paired() const = 0;
    [[nodiscard]] virtual Result<bool> can_pair() const = 0;
    [[nodiscard]] virtual Result<std::shared_ptr<CustomPairing>> custom() = 0;
    // Removes the system pairing (BlueZ: Adapter1.RemoveDevice).
    [[nodiscard]] virtual Started<UnpairingResult> unpair_async() = 0;
};

class DeviceInformation {
public:
    virtual ~DeviceInformation() = default;
    // The system's device id text, stable for the device while the system knows it.
    [[nodiscard]] virtual Result<std::string> id() const = 0;
    [[nodiscard]] virtual Result<std::shared_ptr<DevicePairing>> pairing() = 0;
};

class ValueChangedArgs {
public:
    virtual ~ValueChangedArgs() = default;
    [[nodiscard]] virtual Result<Buffer> characteristic_value() const = 0;
};
// Called on a platform thread for every notification or indication. `args` is null when the
// platform delivered no arguments. Returns the status handed back to the platform.
using ValueChangedHandler = std::function<Status(const ValueChangedArgs* args)>;

struct GattReadResult {
    Result<GattCommunicationStatus> status;
    Result<Buffer> value;
};

class GattCharacteristic {
public:
    virtual ~GattCharacteristic() = default;
    [[nodiscard]] virtual Result<BleUuid> uuid() const = 0;
    // PROPERTY_* bits.
    [[nodiscard]] virtual Result<std::uint32_t> properties() const = 0;
    [[nodiscard]] virtual Started<GattReadResult> read_value_async() = 0;
    [[nodiscard]] virtual Started<GattCommunicationStatus> write_value_with_option_async(Buffer value,
                                                                                        WriteOption option) = 0;
    // Writes the client characteristic configuration: Notify subscribes (BlueZ: StartNotify),
    // None unsubscribes (StopNotify).
    [[nodiscard]] virtual Started<GattCommunicationStatus> write_client_characteristic_configuration_descriptor_async(
        CccdValue value) = 0;
    // Registers a handler for the characteristic's notifications. Handlers may run concurrently
    // with each other and with any other call; after remove_value_changed() returns, the handler
    // is not called again.
    [[nodiscard]] virtual Result<EventToken> add_value_changed(ValueChangedHandler handler) = 0;
    virtual Status remove_value_changed(EventToken token) = 0;
};

struct GattCharacteristicsResult {
    Result<GattCommunicationStatus> status;
    Result<PlatformList<std::shared_ptr<GattCharacteristic>>> characteristics;
};

class GattDeviceService {
public:
    virtual ~GattDeviceService() = default;
    [[nodiscard]] virtual Result<BleUuid> uuid() const = 0;
    [[nodiscard]] virtual Started<GattCharacteristicsResult> get_characteristics_for_uuid_async(const BleUuid& uuid) = 0;
    [[nodiscard]] virtual Started<GattCharacteristicsResult> get_characteristics_async(CacheMode mode) = 0;
};

struct GattServicesResult {
    Result<GattCommunicationStatus> status;
    Result<PlatformList<std::shared_ptr<GattDeviceService>>> services;
};

// An open GATT session of one device. While maintain_connection is true the system keeps (and
// re-establishes) the link (BlueZ: Device1.Connect and a reconnect on loss).
class GattSession {
public:
    virtual ~GattSession() = default;
    virtual Status set_maintain_connection(bool maintain) = 0;
    virtual Status close() = 0;
};

class BleDevice {
public:
    virtual ~BleDevice() = default;
    // The 48-bit address in the low bits.
    [[nodiscard]] virtual Result<std::uint64_t> bluetooth_address() const = 0;
    [[nodiscard]] virtual Result<std::string> name() const = 0;
    // Current link state. Should answer quickly; callers that must not hang put a time limit
    // around it.
    [[nodiscard]] virtual Result<ConnectionStatus> connection_status() const = 0;
    [[nodiscard]] virtual Result<std::shared_ptr<DeviceInformation>> device_information() = 0;
    // The id that GattSession creation takes.
    [[nodiscard]] virtual Result<std::string> bluetooth_device_id() const = 0;
    // All services; Uncached makes the system talk to the device (and so connect it).
    [[nodiscard]] virtual Started<GattServicesResult> get_gatt_services_async(CacheMode mode) = 0;
    // Services with `uuid`; `mode` absent is the platform's default (cached when available).
    [[nodiscard]] virtual Started<GattServicesResult> get_gatt_services_for_uuid_async(
        const BleUuid& uuid, std::optional<CacheMode> mode) = 0;
    virtual Status close() = 0;
};

// What a received advertisement carries.
class Advertisement {
public:
    virtual ~Advertisement() = default;
    [[nodiscard]] virtual Result<std::string> local_name() const = 0;
};

class AdvertisementReceivedArgs {
public:
    virtual ~AdvertisementReceivedArgs() = default;
    [[nodiscard]] virtual Result<std::uint64_t> bluetooth_address() const = 0;
    [[nodiscard]] virtual Result<AddressType> bluetooth_address_type() const = 0;
    [[nodiscard]] virtual Result<std::int16_t> raw_signal_strength_in_dbm() const = 0;
    [[nodiscard]] virtual Result<std::shared_ptr<Advertisement>> advertisement() const = 0;
};

// Runs on a platform thread for every advertisement while the watcher is started; invocations
// may overlap. `args` is null when the platform delivered no arguments.
using AdvertisementReceivedHandler = std::function<Status(const AdvertisementReceivedArgs* args)>;

// Watches advertisements (BlueZ: Adapter1.StartDiscovery with the LE transport and the
// PropertiesChanged / InterfacesAdded signals of Device1).
class AdvertisementWatcher {
public:
    virtual ~AdvertisementWatcher() = default;
    virtual Status set_scanning_mode(ScanningMode mode) = 0;
    [[nodiscard]] virtual Result<EventToken> add_received(AdvertisementReceivedHandler handler) = 0;
    virtual Status remove_received(EventToken token) = 0;
    virtual Status start() = 0;
    // After stop() returns no new handler call starts; one already running may still finish.
    virtual Status stop() = 0;
};

// Reads a buffer's bytes.
class DataReader {
public:
    virtual ~DataReader() = default;
    [[nodiscard]] virtual Result<std::uint32_t> unconsumed_buffer_length() const = 0;
    // Fills `out` with the next out.size() bytes.
    virtual Status read_bytes(std::span<std::uint8_t> out) = 0;
};

// Builds a buffer.
class DataWriter {
public:
    virtual ~DataWriter() = default;
    virtual Status write_bytes(std::span<const std::uint8_t> bytes) = 0;
    [[nodiscard]] virtual Result<Buffer> detach_buffer() = 0;
};

// The entry points. One instance serves the whole process; it outlives every object it handed
// out (the logic drops them before the platform is destroyed).
class BlePlatform {
public:
    virtual ~BlePlatform() = default;

    // All radios of the machine (BlueZ: every Adapter1 as a Bluetooth radio, Powered = on).
    [[nodiscard]] virtual Started<PlatformList<std::shared_ptr<Radio>>> get_radios_async() = 0;

    // The selector text that find_all_devices_async takes to list paired LE devices.
    [[nodiscard]] virtual Result<std::string> ble_device_selector() = 0;
    [[nodiscard]] virtual Started<PlatformList<std::shared_ptr<DeviceInformation>>> find_all_devices_async(
        const std::string& selector) = 0;

    // Opens a device by its system id (DeviceInformation::id()). Unknown: await fails NOT_FOUND.
    [[nodiscard]] virtual Started<std::shared_ptr<BleDevice>> device_from_id_async(const std::string& id) = 0;
    // Opens a device by address, optionally with its address type. Unknown: await fails NOT_FOUND.
    [[nodiscard]] virtual Started<std::shared_ptr<BleDevice>> device_from_bluetooth_address_async(
        std::uint64_t address, std::optional<AddressType> type) = 0;

    // Opens a GATT session for the id that BleDevice::bluetooth_device_id() gives.
    [[nodiscard]] virtual Started<std::shared_ptr<GattSession>> gatt_session_from_device_id_async(
        const std::string& bluetooth_device_id) = 0;

    [[nodiscard]] virtual Result<std::unique_ptr<AdvertisementWatcher>> create_advertisement_watcher() = 0;

    // Buffers. The defaults work in memory and never fail; a backend rarely needs to override.
    [[nodiscard]] virtual Result<std::unique_ptr<DataReader>> data_reader_from_buffer(const Buffer& buffer);
    [[nodiscard]] virtual Result<std::unique_ptr<DataWriter>> create_data_writer();
};

// The product's implementation (BlueZ over D-Bus), defined in bluez/. Returns an error when the
// system bus cannot be reached. Call from any thread; once per process.
// main.cpp calls it only when KESTRO_HAVE_SYSTEM_BLE is defined: the backend's library declares
// target_compile_definitions(<lib> INTERFACE KESTRO_HAVE_SYSTEM_BLE) and appends itself to
// KESTRO_PRODUCT_LIBS. Without it (or when this fails) the device commands answer the error.
[[nodiscard]] Result<std::unique_ptr<BlePlatform>> make_system_ble_platform();

// ---- in-memory buffers: the defaults of BlePlatform ----

namespace detail {
class MemoryDataReader final : public DataReader {
public:
    explicit MemoryDataReader(std::vector<std::uint8_t> bytes) : m_bytes(std::move(bytes)) {}
    Result<std::uint32_t> unconsumed_buffer_length() const override
    {
        return static_cast<std::uint32_t>(m_bytes.size() - m_position);
    }
    Status read_bytes(std::span<std::uint8_t> out) override
    {
        if (out.size() > m_bytes.size() - m_position)
            return std::unexpected(PlatformError{platform_code::BOUNDS, "The operation attempted to access data outside the valid range"});
        for (auto& byte : out) byte = m_bytes[m_position++];
        return {};
    }

private:
    std::vector<std::uint8_t> m_bytes;
    std::size_t m_position = 0;
};

class MemoryDataWriter final : public DataWriter {
public:
    Status write_bytes(std::span<const std::uint8_t> bytes) override
    {
        m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
        return {};
    }
    Result<Buffer> detach_buffer() override { return Buffer{std::exchange(m_bytes, {})}; }

private:
    std::vector<std::uint8_t> m_bytes;
};
}  // namespace detail

inline Result<std::unique_ptr<DataReader>> BlePlatform::data_reader_from_buffer(const Buffer& buffer)
{
    return std::make_unique<detail::MemoryDataReader>(buffer.bytes);
}

inline Result<std::unique_ptr<DataWriter>> BlePlatform::create_data_writer()
{
    return std::make_unique<detail::MemoryDataWriter>();
}

}  // namespace kestro::ble
