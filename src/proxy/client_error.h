// The HTTP client's failures and their texts, as in
// "error sending request for url (http://127.0.0.1:9/): Couldn't connect to server".
#pragma once

#include <optional>
#include <string>

namespace kestro {

enum class ClientErrorKind { builder, request, body, decode, redirect, upgrade };

struct ClientError {
    ClientErrorKind kind;
    std::optional<std::string> url;    // the URL concerned, when it is known
    std::optional<std::string> cause;  // the underlying failure's text
};

// The kind's words, then " for url (" URL ")" when the URL is known (a password in it shown as
// "***"), then ": " and the cause.
[[nodiscard]] std::string to_text(const ClientError& error);

}  // namespace kestro
