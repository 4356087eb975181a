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

namespace {

template <class J>
void resolve_with(Responder::Sink& sink, const J& value)
{
    std::string text;
    try {
        text = value.dump(-1, ' ', false, J::error_handler_t::strict);
    } catch (const typename J::exception& e) {
        // Only a string that is not UTF-8 can get here; the page sees the writer's text.
        sink(false, e.what());
        return;
    }
    sink(true, std::move(text));
}

}  // namespace

void Responder::resolve(const Json& value) const
{
    if (!m_state || m_state->answered.exchange(true)) return;
    resolve_with(m_state->sink, value);
}

void Responder::resolve_ordered(const OrderedJson& value) const
{
    if (!m_state || m_state->answered.exchange(true)) return;
    resolve_with(m_state->sink, value);
}

void Responder::resolve_json(std::string json_text) const
{
    if (!m_state || m_state->answered.exchange(true)) return;
    m_state->sink(true, std::move(json_text));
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
