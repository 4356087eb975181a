#include "proxy/http_transport.h"

#include "app/runtime.h"

#include <curl/curl.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>

namespace kestro {

namespace {

constexpr long MAX_REDIRECTS = 10;
// How long the loop sleeps when libcurl has no earlier deadline; new transfers wake it at once.
constexpr int IDLE_POLL_MS = 1000;
// Completions of responses up to this size run on the transport's thread.
constexpr std::size_t INLINE_COMPLETION_LIMIT = std::size_t{64} * 1024;
// The most a response's declared length reserves for its body before any of it has arrived.
constexpr curl_off_t MAX_BODY_RESERVE = curl_off_t{1024} * 1024 * 1024;

void global_init()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_status_line(std::string_view line)
{
    return line.starts_with("HTTP/");
}

std::string_view trim_blanks(std::string_view text)
{
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

struct HttpTransport::Transfer {
    HttpRequest request;
    Completion done;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    char error_buffer[CURL_ERROR_SIZE] = {};

    // The response being received. A redirect or an interim (1xx) response starts over.
    HeaderList received;
    long status = 0;
    bool head_complete = false;
    bool has_location = false;
    bool in_body = false;
    bool too_large = false;  // the body went past request.max_response_bytes
    std::string body;

    ~Transfer()
    {
        if (easy) curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
    }

    // No exception may unwind through libcurl: a failed allocation ends the transfer instead
    // (returning a short count makes libcurl stop with a write error).
    static size_t on_header(char* data, size_t size, size_t count, void* self)
    {
        try {
            static_cast<Transfer*>(self)->header_line(std::string_view(data, size * count));
        } catch (const std::exception&) {
            return 0;
        }
        return size * count;
    }

    static size_t on_body(char* data, size_t size, size_t count, void* self)
    {
        auto* transfer = static_cast<Transfer*>(self);
        try {
            if (!transfer->in_body) transfer->reserve_body();
            transfer->in_body = true;
            // A short count ends the transfer with a write error, which complete() reports.
            if (auto limit = transfer->request.max_response_bytes;
                limit && transfer->body.size() + size * count > *limit)
                transfer->too_large = true;
            if (transfer->too_large) return 0;
            transfer->body.append(data, size * count);
        } catch (const std::exception&) {
            return 0;
        }
        return size * count;
    }

    // Room for the whole body when the response says how long it is, so that it is not copied
    // from buffer to ever larger buffer while it arrives. A length that is a lie costs address
    // space only, and no more than MAX_BODY_RESERVE of it. A declared length past the request's
    // limit ends the transfer before any of the body is kept.
    void reserve_body()
    {
        curl_off_t length = -1;
        if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length <= 0) return;
        if (request.max_response_bytes && length > curl_off_t{*request.max_response_bytes}) {
            too_large = true;
            return;
        }
        try {
            body.reserve(static_cast<std::size_t>(std::min(length, MAX_BODY_RESERVE)));
        } catch (const std::bad_alloc&) {
            // Without the room the body still arrives, only with more copying.
        }
    }

    void header_line(std::string_view line)
    {
        if (is_status_line(line)) {
            received.clear();
            body = std::string();
            head_complete = in_body = has_location = false;
            auto blank = line.find(' ');
            status = blank == std::string_view::npos ? 0 : std::atol(std::string(line.substr(blank + 1, 3)).c_str());
            return;
        }
        // Trailers after the body and folded continuation lines are not headers of the map.
        if (in_body || head_complete || line.starts_with(' ') || line.starts_with('\t')) return;
        if (trim_blanks(line).empty()) {
            head_complete = true;
            return;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return;
        std::string name(line.substr(0, colon));
        if (name.size() == 8 && ascii_lower(name) == "location") has_location = true;
        received.emplace_back(std::move(name), std::string(trim_blanks(line.substr(colon + 1))));
    }

    // Returns the libcurl failure text of a set-up step, if one failed.
    std::optional<std::string> prepare()
    {
        easy = curl_easy_init();
        if (!easy) return "out of memory";
        std::vector<std::string> lines = request.header_lines;
        // libcurl's own additions that the request must not carry: a form content type on a POST
        // without a body, and "Expect: 100-continue" on a large body.
        bool has_content_type = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return ascii_lower(line.substr(0, 13)) == "content-type:";
        });
        if (!has_content_type) lines.emplace_back("Content-Type:");
        lines.emplace_back("Expect:");
        for (const auto& line : lines) {
            curl_slist* grown = curl_slist_append(headers, line.c_str());
            if (!grown) return "out of memory";
            headers = grown;
        }
        CURLcode code = CURLE_OK;
        auto set = [&](CURLoption option, auto value) {
            if (code == CURLE_OK) code = curl_easy_setopt(easy, option, value);
        };
        set(CURLOPT_URL, request.url.c_str());
        set(CURLOPT_PRIVATE, this);
        set(CURLOPT_ERRORBUFFER, error_buffer);
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_PROTOCOLS_STR, "http,https");
        set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        set(CURLOPT_FOLLOWLOCATION, 1L);
        set(CURLOPT_MAXREDIRS, MAX_REDIRECTS);
        // Nothing is shared between calls: every request resolves the name, opens its own
        // connection and closes it afterwards.
        set(CURLOPT_FRESH_CONNECT, 1L);
        set(CURLOPT_FORBID_REUSE, 1L);
        set(CURLOPT_DNS_CACHE_TIMEOUT, 0L);
        set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
        set(CURLOPT_HEADERDATA, this);
        set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
        set(CURLOPT_WRITEDATA, this);
        set(CURLOPT_HTTPHEADER, headers);
        if (request.timeout_ms) {
            // libcurl's connect phase has a limit of its own (five minutes by default); neither it
            // nor the whole exchange may run past the page's.
            set(CURLOPT_TIMEOUT_MS, static_cast<long>(*request.timeout_ms));
            set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(*request.timeout_ms));
        }
        if (request.method == "POST") {
            // A real POST (not a custom verb) turns into GET on a 301, 302 or 303 as browsers do.
            set(CURLOPT_POST, 1L);
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body ? request.body->size() : 0));
            set(CURLOPT_POSTFIELDS, request.body ? request.body->data() : "");
        } else {
            if (request.method != "GET" || request.body) set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
            if (request.body) {
                set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
                set(CURLOPT_POSTFIELDS, request.body->data());
            }
        }
        if (code != CURLE_OK) return std::string(curl_easy_strerror(code));
        return std::nullopt;
    }

    [[nodiscard]] bool at_redirect() const { return head_complete && has_location && status >= 300 && status < 400; }
};

