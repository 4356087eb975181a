#include "bluetooth/device_record.h"

namespace kestro::bluetooth {

OrderedJson device_record_json(const DeviceRecord& record)
{
    return OrderedJson{{"id", record.id},
                       {"name", record.name},
                       {"address", record.address},
                       {"rssi", record.rssi},
                       {"connected", record.connected},
                       {"battery", record.battery ? OrderedJson(*record.battery) : OrderedJson(nullptr)}};
}

}  // namespace kestro::bluetooth
