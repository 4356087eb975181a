#include "app/invoke.h"

#include <atomic>

namespace kestro {

struct Responder::State {
    Sink sink;
    std::atomic<bool> answered{false};
};

Responder::Responder(Sink sink) : m_state(std::make_shared<State>())
{
    m_state->sink = std::move(sink);
}

void Responder::resolve(const Json& value) const
{
    if (!m_state || m_state->answered.exchange(true)) return;
    std::string text;
    try {
        text = value.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception& e) {
        // Only a string that is not UTF-8 can get here; the page sees the writer's text.
        m_state->sink(false, e.what());
        return;
    }
    m_state->sink(true, std::move(text));
}

void Responder::reject(std::string error) const
{
    if (!m_state || m_state->answered.exchange(true)) return;
    m_state->sink(false, std::move(error));
}

bool Responder::answered() const
{
    return m_state && m_state->answered.load();
}

}  // namespace kestro
