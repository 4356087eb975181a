#include "files/text_file.h"

#include "app/arguments.h"
#include "app/command_table.h"
#include "platform/errno_text.h"
#include "shell/chosen_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>

namespace kestro {

namespace {

// No temporary name is tried more often than this: another writer would have to pick the same
// random names again and again.
constexpr int NAME_ATTEMPTS = 16;

WriteError system_error(int code)
{
    WriteFailure reason = WriteFailure::failed;
    switch (code) {
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            reason = WriteFailure::no_space;
            break;
        case EACCES:
        case EPERM:
        case EROFS:
            reason = WriteFailure::no_permission;
            break;
        case ENOENT:
        case ENOTDIR:
            reason = WriteFailure::folder_missing;
            break;
        default:
            break;
    }
    return {reason, errno_text(code)};
}

// Closes the descriptor and removes the temporary file unless it has been renamed into place.
class TemporaryFile {
public:
    TemporaryFile(int fd, std::string path) : m_fd(fd), m_path(std::move(path)) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile()
    {
        if (m_fd >= 0) ::close(m_fd);
        if (!m_kept) ::unlink(m_path.c_str());
    }

    [[nodiscard]] int fd() const { return m_fd; }
    [[nodiscard]] const std::string& path() const { return m_path; }

    // close() reports what a file system that writes back late (NFS, a full quota) noticed only
    // then, so its answer counts as much as write()'s.
    [[nodiscard]] int close()
    {
        int result = ::close(m_fd);
        m_fd = -1;
        return result == 0 ? 0 : errno;
    }
    void keep() { m_kept = true; }

private:
    int m_fd;
    std::string m_path;
    bool m_kept = false;
};

// A new file beside `path`, hidden and named after it, so that a left-over one after a crash is
// recognisable. Created with 0666 so that the user's umask decides, as for any file they save.
std::expected<std::unique_ptr<TemporaryFile>, WriteError> create_beside(const std::string& path)
{
    static std::atomic<unsigned> counter{0};
    std::size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::random_device random;
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        std::string candidate = fmt::format("{}.{}.{:08x}{:x}.tmp", folder, name, random(), counter++);
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return std::make_unique<TemporaryFile>(fd, std::move(candidate));
        if (errno != EEXIST) return std::unexpected(system_error(errno));
    }
    return std::unexpected(system_error(EEXIST));
}

std::optional<int> write_all(int fd, std::string_view contents)
{
    while (!contents.empty()) {
        ssize_t written = ::write(fd, contents.data(), contents.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        contents.remove_prefix(static_cast<std::size_t>(written));
    }
    return std::nullopt;
}

// Makes the rename itself last across a power cut. The new file is in place already: a failure
// here changes nothing the user could act on.
void sync_folder_of(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

std::string_view reason_name(WriteFailure reason)
{
    switch (reason) {
        case WriteFailure::not_chosen:
            return "not_chosen";
        case WriteFailure::no_space:
            return "no_space";
        case WriteFailure::no_permission:
            return "no_permission";
        case WriteFailure::folder_missing:
            return "folder_missing";
        case WriteFailure::failed:
            break;
    }
    return "failed";
}

std::string error_text(const WriteError& error)
{
    return fmt::format("{}: {}", reason_name(error.reason), error.message);
}

std::expected<void, WriteError> write_file_replacing(const std::string& path, std::string_view contents)
{
    auto file = create_beside(path);
    if (!file) return std::unexpected(file.error());
    int fd = (*file)->fd();
    // The file the user replaces keeps who may read it.
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0) {
        if (S_ISDIR(existing.st_mode)) return std::unexpected(system_error(EISDIR));
        if (::fchmod(fd, existing.st_mode & 07777) != 0) return std::unexpected(system_error(errno));
    }
    if (auto failed = write_all(fd, contents)) return std::unexpected(system_error(*failed));
    if (::fsync(fd) != 0) return std::unexpected(system_error(errno));
    if (int failed = (*file)->close(); failed != 0) return std::unexpected(system_error(failed));
    if (::rename((*file)->path().c_str(), path.c_str()) != 0) return std::unexpected(system_error(errno));
    (*file)->keep();
    sync_folder_of(path);
    return {};
}

namespace {

// A text that comes in parts: the page sends a long conversation a piece at a time, so that
// neither its own thread nor the shell's main loop (which reads each message) holds up the window
// for long. The pieces wait here, by path, until the last one comes.
class PendingTexts {
public:
    // Adds `text` as part `part` (0 starts the text anew) and returns the whole text when `more`
    // is false. A part out of order is refused and the text is dropped.
    std::expected<std::optional<std::string>, std::string> add(const std::string& path, std::uint32_t part,
                                                               std::string text, bool more)
    {
        std::scoped_lock lock(m_mutex);
        auto found = m_texts.find(path);
        if (part == 0) {
            if (!more) {
                if (found != m_texts.end()) m_texts.erase(found);
                return std::optional(std::move(text));
            }
            m_texts[path] = {1, std::move(text)};
            return std::nullopt;
        }
        if (found == m_texts.end() || found->second.next != part) {
            if (found != m_texts.end()) m_texts.erase(found);
            return std::unexpected(fmt::format("part {} of the text came out of order", part));
        }
        found->second.text += text;
        found->second.next++;
        if (more) return std::nullopt;
        std::string whole = std::move(found->second.text);
        m_texts.erase(found);
        return std::optional(std::move(whole));
    }

private:
    struct Pending {
        std::uint32_t next;
        std::string text;
    };
    std::mutex m_mutex;
    std::map<std::string, Pending> m_texts;
};

template <class T, class Read>
std::expected<T, std::string> optional_argument(const Invoke& invoke, std::string_view key, T fallback, Read read)
{
    const Json* args = std::get_if<Json>(&invoke.payload);
    if (!args || !args->is_object() || !args->contains(key) || (*args)[key].is_null()) return fallback;
    return read(*args, invoke.command, key);
}

}  // namespace

void add_file_commands(CommandTable& table, const ChosenPaths& chosen)
{
    auto pending = std::make_shared<PendingTexts>();
    table.add({"save_text_file", CommandKind::blocking, [&chosen, pending](const Invoke& invoke) {
                   auto path = string_argument(invoke, "path");
                   if (!path) return invoke.responder.reject(path.error());
                   auto text = string_argument(invoke, "text");
                   if (!text) return invoke.responder.reject(text.error());
                   auto part = optional_argument<std::uint32_t>(
                       invoke, "part", 0, [](const Json& args, std::string_view command, std::string_view key) {
                           return u32_argument(args, command, key);
                       });
                   if (!part) return invoke.responder.reject(part.error());
                   auto more = optional_argument<bool>(
                       invoke, "more", false, [](const Json& args, std::string_view command, std::string_view key) {
                           return bool_argument(args, command, key);
                       });
                   if (!more) return invoke.responder.reject(more.error());
                   if (!chosen.contains(*path))
                       return invoke.responder.reject(error_text(
                           {WriteFailure::not_chosen, fmt::format("{} was not chosen in the save dialog", *path)}));
                   auto whole = pending->add(*path, *part, std::move(*text), *more);
                   if (!whole) return invoke.responder.reject(error_text({WriteFailure::failed, whole.error()}));
                   if (!*whole) return invoke.responder.resolve(nullptr);
                   auto written = write_file_replacing(*path, **whole);
                   if (!written) return invoke.responder.reject(error_text(written.error()));
                   invoke.responder.resolve(nullptr);
               }});
}

}  // namespace kestro
