#include "shell/event_registry.h"

#include <algorithm>

namespace kestro {

std::uint32_t EventRegistry::listen(ViewId view, std::string event, std::int64_t handler)
{
    std::lock_guard lock(m_mutex);
    std::uint32_t id = m_next_id++;
    m_listeners[std::move(event)].push_back({view, handler, id});
    return id;
}

void EventRegistry::unlisten(ViewId view, std::string_view event, std::uint32_t event_id)
{
    std::lock_guard lock(m_mutex);
    auto it = m_listeners.find(event);
    if (it == m_listeners.end()) return;
    std::erase_if(it->second, [&](const Listener& l) { return l.view == view && l.id == event_id; });
    if (it->second.empty()) m_listeners.erase(it);
}

void EventRegistry::forget_view(ViewId view)
{
    std::lock_guard lock(m_mutex);
    for (auto it = m_listeners.begin(); it != m_listeners.end();) {
        std::erase_if(it->second, [&](const Listener& l) { return l.view == view; });
        it = it->second.empty() ? m_listeners.erase(it) : std::next(it);
    }
}

std::vector<std::pair<EventRegistry::ViewId, std::vector<EventRegistry::Target>>> EventRegistry::targets(
    std::string_view event) const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::pair<ViewId, std::vector<Target>>> out;
    auto it = m_listeners.find(event);
    if (it == m_listeners.end()) return out;
    for (const Listener& l : it->second) {
        auto slot = std::ranges::find(out, l.view, &std::pair<ViewId, std::vector<Target>>::first);
        if (slot == out.end()) {
            out.push_back({l.view, {}});
            slot = std::prev(out.end());
        }
        slot->second.push_back({l.handler, l.id});
    }
    return out;
}

bool EventRegistry::has_listeners(std::string_view event) const
{
    std::lock_guard lock(m_mutex);
    return m_listeners.contains(event);
}

}  // namespace kestro
