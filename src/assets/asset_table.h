// The page assets built into the program: each file of the front-end build, Brotli-compressed,
// looked up by its path.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestro {

struct AssetEntry {
    std::string_view key;  // path with a leading "/", for example "/index.html"
    std::span<const std::uint8_t> compressed;
};

class AssetTable {
public:
    // `entries` must be sorted by key.
    explicit AssetTable(std::span<const AssetEntry> entries) : m_entries(entries) {}

    // The table generated from the front-end build.
    [[nodiscard]] static AssetTable embedded();

    [[nodiscard]] const AssetEntry* find(std::string_view key) const;
    [[nodiscard]] std::span<const AssetEntry> entries() const { return m_entries; }

private:
    std::span<const AssetEntry> m_entries;
};

struct ResolvedAsset {
    std::string key;                 // the key that was served
    std::vector<std::uint8_t> data;  // decompressed
    std::string content_type;
};

// Resolves the path of a request URL (query and fragment already dropped or not) to an asset:
// the path itself, then path + ".html", path + "/index.html", and finally "index.html".
// Returns the key that exists, or nothing when even "/index.html" is absent.
[[nodiscard]] std::optional<std::string> resolve_asset_key(const AssetTable& table, std::string_view url_path);

// Resolves and decompresses; fails with a text when no asset matches or the data is corrupt.
[[nodiscard]] std::expected<ResolvedAsset, std::string> load_asset(const AssetTable& table, std::string_view url_path);

[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> brotli_decompress(
    std::span<const std::uint8_t> compressed);

// By the file's name, falling back to a sniff of its first bytes.
[[nodiscard]] std::string content_type_for(std::string_view key, std::span<const std::uint8_t> data);

}  // namespace kestro
