// "plugin:dialog|…": message, confirmation and save dialogs, modal to the calling window. Each
// answers when the user closes its dialog; the main loop keeps running meanwhile.
#include "app/arguments.h"
#include "shell/chosen_paths.h"
#include "shell/gtk/web_window.h"
#include "shell/main_thread_queue.h"
#include "shell/name_table.h"

#include <fmt/format.h>
#include <memory>
#include <optional>
#include <vector>

namespace kestro {

namespace {

// What a dialog shows of a page's text. GTK lays a label out in one go on the main thread: a
// megabyte of message text held the window loop for seconds (minutes on a loaded machine), and
// nobody reads that much in a dialog anyway. Cut on a character boundary, with an ellipsis.
constexpr std::size_t MAX_MESSAGE_BYTES = 4096;
constexpr std::size_t MAX_LABEL_BYTES = 256;
// A filter's first extension, which the suggested name takes when the user picks that filter.
constexpr const char* EXTENSION_KEY = "kestro-extension";

std::string shown_text(std::string text, std::size_t limit)
{
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text + "…";
}

// One "filters" entry: {"name": text, "extensions": [text, …]}.
std::expected<GtkFileFilter*, std::string> file_filter(const Json& filter, std::string_view command)
{
    auto fail = [&](const std::string& reason) { return std::unexpected(argument_error(command, "filters", reason)); };
    if (!filter.is_object()) return fail(invalid_type_text(filter, "struct DialogFilter"));
    auto name_value = argument_value(filter, command, "name");
    if (!name_value) return fail("missing field `name`");
    if (!(*name_value)->is_string()) return fail(invalid_type_text(**name_value, "a string"));
    std::string name = (*name_value)->get<std::string>();
    auto extensions = argument_value(filter, command, "extensions");
    if (!extensions) return fail("missing field `extensions`");
    if (!(*extensions)->is_array()) return fail(invalid_type_text(**extensions, "a sequence"));
    for (const auto& extension : **extensions)
        if (!extension.is_string()) return fail(invalid_type_text(extension, "a string"));
    GtkFileFilter* out = gtk_file_filter_new();
    gtk_file_filter_set_name(out, shown_text(std::move(name), MAX_LABEL_BYTES).c_str());
    for (const auto& extension : **extensions)
        gtk_file_filter_add_pattern(out, ("*." + extension.get<std::string>()).c_str());
    if (!(*extensions)->empty())
        g_object_set_data_full(G_OBJECT(out), EXTENSION_KEY, g_strdup((**extensions)[0].get<std::string>().c_str()),
                               g_free);
    return out;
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
        dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
            auto* fn = static_cast<std::function<void(int)>*>(data);
            run_guarded("dialog response", [&] { (*fn)(response); });
            gtk_widget_destroy(GTK_WIDGET(self));
        }),
        callback, [](gpointer data, GClosure*) { delete static_cast<std::function<void(int)>*>(data); },
        GConnectFlags(0));
    gtk_widget_show_all(dialog);
}

// A message, confirmation or question: resolves null for a message, else whether the user agreed.
void run_message(GtkWindow* parent, std::string_view name, const std::optional<std::string>& title, const Json& args,
                 const Responder& responder)
{
    auto message = string_argument(args, name, "message");
    if (!message) return responder.reject(message.error());
    auto kind = optional_string_argument(args, name, "kind");
    if (!kind) return responder.reject(kind.error());
    bool question = name != "message";
    GtkWidget* dialog =
        gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                               question ? GTK_MESSAGE_QUESTION : message_type(kind->value_or("")),
                               question ? (name == "ask" ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK_CANCEL) : GTK_BUTTONS_OK,
                               "%s", shown_text(std::move(*message), MAX_MESSAGE_BYTES).c_str());
    if (title && !title->empty()) gtk_window_set_title(GTK_WINDOW(dialog), shown_text(*title, MAX_LABEL_BYTES).c_str());
    run_async(dialog, [responder, question](int response) {
        if (question)
            responder.resolve(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
        else
            responder.resolve(nullptr);
    });
}

// Where the dialog opens for a bare file name: the user's documents, else their home. GTK's own
// choice would be the process's working folder, which for a program started from the desktop is
// wherever the session began.
std::string documents_folder()
{
    const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
    if (documents && g_file_test(documents, G_FILE_TEST_IS_DIR)) return documents;
    return g_get_home_dir();
}

