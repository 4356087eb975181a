#include "proxy/request_decoder.h"
#include "app/command_table.h"
#include "app/runtime.h"
#include "command_answer.h"
#include "proxy/proxy_request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace kestro {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(ProxyRequestDecoder, AcceptsBothFormsWithNullForAbsent)
{
    auto object = decode_proxy_request(Json::parse(R"({
        "url": "http://127.0.0.1/x", "method": "get", "headers": {"A": "1"}, "body": {"k": [1]},
        "query_params": {"q": "v"}, "extra": 5})"));
    ASSERT_TRUE(object) << object.error();
    EXPECT_EQ(object->url, "http://127.0.0.1/x");
    EXPECT_EQ(object->method, "get");
    EXPECT_EQ(object->headers, (Pairs{{"A", "1"}}));
    EXPECT_EQ(object->body, Json::parse(R"({"k": [1]})"));
    EXPECT_EQ(object->query_params, (Pairs{{"q", "v"}}));

    auto array = decode_proxy_request(Json::parse(R"(["http://h/", "POST", null, null, null])"));
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->method, "POST");
    EXPECT_FALSE(array->headers);
    EXPECT_FALSE(array->body);  // null counts as absent
    EXPECT_FALSE(array->query_params);

    auto nulls = decode_proxy_request(Json::parse(R"({"url": "u", "method": "m", "headers": null, "body": null})"));
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->headers);
    EXPECT_FALSE(nulls->body);
}

TEST(ProxyRequestDecoder, LimitsComeFromTheObjectFormOnly)
{
    auto limited = decode_proxy_request(
        Json::parse(R"({"url": "u", "method": "GET", "timeout_ms": 4000, "max_response_bytes": 4294967295})"));
    ASSERT_TRUE(limited) << limited.error();
    EXPECT_EQ(limited->timeout_ms, 4000u);
    EXPECT_EQ(limited->max_response_bytes, 4294967295u);

    auto unlimited = decode_proxy_request(
        Json::parse(R"({"url": "u", "method": "GET", "timeout_ms": null, "max_response_bytes": null})"));
    ASSERT_TRUE(unlimited) << unlimited.error();
    EXPECT_FALSE(unlimited->timeout_ms);
    EXPECT_FALSE(unlimited->max_response_bytes);

    // A value built in C++ is a signed integer, not an unsigned one as parsed text is.
    auto built = decode_proxy_request(Json{{"url", "u"}, {"method", "GET"}, {"timeout_ms", 1}});
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->timeout_ms, 1u);

    auto array = decode_proxy_request(Json::parse(R"(["u", "GET", null, null, null])"));
    ASSERT_TRUE(array) << array.error();
    EXPECT_FALSE(array->timeout_ms);
    EXPECT_FALSE(array->max_response_bytes);
}

