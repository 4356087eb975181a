#pragma once

#include <string>
#include <string_view>

namespace kestro {

class CommandTable;

[[nodiscard]] std::string greet(std::string_view name);
void add_greet_command(CommandTable& table);

}  // namespace kestro
