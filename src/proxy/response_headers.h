// The response headers as the pages see them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestro {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// True when `value` holds only TAB and the printable ASCII bytes 0x20–0x7E.
[[nodiscard]] bool is_plain_header_value(std::string_view value);

// The map of plain-valued headers: names in lower case, each once at the place of its first
// plain occurrence, holding the last plain value received under that name.
[[nodiscard]] HeaderList plain_header_map(const HeaderList& received);

// The first value received under `name` (compared without regard to ASCII case).
[[nodiscard]] std::optional<std::string_view> first_header(const HeaderList& received, std::string_view name);

[[nodiscard]] std::string ascii_lower(std::string_view text);

}  // namespace kestro
