// "plugin:dialog|…": message, confirmation and save dialogs, modal to the calling window. Each
// answers when the user closes its dialog; the main loop keeps running meanwhile.
#include "shell/gtk/web_window.h"

#include <fmt/format.h>
#include <memory>

namespace kestro {

namespace {

std::string text_arg(const Json& args, const char* key, std::string fallback = {})
{
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : fallback;
}

GtkMessageType message_type(const std::string& kind)
{
    if (kind == "warning") return GTK_MESSAGE_WARNING;
    if (kind == "error") return GTK_MESSAGE_ERROR;
    return GTK_MESSAGE_INFO;
}

// Runs `dialog` without blocking the loop; `on_response` gets the response id once.
void run_async(GtkWidget* dialog, std::function<void(int)> on_response)
{
    auto* callback = new std::function<void(int)>(std::move(on_response));
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
            auto* fn = static_cast<std::function<void(int)>*>(data);
            (*fn)(response);
            gtk_widget_destroy(GTK_WIDGET(self));
        }),
        callback, [](gpointer data, GClosure*) { delete static_cast<std::function<void(int)>*>(data); },
        GConnectFlags(0));
    gtk_widget_show_all(dialog);
}

}  // namespace

void run_dialog_command(WebWindow& caller, const std::string& command, std::string_view name, const Json& args,
                        const Responder& responder)
{
    GtkWindow* parent = caller.window();
    std::string title = text_arg(args, "title");

    if (name == "message" || name == "confirm" || name == "ask") {
        if (!args.contains("message") || !args["message"].is_string())
            return responder.reject(fmt::format("invalid args `message` for command `{}`: command {} missing required key message",
                                                name, name));
        bool question = name != "message";
        GtkWidget* dialog = gtk_message_dialog_new(
            parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
            question ? GTK_MESSAGE_QUESTION : message_type(text_arg(args, "kind")),
            question ? (name == "ask" ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK_CANCEL) : GTK_BUTTONS_OK, "%s",
            args["message"].get<std::string>().c_str());
        if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
        run_async(dialog, [responder, question](int response) {
            if (question)
                responder.resolve(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
            else
                responder.resolve(nullptr);
        });
        return;
    }
    if (name == "save") {
        GtkWidget* dialog = gtk_file_chooser_dialog_new(title.empty() ? nullptr : title.c_str(), parent,
                                                        GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel", GTK_RESPONSE_CANCEL,
                                                        "_Save", GTK_RESPONSE_ACCEPT, nullptr);
        gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
        gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
        std::string default_path = text_arg(args, "defaultPath");
        if (!default_path.empty()) {
            if (default_path.find('/') == std::string::npos)
                gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), default_path.c_str());
            else
                gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), default_path.c_str());
        }
        if (auto filters = args.find("filters"); filters != args.end() && filters->is_array()) {
            for (const auto& filter : *filters) {
                GtkFileFilter* file_filter = gtk_file_filter_new();
                gtk_file_filter_set_name(file_filter, text_arg(filter, "name").c_str());
                if (auto extensions = filter.find("extensions"); extensions != filter.end() && extensions->is_array())
                    for (const auto& extension : *extensions)
                        if (extension.is_string())
                            gtk_file_filter_add_pattern(file_filter, ("*." + extension.get<std::string>()).c_str());
                gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), file_filter);
            }
        }
        run_async(dialog, [responder, dialog](int response) {
            if (response != GTK_RESPONSE_ACCEPT) return responder.resolve(nullptr);
            char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
            responder.resolve(file ? Json(file) : Json(nullptr));
            g_free(file);
        });
        return;
    }
    responder.reject(fmt::format("Command {} not supported by this shell", command));
}

}  // namespace kestro
