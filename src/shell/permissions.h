// Admission of the shell's own commands ("plugin:<catalogue>|<command>") against the commands
// granted to the pages of each window.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kestro {

// Every granted command; each is granted to pages of the application's own scheme in the
// windows "main" and "subtitle", with no scope.
[[nodiscard]] std::span<const std::string_view> granted_commands();

// Decides whether the page of `window_label` may call `command`, a name beginning "plugin:".
// Errors: "Command <name> not allowed by ACL" when it is not granted to that window (or the
// caller is not a page of the application's own scheme), "plugin <name> not found" when it is
// granted but its extension is not part of this program.
[[nodiscard]] std::expected<void, std::string> admit_plugin_command(std::string_view command,
                                                                    std::string_view window_label,
                                                                    bool local_origin = true);

}  // namespace kestro
