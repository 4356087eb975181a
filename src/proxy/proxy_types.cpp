#include "proxy/proxy_types.h"

namespace kestro {

namespace {

// The length of `text` written as a JSON string by the JSON writer (quotes included).
std::size_t json_string_size(std::string_view text)
{
    std::size_t size = text.size() + 2;
    for (unsigned char c : text) {
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')
            size += 1;
        else if (c < 0x20)
            size += 5;  // \u00XX
    }
    return size;
}

// About the length of `value` written as compact JSON: exact for texts and structure, numbers
// counted at their longest. A parsed body is only as deep as the JSON reader lets it be.
std::size_t json_size(const Json& value)
{
    switch (value.type()) {
        case Json::value_t::string:
            return json_string_size(value.get_ref<const std::string&>());
        case Json::value_t::array: {
            std::size_t size = 2 + value.size();
            for (const auto& element : value) size += json_size(element);
            return size;
        }
        case Json::value_t::object: {
            std::size_t size = 2 + value.size();
            for (const auto& [key, element] : value.get_ref<const Json::object_t&>())
                size += json_string_size(key) + 1 + json_size(element);
            return size;
        }
        default:
            return 24;
    }
}

}  // namespace

std::string to_json_text(ProxyResponse response)
{
    std::string out;
    std::size_t reserve = 128 + (response.text ? json_string_size(*response.text) : json_size(response.body));
    for (const auto& [name, value] : response.headers) reserve += json_string_size(name) + json_string_size(value) + 2;
    out.reserve(reserve);

    // Every text here is valid UTF-8 (decoded text, parsed JSON, ASCII headers), so the writer
    // has nothing to replace.
    nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char>(out), ' ',
                                              Json::error_handler_t::replace);
    auto write = [&writer](const Json& value) { writer.dump(value, false, false, 0); };

    out += R"({"status":)";
    out += std::to_string(response.status);
    out += R"(,"headers":{)";
    for (std::size_t i = 0; i < response.headers.size(); ++i) {
        if (i > 0) out += ',';
        write(Json(std::move(response.headers[i].first)));
        out += ':';
        write(Json(std::move(response.headers[i].second)));
    }
    // A parsed body keeps the JSON reader's order of keys (ascending).
    out += R"(},"body":)";
    write(response.body);
    response.body = nullptr;
    out += R"(,"text":)";
    if (response.text)
        write(Json(std::move(*response.text)));
    else
        out += "null";
    out += R"(,"error":null})";
    return out;
}

}  // namespace kestro
