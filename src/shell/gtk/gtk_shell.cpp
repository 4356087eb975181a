// The web shell on GTK 3 and WebKitGTK: windows, the asset scheme, the page bridge and the event
// bus. Everything here runs on the main thread except post(), emit() and exit().
#include "shell/shell.h"

#include "app/arguments.h"
#include "app/command_table.h"
#include "app/config.h"
#include "shell/event_registry.h"
#include "shell/gtk/app_icon.h"
#include "shell/gtk/web_window.h"
#include "shell/main_thread_queue.h"
#include "shell/name_table.h"
#include "shell/page_message.h"
#include "shell/page_scripts.h"
#include "shell/permissions.h"
#include "shell/quit_signals.h"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace kestro {

namespace {

constexpr const char* SCHEME = "kestro";
constexpr std::string_view ORIGIN = "kestro://localhost";
constexpr const char* MESSAGE_HANDLER = "kestro";

// How long events that stream in are gathered before the main loop wakes for them: waking every
// thread on the way (main loop, the web process's receiver and page, its network process) for
// each one cost more than the work itself. Events that go in order take the gathered ones with
// them.
constexpr guint GATHERING_MS = 40;

// A text that WebKit takes whole as a C string of UTF-8: a NUL would end it, and WebKit reads
// malformed UTF-8 as no text at all.
std::string message_text(std::string text)
{
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    for (std::size_t at = text.find('\0'); at != std::string::npos; at = text.find('\0', at + REPLACEMENT.size()))
        text.replace(at, 1, REPLACEMENT);
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out(valid);
    g_free(valid);
    return out;
}

// The page's reply slot for one command. Main thread only: it holds a WebKit object, so the shell
// makes sure it is answered and destroyed there (see GtkShell::make_reply_slot). A command that
// drops its responder without answering still settles the page's promise.
//
// Every answer goes back as the reply's error message, a plain text that the page bridge reads
// from the rejection (page/bridge.js). A reply *value* would have to be made in the JavaScript
// context the message came in, and WebKit lets go of that context once no message has come for a
// few seconds: a value made in it after that, or the context let go of last by us, brought down
// the process when a command answered late.
class ReplySlot {
public:
    explicit ReplySlot(WebKitScriptMessageReply* reply) : m_reply(webkit_script_message_reply_ref(reply)) {}
    ReplySlot(const ReplySlot&) = delete;
    ReplySlot& operator=(const ReplySlot&) = delete;
    ~ReplySlot()
    {
        if (!m_answered) answer(false, "the command ended without an answer");
        webkit_script_message_reply_unref(m_reply);
    }

    void answer(bool ok, std::string text)
    {
        if (m_answered) return;
        m_answered = true;
        std::string reply = message_text(encode_reply(ok, std::move(text)));
        webkit_script_message_reply_return_error_message(m_reply, reply.c_str());
    }

private:
    WebKitScriptMessageReply* m_reply;
    bool m_answered = false;
};

class GtkShell final : public Shell, public WindowHost {
public:
    explicit GtkShell(ShellOptions options)
        : m_options(std::move(options)),
          m_queue(
              [this] { g_idle_add_full(G_PRIORITY_DEFAULT, &GtkShell::drain_queue, this, nullptr); },
              [this] { g_timeout_add_full(G_PRIORITY_DEFAULT, GATHERING_MS, &GtkShell::drain_queue, this, nullptr); })
    {
        m_automation = g_getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
    }

    ~GtkShell() override
    {
        if (m_loop) g_main_loop_unref(m_loop);
    }

    int run() override
    {
        // Closed before it opened: no window, no web process to take down.
        if (quit_signal_received()) {
            std::printf("Quit signal received; closing\n");
            return 0;
        }
        create_web_context();
        for (const auto& window_config : config::WINDOWS) create_window(window_config);
        if (m_options.setup) run_guarded("set-up", m_options.setup);
        m_loop = g_main_loop_new(nullptr, FALSE);
        watch_quit_signals();
        if (!m_exit_requested) g_main_loop_run(m_loop);
        unwatch_quit_signals();
        // From here on nothing posted runs: a worker that answers a page now finds the queue
        // closed and leaves WebKit alone.
        m_queue.close();
        // Take the windows down while the loop's objects still exist; the web processes end
        // with their views.
        auto windows = std::move(m_windows);
        for (auto& window : windows) window->destroy();
        windows.clear();
        return m_exit_code.load();
    }

