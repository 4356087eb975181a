#include "shell/event_registry.h"
#include "shell/page_message.h"

#include <gtest/gtest.h>

namespace kestro {
namespace {

TEST(EventNames, AllowOnlyTheSafeCharacters)
{
    for (const char* good : {"language_change", "bluetooth://button-event", "a", "A-9/_:"})
        EXPECT_TRUE(is_valid_event_name(good)) << good;
    for (const char* bad : {"", "with space", "dot.ted", "ümlaut", "semi;colon", "quote\""})
        EXPECT_FALSE(is_valid_event_name(bad)) << bad;
}

TEST(EventRegistry, DeliversPerViewInRegistrationOrder)
{
    EventRegistry registry;
    auto a1 = registry.listen(1, "subtitle_message", 10);
    auto b1 = registry.listen(2, "subtitle_message", 20);
    auto a2 = registry.listen(1, "subtitle_message", 11);
    registry.listen(2, "other", 21);

    auto targets = registry.targets("subtitle_message");
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[0].first, 1u);
    EXPECT_EQ(targets[0].second, (std::vector<EventRegistry::Target>{{10, a1}, {11, a2}}));
    EXPECT_EQ(targets[1].second, (std::vector<EventRegistry::Target>{{20, b1}}));

    registry.unlisten(1, "subtitle_message", a1);
    registry.unlisten(2, "subtitle_message", a2);  // another view's id: nothing happens
    targets = registry.targets("subtitle_message");
    ASSERT_EQ(targets.size(), 2u);
    using Targets = std::vector<EventRegistry::Target>;
    for (const auto& [view, list] : targets) EXPECT_EQ(list, (view == 1 ? Targets{{11, a2}} : Targets{{20, b1}}));

    registry.forget_view(2);
    EXPECT_EQ(registry.targets("subtitle_message").size(), 1u);
    EXPECT_TRUE(registry.targets("other").empty());
    EXPECT_TRUE(registry.has_listeners("subtitle_message"));
    EXPECT_FALSE(registry.has_listeners("other"));
    EXPECT_TRUE(registry.targets("never").empty());
}

TEST(PageMessages, CarryJsonOrBytes)
{
    auto json = parse_page_message(R"({"cmd":"greet","args":{"name":"Ada"}})");
    ASSERT_TRUE(json);
    EXPECT_EQ(json->command, "greet");
    EXPECT_EQ(std::get<Json>(json->payload)["name"], "Ada");

    auto bytes = parse_page_message(R"({"cmd":"greet","bytes":[0,255,7]})");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::get<std::vector<std::uint8_t>>(bytes->payload), (std::vector<std::uint8_t>{0, 255, 7}));

    for (const char* bad : {"", "[]", R"({"args":{}})", R"({"cmd":1})", R"({"cmd":"x","bytes":[256]})"})
        EXPECT_FALSE(parse_page_message(bad)) << bad;

    // A byte that only looks small once cut to 32 bits is still refused.
    EXPECT_FALSE(parse_page_message(R"({"cmd":"x","bytes":[4294967296]})"));

    EXPECT_EQ(encode_reply(true, "\"Hi\""), "1\"Hi\"");
    EXPECT_EQ(encode_reply(false, "Command GREET not found"), "0Command GREET not found");
}

std::string nested(std::size_t levels)
{
    return std::string(levels, '[') + std::string(levels, ']');
}

TEST(PageMessages, NestingIsBoundedAtTheirReading)
{
    // The envelope is the first level: arguments may nest 127 deep.
    auto deepest = parse_page_message(R"({"cmd":"x","args":)" + nested(127) + "}");
    ASSERT_TRUE(deepest) << deepest.error();
    const Json* inner = &std::get<Json>(deepest->payload);
    for (int level = 1; level < 127; ++level) inner = &inner->at(0);
    EXPECT_EQ(*inner, Json::array());

    const std::string refused = "page message refused: its arguments are nested deeper than 128 levels";
    for (std::size_t levels : {128, 100000, 1000000})
        EXPECT_EQ(parse_page_message(R"({"cmd":"x","args":{"a":)" + nested(levels) + "}}"), std::unexpected(refused))
            << levels;
    std::string objects;
    for (int i = 0; i < 200; ++i) objects += R"({"a":)";
    objects += "1" + std::string(200, '}');
    EXPECT_EQ(parse_page_message(R"({"cmd":"x","args":)" + objects + "}"), std::unexpected(refused));
}

TEST(PageMessages, ALoneSurrogateAsAPageWritesItIsRead)
{
    auto message = parse_page_message(R"({"cmd":"greet","args":{"name":"a\ud800b\udc00"}})");
    ASSERT_TRUE(message) << message.error();
    EXPECT_EQ(std::get<Json>(message->payload)["name"].get<std::string>(),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
}

TEST(PageMessages, WhatNoReaderAcceptsIsRefusedWithTheReason)
{
    struct Case {
        std::string text;
        std::string reason;
    };
    const Case cases[] = {
        {"{\"cmd\":\"greet\",\"args\":{\"name\":\"\xed\xa0\x80\"}}",
         "parse error at line 1, column 33: syntax error while parsing value - invalid string: ill-formed UTF-8 "
         "byte"},
        {R"({"cmd":"greet","args":1e400})", "number overflow parsing '1e400'"},
        {"",
         "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
         "expected '[', '{', or a literal"},
    };
    for (const auto& c : cases) {
        auto message = parse_page_message(c.text);
        ASSERT_FALSE(message) << c.text;
        EXPECT_EQ(message.error(), "malformed page message: " + c.reason) << c.text;
    }

    // A megabyte string is no trouble, and a refusal does not echo it.
    std::string big(1 << 20, 'x');
    auto fine = parse_page_message(R"({"cmd":"greet","args":{"name":")" + big + R"("}})");
    ASSERT_TRUE(fine);
    EXPECT_EQ(std::get<Json>(fine->payload)["name"].get<std::string>().size(), big.size());
    auto cut = parse_page_message(R"({"cmd":"greet","args":{"name":")" + big + "\xed\xa0\x80\"}}");
    ASSERT_FALSE(cut);
    EXPECT_LT(cut.error().size(), 300u);
}

}  // namespace
}  // namespace kestro
