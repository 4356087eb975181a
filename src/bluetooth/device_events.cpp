#include "bluetooth/device_events.h"

#include <algorithm>

namespace kestro::bluetooth {

namespace {

// The event bus accepts names of letters, digits and "-", "/", ":", "_" only.
bool valid_event_name(std::string_view name)
{
    return !name.empty() && std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
               c == ':' || c == '_';
    });
}

bool emit(EventSink& app, std::string_view name, Json payload)
{
    if (!valid_event_name(name)) return false;
    app.emit(std::string(name), std::move(payload));
    return true;
}

}  // namespace

bool emit_connection_lost(EventSink& app, ConnectionLostPayload payload)
{
    return emit(app, CONNECTION_LOST_EVENT,
                Json{{"device_id", std::move(payload.device_id)},
                     {"name", std::move(payload.name)},
                     {"address", std::move(payload.address)},
                     {"reason", std::move(payload.reason)}});
}

bool emit_button_event(EventSink& app, ButtonEventPayload payload)
{
    return emit(app, BUTTON_EVENT,
                Json{{"device_id", std::move(payload.device_id)}, {"button_value", payload.button_value}});
}

bool emit_disconnect(EventSink& app)
{
    return emit(app, DISCONNECT_EVENT, Json(nullptr));
}

}  // namespace kestro::bluetooth
