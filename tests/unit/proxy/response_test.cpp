#include "proxy/proxy_request.h"

#include <gtest/gtest.h>

namespace kestro {
namespace {

HttpOutcome outcome(std::uint16_t status, HeaderList headers, std::string body)
{
    HttpOutcome out;
    out.status = status;
    out.headers = std::move(headers);
    out.body = std::move(body);
    return out;
}

TEST(ProxyResponse, JsonOnlyForTheExactLowerCaseType)
{
    struct Case {
        const char* content_type;
        std::string body;
        Json parsed;                      // null when "body" stays null
        std::optional<std::string> text;  // nullopt when "text" is null
    };
    for (const auto& c : std::initializer_list<Case>{
             {"application/json; charset=utf-8", R"({"b":1,"a":[true]})", Json::parse(R"({"a":[true],"b":1})"),
              std::nullopt},
             {"application/json", " \n[1, 2]\t", Json::array({1, 2}), std::nullopt},
             {"Application/JSON", R"({"a":1})", nullptr, R"({"a":1})"},
             {"application/problem+json", R"({"a":1})", nullptr, R"({"a":1})"},
             {"text/plain", R"({"a":1})", nullptr, R"({"a":1})"},
             {"application/json", "null", nullptr, std::nullopt},
             {"application/json", "", nullptr, ""},
             {"application/json", "{oops", nullptr, "{oops"},
             {"application/json", "[1] [2]", nullptr, "[1] [2]"},
             {"application/json", "\xEF\xBB\xBF{\"a\":1}", Json::parse(R"({"a":1})"), std::nullopt},
             {"application/json", R"({"a":1,"b":{"c":[{}]},"a":2})", Json::parse(R"({"a":2,"b":{"c":[{}]}})"),
              std::nullopt},
             // A parsed text of some MiB next to a short one.
             {"application/json", "[\"" + std::string(3 << 20, 'x') + "\",\"y\"]",
              Json::array({std::string(3 << 20, 'x'), "y"}), std::nullopt},
         }) {
        ProxyResponse response = build_proxy_response(outcome(200, {{"Content-Type", c.content_type}}, c.body));
        EXPECT_EQ(response.body, c.parsed) << c.content_type << " " << c.body.substr(0, 40);
        EXPECT_EQ(response.text, c.text) << c.content_type << " " << c.body.substr(0, 40);
    }
}

TEST(ProxyResponse, DeeplyNestedJsonStaysText)
{
    std::string fine = std::string(100, '[') + std::string(100, ']');
    std::string deep = std::string(100000, '[') + std::string(100000, ']');
    auto shallow = build_proxy_response(outcome(200, {{"content-type", "application/json"}}, fine));
    EXPECT_TRUE(shallow.body.is_array());
    auto hostile = build_proxy_response(outcome(200, {{"content-type", "application/json"}}, deep));
    EXPECT_TRUE(hostile.body.is_null());
    EXPECT_EQ(hostile.text, deep);
}

TEST(ProxyResponse, HeadersMapKeepsTheLastPlainValue)
{
    ProxyResponse response = build_proxy_response(outcome(200,
                                                          {{"Set-Cookie", "a=1"},
                                                           {"X-Tab", "a\tb"},
                                                           {"set-cookie", "b=2"},
                                                           {"X-High", "caf\xC3\xA9"},
                                                           {"X-Twice", "plain"},
                                                           {"X-Twice", "not \xFF plain"}},
                                                          ""));
    EXPECT_EQ(response.headers, (HeaderList{{"set-cookie", "b=2"}, {"x-tab", "a\tb"}, {"x-twice", "plain"}}));
}

TEST(ProxyResponse, CharsetFromTheFirstContentTypeJsonTestOnTheLast)
{
    // Latin-1 text, declared first; the map keeps the second value, which is JSON.
    ProxyResponse response = build_proxy_response(outcome(
        200, {{"Content-Type", "text/plain; charset=latin1"}, {"Content-Type", "application/json"}}, "\"caf\xE9\""));
    EXPECT_EQ(response.body, Json("caf\xC3\xA9"));
    // A first value that is not plain ASCII gives no charset: UTF-8, with U+FFFD for the byte.
    response = build_proxy_response(outcome(200, {{"Content-Type", "text/plain; charset=latin1; x=\xFF"}}, "caf\xE9"));
    EXPECT_EQ(response.text, "caf\xEF\xBF\xBD");
}

TEST(ProxyResponse, KeysInTheirOrder)
{
    ProxyResponse response =
        build_proxy_response(outcome(404, {{"Content-Type", "application/json"}, {"X-A", "1"}}, R"({"z":1,"a":2})"));
    EXPECT_EQ(to_json_text(response),
              R"({"status":404,"headers":{"content-type":"application/json","x-a":"1"},"body":{"a":2,"z":1},)"
              R"("text":null,"error":null})");
    response = build_proxy_response(outcome(200, {}, "hi"));
    EXPECT_EQ(to_json_text(response), R"({"status":200,"headers":{},"body":null,"text":"hi","error":null})");
}

// The answer's text is written by hand around the JSON writer: every text must come back intact.
TEST(ProxyResponse, AnswerTextReadsBackAsWhatWasReceived)
{
    for (std::string text : {std::string(), std::string("a\"b\\c\n\r\t\b\f/"), std::string("\x01\x1F\x7F", 3),
                             std::string("caf\xC3\xA9 \xF0\x9F\x98\x80"), std::string(100000, '"')}) {
        ProxyResponse response = build_proxy_response(outcome(200, {{"X-Quote", "say \"hi\"\t\\"}}, text));
        Json answer = Json::parse(to_json_text(response));
        EXPECT_EQ(answer["text"], text);
        EXPECT_EQ(answer["headers"]["x-quote"], "say \"hi\"\t\\");
    }
}

}  // namespace
}  // namespace kestro
