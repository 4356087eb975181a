#include "instance/single_instance.h"

#include "platform/errno_text.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

namespace kestro {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* FOLDER = "instance";
constexpr const char* LOCK_FILE = "lock";
constexpr const char* SOCKET_FILE = "socket";
constexpr std::string_view PRESENT = "present\n";
constexpr std::string_view DONE = "done\n";
constexpr std::size_t LINE_LIMIT = 64;
constexpr int BACKLOG = 8;
// How soon a later launch looks again when the lock is held but no socket answers: its holder is
// between taking the lock and listening, or has stopped listening on its way out.
constexpr auto RETRY = 50ms;
// A later launch writes its request as soon as it is connected.
constexpr auto REQUEST_WAIT = 2s;

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd& operator=(UniqueFd&&) = delete;
    ~UniqueFd()
    {
        if (m_fd >= 0) close(m_fd);
    }
    [[nodiscard]] int get() const { return m_fd; }
    [[nodiscard]] int release() { return std::exchange(m_fd, -1); }
    explicit operator bool() const { return m_fd >= 0; }

private:
    int m_fd;
};

std::string failure(std::string_view what, const std::string& path)
{
    return std::string(what) + " " + path + ": " + errno_text(errno);
}

// Makes every missing folder on the way to `path`, each for its user alone.
std::expected<void, std::string> make_folders(const std::string& path)
{
    for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        std::string prefix = path.substr(0, end);
        if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(failure("cannot make", prefix));
        if (end == std::string::npos) return {};
    }
}

// The folder of lock and socket: made when missing, refused when it is a link or another user's,
// and closed to everyone else when it is open to them.
std::expected<UniqueFd, std::string> open_private_folder(const std::string& path)
{
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(failure("cannot make", path));
    UniqueFd folder(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) return std::unexpected(failure("cannot open", path));
    struct stat info {};
    if (fstat(folder.get(), &info) != 0) return std::unexpected(failure("cannot read", path));
    if (info.st_uid != geteuid()) return std::unexpected(path + " belongs to another user");
    if ((info.st_mode & 077) != 0 && fchmod(folder.get(), 0700) != 0)
        return std::unexpected(failure("cannot close to other users", path));
    return folder;
}

sockaddr_un socket_address(const std::string& folder_path, int folder)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = folder_path + "/" + SOCKET_FILE;
    // A deep profile does not fit in the address; the folder's descriptor names the same place.
    if (path.size() >= sizeof address.sun_path) path = "/proc/self/fd/" + std::to_string(folder) + "/" + SOCKET_FILE;
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

std::optional<uid_t> peer_user(int connection)
{
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
    return credentials.uid;
}

// The first line `connection` sends before `deadline`, newline included; empty when none came
// or `stop` turned readable first.
std::string read_line(int connection, Clock::time_point deadline, int stop = -1)
{
    std::string line;
    char buffer[LINE_LIMIT];
    while (line.size() < LINE_LIMIT) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return {};
        pollfd entries[2] = {{connection, POLLIN, 0}, {stop, POLLIN, 0}};
        int ready = poll(entries, 2, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || entries[1].revents != 0) return {};
        ssize_t got = recv(connection, buffer, LINE_LIMIT - line.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return {};
        line.append(buffer, static_cast<std::size_t>(got));
        if (line.back() == '\n') return line;
    }
    return {};
}

enum class Asked { presented, no_answer };

std::expected<Asked, std::string> ask_to_present(const sockaddr_un& address, Clock::time_point deadline)
{
    UniqueFd connection(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!connection) return std::unexpected(failure("cannot make a socket for", address.sun_path));
    if (connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // No socket yet, or the one a run that has ended left behind.
        if (errno == ENOENT || errno == ECONNREFUSED || errno == EINTR) return Asked::no_answer;
        return std::unexpected(failure("cannot connect to", address.sun_path));
    }
    if (peer_user(connection.get()) != geteuid())
        return std::unexpected(std::string(address.sun_path) + " is served by another user");
    if (send(connection.get(), PRESENT.data(), PRESENT.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(PRESENT.size()))
        return Asked::no_answer;
    return read_line(connection.get(), deadline) == DONE ? Asked::presented : Asked::no_answer;
}

std::expected<UniqueFd, std::string> listen_on(int folder, const sockaddr_un& address)
{
    // Left behind by a run that ended without removing it. Only the lock's holder gets here, so
    // it is nobody's.
    if (unlinkat(folder, SOCKET_FILE, 0) != 0 && errno != ENOENT)
        return std::unexpected(failure("cannot remove", address.sun_path));
    UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener || bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener.get(), BACKLOG) != 0)
        return std::unexpected(failure("cannot listen on", address.sun_path));
    return listener;
}

}  // namespace

