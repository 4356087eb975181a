#include "proxy/client_error.h"

namespace kestro {

namespace {

// Error texts reach the pages and their console: a password in the URL is not repeated there.
std::string without_password(std::string url)
{
    std::size_t start = url.find("://");
    if (start == std::string::npos) return url;
    start += 3;
    std::size_t end = url.find_first_of("/?#", start);
    std::size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
    if (at == std::string::npos || at < start) return url;
    std::size_t colon = url.find(':', start);
    if (colon == std::string::npos || colon > at) return url;
    return url.replace(colon + 1, at - colon - 1, "***");
}

}  // namespace

std::string to_text(const ClientError& error)
{
    std::string text;
    switch (error.kind) {
        case ClientErrorKind::builder:
            text = "builder error";
            break;
        case ClientErrorKind::request:
            text = "error sending request";
            break;
        case ClientErrorKind::body:
            text = "request or response body error";
            break;
        case ClientErrorKind::decode:
            text = "error decoding response body";
            break;
        case ClientErrorKind::redirect:
            text = "error following redirect";
            break;
        case ClientErrorKind::upgrade:
            text = "error upgrading connection";
            break;
    }
    if (error.url) text += " for url (" + without_password(*error.url) + ")";
    if (error.cause) text += ": " + *error.cause;
    return text;
}

}  // namespace kestro
