// paste_text_to_focused_input: types a text into whichever application has the keyboard focus by
// placing it on the clipboard and synthesising Ctrl+V.
#pragma once

#include "platform/input.h"

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace kestro {

class CommandTable;

// Between placing the text and sending the keys, so that the clipboard has settled before the
// focused application asks for it.
inline constexpr std::chrono::milliseconds PASTE_KEY_DELAY{80};

// Begins the rejection when the text is on the clipboard but the desktop did not let the keys reach
// the focused window (no remote-control portal, the user declined it, the desktop ended it); the
// reason follows. The pages tell the user to paste with Ctrl+V themselves, as they do for
// "Send Ctrl+V failed: ".
inline constexpr std::string_view PASTE_NOT_DELIVERED = "Paste not delivered: ";

// Blocks the calling thread for the given time.
using Pause = std::function<void(std::chrono::milliseconds)>;
void sleep_on_this_thread(std::chrono::milliseconds duration);

// True when `text` holds nothing but Unicode white space (or nothing at all).
[[nodiscard]] bool is_blank(std::string_view text);

// Places `text` (unchanged, untrimmed) on the clipboard, pauses PASTE_KEY_DELAY on the calling
// thread and sends Ctrl+V. Rejects with "Text is empty", "Open clipboard failed: " + error,
// "Set clipboard text failed: " + error (no key sent in these three cases) or
// "Send Ctrl+V failed: sent N/4" or PASTE_NOT_DELIVERED + reason. Nothing is restored afterwards. Runs on the thread
// the port belongs to (the main thread for the X11 port).
[[nodiscard]] std::expected<void, std::string> paste_text(InputPort& port, std::string_view text,
                                                          const Pause& pause = sleep_on_this_thread);

using PasteDone = std::function<void(std::expected<void, std::string>)>;
// As paste_text, with the keys sent by InputPort::send_ctrl_v_then: `done` is called exactly once
// with the same outcome, before the call returns or, where the keys wait on the desktop, later
// from another thread.
void paste_text_then(InputPort& port, std::string_view text, const Pause& pause, PasteDone done);

// Adds the synchronous command `paste_text_to_focused_input` {"text"} → null: the clipboard is set
// on the main thread; the answer comes when the keys have gone, which through the desktop's portal
// can be after the main loop has run on for as long as its permission dialog is open. `port` must
// outlive the table.
void add_input_commands(CommandTable& table, InputPort& port, Pause pause = sleep_on_this_thread);

}  // namespace kestro
