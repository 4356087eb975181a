#include "app/json_reader.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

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

// The code unit of the four hex digits at `at`, if there are four.
std::optional<std::uint16_t> hex_unit(std::string_view text, std::size_t at)
{
    if (at + 4 > text.size()) return std::nullopt;
    std::uint16_t unit = 0;
    for (char c : text.substr(at, 4)) {
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
        if (digit < 0) return std::nullopt;
        unit = static_cast<std::uint16_t>(unit * 16 + digit);
    }
    return unit;
}

bool is_high_surrogate(std::uint16_t unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low_surrogate(std::uint16_t unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// `text` with every "\u" escape of a lone surrogate (a high one not followed by the escape of a
// low one, or a low one without a high one before it) written as the escape of U+FFFD, or nothing
// when it has none. A page's JSON.stringify writes a string's lone surrogates as such escapes
// (a service may cut a text between the halves of a pair), and a browser decodes each one as
// U+FFFD; the reader itself refuses them: "surrogate U+D800..U+DBFF must be followed by
// U+DC00..U+DFFF". The replacement is as long as the escape, so the reader's positions hold.
// A backslash outside a string is a syntax error either way.
std::optional<std::string> with_lone_surrogates_replaced(std::string_view text)
{
    constexpr std::string_view replacement = "\\ufffd";
    std::optional<std::string> out;
    std::size_t at = text.find('\\');
    while (at != std::string_view::npos && at + 1 < text.size()) {
        std::size_t next = at + 2;  // past a two-character escape
        if (auto unit = text[at + 1] == 'u' ? hex_unit(text, at + 2) : std::nullopt) {
            next = at + 6;
            if (is_high_surrogate(*unit) && text.substr(next, 2) == "\\u") {
                if (auto low = hex_unit(text, next + 2); low && is_low_surrogate(*low)) {
                    at = text.find('\\', next + 6);
                    continue;
                }
            }
            if (is_high_surrogate(*unit) || is_low_surrogate(*unit)) {
                if (!out) out.emplace(text);
                out->replace(at, replacement.size(), replacement);
            }
        }
        at = text.find('\\', next);
    }
    return out;
}

}  // namespace

std::expected<Json, JsonReadError> read_json(std::string_view text, std::size_t max_depth)
{
    std::optional<std::string> mended = with_lone_surrogates_replaced(text);
    if (mended) text = *mended;
    Json value;
    DepthLimitedBuilder builder(value, max_depth);
    if (Json::sax_parse(text, &builder, Json::input_format_t::json, true, false)) return value;
    if (builder.too_deep())
        return std::unexpected(
            JsonReadError{JsonReadError::Kind::too_deep, fmt::format("nested deeper than {} levels", max_depth)});
    return std::unexpected(JsonReadError{JsonReadError::Kind::syntax, plain_reason(builder.error())});
}

}  // namespace kestro
