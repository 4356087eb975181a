// Reading JSON text that comes from outside (pages, servers) into a value, with a bound on how
// deeply arrays and objects may nest: the writer, the comparisons and the copies of a value
// recurse once per level, so a value nested 100,000 levels deep would overflow the stack of
// whichever thread touched it next.
#pragma once

#include "app/invoke.h"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace kestro {

struct JsonReadError {
    enum class Kind {
        syntax,    // not JSON (also ill-formed UTF-8 or a number out of range)
        too_deep,  // more than the allowed levels of arrays and objects
    };
    Kind kind;
    // The reader's description without its internal prefix and without the text it last read
    // (which can be a whole megabyte string), e.g. "parse error at line 1, column 3: syntax
    // error while parsing value - invalid literal". For too_deep: "nested deeper than N levels".
    std::string message;
};

// The value of `text`, or why it is none. `max_depth` counts the levels of arrays and objects:
// 1 allows `[1, 2]` but not `[[1]]`. The escape of a lone surrogate ("\ud800" without a low
// surrogate after it, or a low one alone) reads as U+FFFD, as a browser decodes it: whatever a
// page's JSON.stringify writes is read. Never recurses per level; any thread.
[[nodiscard]] std::expected<Json, JsonReadError> read_json(std::string_view text, std::size_t max_depth);

}  // namespace kestro
