// proxy_request through the real command path against a real HTTP server on 127.0.0.1, started
// and stopped by each test.
#include "app/command_table.h"
#include "app/runtime.h"
#include "command_answer.h"
#include "proxy/proxy_request.h"

#include "loopback_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

namespace kestro {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

constexpr auto DEADLINE = 30s;

// What the server received.
struct Seen {
    std::string method;
    std::string target;
    httplib::Headers headers;
    std::string body;

    [[nodiscard]] std::optional<std::string> header(const std::string& name) const
    {
        auto it = headers.find(name);  // httplib compares names without regard to case
        if (it == headers.end()) return std::nullopt;
        return it->second;
    }
};

// A port on 127.0.0.1 where nothing listens: bound once to find it, then closed.
int closed_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

class ProxyLoopback : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Requests to 127.0.0.1 must go straight there, whatever proxy the machine has.
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                 "no_proxy", "NO_PROXY"})
            unsetenv(name);

        auto echo = [this](const httplib::Request& request, httplib::Response& response) {
            record(request);
            response.set_content("ok", "text/plain");
        };
        m_server.Get("/raw/.*", echo);
        for (const char* path : {"/echo", "/see-other-target"}) {
            m_server.Get(path, echo);
            m_server.Post(path, echo);
            m_server.Put(path, echo);
            m_server.Patch(path, echo);
            m_server.Delete(path, echo);
        }
        auto reply = [this](const char* path, int status, std::string content_type, std::string body) {
            m_server.Get(path, [=, this](const httplib::Request& request, httplib::Response& response) {
                record(request);
                response.status = status;
                response.set_content(body, content_type.c_str());
            });
        };
        reply("/json-charset", 200, "application/json; charset=utf-8", R"({"b":[1,2],"a":"x"})");
        reply("/json-capitals", 200, "Application/JSON", R"({"a":1})");
        reply("/missing", 404, "application/json", R"({"error":"not found"})");
        reply("/json-null", 200, "application/json", "null");
        reply("/json-empty", 200, "application/json", "");
        reply("/bom", 200, "text/plain", "\xEF\xBB\xBFhello");
        reply("/latin1", 200, "text/plain; charset=ISO-8859-1", "caf\xE9 \x80");
        m_server.Get("/cookies", [this](const httplib::Request& request, httplib::Response& response) {
            record(request);
            response.set_header("Set-Cookie", "a=1");
            response.set_header("Set-Cookie", "b=2");
            response.set_header("X-High", "caf\xC3\xA9");
            response.set_header("X-Plain", "yes");
            response.set_content("", "text/plain");
        });
        m_server.Get(R"(/hop/(\d+))", [this](const httplib::Request& request, httplib::Response& response) {
            record(request);
            int left = std::stoi(request.matches[1]);
            if (left == 0) return response.set_content("arrived", "text/plain");
            response.set_redirect("/hop/" + std::to_string(left - 1));
        });
        m_server.Get("/loop", [this](const httplib::Request& request, httplib::Response& response) {
            record(request);
            response.set_redirect("/loop");
        });
        m_server.Post("/see-other", [this](const httplib::Request& request, httplib::Response& response) {
            record(request);
            response.set_redirect("/see-other-target", 303);
        });
        m_server.Get(R"(/number/(\d+))", [this](const httplib::Request& request, httplib::Response& response) {
            record(request);
            response.set_content(R"({"n":)" + std::string(request.matches[1]) + "}", "application/json");
        });
        m_server.Get("/held", [this](const httplib::Request& request, httplib::Response& response) {
            record(request);
            std::unique_lock lock(m_mutex);
            m_changed.wait_for(lock, DEADLINE, [this] { return m_release_held; });
            response.set_content("released", "text/plain");
        });

        // The head and a first part of the body at once, the rest only once released.
        m_server.Get("/dribble", [this](const httplib::Request& request, httplib::Response& response) {
            record(request);
            response.set_chunked_content_provider("text/plain", [this](std::size_t, httplib::DataSink& sink) {
                sink.write("first part", 10);
                std::unique_lock lock(m_mutex);
                m_changed.wait_for(lock, DEADLINE, [this] { return m_release_held; });
                sink.done();
                return true;
            });
        });
        // A body of /long/N bytes, with its length declared or, under /long-chunked/N, without.
        // Either is made as it is sent, and stops when the client goes away.
        auto long_body = [this](bool declared) {
            return [this, declared](const httplib::Request& request, httplib::Response& response) {
                record(request);
                std::size_t length = std::stoul(request.matches[1]);
                auto provide = [length](std::size_t offset, httplib::DataSink& sink) {
                    static const std::string block(64 * 1024, 'x');
                    if (offset >= length) {
                        sink.done();
                        return true;
                    }
                    return sink.write(block.data(), std::min(block.size(), length - offset));
                };
                if (declared)
                    response.set_content_provider(length, "text/plain",
                                                  [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                                      return provide(offset, sink);
                                                  });
                else
                    response.set_chunked_content_provider("text/plain", provide);
            };
        };
        m_server.Get(R"(/long/(\d+))", long_body(true));
        m_server.Get(R"(/long-chunked/(\d+))", long_body(false));

        ASSERT_TRUE(m_loopback.start());
        add_proxy_commands(m_table, m_transport);
    }

    void TearDown() override
    {
        release_held();
        m_loopback.stop();
    }

    [[nodiscard]] std::string url(const std::string& path) const { return m_loopback.url(path); }

    // Dispatches proxy_request as the shell does and returns the answer, within the deadline.
    std::pair<bool, std::string> call(Json request)
    {
        CommandAnswer answer;
        EXPECT_TRUE(
            m_table.dispatch(Invoke{"proxy_request", Json{{"request", std::move(request)}}, "main", answer.responder}));
        if (answer.future.wait_for(DEADLINE) != std::future_status::ready) return {false, "no answer in time"};
        return answer.future.get();
    }

    // Called by the handlers, before they answer, so that a test sees every request it caused.
    void record(const httplib::Request& request)
    {
        std::lock_guard lock(m_mutex);
        m_seen.push_back({request.method, request.target, request.headers, request.body});
        m_changed.notify_all();
    }

    std::vector<Seen> seen()
    {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }

    bool wait_for_requests(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, DEADLINE, [&] { return m_seen.size() >= count; });
    }

    void release_held()
    {
        std::lock_guard lock(m_mutex);
        m_release_held = true;
        m_changed.notify_all();
    }

    test::LoopbackServer m_loopback;
    httplib::Server& m_server = m_loopback.http();
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Seen> m_seen;
    bool m_release_held = false;

    Runtime m_runtime{2};
    HttpTransport m_transport{m_runtime};
    CommandTable m_table{m_runtime};
};

