// A second X client for the paste tests: a window with one text entry that takes the keyboard
// focus (Xvfb has no window manager to give it) and reports on standard output, one line each:
//   ready                       the entry has the keyboard focus
//   key press|release <name>    a key event reached the window
//   text <hex>                  the entry's text changed (UTF-8 bytes in hexadecimal)
//   clipboard <hex>|none        answer to "clipboard": the CLIPBOARD selection's text
//   targets <atom> <atom> ...   answer to "targets": what the CLIPBOARD's owner offers
//   synced                      answer to "sync": every X event sent before it was handled
// Commands on standard input, one a line: clear, clipboard, targets, sync, own <hex>.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

GtkWidget* entry;

std::string hex(const char* data, std::size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        auto byte = static_cast<unsigned char>(data[i]);
        out += digits[byte >> 4];
        out += digits[byte & 0xF];
    }
    return out;
}

std::string unhex(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

void say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

GtkClipboard* clipboard()
{
    return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
}

void command(const std::string& line)
{
    if (line == "clear") {
        gtk_entry_set_text(GTK_ENTRY(entry), "");
    } else if (line == "clipboard") {
        gtk_clipboard_request_text(
            clipboard(),
            [](GtkClipboard*, const char* text, gpointer) {
                say(text ? "clipboard " + hex(text, std::char_traits<char>::length(text)) : "clipboard none");
            },
            nullptr);
    } else if (line == "targets") {
        gtk_clipboard_request_targets(
            clipboard(),
            [](GtkClipboard*, GdkAtom* atoms, gint count, gpointer) {
                std::string names = "targets";
                for (gint i = 0; i < count; ++i) {
                    gchar* name = gdk_atom_name(atoms[i]);
                    names += std::string(" ") + name;
                    g_free(name);
                }
                say(names);
            },
            nullptr);
    } else if (line == "sync") {
        // A round trip reads every event the server sent before it; then handle them all.
        gdk_display_sync(gdk_display_get_default());
        while (gtk_events_pending()) gtk_main_iteration();
        say("synced");
    } else if (line.rfind("own ", 0) == 0) {
        std::string text = unhex(line.substr(4));
        gtk_clipboard_set_text(clipboard(), text.data(), static_cast<gint>(text.size()));
        say("owned");
    }
}

gboolean read_command(GIOChannel* channel, GIOCondition, gpointer)
{
    gchar* line = nullptr;
    gsize length = 0;
    GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
    if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }
    if (line) {
        std::string text(line, length);
        g_free(line);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        command(text);
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv)
{
    gdk_set_allowed_backends("x11");
    gtk_init(&argc, &argv);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "focused entry");
    entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window), entry);
    gtk_widget_grab_focus(entry);

    g_signal_connect(entry, "changed", G_CALLBACK(+[](GtkEditable* editable, gpointer) {
                         const char* text = gtk_entry_get_text(GTK_ENTRY(editable));
                         say("text " + hex(text, std::char_traits<char>::length(text)));
                     }),
                     nullptr);
    auto key = +[](GtkWidget*, GdkEventKey* event, gpointer) -> gboolean {
        const char* name = gdk_keyval_name(event->keyval);
        say(std::string("key ") + (event->type == GDK_KEY_PRESS ? "press " : "release ") + (name ? name : "?"));
        return FALSE;
    };
    g_signal_connect(window, "key-press-event", G_CALLBACK(key), nullptr);
    g_signal_connect(window, "key-release-event", G_CALLBACK(key), nullptr);
    // Without a window manager nobody gives the window the focus: take it once it is viewable.
    g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                         gdk_window_focus(gtk_widget_get_window(widget), GDK_CURRENT_TIME);
                         return FALSE;
                     }),
                     nullptr);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                         say("ready");
                         return FALSE;
                     }),
                     nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(input, GIOCondition(G_IO_IN | G_IO_HUP), read_command, nullptr);

    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