    void exit(int code) override
    {
        m_exit_code = code;
        post([this] {
            m_exit_requested = true;
            if (m_loop) g_main_loop_quit(m_loop);
        });
    }

    bool post(std::function<void()> task) override { return m_queue.post(std::move(task)); }

    void emit(const std::string& event, OrderedJson payload, const EventDelivery& delivery) override
    {
        if (nothing_waits_on_main()) {
            deliver(event, payload.dump(), std::nullopt, delivery.superseding_key);
            return;
        }
        auto task = [this, event, text = payload.dump(), key = delivery.superseding_key] {
            deliver(event, text, std::nullopt, key);
        };
        if (delivery.gather)
            m_queue.post_gathered(std::move(task));
        else
            m_queue.post(std::move(task));
    }

    bool has_listeners(std::string_view event) const override { return m_events.has_listeners(event); }

    bool set_decorations(std::string_view label, bool decorated) override
    {
        WebWindow* window = find_window(label);
        if (!window) return false;
        window->set_decorations(decorated);
        return true;
    }

    bool hide_window(std::string_view label) override
    {
        WebWindow* window = find_window(label);
        if (!window) return false;
        gtk_widget_hide(GTK_WIDGET(window->window()));
        return true;
    }

    bool present_window(std::string_view label) override
    {
        WebWindow* found = find_window(label);
        if (!found) return false;
        GtkWindow* window = found->window();
        // Shown first: presenting a hidden window only shows it, without raising or focusing it.
        gtk_widget_show(GTK_WIDGET(window));
        gtk_window_deiconify(window);
        // The request stands for the user asking for this window now. The time of our own last
        // input would be older than the user's last click elsewhere, and the window manager would
        // refuse the focus to us as stolen; the X server's present time is the request's own.
        GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
        guint32 now =
            gdk_window && GDK_IS_X11_WINDOW(gdk_window) ? gdk_x11_get_server_time(gdk_window) : GDK_CURRENT_TIME;
        gtk_window_present_with_time(window, now);
        // Returns once the X server has carried it out, so that whoever asked finds it so.
        gdk_display_sync(gtk_widget_get_display(GTK_WIDGET(window)));
        return true;
    }

    bool on_close_requested(std::string_view label, std::function<void()> listener) override
    {
        WebWindow* window = find_window(label);
        if (!window) return false;
        window->set_close_listener(std::move(listener));
        return true;
    }

    // WindowHost
    WebWindow* find_window(std::string_view label) override
    {
        for (auto& window : m_windows)
            if (window->label() == label && window->alive()) return window.get();
        return nullptr;
    }

    void emit_to_window(std::string_view label, const std::string& event, const Json& payload) override
    {
        deliver(event, payload.dump(), std::string(label));
    }

    void page_gone(WebWindow& window) override { m_events.forget_view(window.view_id()); }

    void page_crashed(WebWindow& window) override
    {
        if (m_options.on_page_crashed) m_options.on_page_crashed(window.label());
    }

private:
    // How an event that a page sends to the pages travels: as the application says for its name.
    [[nodiscard]] EventDelivery relayed_delivery(std::string_view event, const Json& payload) const
    {
        return m_options.relayed_event_delivery ? m_options.relayed_event_delivery(event, payload)
                                                : EventDelivery::in_order();
    }

    // On the main thread with nothing posted before: what is sent now cannot overtake anything.
    [[nodiscard]] bool nothing_waits_on_main() const { return m_queue.on_main_thread() && m_queue.empty(); }

