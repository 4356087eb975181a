#include "proxy/request_decoder.h"

#include "app/arguments.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace kestro {

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::expected<std::string, std::string> decode_text(const Json& value)
{
    if (!value.is_string()) return std::unexpected(invalid_type_text(value, "a string"));
    return value.get<std::string>();
}

// A map of text values, or nothing when the value is null.
std::expected<std::optional<Pairs>, std::string> decode_text_map(const Json& value)
{
    if (value.is_null()) return std::nullopt;
    if (!value.is_object()) return std::unexpected(invalid_type_text(value, "a map"));
    Pairs pairs;
    pairs.reserve(value.size());
    for (const auto& [name, entry] : value.items()) {
        if (!entry.is_string()) return std::unexpected(invalid_type_text(entry, "a string"));
        pairs.emplace_back(name, entry.get<std::string>());
    }
    return pairs;
}

// A limit: none when null, else a whole number from 1 to 4294967295. Zero is refused rather than
// read as "no limit", which is what it would mean to the HTTP client.
std::expected<std::optional<std::uint32_t>, std::string> decode_limit(const Json& value)
{
    if (value.is_null()) return std::nullopt;
    if (!value.is_number_integer()) return std::unexpected(invalid_type_text(value, "a nonzero u32"));
    bool fits = value.is_number_unsigned()
                    ? value.get<std::uint64_t>() >= 1 && value.get<std::uint64_t>() <= UINT32_MAX
                    : value.get<std::int64_t>() >= 1 && value.get<std::int64_t>() <= std::int64_t{UINT32_MAX};
    if (fits) return static_cast<std::uint32_t>(value.get<std::uint64_t>());
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected a nonzero u32", value.dump()));
}

enum class Field { url, method, headers, body, query_params, timeout_ms, max_response_bytes };

// Decodes one field into `request`; the invalid-type text when its value has the wrong type.
std::expected<void, std::string> decode_field(Field field, const Json& value, ProxyRequest& request)
{
    switch (field) {
        case Field::url:
        case Field::method: {
            auto text = decode_text(value);
            if (!text) return std::unexpected(text.error());
            (field == Field::url ? request.url : request.method) = std::move(*text);
            return {};
        }
        case Field::headers:
        case Field::query_params: {
            auto map = decode_text_map(value);
            if (!map) return std::unexpected(map.error());
            (field == Field::headers ? request.headers : request.query_params) = std::move(*map);
            return {};
        }
        case Field::body:
            if (!value.is_null()) request.body = value;
            return {};
        case Field::timeout_ms:
        case Field::max_response_bytes: {
            auto limit = decode_limit(value);
            if (!limit) return std::unexpected(limit.error());
            (field == Field::timeout_ms ? request.timeout_ms : request.max_response_bytes) = *limit;
            return {};
        }
    }
    return {};
}

std::expected<ProxyRequest, std::string> decode_object(const Json& object)
{
    ProxyRequest request;
    bool seen_url = false;
    bool seen_method = false;
    // The JSON object keeps its keys in ascending byte order, which is the order the first
    // wrong-typed field is looked for in.
    for (const auto& [key, value] : object.items()) {
        Field field;
        if (key == "url")
            field = Field::url, seen_url = true;
        else if (key == "method")
            field = Field::method, seen_method = true;
        else if (key == "headers")
            field = Field::headers;
        else if (key == "body")
            field = Field::body;
        else if (key == "query_params")
            field = Field::query_params;
        else if (key == "timeout_ms")
            field = Field::timeout_ms;
        else if (key == "max_response_bytes")
            field = Field::max_response_bytes;
        else
            continue;
        if (auto ok = decode_field(field, value, request); !ok) return std::unexpected(ok.error());
    }
    if (!seen_url) return std::unexpected("missing field `url`");
    if (!seen_method) return std::unexpected("missing field `method`");
    return request;
}

std::expected<ProxyRequest, std::string> decode_array(const Json& array)
{
    constexpr std::array FIELDS{Field::url, Field::method, Field::headers, Field::body, Field::query_params};
    ProxyRequest request;
    for (std::size_t i = 0; i < FIELDS.size(); ++i) {
        if (i == array.size())
            return std::unexpected(
                fmt::format("invalid length {}, expected {} with 5 elements", i, EXPECTED_PROXY_REQUEST));
        if (auto ok = decode_field(FIELDS[i], array[i], request); !ok) return std::unexpected(ok.error());
    }
    if (array.size() > FIELDS.size())
        return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", array.size()));
    return request;
}

}  // namespace

std::expected<ProxyRequest, std::string> decode_proxy_request(const Json& value)
{
    if (value.is_object()) return decode_object(value);
    if (value.is_array()) return decode_array(value);
    return std::unexpected(invalid_type_text(value, EXPECTED_PROXY_REQUEST));
}

}  // namespace kestro
