#include "proxy/text_decoding.h"

#include <gtest/gtest.h>

namespace kestro {
namespace {

using namespace std::string_literals;

TEST(TextDecoding, LabelsFollowTheWhatwgTable)
{
    EXPECT_EQ(encoding_for_label("latin1"), "windows-1252");
    EXPECT_EQ(encoding_for_label(" ISO-8859-1\t"), "windows-1252");
    EXPECT_EQ(encoding_for_label("US-ASCII"), "windows-1252");
    EXPECT_EQ(encoding_for_label("utf8"), "UTF-8");
    EXPECT_EQ(encoding_for_label("utf-16"), "UTF-16LE");
    EXPECT_EQ(encoding_for_label("gb2312"), "GBK");
    EXPECT_EQ(encoding_for_label("iso-2022-kr"), "replacement");
    EXPECT_EQ(encoding_for_label("Shift_JIS"), "Shift_JIS");
    EXPECT_EQ(encoding_for_label("utf-7"), std::nullopt);
    EXPECT_EQ(encoding_for_label("latin 1"), std::nullopt);
    EXPECT_EQ(encoding_for_label(""), std::nullopt);
}

TEST(TextDecoding, CharsetParameterOfAMediaType)
{
    EXPECT_EQ(charset_parameter("text/html; charset=ISO-8859-1"), "ISO-8859-1");
    EXPECT_EQ(charset_parameter("text/plain;CHARSET=\"utf-16\""), "utf-16");
    EXPECT_EQ(charset_parameter("application/json; q=1; charset=koi8-r"), "koi8-r");
    EXPECT_EQ(charset_parameter("text/plain"), std::nullopt);
    EXPECT_EQ(charset_parameter("text/plain;"), std::nullopt);
    // Not media types: no charset, so UTF-8.
    EXPECT_EQ(charset_parameter("charset=latin1"), std::nullopt);
    EXPECT_EQ(charset_parameter("text; charset=latin1"), std::nullopt);
    EXPECT_EQ(charset_parameter("text/plain; charset"), std::nullopt);
    EXPECT_EQ(charset_parameter("text/plain; charset=\"latin1"), std::nullopt);
}

TEST(TextDecoding, ByteOrderMarkThenLabelThenUtf8)
{
    struct Case {
        std::string bytes;
        std::optional<std::string_view> label;
        std::string text;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"plain", std::nullopt, "plain"},
             {"\xEF\xBB\xBFhello", std::nullopt, "hello"},
             {"\xEF\xBB\xBF\xC3\xA9", "latin1", "\xC3\xA9"},  // the mark wins over the label
             {"\xFF\xFEh\0i\0"s, "utf-8", "hi"},
             {"\xFE\xFF\0h\0i"s, std::nullopt, "hi"},
             {"caf\xE9 \x80", "ISO-8859-1", "caf\xC3\xA9 \xE2\x82\xAC"},  // latin1 is windows-1252
             {"caf\xE9", "no-such-charset", "caf\xEF\xBF\xBD"},
             {"h\0i\0"s, "utf-16", "hi"},
             {"\0h\0i"s, "utf-16be", "hi"},
             {"h\0\0\xD8"s, "utf-16le", "h\xEF\xBF\xBD"},  // a high surrogate cut off
             {"\xC1\xFF", "koi8-r", "\xD0\xB0\xD0\xAA"},
             {"\x82\xA0", "shift_jis", "\xE3\x81\x82"},
             {"\xC4\xE3\xBA\xC3", "gb2312", "\xE4\xBD\xA0\xE5\xA5\xBD"},
             {"\xA4\xA4", "big5", "\xE4\xB8\xAD"},
             // A lead byte followed by ASCII: one U+FFFD, and the ASCII byte is kept.
             {"\x81 a", "gbk", "\xEF\xBF\xBD a"},
             {"\x82 a", "shift_jis", "\xEF\xBF\xBD a"},
             {"\xB0 a", "euc-kr", "\xEF\xBF\xBD a"},
             {"a\x82", "shift_jis", "a\xEF\xBF\xBD"},
             {"\xB0\xA1", "euc-kr", "\xEA\xB0\x80"},
             {"\x1B$B$\"\x1B(B", "iso-2022-jp", "\xE3\x81\x82"},
             {"\xFF", "windows-1253", "\xEF\xBF\xBD"},  // unmapped: U+FFFD, not U+001A
             {"\xAE\xBE", "koi8-u", "\xD1\x9E\xD0\x8E"},
             {"\xA1\xFC", "tis-620", "\xE0\xB8\x81\xEF\xBF\xBD"},
             {"\xF0", "mac", "\xEF\xA3\xBF"},
             {"\x41\x80", "x-user-defined", "A\xEF\x9E\x80"},
             {"\xAA\xA4\xFE", "iso-8859-16", "\xC8\x98\xE2\x82\xAC\xC8\x9B"},
             {"anything", "iso-2022-cn", "\xEF\xBF\xBD"},
             {"", "iso-2022-cn", ""},
         }) {
        EXPECT_EQ(decode_text(c.bytes, c.label), c.text) << c.bytes << " as " << c.label.value_or("none");
    }
}

// One U+FFFD for each maximal ill-formed subsequence, as the Encoding Standard counts them.
TEST(TextDecoding, MalformedUtf8)
{
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string bytes;
        std::string text;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"a\x80z", "a" + R + "z"},
             {"\xC0\xAF", R + R},                       // overlong lead bytes are never valid
             {"\xE0\x80\x80", R + R + R},               // E0 needs A0..BF next
             {"\xED\xA0\x80", R + R + R},               // a surrogate
             {"\xF0\x9F\x98", R},                       // a truncated four-byte sequence
             {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // the whole one
             {"\xF4\x90\x80\x80", R + R + R + R},       // above U+10FFFF
             {"\xE2\x82z", R + "z"},
             {"\xFF", R},
         }) {
        EXPECT_EQ(decode_text(c.bytes, std::nullopt), c.text);
    }
}

}  // namespace
}  // namespace kestro
