// Two plain WebKitGTK windows, the second sharing the first one's web process, each with a
// script message handler that echoes what the page sends and an "emit" that calls back into the
// page: what this web view can do at best, without dispatch, admission or JSON handling.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string>

namespace {

constexpr const char* PAGE = R"(<!doctype html><html><head><meta charset="utf-8"><title>bare</title></head>
<body><div id="app"></div><script>
window.__bare = {
  echo: (text) => window.webkit.messageHandlers.bare.postMessage(text),
  listeners: [],
  deliver: (payload) => { for (const l of window.__bare.listeners) l(JSON.parse(payload)) },
};
</script></body></html>)";

void serve(WebKitURISchemeRequest* request, gpointer)
{
    GInputStream* stream = g_memory_input_stream_new_from_data(PAGE, -1, nullptr);
    webkit_uri_scheme_request_finish(request, stream, -1, "text/html");
    g_object_unref(stream);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer view_ptr)
{
    char* text = jsc_value_to_string(value);
    std::string message = text ? text : "";
    g_free(text);
    if (message.rfind("emit:", 0) == 0) {
        GVariantDict arguments;
        g_variant_dict_init(&arguments, nullptr);
        g_variant_dict_insert(&arguments, "p", "s", message.substr(5).c_str());
        // The call does not take the dictionary's floating reference.
        GVariant* variant = g_variant_ref_sink(g_variant_dict_end(&arguments));
        webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(view_ptr), "window.__bare.deliver(p)", -1,
                                                       variant, nullptr, nullptr, nullptr, nullptr, nullptr);
        g_variant_unref(variant);
    }
    JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), message.c_str());
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}

WebKitWebView* make_window(WebKitWebContext* context, WebKitWebView* related, const char* uri, bool visible,
                           bool automation)
{
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", nullptr);
    WebKitWebView* view =
        related ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                               content, nullptr))
                : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                               content, "is-controlled-by-automation", automation, nullptr));
    g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(on_message), view);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), related ? 800 : 1000, related ? 300 : 700);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    if (!related) g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(view, uri);
    if (visible)
        gtk_widget_show_all(window);
    else
        gtk_widget_show(GTK_WIDGET(view));
    return view;
}

WebKitWebView* on_create_view(WebKitAutomationSession*, gpointer view)
{
    return WEBKIT_WEB_VIEW(view);
}

void on_automation(WebKitWebContext*, WebKitAutomationSession* session, gpointer view_ptr)
{
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_view), view_ptr);
}

}  // namespace

int main(int argc, char** argv)
{
    gdk_set_allowed_backends("x11");
    gtk_init(&argc, &argv);
    std::string data = std::string(g_get_user_data_dir()) + "/bare-webview";
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
    bool automation = std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
    webkit_web_context_set_automation_allowed(context, automation);

    WebKitWebView* main_view = make_window(context, nullptr, "bare://localhost/index.html", true, automation);
    make_window(context, main_view, "bare://localhost/subtitle.html", false, automation);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation), main_view);
    gtk_main();
    return 0;
}
