#include "platform/session/session_input.h"

#include "platform/portal/portal_keyboard.h"
#include "platform/portal/wayland_session_input.h"
#include "platform/wayland/data_control_clipboard.h"
#include "platform/x11/x11_input.h"

#include <glib.h>

namespace kestro {

std::unique_ptr<InputPort> make_session_input(const std::filesystem::path& restore_token_file)
{
    auto x11 = make_x11_input();
    if (!is_wayland_session(g_getenv("WAYLAND_DISPLAY"), g_getenv("XDG_SESSION_TYPE"))) return x11;
    return make_wayland_session_input({
        .x11 = std::move(x11),
        .focus_outside_x = x11_focus_outside_x,
        .portal = make_portal_keyboard({.restore_token_file = restore_token_file}),
        .serve_x11_clipboard = x11_serve_clipboard,
        .wayland_clipboard = make_data_control_clipboard(),
    });
}

}  // namespace kestro
