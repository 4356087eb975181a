// One application per profile, with both launches in this process: a lock taken through another
// open of the lock file conflicts as one taken by another process does.
#include "instance/single_instance.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace kestro {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Outcome = ProfileClaim::Outcome;

// Long enough for a holder on a loaded machine; a launch that is answered never waits it out.
constexpr auto PATIENCE = 30s;

class SingleInstance : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kestro-instance-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_root = pattern;
    }
    void TearDown() override { fs::remove_all(m_root); }

    fs::path m_root;
};

// Counts the requests it is handed and answers them, or drops them unanswered.
struct Holder {
    explicit Holder(bool answers) : answers(answers) {}

    void serve(ProfileLock& lock)
    {
        ASSERT_TRUE(lock.serve([this](PresentRequest request) {
            {
                std::lock_guard hold(mutex);
                ++requests;
                changed.notify_all();
            }
            if (answers) request.done();
        }));
    }
    void wait_for_request()
    {
        std::unique_lock hold(mutex);
        changed.wait(hold, [&] { return requests > 0; });
    }
    int count()
    {
        std::lock_guard hold(mutex);
        return requests;
    }

    bool answers;
    std::mutex mutex;
    std::condition_variable changed;
    int requests = 0;
};

std::expected<ProfileClaim, std::string> claim(const fs::path& profile, std::chrono::milliseconds patience = PATIENCE)
{
    return claim_profile(profile.string(), patience);
}

TEST_F(SingleInstance, TheFirstLaunchHoldsTheProfileAndALaterOneHasItPresentTheWindow)
{
    // A deep profile does not fit in a socket address as a path.
    struct Case {
        const char* name;
        fs::path profile;
    } cases[] = {
        {"short", m_root / "data" / "com.kestro.translator"},
        {"deep", m_root / std::string(60, 'd') / std::string(60, 'e') / "com.kestro.translator"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto first = claim(c.profile);
        ASSERT_TRUE(first) << first.error();
        ASSERT_EQ(first->outcome, Outcome::first);
        Holder holder(true);
        holder.serve(*first->lock);

        auto later = claim(c.profile);
        ASSERT_TRUE(later) << later.error();
        EXPECT_EQ(later->outcome, Outcome::handed_over);
        EXPECT_EQ(later->lock, nullptr);
        EXPECT_EQ(holder.count(), 1);
        EXPECT_EQ(fs::status(c.profile / "instance").permissions() & fs::perms::all, fs::perms::owner_all);
    }
}

TEST_F(SingleInstance, ProfilesOfTwoHomesDoNotMeet)
{
    auto one = claim(m_root / "one" / "com.kestro.translator");
    auto other = claim(m_root / "other" / "com.kestro.translator");
    ASSERT_TRUE(one && other);
    EXPECT_EQ(one->outcome, Outcome::first);
    EXPECT_EQ(other->outcome, Outcome::first);
}

TEST_F(SingleInstance, AHolderThatDoesNotAnswerIsNotTakenOver)
{
    fs::path profile = m_root / "com.kestro.translator";
    auto first = claim(profile);
    ASSERT_TRUE(first);
    // Still starting: it listens, but serves nobody yet.
    auto later = claim(profile, 300ms);
    ASSERT_TRUE(later) << later.error();
    EXPECT_EQ(later->outcome, Outcome::no_answer);
}

TEST_F(SingleInstance, ALaterLaunchTakesTheProfileWhenTheHolderClosesInstead)
{
    fs::path profile = m_root / "com.kestro.translator";
    auto first = claim(profile);
    ASSERT_TRUE(first);
    // Closing: its window has gone, so it drops the request unanswered, and then it ends.
    Holder holder(false);
    holder.serve(*first->lock);
    std::thread closing([&] {
        holder.wait_for_request();
        first->lock.reset();
    });
    auto later = claim(profile);
    closing.join();
    ASSERT_TRUE(later) << later.error();
    EXPECT_EQ(later->outcome, Outcome::first);
    EXPECT_NE(later->lock, nullptr);
}

TEST_F(SingleInstance, WhatACrashedRunLeftBehindBlocksNothing)
{
    fs::path profile = m_root / "com.kestro.translator";
    fs::create_directories(profile / "instance");
    fs::permissions(profile / "instance", fs::perms::owner_all);
    // The lock file stays, without its lock; so does the socket, with nobody listening.
    std::ofstream lock_file(profile / "instance" / "lock");
    int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = (profile / "instance" / "socket").string();
    std::memcpy(address.sun_path, path.c_str(), path.size());
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(stale, 1), 0);
    close(stale);

    auto first = claim(profile);
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->outcome, Outcome::first);
    Holder holder(true);
    holder.serve(*first->lock);
    auto later = claim(profile);
    ASSERT_TRUE(later) << later.error();
    EXPECT_EQ(later->outcome, Outcome::handed_over);
}

TEST_F(SingleInstance, TheFolderOfLockAndSocketIsTheUsersAlone)
{
    fs::path profile = m_root / "com.kestro.translator";
    fs::create_directories(profile / "instance");
    fs::permissions(profile / "instance", fs::perms::all);
    auto opened = claim(profile);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(fs::status(profile / "instance").permissions() & fs::perms::all, fs::perms::owner_all);
    opened->lock.reset();

    // A link could lead the lock and the socket anywhere.
    fs::path linked = m_root / "linked";
    fs::create_directories(linked);
    fs::create_directory(m_root / "elsewhere");
    fs::create_directory_symlink(m_root / "elsewhere", linked / "instance");
    auto refused = claim(linked);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find(linked / "instance"), std::string::npos) << refused.error();
}

TEST_F(SingleInstance, ARequestOfAnotherUserIsRefused)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    fs::path profile = m_root / "com.kestro.translator";
    auto first = claim(profile);
    ASSERT_TRUE(first);
    Holder holder(true);
    holder.serve(*first->lock);
    // As where modes count for nothing: the folders let the other user reach the socket.
    for (const fs::path& folder : {m_root, profile, profile / "instance"}) fs::permissions(folder, fs::perms::all);
    fs::permissions(profile / "instance" / "socket", fs::perms::all);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        int connection = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = (profile / "instance" / "socket").string();
        std::memcpy(address.sun_path, path.c_str(), path.size());
        if (connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(3);
        // The holder may have closed the connection before the request is written: that refuses
        // it as well.
        ssize_t sent = send(connection, "present\n", 8, MSG_NOSIGNAL);
        if (sent != 8 && !(sent < 0 && (errno == EPIPE || errno == ECONNRESET))) _exit(4);
        char answer[16];
        // Closed without an answer (reset, as the request was never read).
        _exit(read(connection, answer, sizeof answer) <= 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(holder.count(), 0);
}

}  // namespace
}  // namespace kestro
