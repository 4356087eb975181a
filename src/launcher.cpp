// What the user starts: it blocks SIGTERM and SIGINT and starts the application proper in this
// same process with both still blocked. The application's libraries take a noticeable moment to
// load and link before its main can catch the signals, and a signal in that moment would end it
// with the default action (status 143 or 130) instead of closing it. Blocked, the signal waits
// until main has caught it (shell/quit_signals.cpp) and then closes the application as always.
// This program is linked statically, so nothing is loaded before its first instruction.
#include "platform/errno_text.h"

#include <limits.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Beside this program.
constexpr const char* APPLICATION = "libexec/veskan-translator";

}  // namespace

int main(int, char** argv)
{
    sigset_t quit;
    sigemptyset(&quit);
    sigaddset(&quit, SIGTERM);
    sigaddset(&quit, SIGINT);
    sigprocmask(SIG_BLOCK, &quit, nullptr);

    char path[PATH_MAX];
    ssize_t size = readlink("/proc/self/exe", path, sizeof path);
    char* slash =
        size > 0 && size < static_cast<ssize_t>(sizeof path) ? static_cast<char*>(memrchr(path, '/', size)) : nullptr;
    if (!slash || (slash - path) + 1 + std::strlen(APPLICATION) >= sizeof path) {
        std::fprintf(stderr, "cannot find the application beside this program\n");
        return 127;
    }
    std::strcpy(slash + 1, APPLICATION);
    execv(path, argv);
    std::fprintf(stderr, "cannot start %s: %s\n", path, kestro::errno_text(errno).c_str());
    return 127;
}
