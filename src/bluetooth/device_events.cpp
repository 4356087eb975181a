#include "bluetooth/device_events.h"

#include <algorithm>

namespace kestro::bluetooth {

namespace {

bool emit(EventSink& app, std::string_view name, OrderedJson payload)
{
    if (!is_valid_event_name(name)) return false;
    app.emit(std::string(name), std::move(payload), EventDelivery::in_order());
    return true;
}

}  // namespace

bool emit_connection_lost(EventSink& app, ConnectionLostPayload payload)
{
    return emit(app, CONNECTION_LOST_EVENT,
                OrderedJson{{"device_id", std::move(payload.device_id)},
                            {"name", std::move(payload.name)},
                            {"address", std::move(payload.address)},
                            {"reason", std::move(payload.reason)}});
}

bool emit_button_event(EventSink& app, ButtonEventPayload payload)
{
    return emit(app, BUTTON_EVENT,
                OrderedJson{{"device_id", std::move(payload.device_id)}, {"button_value", payload.button_value}});
}

bool emit_disconnect(EventSink& app)
{
    return emit(app, DISCONNECT_EVENT, OrderedJson(nullptr));
}

}  // namespace kestro::bluetooth
