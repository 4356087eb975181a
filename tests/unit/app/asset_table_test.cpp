#include "assets/asset_table.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestro {
namespace {

std::vector<std::uint8_t> compress(std::string_view text)
{
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t size = out.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                          reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
    out.resize(size);
    return out;
}

class AssetResolution : public testing::Test {
protected:
    std::vector<std::uint8_t> index = compress("<!doctype html><title>main</title>");
    std::vector<std::uint8_t> subtitle = compress("<!doctype html><title>subtitle</title>");
    std::vector<std::uint8_t> script = compress("console.log(1)");
    std::vector<std::uint8_t> nested = compress("<!doctype html>docs");
    std::vector<AssetEntry> entries{
        {"/assets/main-AbC.js", script},
        {"/docs/index.html", nested},
        {"/index.html", index},
        {"/subtitle.html", subtitle},
    };
    AssetTable table{entries};
};

TEST_F(AssetResolution, FollowsTheFallbacks)
{
    struct Case {
        const char* path;
        const char* key;
    };
    for (auto [path, key] : std::initializer_list<Case>{
             {"/index.html", "/index.html"},
             {"/subtitle.html", "/subtitle.html"},
             {"/subtitle", "/subtitle.html"},
             {"/subtitle/", "/subtitle.html"},
             {"/main", "/index.html"},
             {"/favicon.ico", "/index.html"},
             {"/", "/index.html"},
             {"", "/index.html"},
             {"/docs", "/docs/index.html"},
             {"/assets/main-AbC.js", "/assets/main-AbC.js"},
             {"/assets/main-AbC.js?v=2#top", "/assets/main-AbC.js"},
             {"/assets/main%2DAbC.js", "/assets/main-AbC.js"},
             {"/%73ubtitle", "/subtitle.html"},
             {"/assets/main-abc.js", "/index.html"},
         }) {
        EXPECT_EQ(resolve_asset_key(table, path), key) << "path " << path;
    }
}

TEST_F(AssetResolution, ServesDecompressedBytesWithTheirType)
{
    auto asset = load_asset(table, "/subtitle");
    ASSERT_TRUE(asset) << asset.error();
    EXPECT_EQ(std::string(asset->data.begin(), asset->data.end()), "<!doctype html><title>subtitle</title>");
    EXPECT_EQ(asset->content_type, "text/html");
    auto js = load_asset(table, "/assets/main-AbC.js");
    ASSERT_TRUE(js);
    EXPECT_EQ(js->content_type, "text/javascript");
}

TEST(AssetTableWithoutIndex, HasNothingToFallBackTo)
{
    std::vector<std::uint8_t> data = compress("x");
    std::vector<AssetEntry> entries{{"/other.html", data}};
    AssetTable table(entries);
    EXPECT_EQ(resolve_asset_key(table, "/missing"), std::nullopt);
    EXPECT_FALSE(load_asset(table, "/missing"));
}

TEST(AssetData, CorruptStreamFailsThatRequestOnly)
{
    std::vector<std::uint8_t> garbage{0xff, 0xff, 0xff, 0x00, 0x12};
    EXPECT_FALSE(brotli_decompress(garbage));
}

TEST(ContentType, ByNameThenByContent)
{
    const std::vector<std::uint8_t> none;
    const std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G'};
    EXPECT_EQ(content_type_for("/a.css", none), "text/css");
    EXPECT_EQ(content_type_for("/a.svg", none), "image/svg+xml");
    EXPECT_EQ(content_type_for("/a.gif", none), "image/gif");
    EXPECT_EQ(content_type_for("/blob", png), "image/png");
    EXPECT_EQ(content_type_for("/blob", none), "application/octet-stream");
}

}  // namespace
}  // namespace kestro
