// The desktop's clipboard and keyboard, as far as pasting into the focused application needs them.
// Implementations: x11/ (GTK's CLIPBOARD selection + XTest) and sim/ (a modelled desktop for tests).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kestro {

// Which part of placing the text failed: taking the clipboard (no display, the selection cannot
// be owned) or handing it the text.
enum class ClipboardStep { open, set };

struct ClipboardError {
    ClipboardStep step;
    std::string message;  // the platform's own description
};

// Number of key events in the Ctrl+V sequence: Control down, V down, V up, Control up.
inline constexpr int CTRL_V_EVENT_COUNT = 4;

class InputPort {
public:
    virtual ~InputPort() = default;

    // Replaces the clipboard's content with `text` (UTF-8), offered as Unicode text. The content
    // stays available to other applications after the call returns, until another application
    // takes the clipboard. On failure the clipboard's earlier content is left as it was.
    [[nodiscard]] virtual std::expected<void, ClipboardError> set_clipboard_text(std::string_view text) = 0;

    // Sends Control down, V down, V up, Control up to whichever window has the keyboard focus, in
    // this order, and returns how many of the four the system accepted (0 when synthetic input is
    // unavailable). Stops at the first event that is refused.
    [[nodiscard]] virtual int send_ctrl_v() = 0;
};

}  // namespace kestro
