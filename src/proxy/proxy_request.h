// The `proxy_request` command: one HTTP request described by a page, performed here, and its
// status, headers and body returned to the page.
#pragma once

#include "proxy/http_transport.h"
#include "proxy/proxy_types.h"

#include <expected>
#include <functional>
#include <string>

namespace kestro {

class CommandTable;

using ProxyResult = std::expected<ProxyResponse, std::string>;

// Performs `request` and calls `done` once with the response or the error text ("Unsupported
// method: …", "Request failed: …", "Failed to read response body: …"). Returns at once: the
// request waits for the network on the transport's thread, and `done` runs where the transport
// completes (or on the calling thread when the request fails before anything is sent); it must
// not block. Thread-safe.
void proxy_request(HttpTransport& transport, const ProxyRequest& request, std::function<void(ProxyResult)> done);

// The request as the transport sends it (`method` already upper case and allowed): the URL with
// the query parameters appended, the headers checked and in lower case, the JSON body and its
// content type. An unusable URL, header name or value gives the client's build error.
[[nodiscard]] std::expected<HttpRequest, ClientError> prepare_http_request(const ProxyRequest& request,
                                                                           std::string method);

// The response built from what the transport received: the headers map, the body decoded by its
// character set, and the JSON value when the content type says JSON and the text parses.
[[nodiscard]] ProxyResponse build_proxy_response(HttpOutcome outcome);

// The command's body: reads "request", performs it and answers the invoke once.
void proxy_request_command(HttpTransport& transport, const Invoke& invoke);

// Adds `proxy_request` (asynchronous) to the table; `transport` must outlive the table's use.
void add_proxy_commands(CommandTable& table, HttpTransport& transport);

}  // namespace kestro