    // Runs `task` on the main thread after everything posted so far; at once when nothing waits.
    // Posted on the main thread, it waits as gathered work does: the answer of a page's call made
    // while audio streams in (a relayed subtitle) would otherwise wake the loop for the gathered
    // audio early, and the page would take it in more, smaller batches.
    void in_order_on_main(std::function<void()> task)
    {
        if (nothing_waits_on_main())
            task();
        else if (m_queue.on_main_thread())
            m_queue.post_gathered(std::move(task));
        else
            post(std::move(task));
    }

    // What the drained tasks deliver goes to each page as one batch, after the last of them.
    static gboolean drain_queue(gpointer self_ptr)
    {
        auto* self = static_cast<GtkShell*>(self_ptr);
        for (auto& window : self->m_windows) window->hold_events();
        self->m_queue.drain();
        for (auto& window : self->m_windows) window->release_events();
        return G_SOURCE_REMOVE;
    }

    // The slot holds WebKit objects: whoever lets go of it last, it is answered and freed on the
    // main thread, or not at all once the loop has ended.
    std::shared_ptr<ReplySlot> make_reply_slot(WebKitScriptMessageReply* reply)
    {
        return share_from_main_thread(m_queue, new ReplySlot(reply));
    }

    // SIGTERM (a desktop logout, `kill`) and SIGINT (Ctrl+C in a terminal) close the application
    // as closing its main window does, so that WebKit writes out the pages' storage and the exit
    // status is 0. They are caught from the start of the process; one that came while the windows
    // were being made is taken in the loop's first round. A second one ends the process at once.
    void watch_quit_signals()
    {
        m_quit_watch = g_unix_fd_add(quit_signal_fd(), G_IO_IN, &GtkShell::on_quit_signal, this);
    }

    void unwatch_quit_signals()
    {
        if (m_quit_watch != 0) g_source_remove(std::exchange(m_quit_watch, 0));
    }

    static gboolean on_quit_signal(gint, GIOCondition, gpointer self_ptr)
    {
        auto* self = static_cast<GtkShell*>(self_ptr);
        std::printf("Quit signal received; closing\n");
        // Removing the source that is running now is allowed: GLib drops it after this returns.
        self->unwatch_quit_signals();
        run_guarded("quit signal", [self] {
            if (self->m_options.on_quit_signal)
                self->m_options.on_quit_signal();
            else
                self->exit(0);
        });
        return G_SOURCE_REMOVE;
    }

    void create_web_context()
    {
        // Local storage lives in the profile folder named after the application identifier.
        std::string data_dir = profile_folder();
        std::string cache_dir = std::string(g_get_user_cache_dir()) + "/" + std::string(config::IDENTIFIER);
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
            "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
        m_context = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);

        webkit_web_context_register_uri_scheme(m_context, SCHEME, &GtkShell::serve_asset, this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_context);
        webkit_security_manager_register_uri_scheme_as_secure(security, SCHEME);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, SCHEME);

