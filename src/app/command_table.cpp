#include "app/command_table.h"

#include "app/runtime.h"

#include <fmt/format.h>
#include <cstdio>
#include <memory>

namespace kestro {

void CommandTable::add(Command command)
{
    m_commands.push_back(std::move(command));
}

const Command* CommandTable::find(std::string_view name) const
{
    for (const auto& command : m_commands)
        if (command.name == name) return &command;
    return nullptr;
}

bool CommandTable::contains(std::string_view name) const
{
    return find(name) != nullptr;
}

void run_answering(const std::function<void(Invoke)>& run, Invoke&& invoke)
{
    Responder responder = invoke.responder;
    std::string name = invoke.command;
    try {
        run(std::move(invoke));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Command %s failed: %s\n", name.c_str(), e.what());
        responder.reject(fmt::format("Command {} failed: {}", name, e.what()));
    } catch (...) {
        std::fprintf(stderr, "Command %s failed\n", name.c_str());
        responder.reject(fmt::format("Command {} failed", name));
    }
}

bool CommandTable::dispatch(Invoke&& invoke)
{
    const Command* command = find(invoke.command);
    if (!command) return false;
    if (command->kind == CommandKind::synchronous) {
        run_answering(command->run, std::move(invoke));
        return true;
    }
    // std::function needs a copyable callable; the invoke travels in a shared box.
    auto boxed = std::make_shared<Invoke>(std::move(invoke));
    auto job = [run = command->run, boxed] { run_answering(run, std::move(*boxed)); };
    if (command->kind == CommandKind::blocking)
        m_runtime.spawn_blocking(std::move(job));
    else
        m_runtime.spawn(std::move(job));
    return true;
}

std::string command_not_found(std::string_view name)
{
    return fmt::format("Command {} not found", name);
}

}  // namespace kestro
