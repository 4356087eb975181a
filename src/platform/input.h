// The desktop's clipboard and keyboard, as far as pasting into the focused application needs them.
// Implementations: x11/ (GTK's CLIPBOARD selection + XTest), portal/ (the desktop's RemoteDesktop
// portal, for native Wayland windows) and sim/ (a modelled desktop for tests).
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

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

// Why the Ctrl+V did not reach the focused window. The text stays on the clipboard either way.
struct KeysNotDelivered {
    int sent = 0;        // events the system accepted before it refused one
    std::string reason;  // empty when synthetic input refused an event; else why the keys went nowhere
};

class InputPort {
public:
    virtual ~InputPort() = default;

    // Replaces the clipboard's content with `text` (UTF-8), offered as Unicode text. The content
    // stays available to other applications after the call returns, until another application
    // takes the clipboard. On failure the clipboard's earlier content is left as it was.
    [[nodiscard]] virtual std::expected<void, ClipboardError> set_clipboard_text(std::string_view text) = 0;

    // Sends Control down, V down, V up, Control up to whichever window has the keyboard focus, in
    // this order. Stops at the first event that is refused and says how many of the four the
    // system accepted (0 when synthetic input is unavailable), or why the keys could not be sent
    // to the focused window at all.
    [[nodiscard]] virtual std::expected<void, KeysNotDelivered> send_ctrl_v() = 0;

    using KeysSent = std::function<void(std::expected<void, KeysNotDelivered>)>;
    // Sends the keys as send_ctrl_v does and calls `done` exactly once with the outcome. Where
    // the keys may wait on the user (a permission dialog of the desktop), `done` comes later from
    // another thread, and the caller's thread is free meanwhile; elsewhere it comes before the
    // call returns, on the calling thread.
    virtual void send_ctrl_v_then(KeysSent done)
    {
        auto deliver = std::move(done);
        deliver(send_ctrl_v());
    }
};

}  // namespace kestro
