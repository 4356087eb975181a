// How many times over a large response is held while proxy_request carries it from the socket to
// the answer's text. Every C++ allocation of this test program goes through the counting operator
// new below, so the figure covers what our command path holds: the body as received, the decoded
// text, the JSON value and the answer, as they overlap. libcurl's own receive buffer is malloc'd
// and not counted; it is a fixed few kilobytes, not a copy of the body.
#include "app/command_table.h"
#include "app/runtime.h"
#include "proxy/proxy_request.h"

#include "loopback_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <new>

namespace {

// Live bytes allocated through operator new, and the highest value since the last reset.
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

constexpr std::size_t BLOCK_HEADER = alignof(std::max_align_t);

}  // namespace

void* operator new(std::size_t size)
{
    auto* block = static_cast<unsigned char*>(std::malloc(size + BLOCK_HEADER));
    if (!block) throw std::bad_alloc();
    *reinterpret_cast<std::size_t*>(block) = size;
    std::size_t live = g_live.fetch_add(size) + size;
    std::size_t peak = g_peak.load();
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
    return block + BLOCK_HEADER;
}

void operator delete(void* pointer) noexcept
{
    if (!pointer) return;
    auto* block = static_cast<unsigned char*>(pointer) - BLOCK_HEADER;
    g_live.fetch_sub(*reinterpret_cast<std::size_t*>(block));
    std::free(block);
}

void operator delete(void* pointer, std::size_t) noexcept
{
    operator delete(pointer);
}

namespace kestro {
namespace {

using namespace std::chrono_literals;

constexpr auto DEADLINE = 60s;
constexpr std::size_t BODY_SIZE = 20 * 1000 * 1000;

TEST(ProxyResponseMemory, ALargeBodyIsHeldAtMostTwiceOver)
{
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        unsetenv(name);

    // Made before anything is measured and served in pieces, so that the server holds no copy.
    std::string text(BODY_SIZE, 'x');
    // A list of many texts, as a large JSON reply usually is.
    std::string json = "[";
    while (json.size() + 1003 < BODY_SIZE) json += '"' + std::string(1000, 'x') + "\",";
    json += '"' + std::string(BODY_SIZE - json.size() - 3, 'x') + "\"]";
    test::LoopbackServer server;
    auto serve = [](const std::string& body, const char* type) {
        return [&body, type](const httplib::Request&, httplib::Response& response) {
            response.set_content_provider(body.size(), type,
                                          [&body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                              sink.write(body.data() + offset, std::min<std::size_t>(length, 65536));
                                              return true;
                                          });
        };
    };
    server.http().Get("/text", serve(text, "text/plain; charset=utf-8"));
    server.http().Get("/json", serve(json, "application/json"));
    ASSERT_TRUE(server.start());

    struct Case {
        const char* path;
        const char* key;  // where the body arrives in the answer
    };
    for (const auto& c : {Case{"/text", R"("text":"xxx)"}, Case{"/json", R"("body":["xxx)"}}) {
        SCOPED_TRACE(c.path);
        std::promise<std::pair<bool, std::string>> answered;
        auto answer = answered.get_future();
        // A runtime of its own for each case: its workers are joined at the end of the case, so
        // that nothing of one call is still being freed when the next is measured.
        Runtime runtime(2);
        HttpTransport transport(runtime);
        CommandTable table(runtime);
        add_proxy_commands(table, transport);
        std::size_t before = g_live.load();
        g_peak.store(before);
        ASSERT_TRUE(
            table.dispatch(Invoke{"proxy_request", Json{{"request", {{"url", server.url(c.path)}, {"method", "GET"}}}},
                                  "main", Responder([&](bool ok, std::string reply) {
                                      // Only a short piece is kept: the reply itself is
                                      // part of what is measured.
                                      std::string head = ok ? reply.substr(0, 200) : reply;
                                      std::size_t size = reply.size();
                                      reply = std::string();
                                      answered.set_value({ok, head + " (" + std::to_string(size) + ")"});
                                  })}));
        ASSERT_EQ(answer.wait_for(DEADLINE), std::future_status::ready);
        auto [ok, head] = answer.get();
        ASSERT_TRUE(ok) << head;
        EXPECT_NE(head.find(c.key), std::string::npos) << head;
        // The body and the answer's text, and a little for the structure of a parsed body.
        double times = static_cast<double>(g_peak.load() - before) / BODY_SIZE;
        EXPECT_LE(times, 2.3) << "peak of " << g_peak.load() - before << " bytes for a body of " << BODY_SIZE;
    }
    server.stop();
}

}  // namespace
}  // namespace kestro
