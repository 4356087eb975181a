// The properties of one interface of one BlueZ object for a reader that asks again and again
// (the button listener checks the radio and the link ten times a second): they are fetched again
// only after BlueZ has signalled a change since the last fetch, or the object or bluetoothd came
// or went. A state that rarely changes then costs no round trip per check.
//
// A signal only marks the copy stale, as in Bus::wait_for_properties: a change signalled while a
// fetch is under way may or may not be in it, so the next read fetches again. A read therefore
// sees a change once its signal has reached the bus thread, a moment after BlueZ made it.
//
// The first read fetches without watching: an object read once (a command that opens a device to
// ask one thing) costs what a plain read does. Thread-safe.
#pragma once

#include "platform/bluez/bus.h"

#include <memory>
#include <mutex>
#include <string>

namespace kestro::bluez {

class PropertyWatch {
public:
    PropertyWatch(std::shared_ptr<Bus> bus, std::string path, const char* interface);

    // The interface's properties as a{sv}, or the failed fetch.
    [[nodiscard]] Reply read();
    [[nodiscard]] const std::string& path() const { return m_path; }

private:
    struct State {
        std::mutex mutex;
        bool stale = true;
        Variant copy;
    };

    void watch();

    std::shared_ptr<Bus> m_bus;
    std::string m_path;
    const char* m_interface;
    std::shared_ptr<State> m_state = std::make_shared<State>();
    std::mutex m_watch_mutex;
    bool m_read_once = false;
    bool m_watching = false;
    Subscription m_changed;
    Subscription m_added;
    Subscription m_removed;
    Subscription m_owner;
};

}  // namespace kestro::bluez
