#include "bluetooth/device_ids.h"

#include <fmt/format.h>

namespace kestro::bluetooth {

std::optional<std::uint64_t> parse_bluetooth_address(std::string_view text)
{
    if (text.size() > 4 && text.starts_with(ADVERTISED_ID_PREFIX)) {
        text.remove_prefix(ADVERTISED_ID_PREFIX.size());
        if (text.empty()) return std::nullopt;
    }
    std::uint64_t value = 0;
    int digits = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            continue;
        // Past twelve digits the text cannot be an address; keep counting, stop accumulating.
        if (++digits <= 12) value = value << 4 | static_cast<std::uint64_t>(digit);
    }
    if (digits != 12) return std::nullopt;
    return value;
}

std::string format_bluetooth_address(std::uint64_t address)
{
    return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", (address >> 40) & 0xFF, (address >> 32) & 0xFF,
                       (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF);
}

std::string advertised_device_id(std::uint64_t address)
{
    return fmt::format("{}{:012X}", ADVERTISED_ID_PREFIX, address & 0xFFFF'FFFF'FFFFULL);
}

std::optional<std::string> canonical_device_id(std::string_view id, const DeviceMap& cache)
{
    if (auto it = cache.find(std::string(id)); it != cache.end()) return it->second.address;
    if (auto address = parse_bluetooth_address(id)) return format_bluetooth_address(*address);
    return std::nullopt;
}

bool same_device_id(std::string_view a, std::string_view b, const DeviceMap& cache)
{
    if (a == b) return true;
    auto ca = canonical_device_id(a, cache);
    if (!ca) return false;
    auto cb = canonical_device_id(b, cache);
    return cb && *ca == *cb;
}

std::vector<std::string> candidate_device_ids(const DeviceMap& cache, std::string_view first, std::string_view second)
{
    std::vector<std::string> ids;
    for (const auto& [key, record] : cache) {
        if (same_device_id(record.id, first, cache) || same_device_id(record.id, second, cache)) {
            ids.push_back(record.id);
            ids.push_back(record.address);
        }
    }
    return ids;
}

}  // namespace kestro::bluetooth
