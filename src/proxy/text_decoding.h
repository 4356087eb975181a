// Decoding a response body to text the way browsers do (WHATWG Encoding Standard): a byte order
// mark wins, then the charset label, UTF-8 when there is none or it names no encoding; malformed
// input becomes U+FFFD. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestro {

// The canonical name of the encoding a label stands for ("latin1" → "windows-1252"), after
// trimming ASCII white space and ignoring ASCII case; nothing when the label names no encoding.
[[nodiscard]] std::optional<std::string_view> encoding_for_label(std::string_view label);

// The "charset" parameter of a Content-Type header's value, when the value parses as a media type.
[[nodiscard]] std::optional<std::string> charset_parameter(std::string_view value);

// `bytes` decoded to UTF-8 text; `label` is the charset label, if any. Valid UTF-8 comes back in
// the buffer it came in.
[[nodiscard]] std::string decode_text(std::string bytes, std::optional<std::string_view> label);

}  // namespace kestro
