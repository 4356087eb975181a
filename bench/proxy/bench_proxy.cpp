// Requests per second and latency of proxy_request through the whole command path (dispatch,
// argument decoding, libcurl, response decoding, the JSON answer), side by side with the same
// requests made by libcurl directly. A loopback server started here serves a small JSON reply.
//
//   build/bench/proxy/bench_proxy [--benchmark_repetitions=N ...]
//
// The runs of the four benchmarks are interleaved at random and repeated, so that the load of the
// machine at one moment does not favour one side; the figures are the aggregates of the runs.
#include "app/command_table.h"
#include "app/runtime.h"
#include "proxy/proxy_request.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include "loopback_server.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

namespace {

using namespace kestro;
using Clock = std::chrono::steady_clock;

constexpr int PARALLEL = 32;
constexpr const char* REPLY = R"({"code":200,"message":"ok","data":{"languages":["en","de","zh"],"count":3}})";

std::string g_url;

struct Latencies {
    std::vector<double> micros;

    void add(Clock::duration d) { micros.push_back(std::chrono::duration<double, std::micro>(d).count()); }

    void report(benchmark::State& state)
    {
        if (micros.empty()) return;
        std::sort(micros.begin(), micros.end());
        state.counters["median_us"] = micros[micros.size() / 2];
        state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
        state.SetItemsProcessed(static_cast<int64_t>(micros.size()));
    }
};

// The application's side: one runtime, transport and command table as main() wires them.
struct App {
    Runtime runtime;
    HttpTransport transport{runtime};
    CommandTable table{runtime};
    App() { add_proxy_commands(table, transport); }
};

App& app()
{
    static App instance;
    return instance;
}

std::future<bool> dispatch_one()
{
    auto promise = std::make_shared<std::promise<bool>>();
    auto future = promise->get_future();
    Json request = {{"url", g_url}, {"method", "GET"}, {"headers", {{"x-os-type", "pc"}}}};
    app().table.dispatch(Invoke{"proxy_request", Json{{"request", request}}, "main",
                                Responder([promise](bool ok, std::string) { promise->set_value(ok); })});
    return future;
}

void BM_CommandPathSequential(benchmark::State& state)
{
    Latencies latencies;
    for (auto _ : state) {
        auto start = Clock::now();
        if (!dispatch_one().get()) state.SkipWithError("request failed");
        latencies.add(Clock::now() - start);
    }
    latencies.report(state);
}

void BM_CommandPathParallel(benchmark::State& state)
{
    Latencies latencies;
    for (auto _ : state) {
        std::vector<std::pair<Clock::time_point, std::future<bool>>> calls;
        for (int i = 0; i < PARALLEL; ++i) calls.emplace_back(Clock::now(), dispatch_one());
        for (auto& [start, future] : calls) {
            if (!future.get()) state.SkipWithError("request failed");
            latencies.add(Clock::now() - start);
        }
    }
    latencies.report(state);
}

// The reference: the same request with a fresh libcurl handle and connection, no command path.
CURL* reference_handle(std::string& body, curl_slist* headers)
{
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, g_url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(
        easy, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) {
            static_cast<std::string*>(out)->append(data, size * count);
            return size * count;
        });
    return easy;
}

void BM_CurlDirectSequential(benchmark::State& state)
{
    curl_slist* headers = curl_slist_append(nullptr, "x-os-type: pc");
    Latencies latencies;
    for (auto _ : state) {
        auto start = Clock::now();
        std::string body;
        CURL* easy = reference_handle(body, headers);
        if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("request failed");
        curl_easy_cleanup(easy);
        latencies.add(Clock::now() - start);
    }
    curl_slist_free_all(headers);
    latencies.report(state);
}

void BM_CurlDirectParallel(benchmark::State& state)
{
    curl_slist* headers = curl_slist_append(nullptr, "x-os-type: pc");
    CURLM* multi = curl_multi_init();
    Latencies latencies;
    for (auto _ : state) {
        std::vector<std::string> bodies(PARALLEL);
        std::vector<CURL*> handles;
        auto start = Clock::now();
        for (auto& body : bodies) {
            handles.push_back(reference_handle(body, headers));
            curl_multi_add_handle(multi, handles.back());
        }
        int running = PARALLEL;
        while (running > 0) {
            curl_multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                if (message->msg != CURLMSG_DONE) continue;
                if (message->data.result != CURLE_OK) state.SkipWithError("request failed");
                latencies.add(Clock::now() - start);
            }
            if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
        for (CURL* easy : handles) {
            curl_multi_remove_handle(multi, easy);
            curl_easy_cleanup(easy);
        }
    }
    curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
    latencies.report(state);
}

BENCHMARK(BM_CommandPathSequential)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CurlDirectSequential)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CommandPathParallel)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CurlDirectParallel)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
    curl_global_init(CURL_GLOBAL_DEFAULT);

    test::LoopbackServer server;
    server.http().new_task_queue = [] { return new httplib::ThreadPool(PARALLEL * 2); };
    server.http().Get("/api/languages", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(REPLY, "application/json; charset=utf-8");
    });
    if (!server.start()) return 1;
    g_url = server.url("/api/languages");
    // Warm both paths up before anything is measured.
    for (int i = 0; i < 50; ++i) dispatch_one().get();

    std::vector<char*> args(argv, argv + argc);
    std::string defaults[] = {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true",
                              "--benchmark_report_aggregates_only=true", "--benchmark_min_time=0.5"};
    // Given first, so that the command line's own flags win.
    for (auto& flag : defaults) args.insert(args.begin() + 1, flag.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    server.stop();
    return 0;
}
