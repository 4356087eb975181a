#include "shell/quit_signals.h"

#include "platform/errno_text.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kestro {

namespace {

constexpr int QUIT_SIGNALS[] = {SIGTERM, SIGINT};

std::atomic<bool> g_received{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read and set from a signal handler");
int g_pipe[2] = {-1, -1};

void on_quit_signal(int)
{
    int saved_errno = errno;
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal : QUIT_SIGNALS) sigaction(signal, &default_action, nullptr);
    if (!g_received.exchange(true)) {
        char byte = 1;
        // Non-blocking, and the pipe is empty until this one byte.
        [[maybe_unused]] ssize_t written = write(g_pipe[1], &byte, 1);
    }
    errno = saved_errno;
}

}  // namespace

void catch_quit_signals()
{
    if (g_pipe[0] >= 0) return;
    if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::fprintf(stderr, "cannot catch quit signals: %s\n", errno_text(errno).c_str());
        std::fflush(stderr);
        std::abort();
    }
    struct sigaction action {};
    action.sa_handler = on_quit_signal;
    sigemptyset(&action.sa_mask);
    for (int signal : QUIT_SIGNALS) sigaddset(&action.sa_mask, signal);
    // Whatever system call a library was in when the signal came carries on.
    action.sa_flags = SA_RESTART;
    for (int signal : QUIT_SIGNALS) sigaction(signal, &action, nullptr);
    // The launcher starts us with both blocked, so that one sent while our libraries loaded
    // waited: it comes now, to the handler. Threads made from here on take the mask over.
    pthread_sigmask(SIG_UNBLOCK, &action.sa_mask, nullptr);
}

bool quit_signal_received()
{
    return g_received.load();
}

int quit_signal_fd()
{
    return g_pipe[0];
}

}  // namespace kestro
