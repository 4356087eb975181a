// One application window with its web view. Main thread only.
#pragma once

#include "app/config.h"
#include "app/invoke.h"
#include "shell/input_shape.h"
#include "shell/page_event_queue.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestro {

class WebWindow;

// What a window needs of the shell that owns it.
class WindowHost {
public:
    virtual ~WindowHost() = default;
    [[nodiscard]] virtual WebWindow* find_window(std::string_view label) = 0;
    // Native window events ("kestro://focus", "kestro://blur") go to that window's page only.
    virtual void emit_to_window(std::string_view label, const std::string& event, const Json& payload) = 0;
    // The window's page is gone (destroyed, reloaded or navigated): its listeners go with it.
    virtual void page_gone(WebWindow& window) = 0;
    // The web process behind the window's page ended unexpectedly; the page is reloaded next.
    virtual void page_crashed(WebWindow& window) = 0;
};

class WebWindow {
public:
    WebWindow(WindowHost& host, const config::WindowConfig& config, std::uint32_t view_id, WebKitWebContext* context,
              WebKitUserContentManager* content, WebKitWebView* related, bool automation);
    WebWindow(const WebWindow&) = delete;
    WebWindow& operator=(const WebWindow&) = delete;
    ~WebWindow();

    void load(const std::string& uri);
    void destroy();

    [[nodiscard]] WindowHost& host() { return m_host; }
    [[nodiscard]] const std::string& label() const { return m_label; }
    [[nodiscard]] std::uint32_t view_id() const { return m_view_id; }
    [[nodiscard]] bool alive() const { return m_window != nullptr; }
    [[nodiscard]] GtkWindow* window() const { return m_window; }
    [[nodiscard]] WebKitWebView* view() const { return m_view; }
    // True while the top frame shows a page of the application's own scheme.
    [[nodiscard]] bool showing_local_page() const;

    void set_decorations(bool decorated);
    void set_close_listener(std::function<void()> listener) { m_close_listener = std::move(listener); }
    void set_always_on_top(bool on_top);
    [[nodiscard]] bool always_on_top() const { return m_always_on_top; }
    void set_ignore_cursor_events(bool ignore);
    // Where the window takes the pointer, in window units: none = all of it. Elsewhere presses,
    // motion and the wheel reach the window below. Ignoring cursor events wins over the shape
    // while it lasts; the shape comes back when it ends. A new page starts with the whole window.
    void set_input_shape(std::optional<std::vector<ShapeRect>> rects);
    [[nodiscard]] double zoom_level() const;
    // Starts a move with the last button press on the page. False when there was none.
    bool start_dragging();
    [[nodiscard]] int scale_factor() const;

    // Hands an event to the page bridge's delivery function as JSON texts, never as script text.
    // One call is in flight per page: while the page is still running the last batch, events
    // wait in the page's queue (see PageEventQueue) and go out together as the next one.
    // A `superseding_key` lets a newer event of the same name and key replace this one
    // while it waits.
    void deliver_event(const std::string& targets_json, const std::string& event, const std::string& payload_json,
                       std::optional<std::string> superseding_key = std::nullopt);
    // Sends the answer of one of the page's calls once everything posted for the page before it has
    // reached the page, and holds back what comes after it until then. `page_generation` is
    // the page the call came from: the answer of a page that has gone goes at once.
    void deliver_answer(std::uint64_t page_generation, PageEventQueue::Answer answer);
    [[nodiscard]] std::uint64_t page_generation() const { return m_page_generation; }
    // Lives as long as the window; empty once it has gone.
    [[nodiscard]] std::weak_ptr<WebWindow*> handle() const { return m_self; }
    // Between these, deliver_event() and deliver_answer() only queue: what comes meanwhile goes
    // out as one batch.
    void hold_events() { m_holding_events = true; }
    void release_events();
    // The page is gone (navigated, reloaded, destroyed): what waits for it is dropped, and the
    // answer of a call still running there no longer holds the next batch back.
    void forget_pending_events();

private:
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
    static void on_events_delivered(GObject* view, GAsyncResult* result, gpointer token);
    void send_pending_events();
    void apply_input_shape();
    void report_dropped_events();

    WindowHost& m_host;
    std::string m_label;
    std::uint32_t m_view_id;
    GtkWindow* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
    std::function<void()> m_close_listener;
    bool m_always_on_top = false;
    bool m_ignore_cursor_events = false;
    std::optional<std::vector<ShapeRect>> m_input_shape;
    struct Press {
        guint button;
        gint root_x;
        gint root_y;
        guint32 time;
    };
    std::optional<Press> m_last_press;

    PageEventQueue m_pending_events;
    bool m_delivery_in_flight = false;
    bool m_holding_events = false;
    std::size_t m_dropped_events = 0;  // since the page last took a batch
    // Counts the pages this view has shown, so that the answer of a call made into an earlier
    // page is told apart.
    std::uint64_t m_page_generation = 0;
    // Outlives the window only as a weak reference in the answers of calls still running.
    std::shared_ptr<WebWindow*> m_self = std::make_shared<WebWindow*>(this);
};

void run_window_command(WindowHost& host, WebWindow& caller, const std::string& command, std::string_view name,
                        const Json& args, const Responder& responder);
void run_dialog_command(WebWindow& caller, const std::string& command, std::string_view name, const Json& args,
                        const Responder& responder);

}  // namespace kestro