PresentRequest::~PresentRequest()
{
    if (m_connection >= 0) close(m_connection);
}

void PresentRequest::done()
{
    if (m_connection < 0) return;
    // The later launch is waiting to read it: the few bytes fit in the socket's buffer.
    [[maybe_unused]] ssize_t sent = send(m_connection, DONE.data(), DONE.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    close(std::exchange(m_connection, -1));
}

ProfileLock::~ProfileLock()
{
    if (m_thread.joinable()) {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t written = write(m_stop, &one, sizeof one);
        m_thread.join();
    }
    // Only while the lock is held: once it is let go, the socket may be the next run's.
    unlinkat(m_folder, SOCKET_FILE, 0);
    for (int fd : {m_listener, m_stop, m_lock, m_folder})
        if (fd >= 0) close(fd);
}

std::expected<void, std::string> ProfileLock::serve(std::function<void(PresentRequest)> on_present)
{
    m_stop = eventfd(0, EFD_CLOEXEC);
    if (m_stop < 0) return std::unexpected(std::string("cannot serve later launches: ") + errno_text(errno));
    try {
        m_thread = std::thread([this, on_present = std::move(on_present)] {
            pthread_setname_np(pthread_self(), "later launches");
            answer(on_present);
        });
    } catch (const std::system_error& error) {
        return std::unexpected(std::string("cannot serve later launches: ") + error.what());
    }
    return {};
}

void ProfileLock::answer(const std::function<void(PresentRequest)>& on_present)
{
    while (true) {
        pollfd entries[2] = {{m_listener, POLLIN, 0}, {m_stop, POLLIN, 0}};
        if (poll(entries, 2, -1) < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "Later launches are no longer answered: %s\n", errno_text(errno).c_str());
            return;
        }
        if (entries[1].revents != 0) return;
        UniqueFd connection(accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // Out of descriptors or memory for a moment: the connection waits in the backlog.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                std::this_thread::sleep_for(RETRY);
                continue;
            }
            std::fprintf(stderr, "Later launches are no longer answered: %s\n", errno_text(errno).c_str());
            return;
        }
        if (auto peer = peer_user(connection.get()); peer != geteuid()) {
            std::printf("Refused a request to show the window from user %ld\n", peer ? static_cast<long>(*peer) : -1L);
            continue;
        }
        if (read_line(connection.get(), Clock::now() + REQUEST_WAIT, m_stop) != PRESENT) continue;
        on_present(PresentRequest(connection.release()));
    }
}

std::expected<ProfileClaim, std::string> claim_profile(const std::string& profile_folder,
                                                       std::chrono::milliseconds patience)
{
    if (auto made = make_folders(profile_folder); !made) return std::unexpected(made.error());
    std::string folder_path = profile_folder + "/" + FOLDER;
    auto folder = open_private_folder(folder_path);
    if (!folder) return std::unexpected(folder.error());
    UniqueFd lock(openat(folder->get(), LOCK_FILE, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock) return std::unexpected(failure("cannot open", folder_path + "/" + LOCK_FILE));
    sockaddr_un address = socket_address(folder_path, folder->get());

    auto deadline = Clock::now() + patience;
    while (true) {
        if (flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
            auto listener = listen_on(folder->get(), address);
            if (!listener) return std::unexpected(listener.error());
            return ProfileClaim{ProfileClaim::Outcome::first,
                                std::make_unique<ProfileLock>(folder->release(), lock.release(), listener->release())};
        }
        if (errno != EWOULDBLOCK && errno != EINTR)
            return std::unexpected(failure("cannot lock", folder_path + "/" + LOCK_FILE));
        auto asked = ask_to_present(address, deadline);
        if (!asked) return std::unexpected(asked.error());
        if (*asked == Asked::presented) return ProfileClaim{ProfileClaim::Outcome::handed_over, nullptr};
        if (Clock::now() >= deadline) return ProfileClaim{ProfileClaim::Outcome::no_answer, nullptr};
        std::this_thread::sleep_for(RETRY);
    }
}

}  // namespace kestro