TEST(ProxyRequestDecoder, ErrorTextsOfTheJsonReader)
{
    struct Case {
        const char* request;
        const char* error;
    };
    for (const auto& c : std::initializer_list<Case>{
             {R"({"method": "GET"})", "missing field `url`"},
             {R"({"url": "http://h/"})", "missing field `method`"},
             {R"({})", "missing field `url`"},
             {R"({"url": 5, "method": "GET"})", "invalid type: integer `5`, expected a string"},
             {R"({"url": "u", "method": null})", "invalid type: null, expected a string"},
             {R"({"url": "u", "method": "GET", "headers": "x"})", "invalid type: string \"x\", expected a map"},
             {R"({"url": "u", "method": "GET", "headers": [1]})", "invalid type: sequence, expected a map"},
             {R"({"url": "u", "method": "GET", "query_params": {"a": 1.5}})",
              "invalid type: floating point `1.5`, expected a string"},
             // Keys are visited in ascending order: "headers" comes before the missing "url" and
             // before a wrong "url".
             {R"({"headers": {"a": true}})", "invalid type: boolean `true`, expected a string"},
             {R"({"url": 1, "headers": 2})", "invalid type: integer `2`, expected a map"},
             {R"(["http://h/", "GET", null, null])", "invalid length 4, expected struct ProxyRequest with 5 elements"},
             {R"([])", "invalid length 0, expected struct ProxyRequest with 5 elements"},
             {R"(["u", "GET", null, null, null, 1])", "invalid length 6, expected fewer elements in array"},
             // Elements are read in order, so a wrong first element wins over a short array.
             {R"([1, "GET"])", "invalid type: integer `1`, expected a string"},
             {R"("http://h/")", "invalid type: string \"http://h/\", expected struct ProxyRequest"},
             {R"(null)", "invalid type: null, expected struct ProxyRequest"},
             {R"(7)", "invalid type: integer `7`, expected struct ProxyRequest"},
             // The limits: zero would mean "no limit" to the HTTP client, so it is refused.
             {R"({"url": "u", "method": "GET", "timeout_ms": 0})",
              "invalid value: integer `0`, expected a nonzero u32"},
             {R"({"url": "u", "method": "GET", "timeout_ms": -5})",
              "invalid value: integer `-5`, expected a nonzero u32"},
             {R"({"url": "u", "method": "GET", "timeout_ms": 4294967296})",
              "invalid value: integer `4294967296`, expected a nonzero u32"},
             {R"({"url": "u", "method": "GET", "timeout_ms": "5000"})",
              "invalid type: string \"5000\", expected a nonzero u32"},
             {R"({"url": "u", "method": "GET", "max_response_bytes": 1.5})",
              "invalid type: floating point `1.5`, expected a nonzero u32"},
             {R"({"url": "u", "method": "GET", "max_response_bytes": true})",
              "invalid type: boolean `true`, expected a nonzero u32"},
             // In key order "max_response_bytes" comes before "method" and "url", "timeout_ms"
             // between them.
             {R"({"method": 1, "max_response_bytes": 0})", "invalid value: integer `0`, expected a nonzero u32"},
             {R"({"method": 1, "timeout_ms": 0})", "invalid type: integer `1`, expected a string"},
             {R"({"url": 1, "timeout_ms": 0})", "invalid value: integer `0`, expected a nonzero u32"},
             {R"({"method": "GET", "timeout_ms": 10})", "missing field `url`"},
         }) {
        auto decoded = decode_proxy_request(Json::parse(c.request));
        ASSERT_FALSE(decoded) << c.request;
        EXPECT_EQ(decoded.error(), c.error) << c.request;
    }
}

// What the page sees when the argument cannot be used: the argument-error form around the
// reader's text, decided before anything is sent.
TEST(ProxyRequestCommand, ArgumentErrorsAreWrappedForTheKeyRequest)
{
    Runtime runtime(2);
    HttpTransport transport(runtime);
    CommandTable table(runtime);
    add_proxy_commands(table, transport);
    struct Case {
        Payload payload;
        const char* error;
    };
    for (const auto& c : std::initializer_list<Case>{
             {Json::object(),
              "invalid args `request` for command `proxy_request`: command proxy_request missing "
              "required key request"},
             {std::vector<std::uint8_t>{1, 2},
              "invalid args `request` for command `proxy_request`: command "
              "proxy_request expected a value for key request but the IPC call "
              "used a bytes payload"},
             {Json{{"request", Json::array({"http://h/", "GET"})}},
              "invalid args `request` for command `proxy_request`: invalid length 2, expected struct ProxyRequest "
              "with 5 elements"},
             {Json{{"request", {{"method", "GET"}}}},
              "invalid args `request` for command `proxy_request`: missing field `url`"},
             {Json{{"request", {{"url", "http://127.0.0.1:9/"}, {"method", "Head"}}}}, "Unsupported method: Head"},
             {Json{{"request", {{"url", "http://127.0.0.1:9/"}, {"method", "options"}}}},
              "Unsupported method: options"},
         }) {
        CommandAnswer answer;
        ASSERT_TRUE(table.dispatch(Invoke{"proxy_request", c.payload, "main", answer.responder}));
        ASSERT_EQ(answer.future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(answer.future.get(), std::pair(false, std::string(c.error)));
    }
}

}  // namespace
}  // namespace kestro
