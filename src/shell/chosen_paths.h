// The paths the user picked in the shell's save dialog during this run. A page may have a file
// written only where the user said it may go: a page that names any other path, by mistake or
// because something it showed was crafted, is refused.
//
// Threads: any; the dialog remembers on the main thread, the file commands ask from a worker.
#pragma once

#include <mutex>
#include <set>
#include <string>

namespace kestro {

class ChosenPaths {
public:
    void remember(const std::string& path);
    [[nodiscard]] bool contains(const std::string& path) const;

private:
    mutable std::mutex m_mutex;
    std::set<std::string> m_paths;
};

// The one record of this process, which the save dialog fills.
[[nodiscard]] ChosenPaths& chosen_save_paths();

}  // namespace kestro
