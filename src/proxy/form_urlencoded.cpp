#include "proxy/form_urlencoded.h"

namespace kestro {

void append_percent_encoded(std::string& out, unsigned char byte)
{
    constexpr char HEX[] = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(HEX[byte >> 4]);
    out.push_back(HEX[byte & 0xF]);
}

void append_form_urlencoded(std::string& out, std::string_view text)
{
    for (unsigned char c : text) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                    c == '-' || c == '.' || c == '_';
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            append_percent_encoded(out, c);
        }
    }
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs)
{
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out.push_back('&');
        append_form_urlencoded(out, name);
        out.push_back('=');
        append_form_urlencoded(out, value);
    }
    return out;
}

}  // namespace kestro
