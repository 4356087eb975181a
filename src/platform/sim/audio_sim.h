// A simulated audio layer: scripted devices with their names and default formats, defaults that
// can change, every operation able to fail, and streams that deliver scripted buffers on a
// capture thread of their own and can be unplugged or fail.
//
// Threads: everything here may be called from any thread except a stream's capture thread.
#pragma once

#include "platform/audio.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace kestro {

struct SimAudioDevice {
    std::string id;
    AudioDirection direction = AudioDirection::capture;
    std::optional<std::string> name;                  // none: the name cannot be read
    std::expected<StreamFormat, FormatError> format;  // its default format, or why it has none
};

// The scripting side of one built stream, shared with the stream object the logic owns.
class SimStream {
public:
    using Buffer = std::variant<std::vector<std::int16_t>, std::vector<std::uint16_t>, std::vector<float>>;

    SimStream(AudioDevice device, StreamConfig config, DataCallback data, ErrorCallback error,
              std::optional<PlaybackSelection> selection = std::nullopt);
    ~SimStream();

    // Queues a buffer (of the stream's sample type); once playing, the capture thread hands the
    // queued buffers to the data callback in order. Ignored after a failure or the release.
    void deliver(Buffer buffer);
    // Delivers `buffer` again and again, as fast as the callback takes it, until the release.
    void deliver_continuously(Buffer buffer);
    // Reports `error` to the error callback on the capture thread, after the buffers queued so
    // far; nothing is delivered afterwards.
    void fail(StreamError error);
    // Has the stream's selection refuse, on the capture thread after the buffers queued so far, as
    // a server that cannot record one playback stream alone does. Only for a selection stream.
    void refuse(std::string description);
    // What a selection stream records; none for a plain one.
    [[nodiscard]] const std::optional<PlaybackSelection>& selection() const { return m_selection; }
    // Waits until everything queued has been handed over and the callback has returned.
    [[nodiscard]] bool wait_idle(std::chrono::milliseconds deadline = std::chrono::seconds(10));

    [[nodiscard]] const AudioDevice& device() const { return m_device; }
    [[nodiscard]] StreamConfig config() const { return m_config; }
    [[nodiscard]] bool playing() const;
    [[nodiscard]] bool released() const;
    [[nodiscard]] std::size_t buffers_delivered() const;

    // For the stream object: starts the capture thread / ends it and waits for it.
    void play();
    void release();

private:
    struct Refusal {
        std::string description;
    };
    using Item = std::variant<Buffer, StreamError, Refusal>;
    void run();
    void hand_over(const Buffer& buffer);

    AudioDevice m_device;
    StreamConfig m_config;
    DataCallback m_data;
    ErrorCallback m_error;
    const std::optional<PlaybackSelection> m_selection;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Item> m_queue;
    std::optional<Buffer> m_repeat;
    bool m_busy = false;
    bool m_playing = false;
    bool m_failed = false;
    bool m_released = false;
    std::size_t m_delivered = 0;
    std::thread m_thread;
};

class SimAudioPort final : public AudioPort {
public:
    void add_device(SimAudioDevice device);
    // Removes the device; its running streams fail with "device gone".
    void unplug(const std::string& id);
    // Ids of the default devices; none clears the default.
    void set_default_capture(std::optional<std::string> id);
    void set_default_render(std::optional<std::string> id);

    // Failures of the next calls, until cleared with none.
    void fail_listing(std::optional<std::string> description);
    void fail_defaults(std::optional<std::string> description);
    // Listing throws instead of answering, as a port that runs out of memory would.
    void throw_on_listing(bool throws);
    // While stalled, every call of the port waits, as on a sound server that stopped answering.
    void stall(bool stalled);
    // Calls waiting in a stall now.
    [[nodiscard]] std::size_t stalled_calls() const;

    // The playback streams playing now: every watch hears of the new list, on this thread.
    void set_playback_streams(std::vector<PlaybackStreamInfo> streams);
    // The failure of the next watch_playback_streams only.
    void fail_next_watch(std::string description);
    [[nodiscard]] std::size_t open_watches() const;

    // Failures of the next build / play only.
    void fail_next_build(BuildError error);
    void fail_next_play(PlayError error);

    // The last stream built on the device, or null.
    [[nodiscard]] std::shared_ptr<SimStream> stream_on(const std::string& id) const;
    [[nodiscard]] std::size_t streams_built() const;
    // Built streams not yet released.
    [[nodiscard]] std::size_t open_streams() const;

    // AudioPort
    std::expected<std::vector<AudioDevice>, std::string> list_audio_devices() override;
    std::expected<std::string, std::string> describe_audio_device(const AudioDevice& device) override;
    std::expected<std::optional<AudioDevice>, std::string> default_capture_device() override;
    std::expected<std::optional<AudioDevice>, std::string> default_render_device() override;
    std::expected<StreamFormat, FormatError> default_capture_config(const AudioDevice& device) override;
    std::expected<StreamFormat, FormatError> default_render_config(const AudioDevice& device) override;
    std::expected<std::unique_ptr<AudioStream>, BuildError> build_capture_stream(const AudioDevice& device,
                                                                                 const StreamConfig& config,
                                                                                 DataCallback data,
                                                                                 ErrorCallback error) override;
    std::expected<std::unique_ptr<AudioStream>, BuildError> build_selection_stream(const AudioDevice& device,
                                                                                   const StreamConfig& config,
                                                                                   PlaybackSelection selection,
                                                                                   DataCallback data,
                                                                                   ErrorCallback error) override;
    std::expected<std::unique_ptr<PlaybackWatch>, std::string> watch_playback_streams(
        PlaybackStreamsCallback changed) override;

private:
    class Watch;
    std::expected<std::unique_ptr<AudioStream>, BuildError> build(const AudioDevice& device, const StreamConfig& config,
                                                                  std::optional<PlaybackSelection> selection,
                                                                  DataCallback data, ErrorCallback error);

    void wait_while_stalled();
    const SimAudioDevice* find(const std::string& id) const;
    std::expected<std::optional<AudioDevice>, std::string> default_device(const std::optional<std::string>& id,
                                                                          AudioDirection direction) const;
    std::expected<StreamFormat, FormatError> default_config(const AudioDevice& device, AudioDirection direction) const;

    mutable std::mutex m_mutex;
    std::vector<SimAudioDevice> m_devices;
    std::optional<std::string> m_default_capture;
    std::optional<std::string> m_default_render;
    std::optional<std::string> m_listing_failure;
    bool m_listing_throws = false;
    std::optional<std::string> m_defaults_failure;
    std::optional<BuildError> m_build_failure;
    std::optional<PlayError> m_play_failure;
    std::vector<std::shared_ptr<SimStream>> m_streams;

    // Calls of the watches' callbacks happen with it held, so that a watch ends after its last.
    mutable std::mutex m_watch_mutex;
    std::vector<Watch*> m_watches;
    std::vector<PlaybackStreamInfo> m_playback;
    std::optional<std::string> m_watch_failure;

    mutable std::mutex m_stall_mutex;
    std::condition_variable m_stall_changed;
    bool m_stalled = false;
    std::size_t m_stalled_calls = 0;
};

}  // namespace kestro
