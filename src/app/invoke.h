// One call of a page into the native side: the command's name, its argument payload, the calling
// window and a responder that answers the page exactly once.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace kestro {

using Json = nlohmann::json;
// For values whose keys have a fixed order: command results and event payloads with a fixed
// set of fields (`Json` objects sort their keys).
using OrderedJson = nlohmann::ordered_json;

// What a page sent as arguments: normally a JSON value, or raw bytes when the page passed an
// ArrayBuffer or typed array instead of an object.
using Payload = std::variant<Json, std::vector<std::uint8_t>>;

// Delivers the one answer of a call. Copies share one answer: the first resolve or reject wins
// and every later one is ignored. May be called from any thread; the sink it was made with takes
// care of reaching the page on the main thread. A responder dropped without an answer rejects
// nothing by itself: every command path answers explicitly.
class Responder {
public:
    // Receives either the JSON text of the value (ok = true) or the error text (ok = false).
    using Sink = std::function<void(bool ok, std::string text)>;

    Responder() = default;
    explicit Responder(Sink sink);

    void resolve(const Json& value) const;
    void resolve_ordered(const OrderedJson& value) const;
    // Answers with a value the caller has already written as JSON text, for results too large to
    // be built as a JSON value and written again.
    void resolve_json(std::string json_text) const;
    void reject(std::string error) const;
    // Answers with `result`'s value or its error text.
    template <class E>
    void answer(const E& result) const
    {
        if (result) {
            if constexpr (std::is_void_v<typename E::value_type>)
                resolve(nullptr);
            else
                resolve(Json(*result));
        } else {
            reject(result.error());
        }
    }
    [[nodiscard]] bool answered() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

struct Invoke {
    std::string command;
    Payload payload;
    std::string window_label;  // label of the calling window ("main" or "subtitle")
    Responder responder;
};

}  // namespace kestro
