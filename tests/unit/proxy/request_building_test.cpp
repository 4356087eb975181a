#include "app/runtime.h"
#include "proxy/form_urlencoded.h"
#include "proxy/proxy_request.h"

#include <gtest/gtest.h>

namespace kestro {
namespace {

using namespace std::string_literals;
using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(FormUrlencoded, WhatwgSerializer)
{
    EXPECT_EQ(form_urlencode({{"q", "a b&c"}}), "q=a+b%26c");
    EXPECT_EQ(form_urlencode({{"a", "1"}, {"b", ""}, {"", "x"}}), "a=1&b=&=x");
    EXPECT_EQ(form_urlencode({{"k*-._~", "=+/?#%"}}), "k*-._%7E=%3D%2B%2F%3F%23%25");
    EXPECT_EQ(form_urlencode({{"city", "Zürich"}}), "city=Z%C3%BCrich");
    EXPECT_EQ(form_urlencode({}), "");
}

ProxyRequest request_for(std::string url, std::optional<Pairs> query = std::nullopt)
{
    ProxyRequest request;
    request.url = std::move(url);
    request.method = "GET";
    request.query_params = std::move(query);
    return request;
}

TEST(PrepareHttpRequest, QueryParametersFollowAnExistingQuery)
{
    struct Case {
        const char* url;
        std::optional<Pairs> query;
        const char* sent;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"http://127.0.0.1:8/p", Pairs{{"q", "a b&c"}}, "http://127.0.0.1:8/p?q=a+b%26c"},
             {"http://127.0.0.1:8/p?x=1", Pairs{{"q", "2"}}, "http://127.0.0.1:8/p?x=1&q=2"},
             {"http://127.0.0.1:8/p?x=1", Pairs{}, "http://127.0.0.1:8/p?x=1"},
             {"http://127.0.0.1:8/p", Pairs{}, "http://127.0.0.1:8/p"},
             {"http://127.0.0.1:8/p?", Pairs{}, "http://127.0.0.1:8/p"},
             {"http://127.0.0.1:8/p?", Pairs{{"a", "1"}}, "http://127.0.0.1:8/p?a=1"},
             {"http://127.0.0.1:8/p#top", Pairs{{"a", "1"}}, "http://127.0.0.1:8/p?a=1#top"},
             {"https://127.0.0.1", std::nullopt, "https://127.0.0.1/"},
             {"http://127.0.0.1:8/a b/\xC3\xA9", Pairs{{"q", "1"}}, "http://127.0.0.1:8/a%20b/%C3%A9?q=1"},
             // The page's escapes stay as given, in either letter case; what is added is upper case.
             {"http://127.0.0.1:8/a%3Ab?sig=%3A%2f", Pairs{{"q", "a:b"}},
              "http://127.0.0.1:8/a%3Ab?sig=%3A%2f&q=a%3Ab"},
             {"http://127.0.0.1:8/p?sig=%3a#top", Pairs{{"q", "~"}}, "http://127.0.0.1:8/p?sig=%3a&q=%7E#top"},
             {"http://127.0.0.1:8/p?q=a b&r=\xC3\xA9", std::nullopt, "http://127.0.0.1:8/p?q=a%20b&r=%C3%A9"},
             // The host is the client's to convert, not to percent-encode.
             {"http://b\xC3\xBC"
              "cher.test/?",
              Pairs{{"a", "1"}},
              "http://b\xC3\xBC"
              "cher.test/?a=1"},
         }) {
        auto prepared = prepare_http_request(request_for(c.url, c.query), "GET");
        ASSERT_TRUE(prepared) << c.url << ": " << to_text(prepared.error());
        EXPECT_EQ(prepared->url, c.sent) << c.url;
    }
}