        if (m_automation) {
            webkit_web_context_set_automation_allowed(m_context, TRUE);
            g_signal_connect(m_context, "automation-started", G_CALLBACK(&GtkShell::on_automation_started), this);
        }
    }

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self_ptr)
    {
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, config::MAIN_BINARY_NAME.data());
        webkit_application_info_set_version(info, 1, 0, 3);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkShell::on_automation_create_view), self_ptr);
    }

    // The driver asks for a browsing context to drive; it gets the main window's view. The other
    // window's view is controlled by automation too and shows up as a second handle.
    static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self_ptr)
    {
        WebKitWebView* view = nullptr;
        run_guarded("automation view", [&] {
            WebWindow* main = static_cast<GtkShell*>(self_ptr)->find_window("main");
            view = main ? main->view() : nullptr;
        });
        return view;
    }

    void create_window(const config::WindowConfig& window_config)
    {
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        for (std::string_view script : {page_scripts::bridge, page_scripts::dialog, page_scripts::drag}) {
            std::string source(script);
            WebKitUserScript* user_script =
                webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(content, user_script);
            webkit_user_script_unref(user_script);
        }
        webkit_user_content_manager_register_script_message_handler_with_reply(content, MESSAGE_HANDLER, nullptr);

        WebWindow* related = m_windows.empty() ? nullptr : m_windows.front().get();
        auto window = std::make_unique<WebWindow>(*this, window_config, m_next_view_id++, m_context, content,
                                                  related ? related->view() : nullptr, m_automation);
        g_signal_connect(content, "script-message-with-reply-received::kestro", G_CALLBACK(&GtkShell::on_page_message),
                         window.get());
        g_object_unref(content);

        std::string uri = fmt::format("{}/{}", ORIGIN, window_config.url);
        window->load(uri);
        m_windows.push_back(std::move(window));
    }

    static gboolean on_page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer window_ptr)
    {
        auto* window = static_cast<WebWindow*>(window_ptr);
        auto& self = static_cast<GtkShell&>(window->host());
        auto slot = self.make_reply_slot(reply);
        // The answer takes its place behind whatever was posted for the page before it: the
        // events a command emitted before it answered reach the page first.
        // Whatever goes wrong in here, the call gets its one answer and the exception stops here.
        Responder responder([&self, target = window->handle(), generation = window->page_generation(), slot](
                                bool ok, std::string text) mutable {
            auto answer = [slot = std::move(slot), ok, text = std::move(text)]() mutable {
                slot->answer(ok, std::move(text));
            };
            self.in_order_on_main([target, generation, answer = std::move(answer)]() mutable {
                if (auto window = target.lock()) (*window)->deliver_answer(generation, std::move(answer));
            });
        });
        std::string command;
        bool handled =
            run_guarded("page message", [&] { self.handle_page_message(*window, value, responder, command); });
        if (!handled) responder.reject(fmt::format("Command {} failed inside the shell", command));
        return TRUE;
    }

    void handle_page_message(WebWindow& window, JSCValue* value, const Responder& responder, std::string& command)
    {
        char* raw = jsc_value_to_string(value);
        auto message = parse_page_message(raw ? raw : "");
        g_free(raw);
        if (!message) return responder.reject(message.error());
        command = message->command;

        // Only the application's own pages may call; a page that navigated elsewhere may not.
        bool local = window.showing_local_page();
        if (command.starts_with("plugin:")) {
            if (auto admitted = admit_plugin_command(command, window.label(), local); !admitted)
                return responder.reject(admitted.error());
            return run_plugin_command(window, command, message->payload, responder);
        }
        if (!local) return responder.reject(fmt::format("Command {} not allowed by ACL", command));
        Invoke invoke{std::move(message->command), std::move(message->payload), window.label(), responder};
        if (!m_options.dispatch || !m_options.dispatch(std::move(invoke))) responder.reject(command_not_found(command));
    }

    void run_plugin_command(WebWindow& caller, const std::string& command, const Payload& payload,
                            const Responder& responder)
    {
        static const Json EMPTY = Json::object();
        const Json& args = std::holds_alternative<Json>(payload) ? std::get<Json>(payload) : EMPTY;
        std::string_view rest = std::string_view(command).substr(std::string_view("plugin:").size());
        std::string_view plugin = rest.substr(0, rest.find('|'));
        std::string_view name = rest.substr(rest.find('|') + 1);

        if (plugin == "event") return run_event_command(caller, command, name, args, responder);
        if (plugin == "window") return run_window_command(*this, caller, command, name, args, responder);
        if (plugin == "dialog") return run_dialog_command(caller, command, name, args, responder);
        if (plugin == "app") return run_app_command(command, name, responder);
        responder.reject(not_supported_by_shell(command));
    }

    static void run_app_command(const std::string& command, std::string_view name, const Responder& responder)
    {
        static constexpr std::pair<std::string_view, Json (*)()> APP_COMMANDS[] = {
            {"name", [] { return Json(config::PRODUCT_NAME); }},
            {"version", [] { return Json(config::VERSION); }},
            {"identifier", [] { return Json(config::IDENTIFIER); }},
            {"kestro_version", [] { return Json(config::SHELL_VERSION); }},
            {"supports_multiple_windows", [] { return Json(true); }},
        };
        if (const auto* value = find_named(APP_COMMANDS, name)) return responder.resolve((*value)());
        responder.reject(not_supported_by_shell(command));
    }

    // Every event command names a valid "event"; each then reads what else it needs.
    using EventCommand = void (GtkShell::*)(WebWindow& caller, std::string_view name, const std::string& event,
                                            const Json& args, const Responder& responder);

    void run_event_command(WebWindow& caller, const std::string& command, std::string_view name, const Json& args,
                           const Responder& responder)
    {
        static constexpr std::pair<std::string_view, EventCommand> EVENT_COMMANDS[] = {
            {"listen", &GtkShell::listen},
            {"unlisten", &GtkShell::unlisten},
            {"emit", &GtkShell::emit_from_page},
            {"emit_to", &GtkShell::emit_from_page},
        };
        const EventCommand* run = find_named(EVENT_COMMANDS, name);
        if (!run) return responder.reject(not_supported_by_shell(command));
        auto event = string_argument(args, name, "event");
        if (!event) return responder.reject(event.error());
        if (!is_valid_event_name(*event))
            return responder.reject(argument_error(
                name, "event", "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
        (this->**run)(caller, name, *event, args, responder);
    }

    void listen(WebWindow& caller, std::string_view name, const std::string& event, const Json& args,
                const Responder& responder)
    {
        auto handler = u32_argument(args, name, "handler");
        if (!handler) return responder.reject(handler.error());
        responder.resolve(m_events.listen(caller.view_id(), event, *handler));
    }

    void unlisten(WebWindow& caller, std::string_view name, const std::string& event, const Json& args,
                  const Responder& responder)
    {
        auto id = u32_argument(args, name, "eventId");
        if (!id) return responder.reject(id.error());
        m_events.unlisten(caller.view_id(), event, *id);
        responder.resolve(nullptr);
    }

    // "emit" reaches every listening page, "emit_to" those of its "target".
    void emit_from_page(WebWindow&, std::string_view name, const std::string& event, const Json& args,
                        const Responder& responder)
    {
        std::optional<std::string> only_label;
        if (name == "emit_to") {
            auto target = event_target(args, name);
            if (!target) return responder.reject(target.error());
            only_label = std::move(*target);
        }
        auto payload = args.find("payload");
        if (payload == args.end())
            deliver(event, "null", only_label);
        else
            deliver(event, payload->dump(), only_label, relayed_delivery(event, *payload).superseding_key);
        responder.resolve(nullptr);
    }

    // The "target" of emit_to: a window label, or {"kind": …} with a "label" for every kind that
    // names one. None means every page ("Any"); "App" reaches no page.
    static std::expected<std::optional<std::string>, std::string> event_target(const Json& args,
                                                                               std::string_view command)
    {
        auto fail = [&](const std::string& reason) {
            return std::unexpected(argument_error(command, "target", reason));
        };
        auto target = argument_value(args, command, "target");
        if (!target) return std::unexpected(target.error());
        const Json& value = **target;
        if (value.is_string()) return value.get<std::string>();
        if (!value.is_object()) return fail(invalid_type_text(value, "an event target"));
        auto kind = value.find("kind");
        if (kind == value.end()) return fail("missing field `kind`");
        if (!kind->is_string()) return fail(invalid_type_text(*kind, "variant identifier"));
        const std::string& kind_name = kind->get_ref<const std::string&>();
        if (kind_name == "Any") return std::nullopt;
        if (kind_name == "App") return std::string();
        if (kind_name != "AnyLabel" && kind_name != "Window" && kind_name != "Webview" && kind_name != "WebviewWindow")
            return fail(fmt::format(
                "unknown variant `{}`, expected one of `Any`, `AnyLabel`, `App`, `Window`, `Webview`, `WebviewWindow`",
                kind_name));
        auto label = value.find("label");
        if (label == value.end()) return fail("missing field `label`");
        if (!label->is_string()) return fail(invalid_type_text(*label, "a string"));
        return label->get<std::string>();
    }

    // Hands the event to every listening page (or only to the page of `only_label`), each page
    // once, with the list of its listeners.
    void deliver(const std::string& event, const std::string& payload, const std::optional<std::string>& only_label,
                 const std::optional<std::string>& key = std::nullopt)
    {
        for (auto& [view_id, targets] : m_events.targets(event)) {
            WebWindow* window = window_by_view(view_id);
            if (!window || (only_label && window->label() != *only_label)) continue;
            Json list = Json::array();
            for (auto [handler, id] : targets) list.push_back({handler, id});
            window->deliver_event(list.dump(), event, payload, key);
        }
    }

    WebWindow* window_by_view(EventRegistry::ViewId id)
    {
        for (auto& window : m_windows)
            if (window->view_id() == id && window->alive()) return window.get();
        return nullptr;
    }

    static void finish_with_error(WebKitURISchemeRequest* request, int code, const char* message)
    {
        GError* error = g_error_new_literal(g_quark_from_static_string("kestro-assets"), code, message);
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    }

    static void serve_asset(WebKitURISchemeRequest* request, gpointer self_ptr)
    {
        bool finished = false;
        bool served = run_guarded("asset request", [&] { static_cast<GtkShell*>(self_ptr)->serve(request, finished); });
        if (!served && !finished) finish_with_error(request, 500, "the asset could not be served");
    }

    void serve(WebKitURISchemeRequest* request, bool& finished)
    {
        const char* path = webkit_uri_scheme_request_get_path(request);
        auto asset = load_asset(m_options.assets, path ? path : "");
        if (!asset) {
            finished = true;
            finish_with_error(request, 404, asset.error().c_str());
            return;
        }
        auto* buffer = new std::vector<std::uint8_t>(std::move(asset->data));
        GBytes* bytes = g_bytes_new_with_free_func(
            buffer->data(), buffer->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
            buffer);
        gsize size = g_bytes_get_size(bytes);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
        webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        SoupMessageHeaders* request_headers = webkit_uri_scheme_request_get_http_headers(request);
        const char* origin = request_headers ? soup_message_headers_get_one(request_headers, "Origin") : nullptr;
        std::string allow_origin = origin ? origin : std::string(ORIGIN);
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", allow_origin.c_str());
        soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);
        finished = true;
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
    }

    ShellOptions m_options;
    bool m_automation = false;
    WebKitWebContext* m_context = nullptr;
    std::vector<std::unique_ptr<WebWindow>> m_windows;
    EventRegistry::ViewId m_next_view_id = 1;
    EventRegistry m_events;
    GMainLoop* m_loop = nullptr;
    std::atomic<int> m_exit_code{0};
    bool m_exit_requested = false;

    MainThreadQueue m_queue;
    guint m_quit_watch = 0;
};

}  // namespace

std::string Shell::profile_folder()
{
    return std::string(g_get_user_data_dir()) + "/" + std::string(config::IDENTIFIER);
}

std::expected<std::unique_ptr<Shell>, std::string> Shell::create(ShellOptions options)
{
    catch_quit_signals();
    // Window positions, keep-above and synthetic input need X11, also under XWayland.
    gdk_set_allowed_backends("x11");
    g_set_prgname(std::string(config::MAIN_BINARY_NAME).c_str());
    g_set_application_name(std::string(config::PRODUCT_NAME).c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = g_getenv("DISPLAY");
        return std::unexpected(fmt::format("cannot open the X display \"{}\"", display ? display : ""));
    }
    const AppIconPixels& icon = app_icon_pixels();
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, APP_ICON_SIZE, APP_ICON_SIZE,
                                                 APP_ICON_SIZE * 4, nullptr, nullptr);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
    return std::unique_ptr<Shell>(new GtkShell(std::move(options)));
}

}  // namespace kestro
