// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kestro {

[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace kestro
