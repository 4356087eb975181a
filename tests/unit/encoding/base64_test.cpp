#include "encoding/base64.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kestro
