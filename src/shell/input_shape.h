// The part of a window that takes the pointer: the rectangles a page asks for, read from its
// arguments. Pure logic, any thread.
#pragma once

#include "app/invoke.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro {

// In the window's own units (GDK's logical pixels), origin at its top left corner.
struct ShapeRect {
    int x;
    int y;
    int width;
    int height;
    bool operator==(const ShapeRect&) const = default;
};

// A page sends a handful of rectangles (its bubbles, a strip, a panel); more than this is not a
// shape but a page gone wrong, and each would cost the X server a rectangle to test.
inline constexpr std::size_t MAX_SHAPE_RECTS = 512;

// "rects": null (the whole window takes the pointer again) or a list of [x, y, width, height] in
// CSS pixels of a page shown at `zoom`. Each rectangle is scaled to window units and rounded
// outwards, so that a scaled shape never loses the edge pixel of what it covers; empty ones are
// left out (a list of only those leaves nothing that takes the pointer). Fails with the argument
// error text for anything else.
[[nodiscard]] std::expected<std::optional<std::vector<ShapeRect>>, std::string> input_shape_argument(
    const Json& args, std::string_view command, double zoom);

}  // namespace kestro