struct HttpTransport::State {
    CURLM* multi = nullptr;
    std::mutex mutex;
    std::vector<std::unique_ptr<Transfer>> incoming;              // guarded by mutex
    bool stopping = false;                                        // guarded by mutex
    std::unordered_map<CURL*, std::unique_ptr<Transfer>> active;  // the loop thread's own
    std::thread thread;
};

HttpTransport::HttpTransport(Runtime& runtime) : m_runtime(runtime), m_state(std::make_unique<State>())
{
    global_init();
    m_state->multi = curl_multi_init();
    m_state->thread = std::thread([this] { run(); });
}

HttpTransport::~HttpTransport()
{
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stopping = true;
    }
    curl_multi_wakeup(m_state->multi);
    m_state->thread.join();
    curl_multi_cleanup(m_state->multi);
}

void HttpTransport::start(HttpRequest request, Completion done)
{
    auto transfer = std::make_unique<Transfer>();
    transfer->request = std::move(request);
    transfer->done = std::move(done);
    if (auto failure = transfer->prepare()) {
        HttpOutcome outcome;
        outcome.send_error = ClientError{ClientErrorKind::request, transfer->request.url, *failure};
        deliver(std::move(transfer->done), std::move(outcome));
        return;
    }
    {
        std::lock_guard lock(m_state->mutex);
        m_state->incoming.push_back(std::move(transfer));
    }
    curl_multi_wakeup(m_state->multi);
}

