// The texts the pages receive for failures of the audio layer.
#pragma once

#include "platform/audio.h"

#include <string>
#include <string_view>

namespace kestro {

// "A backend-specific error has occurred: " + description
[[nodiscard]] std::string backend_error_text(std::string_view description);

[[nodiscard]] std::string format_error_text(const FormatError& error);
[[nodiscard]] std::string build_error_text(const BuildError& error);
[[nodiscard]] std::string play_error_text(const PlayError& error);
[[nodiscard]] std::string stream_error_text(const StreamError& error);

}  // namespace kestro