struct Case {
    const char* name;
    Json request;  // "url" holds a path on the test server
    // The answer: a rejection text, or the parts of the ProxyResponse that matter.
    std::optional<std::string> rejection = std::nullopt;
    int status = 200;
    Json body = nullptr;
    Json text = nullptr;
    std::vector<std::pair<std::string, Json>> headers = {};  // null: the header is absent
    // What reached the server; nothing when reaches_server is false.
    bool reaches_server = true;
    const char* sent_method = "GET";
    std::optional<std::string> sent_target = std::nullopt;
    std::optional<std::string> sent_content_type = std::nullopt;  // "" means none
    std::optional<std::string> sent_body = std::nullopt;
};

TEST_F(ProxyLoopback, TableOfCases)
{
    const std::vector<Case> cases = {
        {.name = "lower-case method is sent upper case",
         .request = {{"url", "/echo"}, {"method", "get"}},
         .text = "ok",
         .headers = {{"content-type", "text/plain"}},
         .sent_method = "GET",
         .sent_target = "/echo"},
        {.name = "full Unicode upper-casing: long s becomes S",
         .request = {{"url", "/echo"}, {"method", "po\xC5\xBFt"}},
         .text = "ok",
         .sent_method = "POST"},
        {.name = "HEAD is refused as given",
         .request = {{"url", "/echo"}, {"method", "Head"}},
         .rejection = "Unsupported method: Head",
         .reaches_server = false},
        {.name = "OPTIONS is refused",
         .request = {{"url", "/echo"}, {"method", "OPTIONS"}},
         .rejection = "Unsupported method: OPTIONS",
         .reaches_server = false},
        {.name = "no headers, body or query: no body and no content type",
         .request = {{"url", "/echo"}, {"method", "POST"}},
         .text = "ok",
         .sent_method = "POST",
         .sent_content_type = "",
         .sent_body = ""},
        {.name = "the same with null for each",
         .request = Json::array({"/echo", "DELETE", nullptr, nullptr, nullptr}),
         .text = "ok",
         .sent_method = "DELETE",
         .sent_target = "/echo",
         .sent_content_type = "",
         .sent_body = ""},
        {.name = "JSON body: compact, keys sorted, JSON content type",
         .request = {{"url", "/echo"}, {"method", "put"}, {"body", {{"b", 1}, {"a", {{"y", true}, {"x", nullptr}}}}}},
         .text = "ok",
         .sent_method = "PUT",
         .sent_content_type = "application/json",
         .sent_body = R"({"a":{"x":null,"y":true},"b":1})"},
        {.name = "a page-given content type is kept",
         .request =
             {{"url", "/echo"}, {"method", "PATCH"}, {"headers", {{"Content-Type", "text/plain"}}}, {"body", "hello"}},
         .text = "ok",
         .sent_method = "PATCH",
         .sent_content_type = "text/plain",
         .sent_body = R"("hello")"},
        {.name = "query parameters with a blank and an ampersand",
         .request = {{"url", "/echo?x=1"}, {"method", "GET"}, {"query_params", {{"q", "a b&c"}}}},
         .text = "ok",
         .sent_target = "/echo?x=1&q=a+b%26c"},
        {.name = "an empty parameter object removes a bare question mark",
         .request = {{"url", "/echo?"}, {"method", "GET"}, {"query_params", Json::object()}},
         .text = "ok",
         .sent_target = "/echo"},
        {.name = "JSON with a charset parameter is parsed",
         .request = {{"url", "/json-charset"}, {"method", "GET"}},
         .body = {{"a", "x"}, {"b", {1, 2}}},
         .headers = {{"content-type", "application/json; charset=utf-8"}}},
        {.name = "JSON in capitals stays text",
         .request = {{"url", "/json-capitals"}, {"method", "GET"}},
         .text = R"({"a":1})"},
        {.name = "404 with JSON is a success",
         .request = {{"url", "/missing"}, {"method", "GET"}},
         .status = 404,
         .body = {{"error", "not found"}}},
        {.name = "the JSON literal null",
         .request = {{"url", "/json-null"}, {"method", "GET"}},
         .body = nullptr,
         .text = nullptr},
        {.name = "an empty JSON body", .request = {{"url", "/json-empty"}, {"method", "GET"}}, .text = ""},
        {.name = "two set-cookie headers and a value above 0x7E",
         .request = {{"url", "/cookies"}, {"method", "GET"}},
         .text = "",
         .headers = {{"set-cookie", "b=2"}, {"x-high", nullptr}, {"x-plain", "yes"}}},
        {.name = "a UTF-8 byte order mark is removed",
         .request = {{"url", "/bom"}, {"method", "GET"}},
         .text = "hello"},
        {.name = "a latin-1 charset (decoded as windows-1252)",
         .request = {{"url", "/latin1"}, {"method", "GET"}},
         .text = "caf\xC3\xA9 \xE2\x82\xAC"},
        {.name = "a four-element array",
         .request = Json::array({"/echo", "GET", nullptr, nullptr}),
         .rejection = "invalid args `request` for command `proxy_request`: invalid length 4, expected struct "
                      "ProxyRequest with 5 elements",
         .reaches_server = false},
        {.name = "a header value with a line feed sends nothing",
         .request = {{"url", "/echo"}, {"method", "GET"}, {"headers", {{"X-Evil", "a\nInjected: 1"}}}},
         .rejection = "Request failed: builder error: failed to parse header value",
         .reaches_server = false},
        {.name = "a redirect chain is followed",
         .request = {{"url", "/hop/3"}, {"method", "GET"}},
         .text = "arrived",
         .sent_target = "/hop/0"},
        {.name = "POST answered with 303 goes on as GET without the body",
         .request = {{"url", "/see-other"}, {"method", "POST"}, {"body", {{"a", 1}}}},
         .text = "ok",
         .sent_method = "GET",
         .sent_target = "/see-other-target",
         .sent_body = ""},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json request = c.request;
        Json& target = request.is_array() ? request[0] : request["url"];
        target = url(target.get<std::string>());
        std::size_t before = seen().size();

        auto [ok, answer] = call(request);
        if (c.rejection) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(answer, *c.rejection);
        } else {
            ASSERT_TRUE(ok) << answer;
            auto response = Json::parse(answer);
            EXPECT_EQ(response["status"], c.status);
            EXPECT_EQ(response["body"], c.body);
            EXPECT_EQ(response["text"], c.text);
            EXPECT_EQ(response["error"], nullptr);
            for (const auto& [name, value] : c.headers) {
                if (value.is_null())
                    EXPECT_FALSE(response["headers"].contains(name)) << name;
                else
                    EXPECT_EQ(response["headers"].value(name, Json()), value) << name;
            }
        }

        auto after = seen();
        if (!c.reaches_server) {
            EXPECT_EQ(after.size(), before);
            continue;
        }
        ASSERT_GT(after.size(), before);
        const Seen& last = after.back();
        EXPECT_EQ(last.method, c.sent_method);
        EXPECT_EQ(last.header("accept"), "*/*");
        if (c.sent_target) {
            EXPECT_EQ(last.target, *c.sent_target);
        }
        if (c.sent_content_type) {
            EXPECT_EQ(last.header("content-type").value_or(""), *c.sent_content_type);
        }
        if (c.sent_body) {
            EXPECT_EQ(last.body, *c.sent_body);
        }
    }
}

