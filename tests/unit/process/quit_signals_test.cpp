// The quit signals in a child process of the test, which a signal may end.
#include "shell/quit_signals.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <utility>

namespace kestro {
namespace {

// The child's exit status tells which expectation failed first.
enum Step { not_flagged = 10, not_readable, survived_the_second };

TEST(QuitSignals, TheFirstIsCaughtAndTheSecondEndsTheProcess)
{
    for (bool held_back : {false, true}) {
        for (auto [first, second] :
             {std::pair{SIGTERM, SIGTERM}, {SIGTERM, SIGINT}, {SIGINT, SIGINT}, {SIGINT, SIGTERM}}) {
            SCOPED_TRACE(testing::Message()
                         << "first " << first << (held_back ? " held back" : "") << ", second " << second);
            pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                // Held back: blocked and sent before the handlers exist, as the launcher does.
                if (held_back) {
                    sigset_t blocked;
                    sigemptyset(&blocked);
                    sigaddset(&blocked, first);
                    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
                    raise(first);
                }
                catch_quit_signals();
                if (!held_back) raise(first);
                if (!quit_signal_received()) _exit(not_flagged);
                pollfd entry{quit_signal_fd(), POLLIN, 0};
                if (poll(&entry, 1, 0) != 1) _exit(not_readable);
                raise(second);
                _exit(survived_the_second);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_FALSE(WIFEXITED(status)) << "exited with " << WEXITSTATUS(status);
            ASSERT_TRUE(WIFSIGNALED(status));
            EXPECT_EQ(WTERMSIG(status), second);
        }
    }
}

}  // namespace
}  // namespace kestro
