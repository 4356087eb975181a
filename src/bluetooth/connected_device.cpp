#include "bluetooth/connected_device.h"

namespace kestro::bluetooth {

std::optional<DeviceRecord> connected_device(const DeviceLinkState& state)
{
    std::optional<std::string> id = state.CURRENT_DEVICE_ID->get();
    if (!id) return std::nullopt;
    DeviceRecord record{.id = *id};
    {
        auto cache = state.DEVICE_CACHE->read();
        if (auto it = cache->find(*id); it != cache->end()) record = it->second;
    }
    record.id = *id;
    record.connected = true;
    return record;
}

void add_connected_device_command(CommandTable& table, DeviceLinkState& state)
{
    table.add({"get_connected_device", CommandKind::blocking, [&state](const Invoke& invoke) {
                   auto record = connected_device(state);
                   if (!record) return invoke.responder.resolve(nullptr);
                   invoke.responder.resolve_ordered(device_record_json(*record));
               }});
}

}  // namespace kestro::bluetooth
