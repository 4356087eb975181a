#include "bluetooth/device_connect.h"

#include "bluetooth/device_access.h"
#include "bluetooth/device_ids.h"

#include <array>

#ifndef KESTRO_FALLBACK_PAIRING_PIN
#error "KESTRO_FALLBACK_PAIRING_PIN must be defined by the build"
#endif

namespace kestro::bluetooth {

const std::string_view FALLBACK_PAIRING_PIN = KESTRO_FALLBACK_PAIRING_PIN;

namespace {

// Pairing kinds offered: ConfirmOnly | ProvidePin.
constexpr std::uint32_t PAIRING_KINDS = ble::PAIRING_CONFIRM_ONLY | ble::PAIRING_PROVIDE_PIN;
constexpr std::string_view NOT_CONNECTED_TEXT = "设备未建立蓝牙连接，请重试";

enum class PairingCheck { paired, needs_pairing, skip };

// Step 3: whether the system already counts the device as paired. Failures to read its
// information skip the pairing altogether.
std::expected<PairingCheck, std::string> check_pairing(DeviceLink& link, std::uint64_t address,
                                                       std::optional<std::uint32_t> address_type)
{
    using R = std::expected<PairingCheck, std::string>;
    auto device = get_ble_device_by_address(link, address, address_type);
    if (!device) return R(std::unexpect, device.error());
    auto close = [&](PairingCheck outcome) -> R {
        if (auto closed = close_ble_device(**device); !closed) return R(std::unexpect, closed.error());
        return outcome;
    };
    auto information = (*device)->device_information();
    if (!information) return close(PairingCheck::skip);
    auto pairing = (*information)->pairing();
    if (!pairing) return close(PairingCheck::skip);
    auto paired = (*pairing)->is_paired();
    return close(paired && *paired ? PairingCheck::paired : PairingCheck::needs_pairing);
}

// Step 4: the system's custom pairing, answered by on_pairing_requested.
std::expected<void, std::string> pair_device(DeviceLink& link, std::uint64_t address,
                                             std::optional<std::uint32_t> address_type)
{
    using R = std::expected<void, std::string>;
    auto device = system_get_ble_device(link, address, address_type);
    if (!device) return R(std::unexpect, device.error());
    auto close = [&]() -> R { return close_ble_device(**device); };
    auto information = (*device)->device_information();
    if (!information) return R(std::unexpect, failed("Read DeviceInformation for pairing failed: ", information.error()));
    auto pairing = (*information)->pairing();
    if (!pairing) return R(std::unexpect, failed("Read pairing state failed: ", pairing.error()));
    if (auto paired = (*pairing)->is_paired(); paired && *paired) return close();
    auto can_pair = (*pairing)->can_pair();
    if (!can_pair || !*can_pair) {
        if (auto closed = close(); !closed) return closed;
        return R(std::unexpect, "pairing_not_supported");
    }
    auto custom = (*pairing)->custom();
    if (!custom) return R(std::unexpect, failed("Read custom pairing failed: ", custom.error()));
    auto token = (*custom)->add_pairing_requested(on_pairing_requested);
    if (!token) return R(std::unexpect, failed("Register pairing handler failed: ", token.error()));
    auto result = await_platform((*custom)->pair_with_protection_level_async(PAIRING_KINDS, ble::ProtectionLevel::none),
                                 "Start custom pairing failed: ", "Await custom pairing failed: ");
    if (!result) return R(std::unexpect, result.error());
    (void)(*custom)->remove_pairing_requested(*token);
    if (!result->status) return R(std::unexpect, failed("Read pairing status failed: ", result->status.error()));
    if (auto closed = close(); !closed) return closed;
    ble::DevicePairingResultStatus status = *result->status;
    if (status == 0 || status == 3) return {};
    return R(std::unexpect, std::string("system_pairing_failed:") + std::string(pairing_status_name(status)));
}

}  // namespace

std::string_view pairing_status_name(ble::DevicePairingResultStatus status)
{
    static constexpr std::array<std::string_view, 20> NAMES = {
        "Unknown",
        "NotReadyToPair",
        "NotPaired",
        "Unknown",
        "ConnectionRejected",
        "TooManyConnections",
        "HardwareFailure",
        "AuthenticationTimeout",
        "AuthenticationNotAllowed",
        "AuthenticationFailure",
        "NoSupportedProfiles",
        "ProtectionLevelCouldNotBeMet",
        "AccessDenied",
        "InvalidCeremonyData",
        "PairingCanceled",
        "OperationAlreadyInProgress",
        "RequiredHandlerNotRegistered",
        "RejectedByHandler",
        "RemoteDeviceHasAssociation",
        "Failed",
    };
    return status < NAMES.size() ? NAMES[status] : "Unknown";
}

std::expected<void, std::string> close_ble_device(ble::BleDevice& device)
{
    if (auto closed = device.close(); !closed)
        return std::unexpected(failed("Close BLE device failed: ", closed.error()));
    return {};
}

ble::Status on_pairing_requested(ble::PairingRequest* request)
{
    if (!request) return {};
    auto kind = request->pairing_kind();
    if (!kind || !(*kind & ble::PAIRING_PROVIDE_PIN)) {
        (void)request->accept();
        return {};
    }
    auto pin = request->pin();
    (void)request->accept_with_pin(pin && !pin->empty() ? *pin : std::string(FALLBACK_PAIRING_PIN));
    return {};
}

std::expected<DeviceRecord, std::string> system_connect(DeviceLink& link, const std::string& device_id)
{
    using R = std::expected<DeviceRecord, std::string>;
    DeviceLinkState& state = link.state;

    std::optional<DeviceRecord> cached;
    {
        auto cache = state.DEVICE_CACHE->read();
        if (auto it = cache->find(device_id); it != cache->end()) cached = it->second;
    }

    std::optional<std::uint64_t> address;
    if (cached) address = parse_bluetooth_address(cached->id);
    if (!address && cached) address = parse_bluetooth_address(cached->address);
    if (!address) address = parse_bluetooth_address(device_id);
    std::optional<std::uint32_t> address_type = cached ? cached->address_type : std::nullopt;

    if (address) {
        auto check = check_pairing(link, *address, address_type);
        if (!check) return R(std::unexpect, check.error());
        if (*check == PairingCheck::needs_pairing) {
            if (auto paired = pair_device(link, *address, address_type); !paired) return R(std::unexpect, paired.error());
        }
    }

    auto resolved = resolve_ble_device(link, device_id);
    if (!resolved) return R(std::unexpect, resolved.error());
    DevicePtr device = std::move(*resolved);

    auto bluetooth_id = device->bluetooth_device_id();
    if (!bluetooth_id) return R(std::unexpect, failed("Read Bluetooth device id failed: ", bluetooth_id.error()));
    auto session = await_platform(link.platform.gatt_session_from_device_id_async(*bluetooth_id),
                                  "Create GATT session failed: ", "Await GATT session failed: ");
    if (!session) return R(std::unexpect, session.error());
    if (!*session)
        return R(std::unexpect, failed("Await GATT session failed: ",
                                       PlatformError{platform_code::INVALID_POINTER, "Invalid pointer"}));
    if (auto kept = (*session)->set_maintain_connection(true); !kept)
        return R(std::unexpect, failed("Maintain GATT connection failed: ", kept.error()));

    // Asking for the services uncached makes the system talk to the device, which brings the
    // link up; the services themselves are not needed.
    auto services = await_platform(device->get_gatt_services_async(ble::CacheMode::uncached),
                                   "Connect/Get GATT services failed: ", "Await GATT services failed: ");
    if (!services) return R(std::unexpect, services.error());
    if (!services->status) return R(std::unexpect, structured_form(services->status.error()));
    if (*services->status != ble::GATT_SUCCESS)
        return R(std::unexpect, "System BLE connection failed: GATT services unavailable");

    const auto start = link.clock.now();
    for (;;) {
        auto status = device->connection_status();
        if (status && *status == ble::ConnectionStatus::connected) break;
        if (link.clock.now() - start >= CONNECT_TIMEOUT)
            return R(std::unexpect, "System BLE connection timed out before Windows reported Connected");
        link.clock.sleep_for(CONNECT_POLL_INTERVAL);
    }

    // The link can drop between the wait and this read.
    if (auto status = device->connection_status(); !status || *status != ble::ConnectionStatus::connected)
        return R(std::unexpect, std::string(NOT_CONNECTED_TEXT));

    state.CURRENT_DEVICE_ID->set(device_id);

    auto record = build_device_info(link, *device, device_id, 0, true);
    if (!record) return R(std::unexpect, record.error());
    record->connected = true;
    record->address_type = address_type;

    {
        auto cache = state.DEVICE_CACHE->write();
        (*cache)[device_id] = *record;
        (*cache)[record->address] = *record;
        auto sessions = state.GATT_SESSIONS->write();
        // An older session under this id is released, not closed.
        (*sessions)[record->id] = std::move(*session);
    }
    return record;
}

}  // namespace kestro::bluetooth
