#include "bluetooth/device_link.h"

#include <cstdio>

namespace kestro::bluetooth {

void print_to_stdout(std::string_view line)
{
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
}

std::string failed(std::string_view prefix, const PlatformError& error)
{
    std::string text(prefix);
    text += structured_form(error);
    return text;
}

}  // namespace kestro::bluetooth
