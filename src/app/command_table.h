// The application's own commands (names without the "plugin:" prefix) and their dispatch.
#pragma once

#include "app/invoke.h"

#include <functional>
#include <string_view>
#include <vector>

namespace kestro {

class Runtime;

enum class CommandKind {
    synchronous,   // runs on the calling (main) thread, answers before dispatch returns or later
    asynchronous,  // runs on a worker of the runtime
    blocking,      // runs on the blocking pool: it may wait on the system (a sound server, a keyring
                   // prompt) for as long as that takes without holding up a worker or the window
};

struct Command {
    std::string_view name;
    CommandKind kind;
    // Owns the invoke and answers it exactly once through its responder.
    std::function<void(Invoke)> run;
};

class CommandTable {
public:
    explicit CommandTable(Runtime& runtime) : m_runtime(runtime) {}

    void add(Command command);

    // Takes the invoke when its name is in the table (exact, case-sensitive) and returns true;
    // returns false and leaves it unanswered otherwise. Called on the main thread.
    bool dispatch(Invoke&& invoke);

    [[nodiscard]] bool contains(std::string_view name) const;

private:
    [[nodiscard]] const Command* find(std::string_view name) const;

    Runtime& m_runtime;
    std::vector<Command> m_commands;
};

// Runs a command body so that one that throws still answers its call ("Command X failed: ...")
// and the exception goes no further: on a worker it would end the process, on the main thread it
// would unwind into the toolkit. Dispatch runs every body this way; a command that moves its body
// elsewhere runs it this way there.
void run_answering(const std::function<void(Invoke)>& run, Invoke&& invoke);

// "Command " + name + " not found"
[[nodiscard]] std::string command_not_found(std::string_view name);

}  // namespace kestro
