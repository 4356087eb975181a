// The input port of a Wayland session, where this application runs as an X11 client of
// XWayland. X11 windows are pasted into as on an X11 desktop. A native Wayland window cannot be
// reached by XTest (its events are accepted and go nowhere), so its Ctrl+V goes through the
// RemoteDesktop portal; and on compositors that do not hand the X11 clipboard over to Wayland
// windows, the text is also put on the Wayland clipboard.
//
// Threads: the X11 port's (the main thread). send_ctrl_v_then sends a native Wayland window's keys
// from a thread of the port's own and answers there; send_ctrl_v blocks the caller meanwhile and
// is not to be mixed with it on one port.
#pragma once

#include "platform/input.h"
#include "platform/portal/portal_keyboard.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kestro {

// The compositor's own clipboard, for Wayland windows.
class WaylandClipboard {
public:
    virtual ~WaylandClipboard() = default;
    // Offers `text` (UTF-8) as the Wayland selection until another client takes it.
    [[nodiscard]] virtual std::expected<void, std::string> set_text(std::string_view text) = 0;
};

// How long a native Wayland window's Ctrl+V may wait for mutter to take the X11 clipboard's new
// content over to the Wayland side. Not waited for where the text went onto the Wayland
// clipboard itself.
inline constexpr std::chrono::milliseconds CLIPBOARD_HANDOVER_PATIENCE{1000};

// True when the session is a Wayland one: WAYLAND_DISPLAY set and not empty, or
// XDG_SESSION_TYPE "wayland". Either may be null.
[[nodiscard]] bool is_wayland_session(const char* wayland_display, const char* session_type);

struct WaylandSessionParts {
    std::unique_ptr<InputPort> x11;
    // True while no X window has the keyboard focus, that is a native Wayland window has it.
    std::function<bool()> focus_outside_x;
    std::unique_ptr<PortalKeyboard> portal;
    // Serves the X11 clipboard until the compositor has read its new content or the time given
    // has passed, before the keys are sent (see CLIPBOARD_HANDOVER_PATIENCE).
    std::function<bool(std::chrono::milliseconds)> serve_x11_clipboard;
    // Null where the compositor hands the X11 clipboard to Wayland windows itself (mutter) or
    // offers no way to set it.
    std::unique_ptr<WaylandClipboard> wayland_clipboard;
};

// Where the focus is is decided when the text is placed, so that the keys that follow go the
// same way as the text.
[[nodiscard]] std::unique_ptr<InputPort> make_wayland_session_input(WaylandSessionParts parts);

}  // namespace kestro