// Shows `path` as the dialog's folder and name. gtk_file_chooser_set_filename() selects a file
// that exists; for a new one it opens its folder and leaves the name empty, so a new file's name
// is set on its own.
void suggest(GtkFileChooser* chooser, const std::string& path)
{
    std::size_t slash = path.rfind('/');
    if (slash != std::string::npos && g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
        gtk_file_chooser_set_filename(chooser, path.c_str());
        return;
    }
    std::string folder = slash == std::string::npos ? documents_folder() : path.substr(0, slash == 0 ? 1 : slash);
    gtk_file_chooser_set_current_folder(chooser, folder.c_str());
    gtk_file_chooser_set_current_name(chooser, path.substr(slash == std::string::npos ? 0 : slash + 1).c_str());
}

// Picking another file type changes the name's extension to that type's, as long as the name
// ends in the extension of one of the dialog's types: a name the user gave an extension of their
// own keeps it.
void follow_filter_with_extension(GtkFileChooser* chooser)
{
    auto* filter = gtk_file_chooser_get_filter(chooser);
    const auto* wanted =
        filter ? static_cast<const char*>(g_object_get_data(G_OBJECT(filter), EXTENSION_KEY)) : nullptr;
    char* current = gtk_file_chooser_get_current_name(chooser);
    if (!wanted || !current) return g_free(current);
    std::string name = current;
    g_free(current);
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return;
    std::string extension = name.substr(dot + 1);
    bool known = false;
    GSList* filters = gtk_file_chooser_list_filters(chooser);
    for (GSList* item = filters; item; item = item->next) {
        const auto* own = static_cast<const char*>(g_object_get_data(G_OBJECT(item->data), EXTENSION_KEY));
        known = known || (own && extension == own);
    }
    g_slist_free(filters);
    if (known && extension != wanted)
        gtk_file_chooser_set_current_name(chooser, (name.substr(0, dot + 1) + wanted).c_str());
}

// A save dialog: resolves the chosen path, or null when the user cancelled.
void run_save(GtkWindow* parent, std::string_view name, const std::optional<std::string>& title, const Json& args,
              const Responder& responder)
{
    auto default_path = optional_string_argument(args, name, "defaultPath");
    if (!default_path) return responder.reject(default_path.error());
    std::vector<GtkFileFilter*> filters;
    auto drop_filters = [&] {
        for (GtkFileFilter* filter : filters) g_object_unref(g_object_ref_sink(filter));
    };
    if (auto given = args.is_object() ? args.find("filters") : args.end(); given != args.end() && !given->is_null()) {
        if (!given->is_array())
            return responder.reject(argument_error(name, "filters", invalid_type_text(*given, "a sequence")));
        for (const auto& entry : *given) {
            auto filter = file_filter(entry, name);
            if (!filter) {
                drop_filters();
                return responder.reject(filter.error());
            }
            filters.push_back(*filter);
        }
    }
    std::string heading = shown_text(title.value_or(""), MAX_LABEL_BYTES);
    GtkWidget* dialog =
        gtk_file_chooser_dialog_new(heading.empty() ? nullptr : heading.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE,
                                    "_Cancel", GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
    if (std::string path = default_path->value_or(""); !path.empty()) suggest(GTK_FILE_CHOOSER(dialog), path);
    for (GtkFileFilter* filter : filters) gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    g_signal_connect(dialog, "notify::filter", G_CALLBACK(+[](GObject* chooser, GParamSpec*, gpointer) {
                         follow_filter_with_extension(GTK_FILE_CHOOSER(chooser));
                     }),
                     nullptr);
    run_async(dialog, [responder, dialog](int response) {
        if (response != GTK_RESPONSE_ACCEPT) return responder.resolve(nullptr);
        char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        if (file) chosen_save_paths().remember(file);
        responder.resolve(file ? Json(file) : Json(nullptr));
        g_free(file);
    });
}

using DialogHandler = void (*)(GtkWindow* parent, std::string_view name, const std::optional<std::string>& title,
                               const Json& args, const Responder& responder);

constexpr std::pair<std::string_view, DialogHandler> DIALOGS[] = {
    {"message", run_message},
    {"confirm", run_message},
    {"ask", run_message},
    {"save", run_save},
};

}  // namespace

void run_dialog_command(WebWindow& caller, const std::string& command, std::string_view name, const Json& args,
                        const Responder& responder)
{
    auto title = optional_string_argument(args, name, "title");
    if (!title) return responder.reject(title.error());
    if (const DialogHandler* dialog = find_named(DIALOGS, name))
        return (*dialog)(caller.window(), name, *title, args, responder);
    responder.reject(not_supported_by_shell(command));
}

}  // namespace kestro
