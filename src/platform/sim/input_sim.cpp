#include "platform/sim/input_sim.h"

namespace kestro {

std::expected<void, ClipboardError> SimInput::set_clipboard_text(std::string_view text)
{
    if (m_open_failure) return std::unexpected(ClipboardError{ClipboardStep::open, *m_open_failure});
    if (m_set_failure) return std::unexpected(ClipboardError{ClipboardStep::set, *m_set_failure});
    m_clipboard = std::string(text);
    return {};
}

std::expected<void, KeysNotDelivered> SimInput::send_ctrl_v()
{
    if (m_undelivered) return std::unexpected(KeysNotDelivered{0, *m_undelivered});
    constexpr KeyEvent sequence[] = {{Key::control, true}, {Key::v, true}, {Key::v, false}, {Key::control, false}};
    int accepted = 0;
    for (const auto& event : sequence) {
        if (!press(event)) break;
        ++accepted;
    }
    if (accepted != CTRL_V_EVENT_COUNT) return std::unexpected(KeysNotDelivered{accepted, {}});
    return {};
}

bool SimInput::press(KeyEvent event)
{
    if (m_key_budget) {
        if (*m_key_budget == 0) return false;
        --*m_key_budget;
    }
    m_key_events.push_back(event);
    if (event.key == Key::control) m_control_down = event.down;
    // The focused field pastes what the clipboard holds when V goes down with Control held.
    if (event.key == Key::v && event.down && m_control_down && m_field && m_clipboard) *m_field += *m_clipboard;
    return true;
}

}  // namespace kestro
