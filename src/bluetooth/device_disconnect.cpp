#include "bluetooth/device_disconnect.h"

#include "bluetooth/device_access.h"
#include "bluetooth/device_ids.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace kestro::bluetooth {

namespace {

std::string_view unpairing_status_name(ble::DeviceUnpairingResultStatus status)
{
    switch (status) {
        case 0:
            return "Unpaired";
        case 1:
            return "AlreadyUnpaired";
        case 2:
            return "OperationAlreadyInProgress";
        case 3:
            return "AccessDenied";
        case 4:
            return "Failed";
        default:
            return "Unknown";
    }
}

}  // namespace

std::expected<void, std::string> close_gatt_session(ble::GattSession& session)
{
    using R = std::expected<void, std::string>;
    if (auto off = session.set_maintain_connection(false); !off)
        return R(std::unexpect, failed("Disable GATT maintain connection failed: ", off.error()));
    if (auto closed = session.close(); !closed)
        return R(std::unexpect, failed("Close GATT session failed: ", closed.error()));
    return {};
}

std::expected<void, std::string> system_unpair(ble::BleDevice& device)
{
    using R = std::expected<void, std::string>;
    std::shared_ptr<ble::DevicePairing> pairing;
    {
        auto information = device.device_information();
        if (!information)
            return R(std::unexpect, failed("Read DeviceInformation for unpair failed: ", information.error()));
        auto read = (*information)->pairing();
        if (!read) return R(std::unexpect, failed("Read pairing for unpair failed: ", read.error()));
        pairing = std::move(*read);
    }
    if (auto closed = device.close(); !closed)
        return R(std::unexpect, failed("Close BLE device failed: ", closed.error()));
    auto paired = pairing->is_paired();
    if (!paired || !*paired) return {};
    auto result =
        await_platform(pairing->unpair_async(), "Start system unpair failed: ", "Await system unpair failed: ");
    if (!result) return R(std::unexpect, result.error());
    if (!result->status) return R(std::unexpect, failed("Read unpair status failed: ", result->status.error()));
    ble::DeviceUnpairingResultStatus status = *result->status;
    if (status == 0 || status == 1) return {};
    return R(std::unexpect, fmt::format("System unpair failed: {} (DeviceUnpairingResultStatus({}))",
                                        unpairing_status_name(status), status));
}

std::expected<void, std::string> disconnect_and_unpair(DeviceLink& link, const std::string& requested_id)
{
    using R = std::expected<void, std::string>;
    DeviceLinkState& state = link.state;

    // Stop the listener and the heartbeat; they end when they next look at their flags.
    state.BUTTON_LISTENING->set(false);
    state.HEARTBEAT_RUNNING->set(false);
    link.clock.sleep_for(DISCONNECT_SETTLE_DELAY);

    // Work with the connected device's own id when the request names that device in another form.
    std::string target_id = requested_id;
    {
        auto cache = state.DEVICE_CACHE->read();
        auto current = state.CURRENT_DEVICE_ID->read();
        if (*current && same_device_id(requested_id, **current, *cache)) target_id = **current;
    }

    // The cached record of the device, under either id: it knows the device's other id, its
    // address and its address type.
    std::optional<DeviceRecord> cached;
    {
        auto cache = state.DEVICE_CACHE->read();
        if (auto it = cache->find(target_id); it != cache->end())
            cached = it->second;
        else if (auto it = cache->find(requested_id); it != cache->end())
            cached = it->second;
    }

    // Clear the connected device's id when it names this device. Compared and cleared under one
    // write hold, so that a connect finishing in between keeps its id.
    {
        auto cache = state.DEVICE_CACHE->read();
        auto current = state.CURRENT_DEVICE_ID->write();
        if (*current &&
            (same_device_id(requested_id, **current, *cache) || same_device_id(target_id, **current, *cache)))
            current->reset();
    }

    // Close its GATT sessions. Each session is taken out under the write hold and closed after it
    // is released: closing takes the link down, which BlueZ may keep waiting for up to 25 s, and
    // a connect meanwhile waits for GATT_SESSIONS while it holds DEVICE_CACHE for writing, which
    // would stall every device resolution. Taken one key at a time, a failed close leaves the
    // later keys in place.
    std::vector<std::string> session_keys{target_id, requested_id};
    if (cached) {
        session_keys.push_back(cached->id);
        session_keys.push_back(cached->address);
    }
    for (const auto& key : session_keys) {
        std::shared_ptr<ble::GattSession> session;
        {
            auto sessions = state.GATT_SESSIONS->write();
            auto it = sessions->find(key);
            if (it == sessions->end()) continue;
            session = std::move(it->second);
            sessions->erase(it);
        }
        if (auto closed = close_gatt_session(*session); !closed) return closed;
    }

    // Open the device to unpair: by the first candidate that carries an address, else by id.
    std::vector<std::string> candidates;
    if (cached) {
        candidates.push_back(cached->id);
        candidates.push_back(cached->address);
    }
    candidates.push_back(requested_id);
    candidates.push_back(target_id);
    std::optional<std::uint64_t> address;
    for (const auto& candidate : candidates) {
        address = parse_bluetooth_address(candidate);
        if (address) break;
    }
    DevicePtr device;
    if (address) {
        auto opened = system_get_ble_device(link, *address, cached ? cached->address_type : std::nullopt);
        if (!opened) return R(std::unexpect, opened.error());
        device = std::move(*opened);
    } else {
        auto opened = await_platform(link.platform.device_from_id_async(target_id),
                                     "Get BLE device for unpair failed: ", "Await BLE device for unpair failed: ");
        if (!opened) return R(std::unexpect, opened.error());
        if (!*opened)
            return R(std::unexpect, failed("Await BLE device for unpair failed: ",
                                           PlatformError{platform_code::NOT_FOUND, "Element not found."}));
        device = std::move(*opened);
    }

    // Remove the system's pairing, then let go of the device.
    if (auto unpaired = system_unpair(*device); !unpaired) return unpaired;
    device.reset();

    // Forget the device: every cache entry that names it, by either of its ids.
    std::vector<std::string> keys;
    {
        auto cache = state.DEVICE_CACHE->read();
        keys = candidate_device_ids(*cache, requested_id, target_id);
    }
    {
        auto cache = state.DEVICE_CACHE->write();
        for (const auto& key : keys) cache->erase(key);
    }
    return {};
}

}  // namespace kestro::bluetooth