// The request line as the server reads it: the page's own escapes leave as given, in whatever
// letter case (a signed URL stays valid), and what the proxy encodes itself is upper case.
TEST_F(ProxyLoopback, RequestTargetKeepsThePagesEscapes)
{
    struct Target {
        const char* url;  // a path on the test server
        Json query_params;
        const char* sent;
    };
    for (const auto& c : std::initializer_list<Target>{
             {"/raw/a%3Ab?sig=%3A%2F%2b&t=1", nullptr, "/raw/a%3Ab?sig=%3A%2F%2b&t=1"},
             {"/raw/x?sig=%3A%2F%2b", {{"q", "a:b/c"}}, "/raw/x?sig=%3A%2F%2b&q=a%3Ab%2Fc"},
             {"/raw/x?sig=%3a%2f",
              {{"redirect", "https://x.test/?a=1"}},
              "/raw/x?sig=%3a%2f&redirect=https%3A%2F%2Fx.test%2F%3Fa%3D1"},
             {"/raw/caf\xC3\xA9 %C3%a9?q=\xC3\xA9 1", nullptr, "/raw/caf%C3%A9%20%C3%a9?q=%C3%A9%201"},
         }) {
        SCOPED_TRACE(c.url);
        Json request = {{"url", url(c.url)}, {"method", "GET"}, {"query_params", c.query_params}};
        std::size_t before = seen().size();
        auto [ok, answer] = call(request);
        ASSERT_TRUE(ok) << answer;
        auto after = seen();
        ASSERT_EQ(after.size(), before + 1);
        EXPECT_EQ(after.back().target, c.sent);
    }
}

