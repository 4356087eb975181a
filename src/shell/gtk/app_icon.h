#pragma once

#include <array>
#include <cstdint>

namespace kestro {

inline constexpr int APP_ICON_SIZE = 32;
using AppIconPixels = std::array<std::uint8_t, std::size_t{APP_ICON_SIZE} * APP_ICON_SIZE * 4>;

// The default window icon, 32 × 32 RGBA: a blue disc with a white "V".
[[nodiscard]] const AppIconPixels& app_icon_pixels();

}  // namespace kestro
