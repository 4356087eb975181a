// The three events through which the device link tells the pages what happened. Emitters may be
// called from any thread (a blocking job, a platform callback); a failed emit is dropped.
#pragma once

#include "app/events.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kestro::bluetooth {

inline constexpr std::string_view CONNECTION_LOST_EVENT = "bluetooth://connection-lost";
inline constexpr std::string_view BUTTON_EVENT = "bluetooth://button-event";
inline constexpr std::string_view DISCONNECT_EVENT = "bluetooth://disconnect";

// The values of "reason".
namespace ConnectionLostReason {
inline constexpr std::string_view bluetooth_off = "bluetooth_off";
inline constexpr std::string_view device_disconnected = "device_disconnected";
}  // namespace ConnectionLostReason

struct ConnectionLostPayload {
    std::string device_id;
    std::string name;
    std::string address;
    std::string reason;
};

struct ButtonEventPayload {
    std::string device_id;
    std::uint8_t button_value = 0;
};

// Both return false when the event was not handed to the sink (a name the event bus refuses).
bool emit_connection_lost(EventSink& app, ConnectionLostPayload payload);
bool emit_button_event(EventSink& app, ButtonEventPayload payload);
// "bluetooth://disconnect" with a null payload.
bool emit_disconnect(EventSink& app);

}  // namespace kestro::bluetooth
