#include "proxy/client_error.h"

namespace kestro {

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
    if (error.url) text += " for url (" + *error.url + ")";
    if (error.cause) text += ": " + *error.cause;
    return text;
}

}  // namespace kestro
