// The shell's own commands are tables from a command's name to what runs it.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace kestro {

// What `name` maps to in `table`, or null when it is not there.
template <class Handler, std::size_t N>
[[nodiscard]] const Handler* find_named(const std::pair<std::string_view, Handler> (&table)[N], std::string_view name)
{
    for (const auto& [entry, handler] : table)
        if (entry == name) return &handler;
    return nullptr;
}

// The answer to a shell command whose name is in no table.
[[nodiscard]] inline std::string not_supported_by_shell(std::string_view command)
{
    return fmt::format("Command {} not supported by this shell", command);
}

}  // namespace kestro
