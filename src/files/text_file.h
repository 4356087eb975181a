// save_text_file: writes a text the page made (a saved conversation) to a path the user chose in
// the save dialog, whole or not at all.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kestro {

class CommandTable;
class ChosenPaths;

// Why a write failed, as the page tells the user in its own language. The command's error text
// is the reason's name, ": " and the system's message ("no_space: No space left on device").
enum class WriteFailure {
    not_chosen,      // the path did not come from the save dialog in this run
    no_space,        // the disk or the user's quota is full
    no_permission,   // the folder or the file may not be written (read-only too)
    folder_missing,  // the folder is gone, or a part of the path is not a folder
    failed,          // anything else the system reported
};

struct WriteError {
    WriteFailure reason;
    std::string message;
};

[[nodiscard]] std::string_view reason_name(WriteFailure reason);
[[nodiscard]] std::string error_text(const WriteError& error);

// Writes `contents` to a new file beside `path`, flushes it to the disk and renames it over
// `path`, so that whoever reads `path` finds either the old file or the whole new one. An
// existing file's permissions are kept. On failure nothing new is left behind and an existing
// file is as it was. Blocks on the disk: never call it on the main thread. Any thread.
[[nodiscard]] std::expected<void, WriteError> write_file_replacing(const std::string& path, std::string_view contents);

// Adds the blocking command `save_text_file` {"path", "text", "part"?, "more"?} → null, which
// writes `text` as UTF-8 to `path` when `chosen` holds it. A long text may come in parts: part 0
// first, then 1, 2, …, each but the last with "more": true; the file is written once the last has
// come. `chosen` must outlive the table.
void add_file_commands(CommandTable& table, const ChosenPaths& chosen);

}  // namespace kestro
