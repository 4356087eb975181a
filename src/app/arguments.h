// Reading a command's arguments from its payload, with the exact texts the pages see when an
// argument is missing or of the wrong type.
#pragma once

#include "app/invoke.h"

#include <expected>
#include <string>
#include <string_view>

namespace kestro {

// "invalid args `key` for command `command`: " + reason
[[nodiscard]] std::string argument_error(std::string_view command, std::string_view key,
                                         std::string_view reason);

// The JSON reader's description of a value of the wrong type, as in
// "invalid type: integer `5`, expected a string".
[[nodiscard]] std::string invalid_type_text(const Json& found, std::string_view expected);

// The value under `key` of the invoke's argument object, or the whole argument-error text when
// the key is absent, the payload is not an object or the payload is raw bytes.
[[nodiscard]] std::expected<const Json*, std::string> argument_value(const Invoke& invoke,
                                                                     std::string_view key);

// A text argument; wrong types give the argument-error text with the invalid-type reason.
[[nodiscard]] std::expected<std::string, std::string> string_argument(const Invoke& invoke,
                                                                      std::string_view key);

}  // namespace kestro
