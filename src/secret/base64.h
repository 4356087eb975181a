// Base64 with the standard alphabet and padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestro {

[[nodiscard]] std::string base64_encode(std::string_view bytes);

// The bytes of a canonical encoding: nullopt for any character outside the alphabet, a length
// that is not a multiple of four, misplaced padding or non-zero unused bits.
[[nodiscard]] std::optional<std::string> base64_decode(std::string_view text);

}  // namespace kestro
