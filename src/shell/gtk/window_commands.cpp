// "plugin:window|…": the window operations the pages may call. Every command takes the target
// window's "label" (default: the caller's own window). Sizes and positions are answered in
// physical pixels ({"width","height"}, {"x","y"}); set_position and set_size take
// {"Logical": {...}} or {"Physical": {...}}.
#include "app/arguments.h"
#include "shell/gtk/web_window.h"
#include "shell/name_table.h"

#include <fmt/format.h>
#include <algorithm>
#include <cmath>
#include <expected>

namespace kestro {

namespace {

Json monitor_json(GdkMonitor* monitor)
{
    int scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle geometry;
    GdkRectangle workarea;
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &workarea);
    const char* model = gdk_monitor_get_model(monitor);
    return {
        {"name", model ? Json(model) : Json(nullptr)},
        {"size", {{"width", geometry.width * scale}, {"height", geometry.height * scale}}},
        {"position", {{"x", geometry.x * scale}, {"y", geometry.y * scale}}},
        {"workArea",
         {{"position", {{"x", workarea.x * scale}, {"y", workarea.y * scale}}},
          {"size", {{"width", workarea.width * scale}, {"height", workarea.height * scale}}}}},
        {"scaleFactor", static_cast<double>(scale)},
    };
}

GdkMonitor* primary_monitor(GtkWindow* window)
{
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // Xvfb and some X servers name no primary output; the first one stands in.
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    return monitor;
}

// The frame's extent where the window is on screen, else the client area.
GdkRectangle outer_rect(GtkWindow* window)
{
    GdkRectangle rect{};
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
    if (gdk_window && gtk_widget_get_mapped(GTK_WIDGET(window))) {
        gdk_window_get_frame_extents(gdk_window, &rect);
        return rect;
    }
    gtk_window_get_position(window, &rect.x, &rect.y);
    gtk_window_get_size(window, &rect.width, &rect.height);
    return rect;
}

struct Point {
    double x;
    double y;
};

// X11 carries positions as signed and sizes as unsigned 16-bit values; anything a page sends is
// brought into that range before it reaches the window.
constexpr double MAX_COORDINATE = 32767;

int position_pixels(double value)
{
    return static_cast<int>(std::lround(std::clamp(value, -MAX_COORDINATE - 1, MAX_COORDINATE)));
}

int size_pixels(double value)
{
    return static_cast<int>(std::lround(std::clamp(value, 1.0, MAX_COORDINATE)));
}

// {"Logical": {a, b}} or {"Physical": {a, b}} → logical (GTK) units.
std::expected<Point, std::string> logical_pair(const Json& args, std::string_view command, const char* a, const char* b,
                                               int scale)
{
    auto value = argument_value(args, command, "value");
    if (!value) return std::unexpected(value.error());
    auto fail = [&](const std::string& reason) { return std::unexpected(argument_error(command, "value", reason)); };
    const Json& tagged = **value;
    if (!tagged.is_object()) return fail(invalid_type_text(tagged, "`Logical` or `Physical`"));
    for (auto [kind, divisor] : {std::pair{"Logical", 1.0}, std::pair{"Physical", double(std::max(scale, 1))}}) {
        auto inner = tagged.find(kind);
        if (inner == tagged.end()) continue;
        if (!inner->is_object()) return fail(invalid_type_text(*inner, fmt::format("a map with `{}` and `{}`", a, b)));
        double numbers[2] = {};
        for (int i = 0; i < 2; ++i) {
            const char* field = i == 0 ? a : b;
            auto number = inner->find(field);
            if (number == inner->end()) return fail(fmt::format("missing field `{}`", field));
            if (!number->is_number()) return fail(invalid_type_text(*number, "f64"));
            numbers[i] = number->get<double>() / divisor;
        }
        return Point{numbers[0], numbers[1]};
    }
    if (tagged.empty()) return fail(invalid_type_text(tagged, "`Logical` or `Physical`"));
    return fail(fmt::format("unknown variant `{}`, expected `Logical` or `Physical`", tagged.begin().key()));
}

void toggle_maximize(GtkWindow* window)
{
    if (gtk_window_is_maximized(window))
        gtk_window_unmaximize(window);
    else
        gtk_window_maximize(window);
}

// The window a command acts on.
struct Target {
    WebWindow& window;
    GtkWindow* gtk;
    GtkWidget* widget;
    int scale;
};

// A command that changes the window and answers null, or fails with the error text. `name` is
// the command's, for the argument readers' error texts.
using Action = std::expected<void, std::string> (*)(const Target&, std::string_view name, const Json& args);
// A command that answers what it reads of the window.
using Query = Json (*)(const Target&);

std::expected<void, std::string> done()
{
    return {};
}

// {"x","y"} or {"width","height"} of the window, in physical pixels.
Json pair_json(const char* a, int x, const char* b, int y, int scale)
{
    return {{a, x * scale}, {b, y * scale}};
}

constexpr std::pair<std::string_view, Action> ACTIONS[] = {
    {"show",
     [](const Target& t, std::string_view, const Json&) {
         gtk_widget_show_all(t.widget);
         gtk_window_present(t.gtk);
         return done();
     }},
    {"hide",
     [](const Target& t, std::string_view, const Json&) {
         gtk_widget_hide(t.widget);
         return done();
     }},
    // Like the user's close button: the close listener runs, then the window goes.
    {"close",
     [](const Target& t, std::string_view, const Json&) {
         gtk_window_close(t.gtk);
         return done();
     }},
    {"minimize",
     [](const Target& t, std::string_view, const Json&) {
         gtk_window_iconify(t.gtk);
         return done();
     }},
    {"toggle_maximize",
     [](const Target& t, std::string_view, const Json&) {
         toggle_maximize(t.gtk);
         return done();
     }},
    {"internal_toggle_maximize",
     [](const Target& t, std::string_view, const Json&) {
         if (gtk_window_get_resizable(t.gtk)) toggle_maximize(t.gtk);
         return done();
     }},
    {"start_dragging",
     [](const Target& t, std::string_view, const Json&) -> std::expected<void, std::string> {
         if (!t.window.start_dragging()) return std::unexpected("no mouse button is pressed on the window");
         return done();
     }},
    {"set_position",
     [](const Target& t, std::string_view name, const Json& args) -> std::expected<void, std::string> {
         auto point = logical_pair(args, name, "x", "y", t.scale);
         if (!point) return std::unexpected(point.error());
         gtk_window_move(t.gtk, position_pixels(point->x), position_pixels(point->y));
         return done();
     }},
    {"set_size",
     [](const Target& t, std::string_view name, const Json& args) -> std::expected<void, std::string> {
         auto size = logical_pair(args, name, "width", "height", t.scale);
         if (!size) return std::unexpected(size.error());
         gtk_window_resize(t.gtk, size_pixels(size->x), size_pixels(size->y));
         return done();
     }},
    {"set_always_on_top",
     [](const Target& t, std::string_view name, const Json& args) -> std::expected<void, std::string> {
         auto on_top = bool_argument(args, name, "value");
         if (!on_top) return std::unexpected(on_top.error());
         t.window.set_always_on_top(*on_top);
         return done();
     }},
    {"set_ignore_cursor_events",
     [](const Target& t, std::string_view name, const Json& args) -> std::expected<void, std::string> {
         auto ignore = bool_argument(args, name, "value");
         if (!ignore) return std::unexpected(ignore.error());
         t.window.set_ignore_cursor_events(*ignore);
         return done();
     }},
    // {"rects": [[x, y, width, height], ...] in the page's CSS pixels, or null for the whole window}.
    {"set_input_shape",
     [](const Target& t, std::string_view name, const Json& args) -> std::expected<void, std::string> {
         auto rects = input_shape_argument(args, name, t.window.zoom_level());
         if (!rects) return std::unexpected(rects.error());
         t.window.set_input_shape(std::move(*rects));
         return done();
     }},
};

constexpr std::pair<std::string_view, Query> QUERIES[] = {
    {"outer_size",
     [](const Target& t) {
         GdkRectangle rect = outer_rect(t.gtk);
         return pair_json("width", rect.width, "height", rect.height, t.scale);
     }},
    {"inner_size",
     [](const Target& t) {
         int width = 0;
         int height = 0;
         gtk_window_get_size(t.gtk, &width, &height);
         return pair_json("width", width, "height", height, t.scale);
     }},
    {"outer_position",
     [](const Target& t) {
         GdkRectangle rect = outer_rect(t.gtk);
         return pair_json("x", rect.x, "y", rect.y, t.scale);
     }},
    {"inner_position",
     [](const Target& t) {
         int x = 0;
         int y = 0;
         if (GdkWindow* gdk_window = gtk_widget_get_window(t.widget)) gdk_window_get_origin(gdk_window, &x, &y);
         return pair_json("x", x, "y", y, t.scale);
     }},
    {"scale_factor", [](const Target& t) { return Json(static_cast<double>(t.scale)); }},
    {"primary_monitor",
     [](const Target& t) {
         GdkMonitor* monitor = primary_monitor(t.gtk);
         return monitor ? monitor_json(monitor) : Json(nullptr);
     }},
    {"current_monitor",
     [](const Target& t) {
         GdkMonitor* monitor = nullptr;
         if (GdkWindow* gdk_window = gtk_widget_get_window(t.widget))
             monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(t.widget), gdk_window);
         if (!monitor) monitor = primary_monitor(t.gtk);
         return monitor ? monitor_json(monitor) : Json(nullptr);
     }},
    {"available_monitors",
     [](const Target& t) {
         GdkDisplay* display = gtk_widget_get_display(t.widget);
         Json list = Json::array();
         for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
             list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
         return list;
     }},
    {"is_visible", [](const Target& t) { return Json(static_cast<bool>(gtk_widget_get_visible(t.widget))); }},
    {"is_focused", [](const Target& t) { return Json(static_cast<bool>(gtk_window_is_active(t.gtk))); }},
    {"is_maximized", [](const Target& t) { return Json(static_cast<bool>(gtk_window_is_maximized(t.gtk))); }},
    {"is_decorated", [](const Target& t) { return Json(static_cast<bool>(gtk_window_get_decorated(t.gtk))); }},
    {"is_resizable", [](const Target& t) { return Json(static_cast<bool>(gtk_window_get_resizable(t.gtk))); }},
    {"is_closable", [](const Target& t) { return Json(static_cast<bool>(gtk_window_get_deletable(t.gtk))); }},
    {"is_always_on_top", [](const Target& t) { return Json(t.window.always_on_top()); }},
    {"title",
     [](const Target& t) {
         const char* title = gtk_window_get_title(t.gtk);
         return Json(title ? title : "");
     }},
};

}  // namespace

void run_window_command(WindowHost& host, WebWindow& caller, const std::string& command, std::string_view name,
                        const Json& args, const Responder& responder)
{
    auto given_label = optional_string_argument(args, name, "label");
    if (!given_label) return responder.reject(given_label.error());
    std::string label = given_label->value_or(caller.label());
    WebWindow* window = host.find_window(label);
    if (!window) return responder.reject(fmt::format("window not found: {}", label));
    const Target target{*window, window->window(), GTK_WIDGET(window->window()), window->scale_factor()};

    if (const Action* action = find_named(ACTIONS, name)) {
        if (auto done = (*action)(target, name, args); !done) return responder.reject(done.error());
        return responder.resolve(nullptr);
    }
    if (const Query* query = find_named(QUERIES, name)) return responder.resolve((*query)(target));
    responder.reject(not_supported_by_shell(command));
}

}  // namespace kestro
