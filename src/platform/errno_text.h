// The system's text for an errno value, for messages made on any thread.
#pragma once

#include <cstring>
#include <string>

namespace kestro {

// strerror writes into one buffer that every thread shares; the GNU strerror_r returns its own
// constant text or the one it wrote into ours.
inline std::string errno_text(int code)
{
    char buffer[256];
    return strerror_r(code, buffer, sizeof buffer);
}

}  // namespace kestro
