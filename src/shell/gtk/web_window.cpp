#include "shell/gtk/web_window.h"

#include "shell/main_thread_queue.h"

#include <cstdio>
#include <memory>

namespace kestro {

namespace {
constexpr std::string_view LOCAL_PREFIX = "kestro://localhost/";

// Switches one of the engine's named features; a name this engine does not know changes nothing.
void set_feature(WebKitSettings* settings, std::string_view identifier, bool enabled)
{
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        if (identifier == webkit_feature_get_identifier(feature))
            webkit_settings_set_feature_enabled(settings, feature, enabled);
    }
    webkit_feature_list_unref(features);
}
}  // namespace

WebWindow::WebWindow(WindowHost& host, const config::WindowConfig& config, std::uint32_t view_id,
                     WebKitWebContext* context, WebKitUserContentManager* content, WebKitWebView* related,
                     bool automation)
    : m_host(host), m_label(config.label), m_view_id(view_id), m_always_on_top(config.always_on_top)
{
    m_window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(m_window, std::string(config.title).c_str());
    gtk_window_set_default_size(m_window, config.size.width, config.size.height);
    if (config.min_size) {
        GdkGeometry geometry{};
        geometry.min_width = config.min_size->width;
        geometry.min_height = config.min_size->height;
        gtk_window_set_geometry_hints(m_window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(m_window, config.resizable);
    gtk_window_set_deletable(m_window, config.closable);
    gtk_window_set_decorated(m_window, config.decorations);
    gtk_window_set_skip_taskbar_hint(m_window, config.skip_taskbar);
    gtk_window_set_skip_pager_hint(m_window, config.skip_taskbar);
    gtk_window_set_keep_above(m_window, config.always_on_top);
    gtk_window_set_accept_focus(m_window, config.focus);
    if (config.center) gtk_window_set_position(m_window, GTK_WIN_POS_CENTER);
    if (config.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(m_window));
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(m_window), visual);
        gtk_widget_set_app_paintable(GTK_WIDGET(m_window), TRUE);
    }

    WebKitSettings* settings = webkit_settings_new();
    // Page diagnostics are console lines; they belong on our standard output.
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    // Both pages are a few flat panels. Accelerated compositing would draw them through GL, which
    // on machines without a GPU (software GL) costs a core and far more memory than drawing them
    // directly. Not so the transparent window: drawn directly, each repaint blends over what the
    // last one left, so its half-transparent parts turn opaque within a few frames and whatever
    // moves leaves trails; composited, it keeps its alpha. Views driven by WebDriver draw as they
    // do for users.
    if (!config.transparent)
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    else
        // Scrolled on its own thread, the message list becomes a layer of its own, clipped by the
        // panel's rounded corners; on software GL every frame of the window then cost several
        // times as much. Smooth scrolling works the same on the page's thread.
        set_feature(settings, "AsyncOverflowScrolling", false);
    // A related view shares the first view's web process and with it its context.
    if (related) {
        // It also inherits whether automation controls it.
        m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                              content, "settings", settings, nullptr));
    } else {
        m_view =
            WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                         "settings", settings, "is-controlled-by-automation", automation, nullptr));
    }
    g_object_unref(settings);
    if (config.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(m_view, &clear);
    }
    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));

    g_signal_connect(m_window, "delete-event", G_CALLBACK(&WebWindow::on_delete), this);
    g_signal_connect(m_window, "destroy", G_CALLBACK(&WebWindow::on_destroy), this);
    g_signal_connect(m_window, "focus-in-event", G_CALLBACK(&WebWindow::on_focus_in), this);
    g_signal_connect(m_window, "focus-out-event", G_CALLBACK(&WebWindow::on_focus_out), this);
    g_signal_connect(m_view, "button-press-event", G_CALLBACK(&WebWindow::on_button_press), this);
    g_signal_connect(m_view, "decide-policy", G_CALLBACK(&WebWindow::on_decide_policy), this);
    g_signal_connect(m_view, "load-changed", G_CALLBACK(&WebWindow::on_load_changed), this);
    g_signal_connect(m_view, "web-process-terminated", G_CALLBACK(&WebWindow::on_web_process_terminated), this);

    gtk_widget_realize(GTK_WIDGET(m_window));
    if (config.visible)
        gtk_widget_show_all(GTK_WIDGET(m_window));
    else
        gtk_widget_show(GTK_WIDGET(m_view));
}

