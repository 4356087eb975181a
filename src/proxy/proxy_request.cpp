#include "proxy/proxy_request.h"

#include "app/arguments.h"
#include "app/command_table.h"
#include "app/json_reader.h"
#include "proxy/form_urlencoded.h"
#include "proxy/request_decoder.h"
#include "proxy/request_url.h"
#include "proxy/text_decoding.h"

#include <curl/curl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

namespace kestro {

namespace {

constexpr std::array METHODS = {"GET", "POST", "PUT", "PATCH", "DELETE"};

// Deeper JSON stays text: writing a value recurses once per level, and a hostile server must not
// be able to exhaust a worker's stack.
constexpr std::size_t MAX_JSON_DEPTH = 127;
// After an answer at least this long, the memory its response freed is given back to the system.
constexpr std::size_t GIVE_BACK_FROM = std::size_t{1024} * 1024;

// glibc keeps small freed blocks in the arena that served them. After a large parsed body those
// are many MiB of holes between blocks still in use, in the arena of whichever worker parsed it;
// only malloc_trim hands such pages back.
void give_back_freed_memory()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

std::string unicode_upper(const std::string& text)
{
    std::string upper;
    icu::UnicodeString::fromUTF8(text).toUpper(icu::Locale::getRoot()).toUTF8String(upper);
    return upper;
}

bool is_token_char(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_valid_header_name(std::string_view name)
{
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(c); });
}

// Any byte but the control bytes; TAB is allowed, bytes above 0x7E are sent as they are.
bool is_valid_header_value(std::string_view value)
{
    return std::all_of(value.begin(), value.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b != 0x7F);
    });
}

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> url_part(CURLU* url, CURLUPart part)
{
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

ClientError builder_error(std::optional<std::string> url, std::string cause)
{
    return ClientError{ClientErrorKind::builder, std::move(url), std::move(cause)};
}

}  // namespace

std::expected<HttpRequest, ClientError> prepare_http_request(const ProxyRequest& request, std::string method)
{
    UrlHandle url(curl_url());
    if (!url) return std::unexpected(builder_error(std::nullopt, "out of memory"));
    // libcurl's own encoding (CURLU_URLENCODE) writes lower-case hexadecimal and, once a query is
    // set again, rewrites the escapes already there: the URL is encoded here and parsed as it is.
    std::string given = escape_url_bytes(request.url);
    // A NUL would cut the text short where libcurl reads it; like every other control byte it
    // makes the URL unusable.
    if (given.find('\0') != std::string::npos)
        return std::unexpected(builder_error(std::nullopt, curl_url_strerror(CURLUE_MALFORMED_INPUT)));
    if (CURLUcode parsed = curl_url_set(url.get(), CURLUPART_URL, given.c_str(), CURLU_NON_SUPPORT_SCHEME);
        parsed != CURLUE_OK)
        return std::unexpected(builder_error(std::nullopt, curl_url_strerror(parsed)));
    std::string url_text = url_part(url.get(), CURLUPART_URL).value_or(given);
    if (!url_part(url.get(), CURLUPART_HOST)) return std::unexpected(builder_error(url_text, "URL has no host"));

    HttpRequest out;
    out.method = std::move(method);
    out.timeout_ms = request.timeout_ms;
    out.max_response_bytes = request.max_response_bytes;
    bool has_content_type = false;
    if (request.headers) {
        for (const auto& [name, value] : *request.headers) {
            if (!is_valid_header_name(name))
                return std::unexpected(builder_error(std::nullopt, "invalid HTTP header name"));
            if (!is_valid_header_value(value))
                return std::unexpected(builder_error(std::nullopt, "failed to parse header value"));
            std::string line = ascii_lower(name);
            has_content_type = has_content_type || line == "content-type";
            // libcurl drops a header written "name:"; "name;" sends it with an empty value.
            line += value.empty() ? ";" : ": " + value;
            out.header_lines.push_back(std::move(line));
        }
    }

    std::string scheme = ascii_lower(url_part(url.get(), CURLUPART_SCHEME).value_or(""));
    if (scheme != "http" && scheme != "https")
        return std::unexpected(builder_error(url_text, "URL scheme is not allowed"));

    // Appended as text: setting the query through libcurl would lower-case every escape in it.
    if (request.query_params) url_text = append_to_query(url_text, form_urlencode(*request.query_params));
    out.url = std::move(url_text);

    if (request.body) {
        out.body = request.body->dump(-1, ' ', false, Json::error_handler_t::replace);
        if (!has_content_type) out.header_lines.emplace_back("content-type: application/json");
    }
    return out;
}

namespace {

std::optional<Json> parse_json(const std::string& text)
{
    auto value = read_json(text, MAX_JSON_DEPTH);
    if (!value) return std::nullopt;
    return std::move(*value);
}

}  // namespace

ProxyResponse build_proxy_response(HttpOutcome outcome)
{
    ProxyResponse response;
    response.status = outcome.status;
    response.headers = plain_header_map(outcome.headers);

    std::string_view content_type;
    for (const auto& [name, value] : response.headers)
        if (name == "content-type") content_type = value;

    // The character set comes from the first Content-Type received, when it is plain text; the
    // JSON test above uses the map's (last plain) value.
    std::optional<std::string> charset;
    if (auto first = first_header(outcome.headers, "content-type"); first && is_plain_header_value(*first))
        charset = charset_parameter(*first);
    std::string text = decode_text(std::move(outcome.body), charset);

    if (content_type.find("application/json") != std::string_view::npos) {
        if (auto value = parse_json(text)) {
            response.body = std::move(*value);
            return response;
        }
    }
    response.text = std::move(text);
    return response;
}

void proxy_request(HttpTransport& transport, const ProxyRequest& request, std::function<void(ProxyResult)> done)
{
    std::string method = unicode_upper(request.method);
    if (std::find(METHODS.begin(), METHODS.end(), method) == METHODS.end())
        return done(std::unexpected("Unsupported method: " + request.method));

    auto prepared = prepare_http_request(request, std::move(method));
    if (!prepared) return done(std::unexpected("Request failed: " + to_text(prepared.error())));

    transport.start(std::move(*prepared), [done = std::move(done)](HttpOutcome outcome) {
        if (outcome.send_error) return done(std::unexpected("Request failed: " + to_text(*outcome.send_error)));
        if (outcome.body_error)
            return done(std::unexpected("Failed to read response body: " + to_text(*outcome.body_error)));
        done(build_proxy_response(std::move(outcome)));
    });
}

void proxy_request_command(HttpTransport& transport, const Invoke& invoke)
{
    auto argument = argument_value(invoke, "request");
    if (!argument) return invoke.responder.reject(argument.error());
    auto request = decode_proxy_request(**argument);
    if (!request) return invoke.responder.reject(argument_error(invoke.command, "request", request.error()));
    proxy_request(transport, *request, [responder = invoke.responder](ProxyResult result) {
        if (!result) return responder.reject(std::move(result.error()));
        // The response is gone once its text is written, before the page's side takes the text.
        std::string answer = to_json_text(std::move(*result));
        std::size_t size = answer.size();
        responder.resolve_json(std::move(answer));
        if (size >= GIVE_BACK_FROM) give_back_freed_memory();
    });
}

void add_proxy_commands(CommandTable& table, HttpTransport& transport)
{
    table.add({"proxy_request", CommandKind::asynchronous,
               [&transport](const Invoke& invoke) { proxy_request_command(transport, invoke); }});
}

}  // namespace kestro
