// The argument and the result of `proxy_request`.
#pragma once

#include "app/invoke.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestro {

// A request a page describes. Header and parameter maps hold each name once.
struct ProxyRequest {
    std::string url;
    std::string method;  // in any letter case, as the page gave it
    std::optional<std::vector<std::pair<std::string, std::string>>> headers;
    std::optional<Json> body;  // never holds null: a null body counts as absent
    std::optional<std::vector<std::pair<std::string, std::string>>> query_params;
    // How long the request may take, connecting included; none: as long as the network takes.
    std::optional<std::uint32_t> timeout_ms;
    // The longest response body taken; a longer one fails the request as it arrives.
    std::optional<std::uint32_t> max_response_bytes;
};

struct ProxyResponse {
    std::uint16_t status = 0;
    // Names in lower case, each once, values of TAB and printable ASCII only.
    std::vector<std::pair<std::string, std::string>> headers;
    Json body;                        // the parsed JSON body, or null
    std::optional<std::string> text;  // the body as text; empty exactly when `body` holds the value
};

// The result object as compact JSON text, its keys in the order the pages receive them:
// "status", "headers", "body", "text", "error" (always null: failures are rejections). Written
// into one buffer of the final size, so that a large body is not held once more as a JSON value
// and again as its text.
[[nodiscard]] std::string to_json_text(ProxyResponse response);

}  // namespace kestro