TEST_F(ProxyLoopback, ResponseKeysComeInTheirOrder)
{
    auto [ok, answer] = call({{"url", url("/json-null")}, {"method", "GET"}});
    ASSERT_TRUE(ok) << answer;
    EXPECT_TRUE(answer.starts_with(R"({"status":200,"headers":{)")) << answer;
    EXPECT_TRUE(answer.ends_with(R"(},"body":null,"text":null,"error":null})")) << answer;
}

TEST_F(ProxyLoopback, TransportFailuresNameTheirKindAndUrl)
{
    std::string unreachable = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
    auto [ok, answer] = call({{"url", unreachable}, {"method", "GET"}});
    EXPECT_FALSE(ok);
    EXPECT_TRUE(answer.starts_with("Request failed: error sending request for url (" + unreachable + "): ")) << answer;

    std::tie(ok, answer) = call({{"url", url("/loop")}, {"method", "GET"}});
    EXPECT_FALSE(ok);
    EXPECT_TRUE(answer.starts_with("Request failed: error following redirect for url (" + url("/loop") + "): "))
        << answer;
}

// A request the page gives a time limit fails once the server takes longer, whether nothing
// comes back or the body stops half-way; one that completes within its limit is not touched.
TEST_F(ProxyLoopback, TimeLimitEndsWhatTheServerDoesNotFinish)
{
    struct Limited {
        const char* path;
        std::uint32_t timeout_ms;
        std::optional<std::string> rejection;  // none: answered
    };
    for (const auto& c : std::initializer_list<Limited>{
             {"/held", 300,
              "Request failed: error sending request for url (" + url("/held") + "): operation timed out"},
             {"/dribble", 300, "Failed to read response body: request or response body error: operation timed out"},
             {"/echo", 30000, std::nullopt},
         }) {
        SCOPED_TRACE(c.path);
        auto [ok, answer] = call({{"url", url(c.path)}, {"method", "GET"}, {"timeout_ms", c.timeout_ms}});
        if (c.rejection) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(answer, *c.rejection);
        } else {
            ASSERT_TRUE(ok) << answer;
            EXPECT_EQ(Json::parse(answer)["text"], "ok");
        }
    }
}

