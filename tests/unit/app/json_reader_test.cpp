#include "app/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace kestro {
namespace {

constexpr std::size_t DEPTH = 8;
const std::string R = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// What a page's JSON.stringify writes for strings with lone surrogates, and what the reader makes
// of it: each lone surrogate is one U+FFFD, as a browser's text decoding gives; pairs and every
// other escape read as before.
TEST(JsonReader, ReadsEachLoneSurrogateEscapeAsTheReplacementCharacter)
{
    struct Case {
        const char* what;
        std::string json;
        std::string text;
    };
    const Case cases[] = {
        {"a high one alone", R"("\ud800")", R},
        {"a low one alone", R"("a\udc00b")", "a" + R + "b"},
        {"upper-case digits", R"("\uDBFF")", R},
        {"a high one at the end, cut off", R"("text\ud83d")", "text" + R},
        {"a high one before a character", R"("\ud800x")", R + "x"},
        {"a high one before another escape", R"("\ud800\n\u0041")", R + "\nA"},
        {"two high ones", R"("\ud800\ud800")", R + R},
        {"a low one before a high one", R"("\udc00\ud800")", R + R},
        {"a high one before a pair", R"("\ud800\ud83d\ude00")", R + "\xF0\x9F\x98\x80"},
        {"a pair and a low one after it", R"("\ud83d\ude00\ude00")", "\xF0\x9F\x98\x80" + R},
        {"a pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {"an escaped backslash before u", R"("\\ud800")", "\\ud800"},
        {"an escaped backslash, then a lone one", R"("\\\ud800")", "\\" + R},
        {"no surrogate", R"("\u00e9\u4e2d")", "\xC3\xA9\xE4\xB8\xAD"},
        {"a NUL", R"("a\u0000b")", std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        auto value = read_json(c.json, DEPTH);
        ASSERT_TRUE(value) << c.what << ": " << value.error().message;
        EXPECT_EQ(value->get<std::string>(), c.text) << c.what;
    }

    // In keys, deep inside, and many of them in one text.
    auto keyed = read_json(R"({"k\udfff":[{"t":"x\ud800y"}],"n":1})", DEPTH);
    ASSERT_TRUE(keyed) << keyed.error().message;
    EXPECT_EQ(keyed->dump(), "{\"k" + R + "\":[{\"t\":\"x" + R + "y\"}],\"n\":1}");
    std::string many = "[";
    for (int i = 0; i < 1000; ++i) many += R"("\ud800",)";
    auto list = read_json(many + "1]", DEPTH);
    ASSERT_TRUE(list) << list.error().message;
    EXPECT_EQ((*list)[999].get<std::string>(), R);
}

TEST(JsonReader, StillRefusesWhatIsNoJson)
{
    struct Case {
        const char* what;
        std::string json;
        std::string message;
    };
    const Case cases[] = {
        {"an escape cut short", R"("\ud8")",
         "parse error at line 1, column 6: syntax error while parsing value - invalid string: '\\u' must be "
         "followed by 4 hex digits"},
        {"a raw encoded surrogate", "\"\xED\xA0\x80\"",
         "parse error at line 1, column 3: syntax error while parsing value - invalid string: ill-formed UTF-8 "
         "byte"},
        {"a backslash outside a string", R"([\ud800])",
         "parse error at line 1, column 2: syntax error while parsing value - invalid literal"},
    };
    for (const auto& c : cases) {
        auto value = read_json(c.json, DEPTH);
        ASSERT_FALSE(value) << c.what;
        EXPECT_EQ(value.error().kind, JsonReadError::Kind::syntax) << c.what;
        EXPECT_EQ(value.error().message, c.message) << c.what;
    }
}

}  // namespace
}  // namespace kestro
