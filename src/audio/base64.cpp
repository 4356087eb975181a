#include "audio/base64.h"

namespace kestro {

std::string base64_encode(std::span<const std::uint8_t> bytes)
{
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text((bytes.size() + 2) / 3 * 4, '=');
    std::size_t in = 0;
    std::size_t out = 0;
    for (; in + 3 <= bytes.size(); in += 3) {
        std::uint32_t group = std::uint32_t(bytes[in]) << 16 | std::uint32_t(bytes[in + 1]) << 8 | bytes[in + 2];
        text[out++] = ALPHABET[group >> 18];
        text[out++] = ALPHABET[group >> 12 & 63];
        text[out++] = ALPHABET[group >> 6 & 63];
        text[out++] = ALPHABET[group & 63];
    }
    if (std::size_t rest = bytes.size() - in; rest > 0) {
        std::uint32_t group = std::uint32_t(bytes[in]) << 16 | (rest == 2 ? std::uint32_t(bytes[in + 1]) << 8 : 0);
        text[out++] = ALPHABET[group >> 18];
        text[out++] = ALPHABET[group >> 12 & 63];
        if (rest == 2) text[out] = ALPHABET[group >> 6 & 63];
    }
    return text;
}

}  // namespace kestro
