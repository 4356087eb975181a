#include "audio/playback_applications.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>

namespace kestro {

namespace {

constexpr std::size_t ICON_NAME_MAX = 64;

// The code point at `at`, advancing past it; none for an invalid sequence (one byte skipped).
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& at)
{
    auto byte = static_cast<unsigned char>(text[at]);
    std::size_t length = byte < 0x80           ? 1
                         : (byte >> 5) == 0x6  ? 2
                         : (byte >> 4) == 0xE  ? 3
                         : (byte >> 3) == 0x1E ? 4
                                               : 0;
    if (length == 0 || at + length > text.size()) {
        ++at;
        return std::nullopt;
    }
    char32_t code = length == 1 ? byte : byte & (0xFF >> (length + 1));
    for (std::size_t i = 1; i < length; ++i) {
        auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) {
            ++at;
            return std::nullopt;
        }
        code = (code << 6) | (next & 0x3F);
    }
    static constexpr char32_t SHORTEST[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < SHORTEST[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        ++at;
        return std::nullopt;
    }
    at += length;
    return code;
}

// Characters that would move, hide or reorder what is shown around the name.
bool invisible(char32_t code)
{
    return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0xAD || (code >= 0x200B && code <= 0x200F) ||
           (code >= 0x2028 && code <= 0x202E) || (code >= 0x2060 && code <= 0x206F) || code == 0xFEFF ||
           (code >= 0xFFF9 && code <= 0xFFFB);
}

bool icon_character(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '+';
}

std::string icon_name_of(const std::string& raw)
{
    if (raw.empty() || raw.size() > ICON_NAME_MAX || !std::ranges::all_of(raw, icon_character)) return "";
    return raw;
}

}  // namespace

std::string clean_display_text(std::string_view raw, std::size_t max_chars)
{
    std::string cleaned;
    std::size_t chars = 0;
    std::size_t at = 0;
    while (at < raw.size() && chars < max_chars) {
        std::size_t start = at;
        std::optional<char32_t> code = next_code_point(raw, at);
        if (!code || invisible(*code)) continue;
        if (*code == ' ' && (cleaned.empty() || cleaned.back() == ' ')) continue;  // no leading or doubled blanks
        cleaned.append(raw.substr(start, at - start));
        ++chars;
    }
    while (!cleaned.empty() && cleaned.back() == ' ') cleaned.pop_back();
    return cleaned;
}

std::string application_name_of(const PlaybackStreamInfo& stream)
{
    for (const std::string* raw : {&stream.application_name, &stream.process_binary}) {
        std::string name = clean_display_text(*raw, APPLICATION_NAME_MAX);
        if (!name.empty()) return name;
    }
    return "";
}

std::vector<PlaybackApplication> group_applications(const std::vector<PlaybackStreamInfo>& streams)
{
    std::map<std::string, PlaybackApplication> by_name;
    for (const PlaybackStreamInfo& stream : streams) {
        std::string name = application_name_of(stream);
        PlaybackApplication& application = by_name[name];
        application.name = name;
        ++application.streams;
        if (application.icon_name.empty()) application.icon_name = icon_name_of(stream.icon_name);
    }
    std::vector<PlaybackApplication> applications;
    std::optional<PlaybackApplication> unknown;
    for (auto& [name, application] : by_name) {
        if (name.empty())
            unknown = std::move(application);
        else
            applications.push_back(std::move(application));
    }
    if (unknown) applications.push_back(std::move(*unknown));
    return applications;
}

OrderedJson applications_payload(const std::vector<PlaybackApplication>& applications)
{
    OrderedJson list = OrderedJson::array();
    for (const PlaybackApplication& application : applications)
        list.push_back(
            {{"name", application.name}, {"icon_name", application.icon_name}, {"streams", application.streams}});
    return {{"applications", std::move(list)}};
}

PlaybackApplications::~PlaybackApplications()
{
    std::lock_guard lock(m_watch_mutex);
    m_watch.reset();
}

std::expected<OrderedJson, std::string> PlaybackApplications::current()
{
    {
        std::lock_guard lock(m_watch_mutex);
        if (!m_watch) {
            auto watch = m_port.watch_playback_streams(
                [this](const std::vector<PlaybackStreamInfo>& streams) { changed(streams); });
            if (!watch) return std::unexpected(watch.error());
            m_watch = std::move(*watch);
        }
    }
    std::lock_guard lock(m_list_mutex);
    return applications_payload(m_applications);
}

void PlaybackApplications::changed(const std::vector<PlaybackStreamInfo>& streams)
{
    std::vector<PlaybackApplication> applications = group_applications(streams);
    {
        std::lock_guard lock(m_list_mutex);
        // Streams come and go (a notification sound, a new call) without the list of applications
        // changing: the pages hear only of a change.
        if (applications == m_applications) return;
        m_applications = applications;
    }
    m_sink.emit("audio_applications", applications_payload(applications), EventDelivery::latest("applications"));
}

}  // namespace kestro
