// "plugin:window|…": the window operations the pages may call. Every command takes the target
// window's "label" (default: the caller's own window). Sizes and positions are answered in
// physical pixels ({"width","height"}, {"x","y"}); set_position and set_size take
// {"Logical": {...}} or {"Physical": {...}}.
#include "app/arguments.h"
#include "shell/gtk/web_window.h"

#include <algorithm>
#include <cmath>
#include <expected>
#include <fmt/format.h>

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
    auto fail = [&](std::string reason) { return std::unexpected(argument_error(command, "value", reason)); };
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

}  // namespace

void run_window_command(WindowHost& host, WebWindow& caller, const std::string& command, std::string_view name,
                        const Json& args, const Responder& responder)
{
    auto given_label = optional_string_argument(args, name, "label");
    if (!given_label) return responder.reject(given_label.error());
    std::string label = given_label->value_or(caller.label());
    WebWindow* target = host.find_window(label);
    if (!target) return responder.reject(fmt::format("window not found: {}", label));
    GtkWindow* window = target->window();
    GtkWidget* widget = GTK_WIDGET(window);
    int scale = target->scale_factor();

    if (name == "show") {
        gtk_widget_show_all(widget);
        gtk_window_present(window);
        return responder.resolve(nullptr);
    }
    if (name == "hide") {
        gtk_widget_hide(widget);
        return responder.resolve(nullptr);
    }
    if (name == "close") {
        // Like the user's close button: the close listener runs, then the window goes.
        gtk_window_close(window);
        return responder.resolve(nullptr);
    }
    if (name == "minimize") {
        gtk_window_iconify(window);
        return responder.resolve(nullptr);
    }
    if (name == "toggle_maximize") {
        toggle_maximize(window);
        return responder.resolve(nullptr);
    }
    if (name == "internal_toggle_maximize") {
        if (gtk_window_get_resizable(window)) toggle_maximize(window);
        return responder.resolve(nullptr);
    }
    if (name == "start_dragging") {
        if (!target->start_dragging()) return responder.reject("no mouse button is pressed on the window");
        return responder.resolve(nullptr);
    }
    if (name == "set_position") {
        auto point = logical_pair(args, name, "x", "y", scale);
        if (!point) return responder.reject(point.error());
        gtk_window_move(window, position_pixels(point->x), position_pixels(point->y));
        return responder.resolve(nullptr);
    }
    if (name == "set_size") {
        auto size = logical_pair(args, name, "width", "height", scale);
        if (!size) return responder.reject(size.error());
        gtk_window_resize(window, size_pixels(size->x), size_pixels(size->y));
        return responder.resolve(nullptr);
    }
    if (name == "set_always_on_top") {
        auto on_top = bool_argument(args, name, "value");
        if (!on_top) return responder.reject(on_top.error());
        target->set_always_on_top(*on_top);
        return responder.resolve(nullptr);
    }
    if (name == "set_ignore_cursor_events") {
        auto ignore = bool_argument(args, name, "value");
        if (!ignore) return responder.reject(ignore.error());
        target->set_ignore_cursor_events(*ignore);
        return responder.resolve(nullptr);
    }
    if (name == "outer_size" || name == "inner_size") {
        int width = 0;
        int height = 0;
        if (name == "outer_size") {
            GdkRectangle rect = outer_rect(window);
            width = rect.width;
            height = rect.height;
        } else {
            gtk_window_get_size(window, &width, &height);
        }
        return responder.resolve({{"width", width * scale}, {"height", height * scale}});
    }
    if (name == "outer_position" || name == "inner_position") {
        int x = 0;
        int y = 0;
        if (name == "outer_position") {
            GdkRectangle rect = outer_rect(window);
            x = rect.x;
            y = rect.y;
        } else if (GdkWindow* gdk_window = gtk_widget_get_window(widget)) {
            gdk_window_get_origin(gdk_window, &x, &y);
        }
        return responder.resolve({{"x", x * scale}, {"y", y * scale}});
    }
    if (name == "scale_factor") return responder.resolve(static_cast<double>(scale));
    if (name == "primary_monitor" || name == "current_monitor") {
        GdkMonitor* monitor = nullptr;
        if (name == "current_monitor" && gtk_widget_get_window(widget))
            monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(widget), gtk_widget_get_window(widget));
        if (!monitor) monitor = primary_monitor(window);
        return responder.resolve(monitor ? monitor_json(monitor) : Json(nullptr));
    }
    if (name == "available_monitors") {
        GdkDisplay* display = gtk_widget_get_display(widget);
        Json list = Json::array();
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
            list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
        return responder.resolve(list);
    }
    if (name == "is_visible") return responder.resolve(static_cast<bool>(gtk_widget_get_visible(widget)));
    if (name == "is_focused") return responder.resolve(static_cast<bool>(gtk_window_is_active(window)));
    if (name == "is_maximized") return responder.resolve(static_cast<bool>(gtk_window_is_maximized(window)));
    if (name == "is_decorated") return responder.resolve(static_cast<bool>(gtk_window_get_decorated(window)));
    if (name == "is_resizable") return responder.resolve(static_cast<bool>(gtk_window_get_resizable(window)));
    if (name == "is_closable") return responder.resolve(static_cast<bool>(gtk_window_get_deletable(window)));
    if (name == "is_always_on_top") return responder.resolve(target->always_on_top());
    if (name == "title") {
        const char* title = gtk_window_get_title(window);
        return responder.resolve(title ? title : "");
    }
    responder.reject(fmt::format("Command {} not supported by this shell", command));
}

}  // namespace kestro
