// Trimming of Unicode white space (the White_Space property) from both ends of a UTF-8 text.
#pragma once

#include <string_view>

namespace kestro::bluetooth {

// The text without leading and trailing white space; bytes that are not valid UTF-8 count as
// text, not as white space.
[[nodiscard]] std::string_view trim_unicode_space(std::string_view text);

}  // namespace kestro::bluetooth
