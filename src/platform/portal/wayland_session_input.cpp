#include "platform/portal/wayland_session_input.h"

#include "app/runtime.h"

#include <mutex>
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
        hand_over_x11_clipboard();
        return through_portal(*m_parts.portal);
    }

    // The portal's first paste waits for the user's answer to the desktop's permission dialog
    // (up to PORTAL_PERMISSION_TIMEOUT): it runs on the worker, so that the windows keep being
    // drawn and served, and so does the X11 clipboard the target reads from. X11 windows are
    // pasted into on the calling thread, as by send_ctrl_v.
    void send_ctrl_v_then(KeysSent done) override
    {
        if (!m_wayland_target) return done(m_parts.x11->send_ctrl_v());
        hand_over_x11_clipboard();
        m_worker.post([this, done = std::move(done)] {
            // The portal keyboard serves one thread at a time: a second paste waits for the first.
            std::lock_guard lock(m_portal_mutex);
            done(through_portal(*m_parts.portal));
        });
    }

private:
    // Before the keys, on the X11 port's thread, whose events answer the compositor's read of
    // the new content for the Wayland side.
    void hand_over_x11_clipboard()
    {
        if (!m_parts.wayland_clipboard && m_parts.serve_x11_clipboard)
            (void)m_parts.serve_x11_clipboard(CLIPBOARD_HANDOVER_PATIENCE);
    }

    static std::expected<void, KeysNotDelivered> through_portal(PortalKeyboard& portal)
    {
        if (auto sent = portal.send_ctrl_v(); !sent) return std::unexpected(KeysNotDelivered{0, sent.error()});
        return {};
    }

    WaylandSessionParts m_parts;
    bool m_wayland_target = false;
    std::mutex m_portal_mutex;
    // Declared last, so that it ends, waiting for the pastes under way, before what they use goes.
    BlockingPool m_worker;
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
