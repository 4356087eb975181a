// The Wayland clipboard of compositors that offer the data-control protocol
// (zwlr_data_control_manager_v1: KWin, wlroots-based ones): a client sets the seat's selection
// without a surface of its own, so no window takes the focus from the application the text is
// meant for.
//
// Threads: set_text() from any one thread; the offered text is served from a thread of this
// object's own until another client takes the selection or the object is destroyed.
#pragma once

#include "platform/portal/wayland_session_input.h"

#include <memory>

namespace kestro {

// Null when there is no Wayland display (WAYLAND_DISPLAY) or the compositor does not offer the
// protocol (mutter, which hands the X11 clipboard over itself).
[[nodiscard]] std::unique_ptr<WaylandClipboard> make_data_control_clipboard();

}  // namespace kestro
