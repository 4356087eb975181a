// The audio layer: the system's capture and render devices, their default formats and input
// streams that deliver interleaved sample buffers on a capture thread of their own. Loopback is
// an input stream built on a render device: it records what that device plays.
//
// No backend type appears here; pulse/ holds the PulseAudio implementation, sim/ the simulated one.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace kestro {

enum class AudioDirection { capture, render };

// A handle on one endpoint. `id` is the backend's own key for it; it says nothing to the user.
struct AudioDevice {
    std::string id;
    AudioDirection direction = AudioDirection::capture;

    friend bool operator==(const AudioDevice&, const AudioDevice&) = default;
};

[[nodiscard]] inline bool is_capture_device(const AudioDevice& device)
{
    return device.direction == AudioDirection::capture;
}
[[nodiscard]] inline bool is_render_device(const AudioDevice& device)
{
    return device.direction == AudioDirection::render;
}

enum class SampleType { i8, u8, i16, u16, i24, i32, f32, f64 };

// A device's default format.
struct StreamFormat {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    SampleType sample_type = SampleType::f32;

    friend bool operator==(const StreamFormat&, const StreamFormat&) = default;
};

// What an input stream is built with; the buffer size is always the backend's default.
struct StreamConfig {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
};

// Failures, each kind with the backend's own description of what happened.
template <class Kind>
struct AudioFailure {
    Kind kind;
    std::string description;  // the backend's words; empty when the kind says it all
};

enum class FormatErrorKind { device_gone, stream_type_unsupported, backend };
enum class BuildErrorKind { device_gone, config_unsupported, invalid_argument, backend };
enum class PlayErrorKind { device_gone, backend };
enum class StreamErrorKind { device_gone, config_invalid, xrun, backend };

using FormatError = AudioFailure<FormatErrorKind>;
using BuildError = AudioFailure<BuildErrorKind>;
using PlayError = AudioFailure<PlayErrorKind>;
using StreamError = AudioFailure<StreamErrorKind>;

// The data callback of a stream receives interleaved buffers of one sample type; which
// alternative it holds is the sample type the stream is built for. A buffer may have any length,
// including zero. Both callbacks run on the stream's capture thread, one call at a time.
using DataCallback =
    std::variant<std::function<void(std::span<const std::int16_t>)>,
                 std::function<void(std::span<const std::uint16_t>)>, std::function<void(std::span<const float>)>>;
// Called at most once, when capture fails; the stream delivers nothing afterwards.
using ErrorCallback = std::function<void(const StreamError&)>;

// A built input stream. Destroying it releases it: the destructor returns only after the capture
// thread has finished its current buffer and ended, so no callback of the stream runs after it.
// Destroy it from any thread except its own capture thread.
class AudioStream {
public:
    virtual ~AudioStream() = default;
    // Starts delivery. Call once, not from the capture thread.
    [[nodiscard]] virtual std::expected<void, PlayError> play() = 0;
};

// One playback stream as the sound server describes it; the texts are the stream's own
// properties, unchecked (any bytes, any length), empty when the stream does not set them.
struct PlaybackStreamInfo {
    std::uint32_t index = 0;  // the backend's key for the stream, unique while it plays
    std::string application_name;
    std::string process_binary;
    std::string icon_name;

    friend bool operator==(const PlaybackStreamInfo&, const PlaybackStreamInfo&) = default;
};

// Receives the whole list of playback streams, on a thread of the watch's own. Changes are
// gathered: it is called at most a few times a second however fast streams come and go, and
// with an empty list when the server went away.
using PlaybackStreamsCallback = std::function<void(std::vector<PlaybackStreamInfo>)>;

// Watches the playback streams until destroyed; the destructor returns only after the last call
// of its callback has. Destroy it from any thread except the watch's own.
class PlaybackWatch {
public:
    virtual ~PlaybackWatch() = default;
};

// What a loopback stream records instead of everything the device plays: every playback stream
// that `includes` accepts, mixed, picked up as soon as it appears and followed when it moves to
// another device. While none plays, the stream delivers silence at its usual rate.
struct PlaybackSelection {
    // Called on the stream's capture thread.
    std::function<bool(const PlaybackStreamInfo&)> includes;
    // Called at most once, on the capture thread, when the server refuses to record one of the
    // selected streams on its own: from then on the stream records everything the device plays.
    std::function<void(const std::string& description)> on_refused;
};

// Every operation may be called from any thread except a capture thread; calls are serialised
// inside the port.
class AudioPort {
public:
    virtual ~AudioPort() = default;

    // Every active capture and render endpoint, in the system's order; the error is the backend's
    // description of why the devices cannot be enumerated at all.
    [[nodiscard]] virtual std::expected<std::vector<AudioDevice>, std::string> list_audio_devices() = 0;
    // The device's friendly name; an error when it cannot be read (for example it just vanished).
    [[nodiscard]] virtual std::expected<std::string, std::string> describe_audio_device(const AudioDevice& device) = 0;

    // The default endpoint of its direction, none when there is none; the error is the backend's
    // description of a failure to ask.
    [[nodiscard]] virtual std::expected<std::optional<AudioDevice>, std::string> default_capture_device() = 0;
    [[nodiscard]] virtual std::expected<std::optional<AudioDevice>, std::string> default_render_device() = 0;

    // The capture device's default input format / the render device's default output format.
    [[nodiscard]] virtual std::expected<StreamFormat, FormatError> default_capture_config(
        const AudioDevice& device) = 0;
    [[nodiscard]] virtual std::expected<StreamFormat, FormatError> default_render_config(const AudioDevice& device) = 0;

    // An input stream on `device` (loopback when it is a render device), not yet playing.
    [[nodiscard]] virtual std::expected<std::unique_ptr<AudioStream>, BuildError> build_capture_stream(
        const AudioDevice& device, const StreamConfig& config, DataCallback data, ErrorCallback error) = 0;
    // A loopback stream on the render device `device` that records only the selected playback
    // streams (see PlaybackSelection), not yet playing. Fails as build_capture_stream does.
    [[nodiscard]] virtual std::expected<std::unique_ptr<AudioStream>, BuildError> build_selection_stream(
        const AudioDevice& device, const StreamConfig& config, PlaybackSelection selection, DataCallback data,
        ErrorCallback error) = 0;

    // Starts watching the playback streams; the callback gets the present list soon after.
    // Follows the server when it restarts. The error is the backend's description of why it
    // cannot watch at all.
    [[nodiscard]] virtual std::expected<std::unique_ptr<PlaybackWatch>, std::string> watch_playback_streams(
        PlaybackStreamsCallback changed) = 0;
};

[[nodiscard]] inline std::expected<void, PlayError> play_audio_stream(AudioStream& stream)
{
    return stream.play();
}

// Releases the stream and waits until its capture thread has ended.
inline void release_audio_stream(std::unique_ptr<AudioStream>& stream)
{
    stream.reset();
}

}  // namespace kestro
