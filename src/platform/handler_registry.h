// The registrations behind a port's add_xxx / remove_xxx pair: each added handler gets a token,
// and the token is what removes it again. Platform-free; every backend keeps its handlers here.
//
// Threads: every member may be called from any thread. The registry never calls a handler
// itself: a backend takes copies (handlers(), handlers_if()) and calls them after the registry's
// lock is released. So a handler may add or remove registrations, its own among them, without a
// deadlock and without disturbing the walk it is called from; a handler removed meanwhile is
// still called once from a copy taken before. Where a port promises "not called after removal
// returns", the backend keeps that promise itself: with a lock of its own held around both its
// dispatch and its remove(), or by handing out entries (a signal subscription) whose destruction
// waits for a call under way, destroyed after remove() has returned them.
//
// Tokens count from 1 and are never reused within one registry, so a stale token removes
// nothing that was added after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kestro {

template <class Handler>
class HandlerRegistry {
public:
    using Token = std::uint64_t;

    [[nodiscard]] Token add(Handler handler)
    {
        std::lock_guard lock(m_mutex);
        Token token = ++m_last_token;
        m_handlers.emplace(token, std::move(handler));
        return token;
    }

    // Takes the registration of `token` out and hands it back, so that the caller destroys it
    // outside its own locks; nullopt when the token was never handed out or is removed already.
    std::optional<Handler> remove(Token token)
    {
        std::lock_guard lock(m_mutex);
        auto found = m_handlers.find(token);
        if (found == m_handlers.end()) return std::nullopt;
        std::optional<Handler> taken(std::move(found->second));
        m_handlers.erase(found);
        return taken;
    }

    // Copies of the registered handlers, in the order they were added.
    [[nodiscard]] std::vector<Handler> handlers() const
    {
        return handlers_if([](const Handler&) { return true; });
    }

    // Copies of the handlers for which `keep(handler)` holds, in the order they were added.
    // `keep` runs under the registry's lock: it must not call back into the registry.
    template <class Predicate>
    [[nodiscard]] std::vector<Handler> handlers_if(Predicate keep) const
    {
        std::lock_guard lock(m_mutex);
        std::vector<Handler> copies;
        for (const auto& [token, handler] : m_handlers)
            if (keep(handler)) copies.push_back(handler);
        return copies;
    }

    // How many registered handlers `match` holds for; `match` runs under the registry's lock.
    template <class Predicate>
    [[nodiscard]] std::size_t count_if(Predicate match) const
    {
        std::lock_guard lock(m_mutex);
        std::size_t count = 0;
        for (const auto& [token, handler] : m_handlers)
            if (match(handler)) ++count;
        return count;
    }

private:
    mutable std::mutex m_mutex;
    Token m_last_token = 0;
    std::map<Token, Handler> m_handlers;  // by token, which is also the order of adding
};

}  // namespace kestro
