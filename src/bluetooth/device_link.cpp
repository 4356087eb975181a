#include "bluetooth/device_link.h"

#include <cstdio>
#include <string>

namespace kestro::bluetooth {

void print_to_stdout(std::string_view line)
{
    // One write per line, so that lines from different threads never interleave.
    std::string text(line);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stdout);
}

std::string failed(std::string_view prefix, const PlatformError& error)
{
    std::string text(prefix);
    text += structured_form(error);
    return text;
}

}  // namespace kestro::bluetooth
