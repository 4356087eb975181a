#include "shell/permissions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace kestro {
namespace {

struct AdmissionCase {
    const char* command;
    const char* window;
    bool local;
    const char* error;  // nullptr: admitted
};

void PrintTo(const AdmissionCase& c, std::ostream* os)
{
    *os << c.command << " from " << c.window;
}

class Admission : public testing::TestWithParam<AdmissionCase> {};

TEST_P(Admission, DecidesAsGranted)
{
    const auto& c = GetParam();
    auto result = admit_plugin_command(c.command, c.window, c.local);
    if (!c.error) {
        EXPECT_TRUE(result.has_value()) << result.error();
    } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Admission,
    testing::Values(
        AdmissionCase{"plugin:window|set_always_on_top", "main", true, nullptr},
        AdmissionCase{"plugin:window|start_dragging", "subtitle", true, nullptr},
        AdmissionCase{"plugin:event|emit", "subtitle", true, nullptr},
        AdmissionCase{"plugin:dialog|message", "main", true, nullptr},
        AdmissionCase{"plugin:window|create", "main", true, "Command plugin:window|create not allowed by ACL"},
        AdmissionCase{"plugin:window|create", "subtitle", true, "Command plugin:window|create not allowed by ACL"},
        AdmissionCase{"plugin:dialog|open", "main", true, "Command plugin:dialog|open not allowed by ACL"},
        AdmissionCase{"plugin:dialog|confirm", "main", true, "Command plugin:dialog|confirm not allowed by ACL"},
        AdmissionCase{"plugin:window|show", "settings", true, "Command plugin:window|show not allowed by ACL"},
        AdmissionCase{"plugin:window|show", "Main", true, "Command plugin:window|show not allowed by ACL"},
        AdmissionCase{"plugin:window|show", "main", false, "Command plugin:window|show not allowed by ACL"},
        AdmissionCase{"plugin:shell|open", "main", true, "plugin shell not found"},
        AdmissionCase{"plugin:shell|open", "subtitle", true, "plugin shell not found"}));

TEST(GrantedCommands, AreTheHundredAndSixDistinctNames)
{
    auto granted = granted_commands();
    std::set<std::string_view> distinct(granted.begin(), granted.end());
    EXPECT_EQ(distinct.size(), 106u);
    EXPECT_TRUE(std::ranges::all_of(granted, [](auto name) { return name.starts_with("plugin:"); }));
    std::size_t window_commands =
        std::ranges::count_if(granted, [](auto name) { return name.starts_with("plugin:window|"); });
    EXPECT_EQ(window_commands, 39u);
}

}  // namespace
}  // namespace kestro
