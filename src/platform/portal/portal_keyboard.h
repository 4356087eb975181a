// The keyboard of the desktop's RemoteDesktop portal (org.freedesktop.portal.RemoteDesktop on the
// session bus): the one way for an X11 client to send keys to a native Wayland window.
//
// A remote-control session with the keyboard device is started at the first paste that needs it
// and kept for the rest of the run; the desktop asks the user once for it. When the desktop
// closes the session, the next paste starts a new one. Where the portal remembers permissions
// (interface version 2 and later), its restore token is kept in a file of the user's own so
// that later runs do not ask again.
//
// Threads: any one thread at a time; calls block that thread (see PORTAL_PERMISSION_TIMEOUT),
// which is why the session port calls it from a thread of its own and not the main thread. The
// D-Bus traffic runs on a main context of this object's own, so no caller's main loop need run
// meanwhile.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace kestro {

// How long the first paste waits for the user's answer to the desktop's permission dialog.
inline constexpr std::chrono::seconds PORTAL_PERMISSION_TIMEOUT{60};
// How long any other portal call or request may take.
inline constexpr std::chrono::seconds PORTAL_CALL_TIMEOUT{10};
// How long the keys wait after a session has been granted. The desktop's permission dialog has
// the keyboard focus until it is gone, and the desktop hands the focus back to the user's window
// only after the grant has been answered: keys sent at once can reach the closing dialog, which
// is what a loaded desktop showed, and are lost.
inline constexpr std::chrono::milliseconds PORTAL_GRANT_SETTLE{500};

// The X keysyms the Ctrl+V is sent as.
inline constexpr int KEYSYM_CONTROL_L = 0xffe3;
inline constexpr int KEYSYM_V = 0x0076;

struct PortalKeyboardOptions {
    // Empty: the session bus of this user.
    std::string bus_address;
    // Where the portal's restore token is kept (created user-only); empty: not kept.
    std::filesystem::path restore_token_file;
    std::chrono::milliseconds permission_timeout = PORTAL_PERMISSION_TIMEOUT;
    std::chrono::milliseconds grant_settle = PORTAL_GRANT_SETTLE;
};

class PortalKeyboard {
public:
    virtual ~PortalKeyboard() = default;

    // Sends Control_L down, v down, v up, Control_L up through the portal session, starting the
    // session first when none is running. The error says why the keys were not sent (no
    // portal, the user declined, no answer in time, the desktop closed the session).
    [[nodiscard]] virtual std::expected<void, std::string> send_ctrl_v() = 0;
};

// Connects lazily: creating it never fails and asks nothing of the desktop.
[[nodiscard]] std::unique_ptr<PortalKeyboard> make_portal_keyboard(PortalKeyboardOptions options);

}  // namespace kestro
