// Reading a command's arguments from its payload, with the exact texts the pages see when an
// argument is missing or of the wrong type.
#pragma once

#include "app/invoke.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kestro {

// "invalid args `key` for command `command`: " + reason
[[nodiscard]] std::string argument_error(std::string_view command, std::string_view key, std::string_view reason);

// The JSON reader's description of a value of the wrong type, as in
// "invalid type: integer `5`, expected a string".
[[nodiscard]] std::string invalid_type_text(const Json& found, std::string_view expected);

// The value under `key` of the invoke's argument object, or the whole argument-error text when
// the key is absent, the payload is not an object or the payload is raw bytes.
[[nodiscard]] std::expected<const Json*, std::string> argument_value(const Invoke& invoke, std::string_view key);

// A text argument; wrong types give the argument-error text with the invalid-type reason.
[[nodiscard]] std::expected<std::string, std::string> string_argument(const Invoke& invoke, std::string_view key);

// The same readings over an argument value that is already JSON, for the shell's own commands.
// `command` is the name the error texts give. An `args` that is no object has no keys.
[[nodiscard]] std::expected<const Json*, std::string> argument_value(const Json& args, std::string_view command,
                                                                     std::string_view key);
[[nodiscard]] std::expected<std::string, std::string> string_argument(const Json& args, std::string_view command,
                                                                      std::string_view key);
[[nodiscard]] std::expected<bool, std::string> bool_argument(const Json& args, std::string_view command,
                                                             std::string_view key);
// A whole number from 0 to 4294967295 ("invalid value: integer `-1`, expected u32" outside it).
[[nodiscard]] std::expected<std::uint32_t, std::string> u32_argument(const Json& args, std::string_view command,
                                                                     std::string_view key);
// A text that may be left out: none when the key is absent or null, the argument error when the
// value is of another type.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> optional_string_argument(const Json& args,
                                                                                              std::string_view command,
                                                                                              std::string_view key);

}  // namespace kestro
