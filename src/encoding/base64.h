// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks), for the PCM of the audio
// events and for the protected form of the stored token.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestro {

[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string base64_encode(std::string_view bytes);

// The bytes of a canonical encoding: nullopt for any character outside the alphabet, a length
// that is not a multiple of four, misplaced padding or non-zero unused bits.
[[nodiscard]] std::optional<std::string> base64_decode(std::string_view text);

}  // namespace kestro
