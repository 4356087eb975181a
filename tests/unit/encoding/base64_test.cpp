#include "encoding/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kestro {
namespace {

TEST(Base64, EncodesAndDecodesTheStandardVectors)
{
    struct Case {
        std::string bytes;
        std::string text;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"", ""},
             {"f", "Zg=="},
             {"fo", "Zm8="},
             {"foo", "Zm9v"},
             {"foobar", "Zm9vYmFy"},
             {std::string("\0\xff\xfe", 3), "AP/+"},
         }) {
        EXPECT_EQ(base64_encode(c.bytes), c.text);
        EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
    }
}

TEST(Base64, RejectsEverythingButTheCanonicalForm)
{
    for (const char* text :
         {"Zg", "Zg=", "Z===", "====", "Zh==", "Zm9=", "Zm9v YmFy", "Zg==Zg==", "*AAA", "-_8=", "Zm9v\n", "=Zm9"})
        EXPECT_FALSE(base64_decode(text)) << text;
}

// The strict decoder reads back whatever the encoder writes, whichever remainder the length
// leaves and whichever bits the last group carries: the audio tests decode every PCM payload with
// it, so a payload it refused would read as no audio at all.
TEST(Base64, DecodesEveryEncodingItWrites)
{
    for (std::size_t length = 0; length <= 64; ++length) {
        std::vector<std::uint8_t> bytes(length);
        for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(0xFF - i * 37);
        auto decoded = base64_decode(base64_encode(bytes));
        ASSERT_TRUE(decoded) << "length " << length;
        EXPECT_EQ(*decoded, std::string(bytes.begin(), bytes.end())) << "length " << length;
    }
}

}  // namespace
}  // namespace kestro
