// The built-in configuration: the product's identity, its two windows and the commands of the
// shell that the pages may call. Everything is a constant; nothing is read at run time.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "app/version.h"

namespace kestro::config {

inline constexpr std::string_view PRODUCT_NAME = "Veskan Translator";
inline constexpr std::string_view MAIN_BINARY_NAME = "veskan-translator";
inline constexpr std::string_view VERSION = PROJECT_VERSION;
inline constexpr std::string_view IDENTIFIER = "com.kestro.translator";
inline constexpr std::string_view AUTHORS = "Veskan";
inline constexpr std::string_view DESCRIPTION = "Veskan 实时翻译悬浮字幕桌面应用";
inline constexpr std::string_view PACKAGE_NAME = "kestro-translator";
// The version of our own web shell, reported by "plugin:app|kestro_version".
inline constexpr std::string_view SHELL_VERSION = "2.0.0";

struct Size {
    int width;
    int height;
};

struct WindowConfig {
    std::string_view label;
    std::string_view url;  // an application page
    std::string_view title;
    Size size;
    std::optional<Size> min_size;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool focus = true;
    bool visible = true;
    bool decorations = true;
    bool transparent = false;
    bool shadow = true;
    bool skip_taskbar = false;
    bool always_on_top = false;
    bool center = false;
};

// In the order the windows are created at start-up.
inline constexpr std::array<WindowConfig, 2> WINDOWS{{
    {.label = "main",
     .url = "index.html",
     .title = "Veskan Translator",
     .size = {1000, 700},
     .min_size = Size{1000, 700}},
    {.label = "subtitle",
     .url = "subtitle.html",
     .title = "悬浮字幕",
     .size = {800, 300},
     .visible = false,
     .decorations = false,
     .transparent = true,
     .shadow = false,
     .skip_taskbar = true},
}};

}  // namespace kestro::config
