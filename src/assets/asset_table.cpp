#include "assets/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace kestro {

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

bool ends_with(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

const AssetEntry* AssetTable::find(std::string_view key) const
{
    auto it = std::ranges::lower_bound(m_entries, key, {}, &AssetEntry::key);
    return it != m_entries.end() && it->key == key ? &*it : nullptr;
}

std::optional<std::string> resolve_asset_key(const AssetTable& table, std::string_view url_path)
{
    std::string_view raw = url_path.substr(0, url_path.find_first_of("?#"));
    if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
    std::string path = percent_decode(raw);
    if (path.empty())
        path = "index.html";
    else if (path.front() == '/')
        path.erase(0, 1);

    const std::array<std::string, 4> candidates{"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                                std::string("/index.html")};
    for (const auto& key : candidates)
        if (table.find(key)) return key;
    return std::nullopt;
}

std::expected<std::vector<std::uint8_t>, std::string> brotli_decompress(std::span<const std::uint8_t> compressed)
{
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::unexpected(std::string("out of memory"));
    std::vector<std::uint8_t> out;
    std::array<std::uint8_t, std::size_t{64} * 1024> chunk{};
    const std::uint8_t* next_in = compressed.data();
    std::size_t available_in = compressed.size();
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::uint8_t* next_out = chunk.data();
        std::size_t available_out = chunk.size();
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        out.insert(out.end(), chunk.data(), next_out);
    }
    std::string error =
        result == BROTLI_DECODER_RESULT_SUCCESS
            ? std::string()
            : std::string("corrupt asset: ") + BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state));
    BrotliDecoderDestroyInstance(state);
    if (!error.empty()) return std::unexpected(error);
    return out;
}

std::string content_type_for(std::string_view key, std::span<const std::uint8_t> data)
{
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> BY_EXTENSION{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".gif", "image/gif"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".webp", "image/webp"},
        {".ico", "image/vnd.microsoft.icon"},
        {".json", "application/json"},
        {".woff2", "font/woff2"},
        {".wasm", "application/wasm"},
    }};
    for (const auto& [extension, type] : BY_EXTENSION)
        if (ends_with(key, extension)) return std::string(type);
    auto starts = [&](std::string_view magic) {
        return data.size() >= magic.size() &&
               std::equal(magic.begin(), magic.end(), data.begin(),
                          [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
    };
    if (starts("\x89PNG")) return "image/png";
    if (starts("GIF8")) return "image/gif";
    if (starts("<!doctype html") || starts("<!DOCTYPE html") || starts("<html")) return "text/html";
    return "application/octet-stream";
}

std::expected<ResolvedAsset, std::string> load_asset(const AssetTable& table, std::string_view url_path)
{
    auto key = resolve_asset_key(table, url_path);
    if (!key) return std::unexpected(std::string("asset not found: ") + std::string(url_path));
    auto data = brotli_decompress(table.find(*key)->compressed);
    if (!data) return std::unexpected(data.error());
    std::string type = content_type_for(*key, *data);
    return ResolvedAsset{std::move(*key), std::move(*data), std::move(type)};
}

}  // namespace kestro