WebWindow::~WebWindow()
{
    destroy();
}

void WebWindow::destroy()
{
    if (m_window) gtk_widget_destroy(GTK_WIDGET(m_window));
}

void WebWindow::load(const std::string& uri)
{
    webkit_web_view_load_uri(m_view, uri.c_str());
}

bool WebWindow::showing_local_page() const
{
    const char* uri = m_view ? webkit_web_view_get_uri(m_view) : nullptr;
    return uri && std::string_view(uri).starts_with(LOCAL_PREFIX);
}

void WebWindow::set_decorations(bool decorated)
{
    gtk_window_set_decorated(m_window, decorated);
}

void WebWindow::set_always_on_top(bool on_top)
{
    m_always_on_top = on_top;
    gtk_window_set_keep_above(m_window, on_top);
}

void WebWindow::set_ignore_cursor_events(bool ignore)
{
    m_ignore_cursor_events = ignore;
    apply_input_shape();
}

void WebWindow::set_input_shape(std::optional<std::vector<ShapeRect>> rects)
{
    m_input_shape = std::move(rects);
    apply_input_shape();
}

double WebWindow::zoom_level() const
{
    return webkit_web_view_get_zoom_level(m_view);
}

// Through the widget, not its GdkWindow: GTK keeps the widget's shape and sets it again whenever
// the window is realized anew, where a GdkWindow's would be lost with it.
void WebWindow::apply_input_shape()
{
    if (!m_window) return;
    if (!m_ignore_cursor_events && !m_input_shape) {
        gtk_widget_input_shape_combine_region(GTK_WIDGET(m_window), nullptr);
        return;
    }
    cairo_region_t* region = cairo_region_create();
    if (!m_ignore_cursor_events) {
        for (const ShapeRect& rect : *m_input_shape) {
            const cairo_rectangle_int_t area{rect.x, rect.y, rect.width, rect.height};
            cairo_region_union_rectangle(region, &area);
        }
    }
    gtk_widget_input_shape_combine_region(GTK_WIDGET(m_window), region);
    cairo_region_destroy(region);
}

bool WebWindow::start_dragging()
{
    if (!m_last_press) return false;
    gtk_window_begin_move_drag(m_window, static_cast<gint>(m_last_press->button), m_last_press->root_x,
                               m_last_press->root_y, m_last_press->time);
    return true;
}

int WebWindow::scale_factor() const
{
    return gtk_widget_get_scale_factor(GTK_WIDGET(m_window));
}

namespace {
// The script each delivery runs: `b` is the batch, a JSON list of [targets, event, payload].
constexpr const char* DELIVER_SCRIPT = "const k = window.__KESTRO_INTERNALS__; if (k) k.__deliver(b);";

struct DeliveryToken {
    std::weak_ptr<WebWindow*> window;
    std::uint64_t generation;
};
}  // namespace

void WebWindow::deliver_event(const std::string& targets_json, const std::string& event,
                              const std::string& payload_json, std::optional<std::string> superseding_key)
{
    if (!m_view) return;
    m_pending_events.push({targets_json, event, payload_json, std::move(superseding_key)});
    // Once a line when the dropping starts and once with the count when it ends: a page that
    // stays stuck would otherwise get a line per event.
    if (std::size_t dropped = m_pending_events.take_dropped()) {
        if (m_dropped_events == 0)
            std::printf("The page of window %s takes no events; dropping the oldest waiting for it\n", m_label.c_str());
        m_dropped_events += dropped;
    }
    if (!m_delivery_in_flight && !m_holding_events) send_pending_events();
}

void WebWindow::deliver_answer(std::uint64_t page_generation, PageEventQueue::Answer answer)
{
    if (!m_view || page_generation != m_page_generation) {
        run_guarded("answer", answer);
        return;
    }
    m_pending_events.push_answer(std::move(answer));
    if (!m_delivery_in_flight && !m_holding_events) send_pending_events();
}

void WebWindow::release_events()
{
    m_holding_events = false;
    if (!m_delivery_in_flight) send_pending_events();
}

