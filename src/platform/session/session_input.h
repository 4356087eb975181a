// The input port for the desktop this process runs on: the X11 port on an X11 desktop; in a
// Wayland session the X11 port for X11 windows and the RemoteDesktop portal (plus the Wayland
// clipboard where the compositor does not bridge the X11 one) for native Wayland windows.
//
// Threads: main thread only, as the X11 port.
#pragma once

#include "platform/input.h"

#include <filesystem>
#include <memory>

namespace kestro {

// Chosen by the session's environment (WAYLAND_DISPLAY, XDG_SESSION_TYPE) at the call.
// `restore_token_file`: where the portal's permission is kept between runs.
[[nodiscard]] std::unique_ptr<InputPort> make_session_input(const std::filesystem::path& restore_token_file);

}  // namespace kestro