TEST(PrepareHttpRequest, HeadersAndJsonBody)
{
    ProxyRequest request = request_for("http://127.0.0.1:8/");
    request.headers = Pairs{{"X-Token", "a\tb \xC3\xA9"}, {"Empty", ""}};
    request.body = Json::parse(R"({"b": {"d": 1, "c": [true, null]}, "a": "x"})");
    auto prepared = prepare_http_request(request, "POST");
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->header_lines,
              (std::vector<std::string>{"x-token: a\tb \xC3\xA9", "empty;", "content-type: application/json"}));
    EXPECT_EQ(prepared->body, R"({"a":"x","b":{"c":[true,null],"d":1}})");

    // A content type of the page's own, in any letter case, is kept and not doubled.
    request.headers = Pairs{{"Content-Type", "text/plain"}};
    prepared = prepare_http_request(request, "PUT");
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->header_lines, (std::vector<std::string>{"content-type: text/plain"}));

    // No body: no content type of our own.
    request.body.reset();
    request.headers.reset();
    prepared = prepare_http_request(request, "POST");
    ASSERT_TRUE(prepared);
    EXPECT_TRUE(prepared->header_lines.empty());
    EXPECT_FALSE(prepared->body);
}

TEST(PrepareHttpRequest, BuildErrorsNameTheirKind)
{
    struct Case {
        const char* url;
        Pairs headers;
        const char* error;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"http://127.0.0.1:8/", {{"X-Line", "a\nb"}}, "builder error: failed to parse header value"},
             {"http://127.0.0.1:8/",
              {{"X-Nul", std::string("a\0b", 3)}},
              "builder error: failed to parse header value"},
             {"http://127.0.0.1:8/", {{"X-Del", "a\x7f"}}, "builder error: failed to parse header value"},
             {"http://127.0.0.1:8/", {{"Bad Name", "v"}}, "builder error: invalid HTTP header name"},
             {"http://127.0.0.1:8/", {{"", "v"}}, "builder error: invalid HTTP header name"},
             {"http://127.0.0.1:8/", {{"X-\xC3\xA9", "v"}}, "builder error: invalid HTTP header name"},
             {"ftp://127.0.0.1/file", {}, "builder error for url (ftp://127.0.0.1/file): URL scheme is not allowed"},
             {"file:///etc/passwd", {}, "builder error for url (file:///etc/passwd): URL has no host"},
             {"ftp://ann:secret@127.0.0.1/",
              {},
              "builder error for url (ftp://ann:***@127.0.0.1/): URL scheme is not allowed"},
             {"ftp://ann@127.0.0.1/", {}, "builder error for url (ftp://ann@127.0.0.1/): URL scheme is not allowed"},
         }) {
        ProxyRequest request = request_for(c.url);
        request.headers = c.headers;
        auto prepared = prepare_http_request(request, "GET");
        ASSERT_FALSE(prepared) << c.url;
        EXPECT_EQ(to_text(prepared.error()), c.error) << c.url;
    }
    for (std::string url : {"not a url"s, "/relative/path"s, ""s, "http://"s, "http://127.0.0.1:99999/"s,
                            "http://127.0.0.1:8/a\nb"s, "http://127.0.0.1:8/a\0b"s}) {
        auto prepared = prepare_http_request(request_for(url), "GET");
        ASSERT_FALSE(prepared) << url;
        EXPECT_EQ(prepared.error().kind, ClientErrorKind::builder) << url;
        EXPECT_TRUE(to_text(prepared.error()).starts_with("builder error: ")) << to_text(prepared.error());
    }
}

TEST(ProxyRequest, FailsBeforeSendingWithThePageGivenMethodOrTheBuildError)
{
    Runtime runtime(2);
    HttpTransport transport(runtime);
    struct Case {
        const char* method;
        Pairs headers;
        const char* error;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"Head", {}, "Unsupported method: Head"},
             {"CONNECT", {}, "Unsupported method: CONNECT"},
             {"get ", {}, "Unsupported method: get "},
             {"get", {{"x", "1\r\n"}}, "Request failed: builder error: failed to parse header value"},
         }) {
        ProxyRequest request = request_for("http://127.0.0.1:9/");
        request.method = c.method;
        request.headers = c.headers;
        std::optional<ProxyResult> result;
        proxy_request(transport, request, [&](ProxyResult r) { result = std::move(r); });
        ASSERT_TRUE(result) << "answered before anything was sent: " << c.method;
        ASSERT_FALSE(*result);
        EXPECT_EQ(result->error(), c.error);
    }
}

}  // namespace
}  // namespace kestro
