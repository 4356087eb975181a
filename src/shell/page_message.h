// The messages between the page bridge (page/bridge.js) and the shell.
#pragma once

#include "app/invoke.h"

#include <expected>
#include <string>
#include <string_view>

namespace kestro {

struct PageMessage {
    std::string command;
    Payload payload;
};

// Page → shell: {"cmd": name, "args": value} or {"cmd": name, "bytes": [0..255, ...]}.
[[nodiscard]] std::expected<PageMessage, std::string> parse_page_message(std::string_view text);

// Shell → page: "1" + the result's JSON text, or "0" + the error text, which the shell hands to
// WebKit as the reply's error message. Made in `text`'s own buffer, so that a large result is not
// copied once more.
[[nodiscard]] std::string encode_reply(bool ok, std::string text);

}  // namespace kestro
