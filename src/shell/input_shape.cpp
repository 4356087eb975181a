#include "shell/input_shape.h"

#include "app/arguments.h"

#include <fmt/format.h>
#include <algorithm>
#include <cmath>

namespace kestro {

namespace {

// X11 carries positions as signed 16-bit values; a page's numbers are brought into that range.
constexpr double LOW = -32768;
constexpr double HIGH = 32767;

int to_pixel(double value, double (*round)(double))
{
    return static_cast<int>(round(std::clamp(value, LOW, HIGH)));
}

}  // namespace

std::expected<std::optional<std::vector<ShapeRect>>, std::string> input_shape_argument(const Json& args,
                                                                                       std::string_view command,
                                                                                       double zoom)
{
    auto value = argument_value(args, command, "rects");
    if (!value) return std::unexpected(value.error());
    const Json& list = **value;
    if (list.is_null()) return std::nullopt;
    auto fail = [&](const std::string& reason) { return std::unexpected(argument_error(command, "rects", reason)); };
    if (!list.is_array()) return fail(invalid_type_text(list, "a sequence"));
    if (list.size() > MAX_SHAPE_RECTS)
        return fail(fmt::format("invalid length {}, expected at most {} rectangles", list.size(), MAX_SHAPE_RECTS));
    if (!(zoom > 0) || !std::isfinite(zoom)) zoom = 1;

    std::vector<ShapeRect> rects;
    rects.reserve(list.size());
    for (const Json& rect : list) {
        if (!rect.is_array() || rect.size() != 4 ||
            !std::ranges::all_of(rect, [](const Json& number) { return number.is_number(); }))
            return fail(invalid_type_text(rect, "[x, y, width, height]"));
        double x = rect[0].get<double>();
        double y = rect[1].get<double>();
        double width = rect[2].get<double>();
        double height = rect[3].get<double>();
        if (width < 0 || height < 0) return fail(fmt::format("negative size {}", rect.dump()));
        int left = to_pixel(x * zoom, std::floor);
        int top = to_pixel(y * zoom, std::floor);
        int right = to_pixel((x + width) * zoom, std::ceil);
        int bottom = to_pixel((y + height) * zoom, std::ceil);
        if (width == 0 || height == 0 || right <= left || bottom <= top) continue;
        rects.push_back({left, top, right - left, bottom - top});
    }
    return rects;
}

}  // namespace kestro
