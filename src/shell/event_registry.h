// Which page listens to which event: the bookkeeping behind "plugin:event|listen", "unlisten"
// and the delivery of every emit. The shell changes it on the main thread; has_listeners() is
// asked from any thread (capture threads skip payloads nobody listens to).
#pragma once

#include "app/events.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestro {

class EventRegistry {
public:
    using ViewId = std::uint32_t;
    // [page callback id ("handler"), listener id ("eventId")]
    using Target = std::pair<std::int64_t, std::uint32_t>;

    // Returns the new listener id.
    std::uint32_t listen(ViewId view, std::string event, std::int64_t handler);
    void unlisten(ViewId view, std::string_view event, std::uint32_t event_id);
    // A page navigated away or its window was destroyed: its listeners go with it.
    void forget_view(ViewId view);

    // For every view with listeners of `event`, its targets in the order they were registered.
    [[nodiscard]] std::vector<std::pair<ViewId, std::vector<Target>>> targets(std::string_view event) const;
    // Whether any page listens to `event`. Any thread.
    [[nodiscard]] bool has_listeners(std::string_view event) const;

private:
    struct Listener {
        ViewId view;
        std::int64_t handler;
        std::uint32_t id;
    };
    mutable std::mutex m_mutex;
    std::map<std::string, std::vector<Listener>, std::less<>> m_listeners;
    std::uint32_t m_next_id = 1;
};

}  // namespace kestro
