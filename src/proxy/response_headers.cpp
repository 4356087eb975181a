#include "proxy/response_headers.h"

#include <algorithm>

namespace kestro {

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_plain_header_value(std::string_view value)
{
    return std::all_of(value.begin(), value.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b <= 0x7E);
    });
}

HeaderList plain_header_map(const HeaderList& received)
{
    HeaderList map;
    for (const auto& [name, value] : received) {
        if (!is_plain_header_value(value)) continue;
        std::string key = ascii_lower(name);
        auto it = std::find_if(map.begin(), map.end(), [&](const auto& entry) { return entry.first == key; });
        if (it != map.end())
            it->second = value;
        else
            map.emplace_back(std::move(key), value);
    }
    return map;
}

std::optional<std::string_view> first_header(const HeaderList& received, std::string_view name)
{
    for (const auto& [key, value] : received)
        if (ascii_lower(key) == name) return value;
    return std::nullopt;
}

}  // namespace kestro
