#include "shell/gtk/app_icon.h"

#include <algorithm>
#include <cmath>

namespace kestro {

namespace {

double distance_to_segment(double px, double py, double ax, double ay, double bx, double by)
{
    double dx = bx - ax;
    double dy = by - ay;
    double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

AppIconPixels draw()
{
    AppIconPixels pixels{};
    constexpr double centre = APP_ICON_SIZE / 2.0;
    constexpr double radius = APP_ICON_SIZE / 2.0 - 0.5;
    for (int y = 0; y < APP_ICON_SIZE; ++y) {
        for (int x = 0; x < APP_ICON_SIZE; ++x) {
            double px = x + 0.5;
            double py = y + 0.5;
            // Anti-aliased edges: coverage falls off over one pixel.
            double disc = std::clamp(radius - std::hypot(px - centre, py - centre) + 0.5, 0.0, 1.0);
            double stroke =
                std::min(distance_to_segment(px, py, 9, 10, 16, 23), distance_to_segment(px, py, 16, 23, 23, 10));
            double letter = std::clamp(2.2 - stroke, 0.0, 1.0);
            std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * APP_ICON_SIZE + x) * 4];
            p[0] = static_cast<std::uint8_t>(std::lround(47 + (255 - 47) * letter));
            p[1] = static_cast<std::uint8_t>(std::lround(107 + (255 - 107) * letter));
            p[2] = 255;
            p[3] = static_cast<std::uint8_t>(std::lround(255 * disc));
        }
    }
    return pixels;
}

}  // namespace

const AppIconPixels& app_icon_pixels()
{
    static const AppIconPixels pixels = draw();
    return pixels;
}

}  // namespace kestro