void HttpTransport::deliver(Completion done, HttpOutcome outcome)
{
    // Decoding a small body costs less than waking a worker for it; a large one would hold up
    // every other transfer of this thread.
    if (outcome.body.size() <= INLINE_COMPLETION_LIMIT) return done(std::move(outcome));
    // std::function wants a copyable job; the outcome travels in a shared box.
    auto box = std::make_shared<std::pair<Completion, HttpOutcome>>(std::move(done), std::move(outcome));
    m_runtime.spawn([box] { box->first(std::move(box->second)); });
}

void HttpTransport::complete(std::unique_ptr<Transfer> transfer, int curl_code)
{
    auto code = static_cast<CURLcode>(curl_code);
    HttpOutcome outcome;
    if (code == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
        outcome.status = static_cast<std::uint16_t>(status);
        outcome.headers = std::move(transfer->received);
        outcome.body = std::move(transfer->body);
    } else {
        const char* effective = nullptr;
        curl_easy_getinfo(transfer->easy, CURLINFO_EFFECTIVE_URL, &effective);
        std::string url = effective ? effective : transfer->request.url;
        std::string cause = transfer->error_buffer[0] ? transfer->error_buffer : curl_easy_strerror(code);
        // libcurl's own words name the milliseconds and bytes it saw, which differ every time.
        if (code == CURLE_OPERATION_TIMEDOUT) cause = "operation timed out";
        if (const auto& limit = transfer->request.max_response_bytes; transfer->too_large && limit)
            cause = "the response body is longer than " + std::to_string(*limit) + " bytes";
        bool bad_target = code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL;
        if (code == CURLE_TOO_MANY_REDIRECTS || (transfer->at_redirect() && bad_target)) {
            outcome.send_error = ClientError{ClientErrorKind::redirect, url, cause};
        } else if (transfer->too_large || (transfer->head_complete && !transfer->at_redirect())) {
            // The response is known, its body is not: reading it failed.
            outcome.body_error = ClientError{ClientErrorKind::body, std::nullopt, cause};
        } else {
            outcome.send_error = ClientError{ClientErrorKind::request, url, cause};
        }
    }
    deliver(std::move(transfer->done), std::move(outcome));
}

void HttpTransport::run()
{
    State& state = *m_state;
    for (;;) {
        std::vector<std::unique_ptr<Transfer>> incoming;
        {
            std::lock_guard lock(state.mutex);
            if (state.stopping) break;
            incoming.swap(state.incoming);
        }
        for (auto& transfer : incoming) {
            CURL* easy = transfer->easy;
            if (CURLMcode added = curl_multi_add_handle(state.multi, easy); added != CURLM_OK) {
                HttpOutcome outcome;
                outcome.send_error =
                    ClientError{ClientErrorKind::request, transfer->request.url, curl_multi_strerror(added)};
                deliver(std::move(transfer->done), std::move(outcome));
                continue;
            }
            state.active.emplace(easy, std::move(transfer));
        }

        int running = 0;
        curl_multi_perform(state.multi, &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(state.multi, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            auto it = state.active.find(message->easy_handle);
            if (it == state.active.end()) continue;
            auto transfer = std::move(it->second);
            state.active.erase(it);
            curl_multi_remove_handle(state.multi, transfer->easy);
            complete(std::move(transfer), message->data.result);
        }
        curl_multi_poll(state.multi, nullptr, 0, IDLE_POLL_MS, nullptr);
    }

    // Shutting down: nobody waits for these any more, but each caller still gets its one answer.
    std::vector<std::unique_ptr<Transfer>> left_over;
    {
        std::lock_guard lock(state.mutex);
        left_over.swap(state.incoming);
    }
    for (auto& [easy, transfer] : state.active) {
        curl_multi_remove_handle(state.multi, easy);
        left_over.push_back(std::move(transfer));
    }
    state.active.clear();
    for (auto& transfer : left_over) {
        HttpOutcome outcome;
        outcome.send_error = ClientError{ClientErrorKind::request, transfer->request.url, "the client was shut down"};
        deliver(std::move(transfer->done), std::move(outcome));
    }
}

}  // namespace kestro
