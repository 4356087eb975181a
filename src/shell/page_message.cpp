#include "shell/page_message.h"

namespace kestro {

std::expected<PageMessage, std::string> parse_page_message(std::string_view text)
{
    Json message = Json::parse(text, nullptr, false);
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string())
        return std::unexpected(std::string("malformed page message"));
    PageMessage out{message["cmd"].get<std::string>(), Json::object()};
    if (auto bytes = message.find("bytes"); bytes != message.end()) {
        if (!bytes->is_array()) return std::unexpected(std::string("malformed page message"));
        std::vector<std::uint8_t> data;
        data.reserve(bytes->size());
        for (const auto& b : *bytes) {
            if (!b.is_number_unsigned() || b.get<unsigned>() > 255)
                return std::unexpected(std::string("malformed page message"));
            data.push_back(static_cast<std::uint8_t>(b.get<unsigned>()));
        }
        out.payload = std::move(data);
    } else if (auto args = message.find("args"); args != message.end()) {
        out.payload = std::move(*args);
    }
    return out;
}

std::string encode_reply(bool ok, std::string text)
{
    text.insert(text.begin(), ok ? '1' : '0');
    return text;
}

}  // namespace kestro
