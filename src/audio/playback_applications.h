// The applications playing now, as the pages choose among them what the "system" channel
// records: playback streams grouped by the name their application gives itself.
//
// The names come from other programs and are shown to the user: they are cleaned here (control
// and formatting characters removed, length capped) before they go anywhere.
#pragma once

#include "app/events.h"
#include "platform/audio.h"

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kestro {

// The longest name shown, in characters.
inline constexpr std::size_t APPLICATION_NAME_MAX = 80;

// `raw` without invalid UTF-8, control and invisible formatting characters, trimmed, at most
// `max_chars` characters.
[[nodiscard]] std::string clean_display_text(std::string_view raw, std::size_t max_chars);

// The application a playback stream belongs to: its application name, else its program's file
// name, else the empty text, which the pages show as an unknown application. Streams with the same
// name are one application.
[[nodiscard]] std::string application_name_of(const PlaybackStreamInfo& stream);

struct PlaybackApplication {
    std::string name;       // as application_name_of gives it
    std::string icon_name;  // a freedesktop icon name, or empty
    std::size_t streams = 0;

    friend bool operator==(const PlaybackApplication&, const PlaybackApplication&) = default;
};

// One entry per application, ordered by name, the unknown one last.
[[nodiscard]] std::vector<PlaybackApplication> group_applications(const std::vector<PlaybackStreamInfo>& streams);

// {"applications": [{"name", "icon_name", "streams"}]}
[[nodiscard]] OrderedJson applications_payload(const std::vector<PlaybackApplication>& applications);

// Keeps the list current from the audio port's watch and sends "audio_applications" with the
// payload above whenever it changes; a page that lags behind gets the newest list only.
//
// Threads: `current` may be called from any thread except the watch's; the events go out on the
// watch's thread.
class PlaybackApplications {
public:
    PlaybackApplications(AudioPort& port, EventSink& sink) : m_port(port), m_sink(sink) {}
    ~PlaybackApplications();
    PlaybackApplications(const PlaybackApplications&) = delete;
    PlaybackApplications& operator=(const PlaybackApplications&) = delete;

    // The list now; the first call starts the watch (and a call after a failed start tries
    // again). The error is the port's when it cannot watch at all.
    [[nodiscard]] std::expected<OrderedJson, std::string> current();

private:
    void changed(const std::vector<PlaybackStreamInfo>& streams);

    AudioPort& m_port;
    EventSink& m_sink;
    std::mutex m_watch_mutex;  // taken before m_list_mutex, never while the watch's callback runs
    std::unique_ptr<PlaybackWatch> m_watch;
    std::mutex m_list_mutex;
    std::vector<PlaybackApplication> m_applications;
};

}  // namespace kestro
