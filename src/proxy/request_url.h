// The URL text a request goes out with. A page's URL leaves byte for byte as the page gave it, so
// that a signed URL stays valid: its escapes keep their letter case and nothing is decoded or
// encoded again. Only what the proxy adds itself is encoded here, in upper-case hexadecimal.
#pragma once

#include <string>
#include <string_view>

namespace kestro {

// `url` with each blank and each byte above 0x7E after the host (in the path, query and fragment)
// percent-encoded, as browsers do with what a user typed; everything else, existing escapes
// included, unchanged.
[[nodiscard]] std::string escape_url_bytes(std::string_view url);

// `url` with `pairs` (already form-encoded, "a=1&b=2") appended to its query, after "&" when the
// query is not empty, and before any fragment. When the query ends up empty, its "?" goes.
[[nodiscard]] std::string append_to_query(std::string_view url, std::string_view pairs);

}  // namespace kestro
