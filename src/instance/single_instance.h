// One running application per profile, the folder of the pages' persistent storage. The first
// launch on a profile holds an exclusive lock on a file in it for as long as it runs and listens
// on a Unix socket beside that file; a later launch finds the lock taken, asks the first over the
// socket to bring its main window to the front, and ends. A second application on the same
// storage would sign in twice and fight the first for the companion device.
//
// Lock and socket live in a folder of the profile that only its user may enter, and each side
// checks that the other runs as that user. The lock goes with the process however it ends, so a
// crashed run blocks nothing; the socket it leaves behind is replaced by the next first launch.
// Nothing here touches the toolkit: the first launch hands each request to a callback.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace kestro {

// A later launch's request to present the main window. done() tells it that the window is in
// front. Dropped without done(), the request lets the later launch try again: the first may be
// closing, and once it has gone the later one takes the profile.
class PresentRequest {
public:
    explicit PresentRequest(int connection) : m_connection(connection) {}
    PresentRequest(PresentRequest&& other) noexcept : m_connection(other.m_connection) { other.m_connection = -1; }
    PresentRequest(const PresentRequest&) = delete;
    PresentRequest& operator=(const PresentRequest&) = delete;
    PresentRequest& operator=(PresentRequest&&) = delete;
    ~PresentRequest();

    // Any thread; never blocks. Once.
    void done();

private:
    int m_connection;
};

// The profile, held by this process until the lock is destroyed (or the process ends).
class ProfileLock {
public:
    ProfileLock(int folder, int lock, int listener) : m_folder(folder), m_lock(lock), m_listener(listener) {}
    ProfileLock(const ProfileLock&) = delete;
    ProfileLock& operator=(const ProfileLock&) = delete;
    // Stops serving, removes the socket and lets go of the lock.
    ~ProfileLock();

    // Starts answering later launches on a thread of its own, which calls `on_present` for each
    // request of one. Call once. Returns an error text when the thread's wake-up cannot be made.
    [[nodiscard]] std::expected<void, std::string> serve(std::function<void(PresentRequest)> on_present);

private:
    void answer(const std::function<void(PresentRequest)>& on_present);

    int m_folder;
    int m_lock;
    int m_listener;
    int m_stop = -1;
    std::thread m_thread;
};

struct ProfileClaim {
    enum class Outcome {
        first,        // `lock` holds the profile for this process
        handed_over,  // another process runs on the profile and has brought its main window to the front
        no_answer,    // another process holds the profile and did not answer in time
    };
    Outcome outcome;
    std::unique_ptr<ProfileLock> lock;
};

// Takes the profile `profile_folder` (made when missing) for this process, or hands over to the
// process that holds it, waiting up to `patience` for that one to answer: it may be still
// starting, or closing. Makes no thread. Errors: the folder cannot be made or made private, or
// the lock or the socket cannot be made there.
[[nodiscard]] std::expected<ProfileClaim, std::string> claim_profile(const std::string& profile_folder,
                                                                     std::chrono::milliseconds patience);

}  // namespace kestro
