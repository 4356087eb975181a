// The web shell: the application's windows with their web views, the page bridge, the event bus
// and the main loop. No GTK or WebKit type appears here; gtk/ holds the implementation.
//
// Threads: create(), run() and every method marked "main thread" must be called on the thread
// that runs the main loop. emit() and post() may be called from any thread.
#pragma once

#include "app/events.h"
#include "app/invoke.h"
#include "assets/asset_table.h"

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kestro {

struct ShellOptions {
    AssetTable assets;
    // The application's own commands; returns false when the name is unknown.
    std::function<bool(Invoke&&)> dispatch;
    // Runs once on the main thread after both windows exist.
    std::function<void()> setup;
    // Runs on the main thread when SIGTERM or SIGINT arrives once the windows exist; should close
    // the application as closing the main window does. Unset: exit(0). A signal that came before
    // run() makes no windows: run() returns 0 at once.
    std::function<void()> on_quit_signal;
    // How an event that a page sends to the pages ("plugin:event|emit") travels, by its name and
    // payload; main thread. Unset: in order.
    std::function<EventDelivery(std::string_view event, const Json& payload)> relayed_event_delivery;
    // Runs on the main thread when the web process behind a window's page ended without being
    // asked to (it crashed, or was killed); the page is reloaded right after. It gets the
    // window's label, once per window.
    std::function<void(std::string_view label)> on_page_crashed;
};

class Shell : public EventSink {
public:
    // Initialises GTK on the X11 backend. Returns an error text when no display can be opened.
    // Catches the quit signals if main has not done so yet (see shell/quit_signals.h).
    [[nodiscard]] static std::expected<std::unique_ptr<Shell>, std::string> create(ShellOptions options);

    // Sets what the web processes inherit from the environment (how their script heaps are
    // collected, how they draw), keeping any value already set there. Call it at the start of
    // main, before any thread reads the environment.
    static void prepare_web_process_environment();

    // The folder of the pages' persistent storage, $XDG_DATA_HOME/<identifier>. Any thread, also
    // before create().
    [[nodiscard]] static std::string profile_folder();

    ~Shell() override = default;

    // Creates the configured windows, runs the set-up callback and the main loop until an exit is
    // requested; returns the exit code. Main thread.
    virtual int run() = 0;

    // Ends the main loop with `code`; may be called from any thread.
    virtual void exit(int code) = 0;

    // Runs `task` on the main thread, in the order posted. Returns false when the loop is gone.
    virtual bool post(std::function<void()> task) = 0;

    // Main thread. False when the window does not exist.
    virtual bool set_decorations(std::string_view label, bool decorated) = 0;
    // Main thread. False when the window does not exist.
    virtual bool hide_window(std::string_view label) = 0;
    // Main thread. Shows the window, out of its icon when minimised, above the others and with
    // the keyboard focus, as the desktop does with a window the user picks. False when the window
    // does not exist.
    virtual bool present_window(std::string_view label) = 0;
    // Main thread. `listener` runs on the main thread when the user or a page asks the window to
    // close; the window then closes.
    virtual bool on_close_requested(std::string_view label, std::function<void()> listener) = 0;
};

}  // namespace kestro
