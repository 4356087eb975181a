// Drives the application's own input port from outside, for the end-to-end paste test and the
// paste benchmark: an X11 client (as the application is, under XWayland too) that pastes on
// command and keeps serving the clipboard in between.
//   stdin:  paste <hex>          paste the UTF-8 text given in hexadecimal
//           ping                 answered by the main loop, also while a paste waits
//   stdout: ready                the port is set up
//           pasted | failed <text>  the paste's answer, when the keys have gone, as the
//                                application's command answers
//           pong                 the answer to ping
// Ends when its standard input closes. The portal's permission is not kept between runs.
#include "input/paste.h"
#include "platform/session/session_input.h"

#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

std::string unhex(std::string_view digits)
{
    std::string text;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        text.push_back(static_cast<char>(std::stoi(std::string(digits.substr(i, 2)), nullptr, 16)));
    return text;
}

gboolean on_line(GIOChannel* channel, GIOCondition, gpointer data)
{
    auto* port = static_cast<kestro::InputPort*>(data);
    gchar* line = nullptr;
    gsize length = 0;
    if (g_io_channel_read_line(channel, &line, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }
    std::string command(line, length);
    g_free(line);
    while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) command.pop_back();
    if (command.starts_with("paste ")) {
        kestro::paste_text_then(*port, unhex(std::string_view(command).substr(6)), kestro::sleep_on_this_thread,
                                [](const std::expected<void, std::string>& result) {
                                    if (result)
                                        std::printf("pasted\n");
                                    else
                                        std::printf("failed %s\n", result.error().c_str());
                                });
    } else if (command == "ping") {
        std::printf("pong\n");
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // As the application does: an X11 client, through XWayland in a Wayland session.
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "paste_driver: no X display\n");
        return 1;
    }
    auto port = kestro::make_session_input({});
    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_line, port.get());
    std::printf("ready\n");
    gtk_main();
    g_io_channel_unref(input);
    return 0;
}
