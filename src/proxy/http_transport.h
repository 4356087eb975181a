// Sends prepared HTTP requests with libcurl. One thread of its own drives every transfer in
// flight, so a request that waits for the network holds no worker of the runtime.
#pragma once

#include "proxy/client_error.h"
#include "proxy/response_headers.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestro {

class Runtime;

struct HttpRequest {
    std::string method;                     // one of GET, POST, PUT, PATCH, DELETE
    std::string url;                        // absolute http or https URL, query included
    std::vector<std::string> header_lines;  // "name: value", names in lower case
    std::optional<std::string> body;
    std::optional<std::uint32_t> timeout_ms;          // for connecting and for the whole exchange
    std::optional<std::uint32_t> max_response_bytes;  // of the final response's body
};

struct HttpOutcome {
    std::optional<ClientError> send_error;  // no final response head arrived
    std::optional<ClientError> body_error;  // the head arrived, the body did not arrive whole
    std::uint16_t status = 0;
    HeaderList headers;  // of the final response, in the order received, names as sent
    std::string body;
};

class HttpTransport {
public:
    explicit HttpTransport(Runtime& runtime);
    HttpTransport(const HttpTransport&) = delete;
    HttpTransport& operator=(const HttpTransport&) = delete;
    // Ends the transfers still in flight (each completes with a send error) and joins the thread.
    ~HttpTransport();

    using Completion = std::function<void(HttpOutcome)>;

    // Sends `request` with a client of its own: a fresh connection that is closed afterwards, no
    // cookies, redirects followed (up to ten, http and https only), proxy settings from the
    // environment. Without `timeout_ms` it waits as long as the network takes; with it, a request
    // not complete by then fails with the cause "operation timed out" (a send error, or a body
    // error once the final head has arrived). A body longer than `max_response_bytes` fails as a
    // body error as soon as it is known to be. `done` runs once: on the transport's thread when
    // the response body is small (up to 64 KiB) or the request failed, else on a worker of the
    // runtime; it must not block. Thread-safe.
    void start(HttpRequest request, Completion done);

    struct Transfer;

private:
    void run();
    void complete(std::unique_ptr<Transfer> transfer, int curl_code);
    void deliver(Completion done, HttpOutcome outcome);

    struct State;
    Runtime& m_runtime;
    std::unique_ptr<State> m_state;
};

}  // namespace kestro
