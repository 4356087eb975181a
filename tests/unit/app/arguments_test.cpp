#include "app/arguments.h"

#include <gtest/gtest.h>

namespace kestro {
namespace {

Invoke make_invoke(std::string command, Payload payload)
{
    return Invoke{std::move(command), std::move(payload), "main", Responder()};
}

struct StringCase {
    const char* name;
    Payload payload;
    std::expected<std::string, std::string> expected;
};

void PrintTo(const StringCase& c, std::ostream* os)
{
    *os << c.name;
}

class StringArgument : public testing::TestWithParam<StringCase> {};

TEST_P(StringArgument, ReadsOrExplains)
{
    const auto& c = GetParam();
    EXPECT_EQ(string_argument(make_invoke("greet", c.payload), "name"), c.expected);
}

const std::string PREFIX = "invalid args `name` for command `greet`: ";

INSTANTIATE_TEST_SUITE_P(
    Cases, StringArgument,
    testing::Values(
        StringCase{"text", Json{{"name", "Ada"}}, "Ada"}, StringCase{"empty_text", Json{{"name", ""}}, ""},
        StringCase{"extra_keys_ignored", Json{{"name", "Ada"}, {"other", 1}}, "Ada"},
        StringCase{"missing_key", Json::object(), std::unexpected(PREFIX + "command greet missing required key name")},
        StringCase{"camel_case_is_another_key", Json{{"Name", "Ada"}},
                   std::unexpected(PREFIX + "command greet missing required key name")},
        StringCase{"payload_not_an_object", Json::array({"Ada"}),
                   std::unexpected(PREFIX + "command greet missing required key name")},
        StringCase{"bytes_payload", std::vector<std::uint8_t>{1, 2},
                   std::unexpected(
                       PREFIX + "command greet expected a value for key name but the IPC call used a bytes payload")},
        StringCase{"integer", Json{{"name", 5}},
                   std::unexpected(PREFIX + "invalid type: integer `5`, expected a string")},
        StringCase{"negative", Json{{"name", -3}},
                   std::unexpected(PREFIX + "invalid type: integer `-3`, expected a string")},
        StringCase{"float", Json{{"name", 1.5}},
                   std::unexpected(PREFIX + "invalid type: floating point `1.5`, expected a string")},
        StringCase{"whole_float", Json{{"name", 2.0}},
                   std::unexpected(PREFIX + "invalid type: floating point `2.0`, expected a string")},
        StringCase{"null", Json{{"name", nullptr}}, std::unexpected(PREFIX + "invalid type: null, expected a string")},
        StringCase{"boolean", Json{{"name", true}},
                   std::unexpected(PREFIX + "invalid type: boolean `true`, expected a string")},
        StringCase{"object", Json{{"name", Json::object()}},
                   std::unexpected(PREFIX + "invalid type: map, expected a string")},
        StringCase{"array", Json{{"name", Json::array()}},
                   std::unexpected(PREFIX + "invalid type: sequence, expected a string")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ShellArguments, ReadNumbersFlagsAndOptionalTexts)
{
    const std::string handler = "invalid args `handler` for command `listen`: ";
    using U32 = std::expected<std::uint32_t, std::string>;
    const std::pair<Json, U32> numbers[] = {
        {Json{{"handler", 7}}, 7u},
        {Json{{"handler", 4294967295u}}, 4294967295u},
        {Json{{"handler", 4294967296u}},
         std::unexpected(handler + "invalid value: integer `4294967296`, expected u32")},
        {Json{{"handler", -1}}, std::unexpected(handler + "invalid value: integer `-1`, expected u32")},
        {Json{{"handler", 1.5}}, std::unexpected(handler + "invalid type: floating point `1.5`, expected u32")},
        {Json{{"handler", "7"}}, std::unexpected(handler + "invalid type: string \"7\", expected u32")},
        {Json::object(), std::unexpected(handler + "command listen missing required key handler")},
        {Json(5), std::unexpected(handler + "command listen missing required key handler")},
    };
    for (const auto& [args, expected] : numbers) EXPECT_EQ(u32_argument(args, "listen", "handler"), expected) << args;

    EXPECT_EQ(bool_argument(Json{{"value", true}}, "set_always_on_top", "value"), true);
    EXPECT_EQ(bool_argument(Json{{"value", 1}}, "set_always_on_top", "value"),
              std::unexpected(std::string("invalid args `value` for command `set_always_on_top`: invalid type: "
                                          "integer `1`, expected a boolean")));

    using Text = std::expected<std::optional<std::string>, std::string>;
    const std::pair<Json, Text> texts[] = {
        {Json{{"label", "subtitle"}}, std::optional<std::string>("subtitle")},
        {Json::object(), std::nullopt},
        {Json{{"label", nullptr}}, std::nullopt},
        {Json(5), std::nullopt},
        {Json{{"label", 5}},
         std::unexpected(std::string("invalid args `label` for command `show`: invalid type: integer `5`, expected a "
                                     "string"))},
    };
    for (const auto& [args, expected] : texts)
        EXPECT_EQ(optional_string_argument(args, "show", "label"), expected) << args;
}

}  // namespace
}  // namespace kestro
