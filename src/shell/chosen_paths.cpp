#include "shell/chosen_paths.h"

namespace kestro {

void ChosenPaths::remember(const std::string& path)
{
    std::scoped_lock lock(m_mutex);
    m_paths.insert(path);
}

bool ChosenPaths::contains(const std::string& path) const
{
    std::scoped_lock lock(m_mutex);
    return m_paths.contains(path);
}

ChosenPaths& chosen_save_paths()
{
    static ChosenPaths paths;
    return paths;
}

}  // namespace kestro