void WebWindow::send_pending_events()
{
    if (!m_view) return;
    // Answers that come next go at once; the events after them go as the next batch.
    while (PageEventQueue::Answer answer = m_pending_events.take_answer()) run_guarded("answer", answer);
    if (m_pending_events.empty()) return;
    std::string batch = m_pending_events.take_batch();
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert(&arguments, "b", "s", batch.c_str());
    // The call does not take the floating reference of the dictionary's variant: without our own
    // reference, every batch's text would stay behind.
    GVariant* variant = g_variant_ref_sink(g_variant_dict_end(&arguments));
    m_delivery_in_flight = true;
    webkit_web_view_call_async_javascript_function(m_view, DELIVER_SCRIPT, -1, variant, nullptr, nullptr, nullptr,
                                                   &WebWindow::on_events_delivered,
                                                   new DeliveryToken{m_self, m_page_generation});
    g_variant_unref(variant);
}

void WebWindow::on_events_delivered(GObject* view, GAsyncResult* result, gpointer token_ptr)
{
    std::unique_ptr<DeliveryToken> token(static_cast<DeliveryToken*>(token_ptr));
    GError* error = nullptr;
    if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error))
        g_object_unref(value);
    // A failed call (a page without the bridge, a script error, a page that went) is the page's
    // own business: its events are gone either way, and the next batch must not wait for it.
    if (error) g_error_free(error);
    auto self = token->window.lock();
    if (!self) return;
    WebWindow* window = *self;
    if (token->generation != window->m_page_generation) return;
    window->m_delivery_in_flight = false;
    window->report_dropped_events();
    window->send_pending_events();
}

void WebWindow::report_dropped_events()
{
    if (m_dropped_events == 0) return;
    std::printf("The page of window %s takes events again; %zu were dropped\n", m_label.c_str(), m_dropped_events);
    m_dropped_events = 0;
}

void WebWindow::forget_pending_events()
{
    report_dropped_events();
    m_pending_events.clear();
    m_delivery_in_flight = false;
    ++m_page_generation;
}

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self)
{
    auto* window = static_cast<WebWindow*>(self);
    if (window->m_close_listener) run_guarded("close listener", window->m_close_listener);
    return FALSE;  // the window closes either way
}

void WebWindow::on_destroy(GtkWidget*, gpointer self)
{
    auto* window = static_cast<WebWindow*>(self);
    window->m_window = nullptr;
    window->m_view = nullptr;
    window->forget_pending_events();
    run_guarded("window destroyed", [window] { window->m_host.page_gone(*window); });
}

gboolean WebWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self)
{
    auto* window = static_cast<WebWindow*>(self);
    if (event->type == GDK_BUTTON_PRESS)
        window->m_last_press =
            Press{event->button, static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time};
    return FALSE;
}

gboolean WebWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer self)
{
    auto* window = static_cast<WebWindow*>(self);
    run_guarded("focus in", [window] { window->m_host.emit_to_window(window->m_label, "kestro://focus", nullptr); });
    return FALSE;
}

gboolean WebWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer self)
{
    auto* window = static_cast<WebWindow*>(self);
    run_guarded("focus out", [window] { window->m_host.emit_to_window(window->m_label, "kestro://blur", nullptr); });
    return FALSE;
}

// The windows show only the application's own pages: other navigations of the top frame and
// new windows are refused.
gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer)
{
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    if (uri && (std::string_view(uri).starts_with(LOCAL_PREFIX) || std::string_view(uri) == "about:blank"))
        return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void WebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self)
{
    if (event == WEBKIT_LOAD_COMMITTED) {
        auto* window = static_cast<WebWindow*>(self);
        window->forget_pending_events();
        // The shape was the old page's; the new one has drawn nothing yet and sends its own.
        window->set_input_shape(std::nullopt);
        run_guarded("page committed", [window] { window->m_host.page_gone(*window); });
    }
}

void WebWindow::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self)
{
    auto* window = static_cast<WebWindow*>(self);
    std::printf("Web process of window %s terminated (%d); reloading\n", window->m_label.c_str(), int(reason));
    // What the page had started natively (capture, for one) must not outlive it unseen.
    run_guarded("page crashed", [window] { window->m_host.page_crashed(*window); });
    webkit_web_view_reload(view);
}

}  // namespace kestro
