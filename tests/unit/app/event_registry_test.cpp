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

    EXPECT_EQ(encode_reply(true, "\"Hi\""), "1\"Hi\"");
    EXPECT_EQ(encode_reply(false, "Command GREET not found"), "0Command GREET not found");
}

}  // namespace
}  // namespace kestro
