#include "proxy/proxy_types.h"

namespace kestro {

nlohmann::ordered_json to_json(const ProxyResponse& response)
{
    nlohmann::ordered_json headers = nlohmann::ordered_json::object();
    for (const auto& [name, value] : response.headers) headers[name] = value;
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["status"] = response.status;
    out["headers"] = std::move(headers);
    // The parsed body keeps the JSON reader's order of keys (ascending).
    out["body"] = nlohmann::ordered_json(response.body);
    out["text"] = response.text ? nlohmann::ordered_json(*response.text) : nlohmann::ordered_json(nullptr);
    out["error"] = nullptr;
    return out;
}

}  // namespace kestro