// A body past the page's limit fails the request, whether its length is declared or not; a body
// of exactly the limit, or any body without one, arrives whole.
TEST_F(ProxyLoopback, BodyLimitRefusesLongerBodies)
{
    const std::string too_long =
        "Failed to read response body: request or response body error: the response body is longer than 65536 bytes";
    struct Bounded {
        std::string path;
        std::optional<std::uint32_t> limit;
        std::optional<std::string> rejection;  // none: the whole body arrives
        std::size_t length = 0;
    };
    for (const auto& c : std::vector<Bounded>{
             {"/long/65536", 65536, std::nullopt, 65536},
             {"/long-chunked/65536", 65536, std::nullopt, 65536},
             {"/long/65537", 65536, too_long},
             {"/long/67108864", 65536, too_long},
             {"/long-chunked/67108864", 65536, too_long},
             {"/long-chunked/200000", std::nullopt, std::nullopt, 200000},
         }) {
        SCOPED_TRACE(c.path);
        Json request = {{"url", url(c.path)}, {"method", "GET"}, {"max_response_bytes", nullptr}};
        if (c.limit) request["max_response_bytes"] = *c.limit;
        auto [ok, answer] = call(request);
        // A body that arrived whole would fill the report: its start and its length do.
        std::string shown =
            answer.size() <= 300 ? answer : answer.substr(0, 300) + "... (" + std::to_string(answer.size()) + " bytes)";
        if (c.rejection) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(shown, *c.rejection);
        } else {
            ASSERT_TRUE(ok) << shown;
            EXPECT_EQ(Json::parse(answer)["text"].get<std::string>().size(), c.length);
        }
    }
}

// A server that answers one connection with a response head promising more body than it sends,
// then closes. Its thread ends by the deadline even when no client comes.
class TruncatingServer {
public:
    TruncatingServer()
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(m_fd, 4);
        socklen_t length = sizeof address;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve_one(); });
    }
    ~TruncatingServer()
    {
        m_thread.join();
        close(m_fd);
    }
    [[nodiscard]] int port() const { return m_port; }

private:
    void serve_one() const
    {
        pollfd waiting{m_fd, POLLIN, 0};
        if (poll(&waiting, 1, static_cast<int>(std::chrono::milliseconds(DEADLINE).count())) != 1) return;
        int client = accept(m_fd, nullptr, nullptr);
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            pollfd readable{client, POLLIN, 0};
            if (poll(&readable, 1, static_cast<int>(std::chrono::milliseconds(DEADLINE).count())) != 1) break;
            ssize_t got = recv(client, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        std::string_view reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\nshort";
        send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
        close(client);
    }

    int m_fd = -1;
    int m_port = 0;
    std::thread m_thread;
};

TEST_F(ProxyLoopback, BodyCutShortIsAReadFailure)
{
    TruncatingServer truncating;
    auto [ok, answer] =
        call({{"url", "http://127.0.0.1:" + std::to_string(truncating.port()) + "/"}, {"method", "GET"}});
    EXPECT_FALSE(ok);
    EXPECT_TRUE(answer.starts_with("Failed to read response body: request or response body error: ")) << answer;
}

