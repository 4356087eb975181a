#include "app/arguments.h"

#include <fmt/format.h>

namespace kestro {

std::string argument_error(std::string_view command, std::string_view key, std::string_view reason)
{
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string invalid_type_text(const Json& found, std::string_view expected)
{
    std::string what;
    switch (found.type()) {
        case Json::value_t::null:
            what = "null";
            break;
        case Json::value_t::boolean:
            what = fmt::format("boolean `{}`", found.get<bool>());
            break;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            what = fmt::format("integer `{}`", found.dump());
            break;
        case Json::value_t::number_float: {
            // The reader prints floats the shortest way that reads back, always with a decimal point.
            std::string number = found.dump();
            if (number.find_first_of(".eE") == std::string::npos) number += ".0";
            what = fmt::format("floating point `{}`", number);
            break;
        }
        case Json::value_t::string:
            what = fmt::format("string {}", found.dump(-1, ' ', false, Json::error_handler_t::replace));
            break;
        case Json::value_t::array:
            what = "sequence";
            break;
        case Json::value_t::object:
            what = "map";
            break;
        default:
            what = "value";
            break;
    }
    return fmt::format("invalid type: {}, expected {}", what, expected);
}

std::expected<const Json*, std::string> argument_value(const Json& args, std::string_view command, std::string_view key)
{
    if (args.is_object()) {
        if (auto it = args.find(key); it != args.end()) return &*it;
    }
    return std::unexpected(
        argument_error(command, key, fmt::format("command {} missing required key {}", command, key)));
}

std::expected<const Json*, std::string> argument_value(const Invoke& invoke, std::string_view key)
{
    if (std::holds_alternative<std::vector<std::uint8_t>>(invoke.payload)) {
        return std::unexpected(
            argument_error(invoke.command, key,
                           fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                       invoke.command, key)));
    }
    return argument_value(std::get<Json>(invoke.payload), invoke.command, key);
}

std::expected<std::string, std::string> string_argument(const Json& args, std::string_view command,
                                                        std::string_view key)
{
    auto value = argument_value(args, command, key);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_string())
        return std::unexpected(argument_error(command, key, invalid_type_text(**value, "a string")));
    return (*value)->get<std::string>();
}

std::expected<std::string, std::string> string_argument(const Invoke& invoke, std::string_view key)
{
    auto value = argument_value(invoke, key);
    if (!value) return std::unexpected(value.error());
    return string_argument(std::get<Json>(invoke.payload), invoke.command, key);
}

std::expected<bool, std::string> bool_argument(const Json& args, std::string_view command, std::string_view key)
{
    auto value = argument_value(args, command, key);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_boolean())
        return std::unexpected(argument_error(command, key, invalid_type_text(**value, "a boolean")));
    return (*value)->get<bool>();
}

std::expected<std::uint32_t, std::string> u32_argument(const Json& args, std::string_view command, std::string_view key)
{
    auto value = argument_value(args, command, key);
    if (!value) return std::unexpected(value.error());
    const Json& number = **value;
    if (number.is_number_integer() && number.get<std::int64_t>() >= 0 && number.get<std::uint64_t>() <= UINT32_MAX)
        return static_cast<std::uint32_t>(number.get<std::uint64_t>());
    if (number.is_number_integer())
        return std::unexpected(
            argument_error(command, key, fmt::format("invalid value: integer `{}`, expected u32", number.dump())));
    return std::unexpected(argument_error(command, key, invalid_type_text(number, "u32")));
}

std::expected<std::optional<std::string>, std::string> optional_string_argument(const Json& args,
                                                                                std::string_view command,
                                                                                std::string_view key)
{
    auto it = args.is_object() ? args.find(key) : args.end();
    if (it == args.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return std::unexpected(argument_error(command, key, invalid_type_text(*it, "a string")));
    return it->get<std::string>();
}

}  // namespace kestro
