#include "app/greet.h"

#include "app/arguments.h"
#include "app/command_table.h"

#include <fmt/format.h>

namespace kestro {

std::string greet(std::string_view name)
{
    return fmt::format("Hello, {}! You've just invoked a command!", name);
}

void add_greet_command(CommandTable& table)
{
    table.add({"greet", CommandKind::synchronous, [](const Invoke& invoke) {
                   auto name = string_argument(invoke, "name");
                   if (!name) return invoke.responder.reject(name.error());
                   invoke.responder.resolve(greet(*name));
               }});
}

}  // namespace kestro
