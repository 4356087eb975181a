#include "app/json_reader.h"

#include <fmt/format.h>

namespace kestro {

namespace {

// The reader's own value builder, refusing to open a level beyond the limit. The reader itself
// keeps its levels on a heap stack; only the builder would need to be told.
class DepthLimitedBuilder {
public:
    DepthLimitedBuilder(Json& result, std::size_t max_depth) : m_dom(result, false), m_max_depth(max_depth) {}

    bool null() { return m_dom.null(); }
    bool boolean(bool value) { return m_dom.boolean(value); }
    bool number_integer(Json::number_integer_t value) { return m_dom.number_integer(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return m_dom.number_unsigned(value); }
    bool number_float(Json::number_float_t value, const std::string& text) { return m_dom.number_float(value, text); }
    bool string(std::string& value) { return m_dom.string(value); }
    bool binary(Json::binary_t& value) { return m_dom.binary(value); }
    bool key(std::string& value) { return m_dom.key(value); }
    bool start_object(std::size_t size) { return open() && m_dom.start_object(size); }
    bool end_object() { return --m_depth, m_dom.end_object(); }
    bool start_array(std::size_t size) { return open() && m_dom.start_array(size); }
    bool end_array() { return --m_depth, m_dom.end_array(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error)
    {
        m_error = error.what();
        return false;
    }

    [[nodiscard]] bool too_deep() const { return m_too_deep; }
    [[nodiscard]] const std::string& error() const { return m_error; }

private:
    bool open()
    {
        if (++m_depth <= m_max_depth) return true;
        m_too_deep = true;
        return false;
    }

    nlohmann::detail::json_sax_dom_parser<Json> m_dom;
    std::size_t m_max_depth;
    std::size_t m_depth = 0;
    bool m_too_deep = false;
    std::string m_error;
};

// "[json.exception.parse_error.101] parse error at …; last read: '…'" → "parse error at …"
std::string plain_reason(std::string_view what)
{
    if (what.starts_with("[json.exception.")) {
        if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    if (auto last = what.find("; last read:"); last != std::string_view::npos) what = what.substr(0, last);
    return std::string(what);
}

}  // namespace

std::expected<Json, JsonReadError> read_json(std::string_view text, std::size_t max_depth)
{
    Json value;
    DepthLimitedBuilder builder(value, max_depth);
    if (Json::sax_parse(text, &builder, Json::input_format_t::json, true, false)) return value;
    if (builder.too_deep())
        return std::unexpected(
            JsonReadError{JsonReadError::Kind::too_deep, fmt::format("nested deeper than {} levels", max_depth)});
    return std::unexpected(JsonReadError{JsonReadError::Kind::syntax, plain_reason(builder.error())});
}

}  // namespace kestro