// Each overlapping call gets its own answer.
TEST_F(ProxyLoopback, TwoHundredOverlappingCalls)
{
    constexpr int CALLS = 200;
    std::vector<std::unique_ptr<CommandAnswer>> answers;
    for (int i = 0; i < CALLS; ++i) {
        answers.push_back(std::make_unique<CommandAnswer>());
        Json request = Json::array({url("/number/" + std::to_string(i)), "GET", nullptr, nullptr, nullptr});
        ASSERT_TRUE(
            m_table.dispatch(Invoke{"proxy_request", Json{{"request", request}}, "main", answers[i]->responder}));
    }
    for (int i = 0; i < CALLS; ++i) {
        ASSERT_EQ(answers[i]->future.wait_for(DEADLINE), std::future_status::ready) << i;
        auto [ok, text] = answers[i]->future.get();
        ASSERT_TRUE(ok) << text;
        EXPECT_EQ(Json::parse(text)["body"], Json({{"n", i}}));
    }
}

// Requests that wait for the server hold no worker: with two workers and more requests than that
// hanging, another asynchronous command still runs at once.
TEST_F(ProxyLoopback, WaitingRequestsDoNotHoldUpOtherCommands)
{
    m_table.add({"ping", CommandKind::asynchronous, [](Invoke invoke) { invoke.responder.resolve("pong"); }});
    constexpr int HELD = 6;
    std::vector<std::unique_ptr<CommandAnswer>> held;
    for (int i = 0; i < HELD; ++i) {
        held.push_back(std::make_unique<CommandAnswer>());
        Json request = {{"url", url("/held")}, {"method", "GET"}};
        ASSERT_TRUE(m_table.dispatch(Invoke{"proxy_request", Json{{"request", request}}, "main", held[i]->responder}));
    }
    ASSERT_TRUE(wait_for_requests(HELD));

    CommandAnswer ping;
    ASSERT_TRUE(m_table.dispatch(Invoke{"ping", Json::object(), "main", ping.responder}));
    ASSERT_EQ(ping.future.wait_for(DEADLINE), std::future_status::ready);
    EXPECT_EQ(ping.future.get(), std::pair(true, "\"pong\""s));
    for (auto& answer : held) EXPECT_FALSE(answer->responder.answered());

    release_held();
    for (auto& answer : held) {
        ASSERT_EQ(answer->future.wait_for(DEADLINE), std::future_status::ready);
        EXPECT_TRUE(answer->future.get().first);
    }
}

// A transport that goes away answers what it still has in flight instead of leaving it pending.
TEST_F(ProxyLoopback, ShuttingDownAnswersRequestsInFlight)
{
    std::promise<ProxyResult> answered;
    auto result = answered.get_future();
    {
        HttpTransport transport(m_runtime);
        ProxyRequest request{.url = url("/held"), .method = "GET"};
        proxy_request(transport, request, [&](ProxyResult r) { answered.set_value(std::move(r)); });
        ASSERT_TRUE(wait_for_requests(1));
    }
    ASSERT_EQ(result.wait_for(DEADLINE), std::future_status::ready);
    auto r = result.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "Request failed: error sending request for url (" + url("/held") + "): the client was shut down");
}

// The client takes its proxy from the environment: the request goes to the test server acting as
// the proxy, in absolute form. The target is a loopback address where nothing listens, so that
// nothing leaves the machine even if the proxy were ignored.
TEST_F(ProxyLoopback, ProxyFromTheEnvironment)
{
    m_server.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
        record(request);
        response.set_content("via proxy", "text/plain");
    });
    setenv("http_proxy", url("").c_str(), 1);
    std::string target = "http://127.0.0.2:" + std::to_string(closed_port()) + "/api";
    auto [ok, answer] = call({{"url", target}, {"method", "GET"}});
    unsetenv("http_proxy");
    ASSERT_TRUE(ok) << answer;
    EXPECT_EQ(Json::parse(answer)["text"], "via proxy");
    auto requests = seen();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().target, target);
}

}  // namespace
}  // namespace kestro
