#include "platform/x11/x11_input.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <string>
#include <thread>

namespace kestro {

namespace {

GdkDisplay* x11_display()
{
    GdkDisplay* display = gdk_display_get_default();
    return display && GDK_IS_X11_DISPLAY(display) ? display : nullptr;
}

// The text is kept here while this process owns the selection; GTK calls release() when another
// client takes the selection or a newer text replaces it.
void provide(GtkClipboard*, GtkSelectionData* data, guint, gpointer owned)
{
    const auto* text = static_cast<const std::string*>(owned);
    gtk_selection_data_set_text(data, text->data(), static_cast<gint>(text->size()));
}

void release(GtkClipboard*, gpointer owned)
{
    delete static_cast<std::string*>(owned);
}

// One synthetic key event, confirmed by a round trip so that a refused event is noticed before
// the next one is sent (XTest itself reports failures only as asynchronous X errors).
bool fake_key(GdkDisplay* display, KeyCode code, bool down)
{
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
    gdk_x11_display_error_trap_push(display);
    int queued = XTestFakeKeyEvent(xdisplay, code, down ? True : False, CurrentTime);
    XSync(xdisplay, False);
    int error = gdk_x11_display_error_trap_pop(display);
    return queued != 0 && error == 0;
}

class X11Input final : public InputPort {
public:
    std::expected<void, ClipboardError> set_clipboard_text(std::string_view text) override
    {
        GdkDisplay* display = x11_display();
        if (!display) return std::unexpected(ClipboardError{ClipboardStep::open, "no X display is open"});
        if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
            return std::unexpected(ClipboardError{ClipboardStep::set, "the text is not valid UTF-8"});

        // UTF8_STRING, COMPOUND_TEXT, TEXT, STRING and the text/plain types.
        GtkTargetList* list = gtk_target_list_new(nullptr, 0);
        gtk_target_list_add_text_targets(list, 0);
        int count = 0;
        GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
        gtk_target_list_unref(list);

        auto* owned = new std::string(text);
        GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
        // False when the X server did not make us the selection's owner; GTK then keeps the
        // earlier content and never calls release().
        bool taken =
            gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(count), provide, release, owned);
        gtk_target_table_free(targets, count);
        if (!taken) {
            delete owned;
            return std::unexpected(ClipboardError{ClipboardStep::open, "the CLIPBOARD selection could not be owned"});
        }
        return {};
    }

    std::expected<void, KeysNotDelivered> send_ctrl_v() override
    {
        const KeysNotDelivered none_sent{};
        GdkDisplay* display = x11_display();
        if (!display) return std::unexpected(none_sent);
        Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
        int event_base, error_base, major, minor;
        if (!XTestQueryExtension(xdisplay, &event_base, &error_base, &major, &minor)) return std::unexpected(none_sent);
        KeyCode control = XKeysymToKeycode(xdisplay, XK_Control_L);
        KeyCode v = XKeysymToKeycode(xdisplay, XK_v);
        if (control == 0 || v == 0) return std::unexpected(none_sent);

        const struct {
            KeyCode code;
            bool down;
        } sequence[CTRL_V_EVENT_COUNT] = {{control, true}, {v, true}, {v, false}, {control, false}};
        int accepted = 0;
        for (const auto& event : sequence) {
            if (!fake_key(display, event.code, event.down)) break;
            ++accepted;
        }
        // A Control key left down would turn the user's next key presses into shortcuts.
        if (accepted > 0 && accepted < CTRL_V_EVENT_COUNT) (void)fake_key(display, control, false);
        if (accepted != CTRL_V_EVENT_COUNT) return std::unexpected(KeysNotDelivered{accepted, {}});
        return {};
    }
};

}  // namespace

bool x11_focus_outside_x()
{
    GdkDisplay* display = x11_display();
    if (!display) return false;
    Window focus = None;
    int revert = 0;
    XGetInputFocus(GDK_DISPLAY_XDISPLAY(display), &focus, &revert);
    return focus == None || focus == PointerRoot;
}

bool x11_serve_clipboard(std::chrono::milliseconds patience)
{
    GdkDisplay* display = x11_display();
    if (!display) return false;
    constexpr auto POLL = std::chrono::milliseconds(2);
    // After the first request, for the reader's further ones (the content after its targets).
    constexpr auto GRACE = std::chrono::milliseconds(20);
    GdkAtom clipboard = GDK_SELECTION_CLIPBOARD;
    auto deadline = std::chrono::steady_clock::now() + patience;
    bool asked = false;
    while (std::chrono::steady_clock::now() < deadline) {
        while (GdkEvent* event = gdk_display_get_event(display)) {
            if (!asked && event->type == GDK_SELECTION_REQUEST && event->selection.selection == clipboard) {
                asked = true;
                deadline = std::min(deadline, std::chrono::steady_clock::now() + GRACE);
            }
            gtk_main_do_event(event);
            gdk_event_free(event);
        }
        std::this_thread::sleep_for(POLL);
    }
    return asked;
}

std::unique_ptr<InputPort> make_x11_input()
{
    return std::make_unique<X11Input>();
}

}  // namespace kestro
