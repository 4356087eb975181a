// The playback streams (sink inputs) of the server: watching their list, and recording a chosen
// few of them on their own, each through its sink's monitor narrowed to that one stream. Private
// to the PulseAudio implementation.
#pragma once

#include "platform/audio.h"
#include "platform/pulse/pulse_connection.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestro::pulse {

// The stream's own properties as the port hands them on.
[[nodiscard]] PlaybackStreamInfo playback_info_of(const pa_sink_input_info& info);

// Records the selected playback streams beside a loopback stream and mixes them into that
// stream's buffers in its place. Lives on the loopback stream's connection: every method runs on
// its loop thread or with its lock held.
//
// The loopback stream keeps recording the default sink's monitor and only its timing is used: it
// is what delivers a buffer every period while the selected application plays nothing, so that
// the channel goes on as it does for all system audio.
class PlaybackMixer {
public:
    PlaybackMixer(Connection& connection, PlaybackSelection selection, const pa_sample_spec& spec,
                  const pa_buffer_attr& attributes, std::size_t period_bytes);
    ~PlaybackMixer();
    PlaybackMixer(const PlaybackMixer&) = delete;
    PlaybackMixer& operator=(const PlaybackMixer&) = delete;

    // Looks at the streams playing now; later ones come through on_event.
    void start();
    // A sink-input event of the connection's subscription.
    void on_event(pa_subscription_event_type_t type, std::uint32_t index);
    // Replaces the `size` bytes at `data` (whole frames of the stream's format) by the mix of what
    // the selected streams recorded meanwhile; silence where they recorded nothing. Leaves them
    // untouched once the server has refused a stream: the channel then records everything.
    void mix(std::byte* data, std::size_t size);
    // Closes every stream; nothing is recorded or asked afterwards.
    void close();

private:
    struct Tap;

    static void on_input_info(pa_context* context, const pa_sink_input_info* info, int eol, void* self);
    static void on_sink_info(pa_context* context, const pa_sink_info* info, int eol, void* self);
    static void on_tap_state(pa_stream* stream, void* tap);
    static void on_tap_read(pa_stream* stream, std::size_t, void* tap);

    void ask_input(std::uint32_t index);
    void consider(const pa_sink_input_info& info);
    void open(Tap& tap, const char* monitor_source);
    void drop(std::uint32_t index);
    void refuse(int code);
    template <class T>
    void add(std::byte* data, std::size_t size);

    Connection& m_connection;
    PlaybackSelection m_selection;
    pa_sample_spec m_spec;
    pa_buffer_attr m_attributes;
    std::size_t m_frame_size;
    std::size_t m_max_held;  // what one tap may hold before its oldest data is let go
    bool m_closed = false;
    bool m_refused = false;
    std::vector<std::unique_ptr<Tap>> m_taps;
    std::vector<float> m_sum;  // of one buffer, kept so that mixing allocates nothing
};

// Keeps the list of playback streams on a connection of its own, made again whenever the server
// went away.
class PlaybackWatchLoop final : public PlaybackWatch {
public:
    PlaybackWatchLoop(std::string server, std::string application_name, std::chrono::milliseconds timeout,
                      PlaybackStreamsCallback changed);
    ~PlaybackWatchLoop() override;
    PlaybackWatchLoop(const PlaybackWatchLoop&) = delete;
    PlaybackWatchLoop& operator=(const PlaybackWatchLoop&) = delete;

private:
    void run();
    void watch(Connection& connection);
    void schedule_listing();
    static void on_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* self);
    static void on_timer(pa_mainloop_api*, pa_time_event* event, const struct timeval*, void* self);
    static void on_info(pa_context*, const pa_sink_input_info* info, int eol, void* self);

    const std::string m_server;
    const std::string m_application_name;
    const std::chrono::milliseconds m_timeout;
    PlaybackStreamsCallback m_changed;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    bool m_lost = false;

    // The connection's, touched on its loop thread or with its lock held.
    Connection* m_connection = nullptr;
    pa_time_event* m_timer = nullptr;
    bool m_listing = false;
    bool m_again = false;  // a change came while a listing was under way
    std::vector<PlaybackStreamInfo> m_gathering;
    bool m_published_any = false;

    std::thread m_thread;
};

}  // namespace kestro::pulse
