#include "platform/portal/wayland_session_input.h"

#include <string_view>
#include <utility>

namespace kestro {

namespace {

class WaylandSessionInput final : public InputPort {
public:
    explicit WaylandSessionInput(WaylandSessionParts parts) : m_parts(std::move(parts)) {}

    std::expected<void, ClipboardError> set_clipboard_text(std::string_view text) override
    {
        m_wayland_target = m_parts.focus_outside_x();
        // The X11 clipboard is set in every case: X11 windows read it, and mutter hands it to
        // Wayland windows.
        if (auto placed = m_parts.x11->set_clipboard_text(text); !placed) return placed;
        if (m_wayland_target && m_parts.wayland_clipboard) {
            if (auto placed = m_parts.wayland_clipboard->set_text(text); !placed)
                return std::unexpected(ClipboardError{ClipboardStep::set, "Wayland clipboard: " + placed.error()});
        }
        return {};
    }

    std::expected<void, KeysNotDelivered> send_ctrl_v() override
    {
        if (!m_wayland_target) return m_parts.x11->send_ctrl_v();
        if (!m_parts.wayland_clipboard && m_parts.serve_x11_clipboard)
            (void)m_parts.serve_x11_clipboard(CLIPBOARD_HANDOVER_PATIENCE);
        if (auto sent = m_parts.portal->send_ctrl_v(); !sent) return std::unexpected(KeysNotDelivered{0, sent.error()});
        return {};
    }

private:
    WaylandSessionParts m_parts;
    bool m_wayland_target = false;
};

}  // namespace

bool is_wayland_session(const char* wayland_display, const char* session_type)
{
    return (wayland_display && *wayland_display) || (session_type && std::string_view(session_type) == "wayland");
}

std::unique_ptr<InputPort> make_wayland_session_input(WaylandSessionParts parts)
{
    return std::make_unique<WaylandSessionInput>(std::move(parts));
}

}  // namespace kestro
