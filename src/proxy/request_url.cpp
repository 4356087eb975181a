#include "proxy/request_url.h"

#include "proxy/form_urlencoded.h"

#include <algorithm>

namespace kestro {

namespace {

// Where the path begins: after "scheme://host" (the authority ends at the first "/", "?" or "#"),
// or after "scheme:" when there is no authority.
std::size_t path_start(std::string_view url)
{
    std::size_t colon = url.find(':');
    if (colon == std::string_view::npos) return 0;
    if (url.substr(colon + 1, 2) != "//") return colon + 1;
    std::size_t end = url.find_first_of("/?#", colon + 3);
    return end == std::string_view::npos ? url.size() : end;
}

}  // namespace

std::string escape_url_bytes(std::string_view url)
{
    std::size_t start = path_start(url);
    std::string out(url.substr(0, start));
    out.reserve(url.size());
    for (unsigned char c : url.substr(start)) {
        if (c == ' ' || c > 0x7E)
            append_percent_encoded(out, c);
        else
            out.push_back(static_cast<char>(c));
    }
    return out;
}

std::string append_to_query(std::string_view url, std::string_view pairs)
{
    // Neither "?" nor "#" can stand raw before the path, so the first of each is the separator.
    std::size_t fragment = std::min(url.find('#'), url.size());
    std::size_t mark = std::min(url.substr(0, fragment).find('?'), fragment);
    std::string_view query = mark < fragment ? url.substr(mark + 1, fragment - mark - 1) : std::string_view();

    std::string out(url.substr(0, mark));
    if (!query.empty() || !pairs.empty()) out.push_back('?');
    out.append(query);
    if (!query.empty() && !pairs.empty()) out.push_back('&');
    out.append(pairs);
    out.append(url.substr(fragment));
    return out;
}

}  // namespace kestro
