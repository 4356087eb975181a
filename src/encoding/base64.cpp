#include "encoding/base64.h"

#include <array>

namespace kestro {

namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> decoding_table()
{
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    for (std::size_t i = 0; i < ALPHABET.size(); ++i)
        table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::int8_t>(i);
    return table;
}

constexpr auto DECODING = decoding_table();

}  // namespace

// Our own loop rather than GLib's encoder: every capture buffer is encoded here, and GLib's step
// encoder costs more per buffer than this loop, which writes straight into the string it returns.
std::string base64_encode(std::span<const std::uint8_t> bytes)
{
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

std::string base64_encode(std::string_view bytes)
{
    return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::string> base64_decode(std::string_view text)
{
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int padding = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
        std::uint32_t group = 0;
        for (int k = 0; k < 4 - padding; ++k) {
            std::int8_t value = DECODING[static_cast<unsigned char>(text[i + k])];
            if (value < 0) return std::nullopt;
            group |= static_cast<std::uint32_t>(value) << (18 - 6 * k);
        }
        out += static_cast<char>(group >> 16);
        if (padding < 2) out += static_cast<char>(group >> 8);
        if (padding < 1) out += static_cast<char>(group);
        // The bits that no byte uses must be zero, so that each byte string has one encoding.
        if ((padding == 1 && (group & 0xFF)) || (padding == 2 && (group & 0xFFFF))) return std::nullopt;
    }
    return out;
}

}  // namespace kestro
