#include "shell/input_shape.h"

#include <gtest/gtest.h>

namespace kestro {
namespace {

using Rects = std::vector<ShapeRect>;

struct ShapeCase {
    const char* name;
    const char* args;
    double zoom;
    Rects expected;
};

void PrintTo(const ShapeCase& c, std::ostream* os)
{
    *os << c.name;
}

class ShapeReading : public testing::TestWithParam<ShapeCase> {};

TEST_P(ShapeReading, ScalesAndRoundsOutwards)
{
    const auto& c = GetParam();
    auto rects = input_shape_argument(Json::parse(c.args), "set_input_shape", c.zoom);
    ASSERT_TRUE(rects.has_value()) << rects.error();
    EXPECT_EQ(rects->value_or(Rects{{-1, -1, -1, -1}}), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    InputShape, ShapeReading,
    testing::Values(
        ShapeCase{"whole_pixels", R"({"rects": [[0, 0, 800, 8], [16, 60, 300, 48]]})", 1,
                  Rects{{0, 0, 800, 8}, {16, 60, 300, 48}}},
        // A bubble at fractional CSS positions keeps its edge pixels.
        ShapeCase{"fractions_grow", R"({"rects": [[16.4, 59.6, 100.2, 20.1]]})", 1, Rects{{16, 59, 101, 21}}},
        ShapeCase{"zoomed_page", R"({"rects": [[10, 20, 30, 40]]})", 1.5, Rects{{15, 30, 45, 60}}},
        ShapeCase{"empty_ones_left_out", R"({"rects": [[5, 5, 0, 10], [5, 5, 10, 0], [1, 2, 3, 4]]})", 1,
                  Rects{{1, 2, 3, 4}}},
        ShapeCase{"nothing_left", R"({"rects": []})", 1, Rects{}},
        // Beyond what X11 carries, the rectangle is cut at its range.
        ShapeCase{"huge_values_clamped", R"({"rects": [[-1e9, 0, 2e9, 1e12]]})", 1, Rects{{-32768, 0, 65535, 32767}}},
        ShapeCase{"bad_zoom_is_one", R"({"rects": [[1, 2, 3, 4]]})", 0, Rects{{1, 2, 3, 4}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InputShape, NullGivesTheWholeWindowBack)
{
    auto rects = input_shape_argument(Json::parse(R"({"rects": null})"), "set_input_shape", 1);
    ASSERT_TRUE(rects.has_value());
    EXPECT_FALSE(rects->has_value());
}

TEST(InputShape, RefusesWhatIsNoShape)
{
    const std::pair<const char*, const char*> cases[] = {
        {R"({})", "missing"},
        {R"({"rects": {"x": 1}})", "expected a sequence"},
        {R"({"rects": [[1, 2, 3]]})", "[x, y, width, height]"},
        {R"({"rects": [[1, 2, 3, "4"]]})", "[x, y, width, height]"},
        {R"({"rects": [5]})", "[x, y, width, height]"},
        {R"({"rects": [[0, 0, -1, 4]]})", "negative size"},
    };
    for (auto [args, reason] : cases) {
        auto rects = input_shape_argument(Json::parse(args), "set_input_shape", 1);
        ASSERT_FALSE(rects.has_value()) << args;
        EXPECT_NE(rects.error().find("invalid args `rects` for command `set_input_shape`"), std::string::npos)
            << rects.error();
        EXPECT_NE(rects.error().find(reason), std::string::npos) << args << ": " << rects.error();
    }

    Json many = Json::array();
    for (std::size_t i = 0; i <= MAX_SHAPE_RECTS; ++i) many.push_back({0, i, 1, 1});
    auto rects = input_shape_argument(Json{{"rects", many}}, "set_input_shape", 1);
    ASSERT_FALSE(rects.has_value());
    EXPECT_NE(rects.error().find("at most 512"), std::string::npos) << rects.error();
}

}  // namespace
}  // namespace kestro
