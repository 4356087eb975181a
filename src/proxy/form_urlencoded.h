// The application/x-www-form-urlencoded serializer of the WHATWG URL Standard.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestro {

// Appends "%XX" for `byte`, with upper-case hexadecimal digits.
void append_percent_encoded(std::string& out, unsigned char byte);

// Appends `text` encoded: ASCII letters, digits and "*-._" stay, a blank becomes "+", every other
// byte becomes "%XX" with upper-case hexadecimal digits.
void append_form_urlencoded(std::string& out, std::string_view text);

// "name=value" pairs joined by "&", in the given order.
[[nodiscard]] std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace kestro
