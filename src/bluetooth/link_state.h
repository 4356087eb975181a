// The process-wide values through which the device procedures cooperate, each behind its own
// read-write lock.
//
// Lock order: DEVICE_CACHE is always taken before CURRENT_DEVICE_ID or GATT_SESSIONS; only
// connect (cache, then sessions) and disconnect (cache, then current id) nest, and device
// resolution keeps its cache read hold while it opens a device. Every other holder takes one lock
// at a time and releases it before it waits for anything else.
#pragma once

#include "bluetooth/device_ids.h"
#include "platform/ble.h"

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace kestro::bluetooth {

// A value behind a read-write lock. Shared by reference count between the state and whoever
// holds a reference (the button listener and the heartbeat keep their flag this way).
template <class T>
class Shared {
public:
    Shared() = default;
    explicit Shared(T value) : m_value(std::move(value)) {}

    class ReadHold {
    public:
        explicit ReadHold(const Shared& shared) : m_lock(shared.m_mutex), m_value(shared.m_value) {}
        const T& operator*() const { return m_value; }
        const T* operator->() const { return &m_value; }

    private:
        std::shared_lock<std::shared_mutex> m_lock;
        const T& m_value;
    };

    class WriteHold {
    public:
        explicit WriteHold(Shared& shared) : m_lock(shared.m_mutex), m_value(shared.m_value) {}
        WriteHold(Shared& shared, std::try_to_lock_t) : m_lock(shared.m_mutex, std::try_to_lock), m_value(shared.m_value) {}
        [[nodiscard]] bool owns() const { return m_lock.owns_lock(); }
        T& operator*() const { return m_value; }
        T* operator->() const { return &m_value; }

    private:
        std::unique_lock<std::shared_mutex> m_lock;
        T& m_value;
    };

    [[nodiscard]] ReadHold read() const { return ReadHold(*this); }
    [[nodiscard]] WriteHold write() { return WriteHold(*this); }
    // The write hold when the lock is free at once, else none.
    [[nodiscard]] std::optional<WriteHold> try_write()
    {
        std::optional<WriteHold> hold(std::in_place, *this, std::try_to_lock);
        if (!hold->owns()) hold.reset();
        return hold;
    }

    // A copy taken under a read hold that is released at once.
    [[nodiscard]] T get() const { return *read(); }
    // Sets the value under a write hold that is released at once.
    void set(T value) { *write() = std::move(value); }

private:
    mutable std::shared_mutex m_mutex;
    T m_value{};
};

using SessionMap = std::unordered_map<std::string, std::shared_ptr<ble::GattSession>>;

[[nodiscard]] std::shared_ptr<Shared<std::optional<std::string>>> init_current_device_id();
template <class Map>
[[nodiscard]] std::shared_ptr<Shared<Map>> init_shared_device_map()
{
    return std::make_shared<Shared<Map>>();
}
[[nodiscard]] std::shared_ptr<Shared<bool>> init_shared_flag();

struct DeviceLinkState {
    std::shared_ptr<Shared<std::optional<std::string>>> CURRENT_DEVICE_ID = init_current_device_id();
    std::shared_ptr<Shared<DeviceMap>> DEVICE_CACHE = init_shared_device_map<DeviceMap>();
    std::shared_ptr<Shared<SessionMap>> GATT_SESSIONS = init_shared_device_map<SessionMap>();
    std::shared_ptr<Shared<bool>> BUTTON_LISTENING = init_shared_flag();
    std::shared_ptr<Shared<bool>> HEARTBEAT_RUNNING = init_shared_flag();
};

// The process's state, created on first use. Tests make their own DeviceLinkState instead.
[[nodiscard]] DeviceLinkState& device_link_state();

}  // namespace kestro::bluetooth
