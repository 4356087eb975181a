#include "platform/bluez/property_watch.h"

#include "platform/bluez/bluez_names.h"

namespace kestro::bluez {

PropertyWatch::PropertyWatch(std::shared_ptr<Bus> bus, std::string path, const char* interface)
    : m_bus(std::move(bus)), m_path(std::move(path)), m_interface(interface)
{
}

void PropertyWatch::watch()
{
    // The handlers hold the state, not this object: one may still run while the watch goes.
    auto mark_stale = [state = m_state](const std::string&, const std::string&, const Variant&) {
        std::lock_guard lock(state->mutex);
        state->stale = true;
    };
    m_changed =
        m_bus->subscribe(PROPERTIES_INTERFACE, "PropertiesChanged", m_path.c_str(), false, m_interface, mark_stale);
    m_added = m_bus->subscribe(OBJECT_MANAGER_INTERFACE, "InterfacesAdded", "/", false, m_path.c_str(), mark_stale);
    m_removed = m_bus->subscribe(OBJECT_MANAGER_INTERFACE, "InterfacesRemoved", "/", false, m_path.c_str(), mark_stale);
    // bluetoothd ending or starting again: its objects went with it.
    m_owner = m_bus->subscribe("org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", false,
                               BLUEZ_SERVICE, mark_stale, "org.freedesktop.DBus");
    // What changed before the matches were in place went unsignalled.
    std::lock_guard lock(m_state->mutex);
    m_state->stale = true;
}

Reply PropertyWatch::read()
{
    bool watching = false;
    {
        std::lock_guard lock(m_watch_mutex);
        if (m_read_once && !m_watching) {
            // The matches go out ahead of the fetch below on the same connection, so no change
            // after that fetch can pass unsignalled.
            watch();
            m_watching = true;
        }
        m_read_once = true;
        watching = m_watching;
    }
    {
        std::lock_guard lock(m_state->mutex);
        // A closed connection signals nothing more: only a fetch can tell.
        if (watching && !m_state->stale && !g_dbus_connection_is_closed(m_bus->connection())) return m_state->copy;
        m_state->stale = false;
    }
    auto fetched = m_bus->get_all(m_path, m_interface);
    std::lock_guard lock(m_state->mutex);
    if (fetched)
        m_state->copy = *fetched;
    else
        m_state->stale = true;
    return fetched;
}

}  // namespace kestro::bluez
