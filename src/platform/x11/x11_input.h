// The input port on X11: the text is offered on the CLIPBOARD selection through GTK's clipboard,
// and Ctrl+V is synthesised with the XTest extension.
//
// Threads: main thread only (it uses GDK's default display). The text stays owned by this
// process after set_clipboard_text() returns and is served to other clients from the main loop,
// so a paste is read only once the loop runs again.
#pragma once

#include "platform/input.h"

#include <chrono>
#include <memory>

namespace kestro {

// Works on GDK's default display, looked up at every call; without one, taking the clipboard
// fails and no key is sent.
[[nodiscard]] std::unique_ptr<InputPort> make_x11_input();

// True when the X server gives the keyboard focus to no X window (None or PointerRoot). Under
// XWayland that is the case while a native Wayland window has the focus: XTest events are then
// accepted and go nowhere. False without an X display. Main thread only.
[[nodiscard]] bool x11_focus_outside_x();

// Handles this process's pending X events, as the main loop would, without running any other
// source of the loop, until another client has asked for the CLIPBOARD's content (and a little
// longer, for its further requests) or `patience` has passed; says whether one asked. While the
// synchronous paste holds the main thread, this answers the compositor: mutter reads a new X11
// selection before it hands it to Wayland windows, and until then a Wayland window pastes the
// older content. Main thread only.
bool x11_serve_clipboard(std::chrono::milliseconds patience);

}  // namespace kestro
