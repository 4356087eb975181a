// A simulated desktop for the input port: one clipboard, one focused text field that pastes on
// Ctrl+V as a real application would, and a keyboard whose synthetic events can be refused.
// Every operation can be made to fail. Single-threaded: use it from one thread only.
#pragma once

#include "platform/input.h"

#include <optional>
#include <string>
#include <vector>

namespace kestro {

class SimInput final : public InputPort {
public:
    enum class Key { control, v };
    struct KeyEvent {
        Key key;
        bool down;
        bool operator==(const KeyEvent&) const = default;
    };

    std::expected<void, ClipboardError> set_clipboard_text(std::string_view text) override;
    std::expected<void, KeysNotDelivered> send_ctrl_v() override;

    // Scripting the desktop.
    void set_clipboard(std::optional<std::string> content) { m_clipboard = std::move(content); }
    // While set, taking the clipboard fails with `message` (no display, held by another client).
    void fail_open(std::optional<std::string> message) { m_open_failure = std::move(message); }
    // While set, handing the text to the clipboard fails with `message`.
    void fail_set(std::optional<std::string> message) { m_set_failure = std::move(message); }
    // Accepts this many further synthetic key events, then refuses the rest (no limit: nullopt;
    // no synthetic input at all: 0).
    void accept_key_events(std::optional<int> count) { m_key_budget = count; }
    // While set, no key event is sent and the keys are reported as not delivered for `reason`
    // (a desktop that does not let this process reach the focused window).
    void fail_delivery(std::optional<std::string> reason) { m_undelivered = std::move(reason); }
    // Gives the keyboard focus to a text field holding `text`, or to nothing.
    void focus_field(std::optional<std::string> text) { m_field = std::move(text); }

    // What can be observed.
    [[nodiscard]] const std::optional<std::string>& clipboard() const { return m_clipboard; }
    [[nodiscard]] const std::optional<std::string>& field() const { return m_field; }
    // Every key event accepted so far, in order.
    [[nodiscard]] const std::vector<KeyEvent>& key_events() const { return m_key_events; }
    [[nodiscard]] bool control_held() const { return m_control_down; }

private:
    bool press(KeyEvent event);

    std::optional<std::string> m_clipboard;
    std::optional<std::string> m_open_failure;
    std::optional<std::string> m_set_failure;
    std::optional<int> m_key_budget;
    std::optional<std::string> m_undelivered;
    std::optional<std::string> m_field;
    std::vector<KeyEvent> m_key_events;
    bool m_control_down = false;
};

}  // namespace kestro
