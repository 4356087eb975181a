#include "bluetooth/device_record.h"

#include <fmt/format.h>

namespace kestro::bluetooth {

namespace {

void write_json_string(std::string_view text, std::string& out)
{
    out.push_back('"');
    for (char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20)
                out += fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
            else
                out.push_back(c);
        }
    }
    out.push_back('"');
}

}  // namespace

void write_device_connected_field(bool connected, std::string& out)
{
    out += "\"connected\":";
    out += connected ? "true" : "false";
}

void write_device_battery_field(std::optional<std::uint8_t> battery, std::string& out)
{
    out += "\"battery\":";
    out += battery ? std::to_string(*battery) : "null";
}

void serialize_device_record(const DeviceRecord& record, std::string& out)
{
    out += "{\"id\":";
    write_json_string(record.id, out);
    out += ",\"name\":";
    write_json_string(record.name, out);
    out += ",\"address\":";
    write_json_string(record.address, out);
    out += ",\"rssi\":";
    out += std::to_string(record.rssi);
    out.push_back(',');
    write_device_connected_field(record.connected, out);
    out.push_back(',');
    write_device_battery_field(record.battery, out);
    out.push_back('}');
}

std::string serialize_device_records(const std::vector<DeviceRecord>& records)
{
    std::string out = "[";
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i) out.push_back(',');
        serialize_device_record(records[i], out);
    }
    out.push_back(']');
    return out;
}

Json device_record_json(const DeviceRecord& record)
{
    return Json{{"id", record.id},
                {"name", record.name},
                {"address", record.address},
                {"rssi", record.rssi},
                {"connected", record.connected},
                {"battery", record.battery ? Json(*record.battery) : Json(nullptr)}};
}

}  // namespace kestro::bluetooth
