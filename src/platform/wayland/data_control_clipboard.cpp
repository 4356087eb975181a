#include "platform/wayland/data_control_clipboard.h"

#include "platform/errno_text.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace kestro {

namespace {

// The types GTK, Qt and the X11 bridge ask for.
constexpr const char* TEXT_TYPES[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "STRING", "TEXT"};

class DataControlClipboard final : public WaylandClipboard {
public:
    // Takes the connection with the globals bound.
    DataControlClipboard(wl_display* display, zwlr_data_control_manager_v1* manager, wl_seat* seat)
        : m_display(display),
          m_manager(manager),
          m_seat(seat),
          m_device(zwlr_data_control_manager_v1_get_data_device(manager, seat)),
          m_wakeup(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        static const zwlr_data_control_device_v1_listener listener = {on_data_offer, on_selection, on_finished,
                                                                      on_primary_selection};
        zwlr_data_control_device_v1_add_listener(m_device, &listener, this);
        wl_display_flush(m_display);
        m_thread = std::thread([this] { serve(); });
    }

    ~DataControlClipboard() override
    {
        std::uint64_t one = 1;
        (void)write(m_wakeup, &one, sizeof one);
        m_thread.join();
        if (m_source) zwlr_data_control_source_v1_destroy(m_source);
        if (m_device) zwlr_data_control_device_v1_destroy(m_device);
        zwlr_data_control_manager_v1_destroy(m_manager);
        wl_seat_destroy(m_seat);
        wl_display_disconnect(m_display);
        close(m_wakeup);
    }

    DataControlClipboard(const DataControlClipboard&) = delete;
    DataControlClipboard& operator=(const DataControlClipboard&) = delete;

    std::expected<void, std::string> set_text(std::string_view text) override
    {
        std::lock_guard lock(m_mutex);
        if (!m_device) return std::unexpected(std::string("the compositor has ended the clipboard device"));
        if (wl_display_get_error(m_display) != 0)
            return std::unexpected(std::string("the connection to the compositor has failed: ") +
                                   errno_text(wl_display_get_error(m_display)));
        if (m_source) zwlr_data_control_source_v1_destroy(m_source);
        m_text = std::string(text);
        m_source = zwlr_data_control_manager_v1_create_data_source(m_manager);
        static const zwlr_data_control_source_v1_listener listener = {on_send, on_cancelled};
        zwlr_data_control_source_v1_add_listener(m_source, &listener, this);
        for (const char* type : TEXT_TYPES) zwlr_data_control_source_v1_offer(m_source, type);
        zwlr_data_control_device_v1_set_selection(m_device, m_source);
        if (wl_display_flush(m_display) < 0 && errno != EAGAIN)
            return std::unexpected(std::string("the compositor cannot be reached: ") + errno_text(errno));
        return {};
    }

private:
    // Runs the connection's events: requests for the text and the end of the offer.
    void serve()
    {
        pollfd fds[2] = {{wl_display_get_fd(m_display), POLLIN, 0}, {m_wakeup, POLLIN, 0}};
        while (true) {
            while (wl_display_prepare_read(m_display) != 0) dispatch();
            wl_display_flush(m_display);
            if (poll(fds, 2, -1) < 0 && errno != EINTR) {
                wl_display_cancel_read(m_display);
                return;
            }
            if (fds[1].revents) {
                wl_display_cancel_read(m_display);
                return;
            }
            if (fds[0].revents & (POLLERR | POLLHUP)) {
                wl_display_cancel_read(m_display);
                return;
            }
            if (fds[0].revents & POLLIN) {
                if (wl_display_read_events(m_display) < 0) return;
            } else {
                wl_display_cancel_read(m_display);
            }
            dispatch();
        }
    }

    void dispatch()
    {
        std::lock_guard lock(m_mutex);
        wl_display_dispatch_pending(m_display);
    }

    // Called with m_mutex held (from dispatch()).
    static void on_send(void* data, zwlr_data_control_source_v1* source, const char*, int32_t fd)
    {
        auto* self = static_cast<DataControlClipboard*>(data);
        if (source == self->m_source) {
            // The reader may be slow; the text is short, so a blocking write is bounded by it.
            int flags = fcntl(fd, F_GETFL);
            if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
            const char* at = self->m_text.data();
            std::size_t left = self->m_text.size();
            while (left > 0) {
                ssize_t written = write(fd, at, left);
                if (written < 0 && errno == EINTR) continue;
                if (written <= 0) break;
                at += written;
                left -= static_cast<std::size_t>(written);
            }
        }
        close(fd);
    }

    // Every selection, ours too, comes as an offer; this side never reads one, and an offer left
    // alive is memory the connection keeps.
    static void on_data_offer(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {}

    static void on_selection(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer)
    {
        if (offer) zwlr_data_control_offer_v1_destroy(offer);
    }

    static void on_primary_selection(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer)
    {
        if (offer) zwlr_data_control_offer_v1_destroy(offer);
    }

    // The seat went away: the device is of no further use.
    static void on_finished(void* data, zwlr_data_control_device_v1* device)
    {
        auto* self = static_cast<DataControlClipboard*>(data);
        zwlr_data_control_device_v1_destroy(device);
        self->m_device = nullptr;
    }

    static void on_cancelled(void* data, zwlr_data_control_source_v1* source)
    {
        auto* self = static_cast<DataControlClipboard*>(data);
        zwlr_data_control_source_v1_destroy(source);
        if (source == self->m_source) self->m_source = nullptr;
    }

    wl_display* m_display;
    zwlr_data_control_manager_v1* m_manager;
    wl_seat* m_seat;
    zwlr_data_control_device_v1* m_device;
    zwlr_data_control_source_v1* m_source = nullptr;
    std::string m_text;
    std::mutex m_mutex;
    int m_wakeup;
    std::thread m_thread;
};

struct Globals {
    zwlr_data_control_manager_v1* manager = nullptr;
    wl_seat* seat = nullptr;
};

void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t)
{
    auto* globals = static_cast<Globals*>(data);
    if (!globals->manager && std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0)
        globals->manager = static_cast<zwlr_data_control_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
    else if (!globals->seat && std::strcmp(interface, wl_seat_interface.name) == 0)
        globals->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
}

void on_global_remove(void*, wl_registry*, uint32_t) {}

}  // namespace

std::unique_ptr<WaylandClipboard> make_data_control_clipboard()
{
    wl_display* display = wl_display_connect(nullptr);
    if (!display) return nullptr;
    Globals globals;
    wl_registry* registry = wl_display_get_registry(display);
    static const wl_registry_listener listener = {on_global, on_global_remove};
    wl_registry_add_listener(registry, &listener, &globals);
    bool listed = wl_display_roundtrip(display) >= 0;
    wl_registry_destroy(registry);
    if (listed && globals.manager && globals.seat)
        return std::make_unique<DataControlClipboard>(display, globals.manager, globals.seat);
    if (globals.manager) zwlr_data_control_manager_v1_destroy(globals.manager);
    if (globals.seat) wl_seat_destroy(globals.seat);
    wl_display_disconnect(display);
    return nullptr;
}

}  // namespace kestro
