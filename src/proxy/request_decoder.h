// Reading a `ProxyRequest` from the page's JSON, with the JSON reader's own error texts.
#pragma once

#include "proxy/proxy_types.h"

#include <expected>
#include <string>

namespace kestro {

// The decoder's description of what it expects, quoted by its error texts.
inline constexpr const char* EXPECTED_PROXY_REQUEST = "struct ProxyRequest";

// Accepts an object (keys visited in ascending byte order, unknown keys skipped) or an array of
// exactly five elements (url, method, headers, body, query_params). The limits "timeout_ms" and
// "max_response_bytes" (whole numbers from 1 to 4294967295, null for none) are read from the
// object form only, so that the array form and its length texts stay as they are. Returns the
// bare reason on failure, for example "missing field `url`" or
// "invalid length 4, expected struct ProxyRequest with 5 elements".
[[nodiscard]] std::expected<ProxyRequest, std::string> decode_proxy_request(const Json& value);

}  // namespace kestro
