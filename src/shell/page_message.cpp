#include "shell/page_message.h"

#include "app/json_reader.h"

#include <fmt/format.h>

namespace kestro {

namespace {
// The envelope is the first level, so arguments may nest 127 levels, as deep as any value the
// pages build; everything that later writes, copies or compares them stays far from the stack's
// end, on the main thread and on the workers alike.
constexpr std::size_t MAX_PAGE_MESSAGE_DEPTH = 128;

std::unexpected<std::string> malformed(std::string_view reason = {})
{
    if (reason.empty()) return std::unexpected(std::string("malformed page message"));
    return std::unexpected(fmt::format("malformed page message: {}", reason));
}
}  // namespace

std::expected<PageMessage, std::string> parse_page_message(std::string_view text)
{
    auto read = read_json(text, MAX_PAGE_MESSAGE_DEPTH);
    if (!read) {
        if (read.error().kind == JsonReadError::Kind::too_deep)
            return std::unexpected(fmt::format("page message refused: its arguments are {}", read.error().message));
        return malformed(read.error().message);
    }
    Json& message = *read;
    auto cmd = message.find("cmd");  // end() when the message is no object
    if (cmd == message.end() || !cmd->is_string()) return malformed();
    PageMessage out{cmd->get<std::string>(), Json::object()};
    if (auto bytes = message.find("bytes"); bytes != message.end()) {
        if (!bytes->is_array()) return malformed();
        std::vector<std::uint8_t> data;
        data.reserve(bytes->size());
        for (const auto& b : *bytes) {
            if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) return malformed();
            data.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
        }
        out.payload = std::move(data);
    } else if (auto args = message.find("args"); args != message.end()) {
        out.payload = std::move(*args);
    }
    return out;
}

std::string encode_reply(bool ok, std::string_view text)
{
    std::string reply;
    reply.reserve(text.size() + 1);
    reply.push_back(ok ? '1' : '0');
    reply.append(text);
    return reply;
}

}  // namespace kestro
