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

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Where the application proper is, relative to this program's folder: beside it in the build
// folder, and where the install rules put it (cmake/Install.cmake). Both are relative, so that an
// installed tree works wherever it is moved to.
constexpr std::array<const char*, 2> APPLICATION = {"libexec/veskan-translator", KESTRO_INSTALLED_APPLICATION};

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
    if (!slash) {
        std::fprintf(stderr, "cannot find the application beside this program\n");
        return 127;
    }
    const std::size_t folder = (slash - path) + 1;
    int error = ENOENT;
    for (const char* application : APPLICATION) {
        if (folder + std::strlen(application) >= sizeof path) {
            error = ENAMETOOLONG;
            continue;
        }
        std::strcpy(path + folder, application);
        execv(path, argv);
        error = errno;
        // Not there: the other layout. Anything else is the answer.
        if (error != ENOENT && error != ENOTDIR) break;
    }
    if (error == ENOENT || error == ENOTDIR) {
        path[folder] = '\0';
        std::fprintf(stderr, "cannot find the application in %s (%s or %s)\n", path, APPLICATION[0], APPLICATION[1]);
    } else {
        std::fprintf(stderr, "cannot start %s: %s\n", path, kestro::errno_text(error).c_str());
    }
    return 127;
}
