// The process-wide capture state and the operations behind the four audio commands. Capture
// always uses the system's default devices: "mic" records the default capture device, "system"
// the default render device in loopback.
//
// Threads: every method may be called from any thread except a capture thread; the product calls
// them off the main thread, since a start waits on the sound server (up to its time-outs when the
// server stalls). A start builds its stream, and a stop waits for the stream's capture thread to
// end, while holding the state's lock.
#pragma once

#include "app/events.h"
#include "audio/capture_callbacks.h"
#include "platform/audio.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kestro {

// One channel's part of `CaptureState`.
struct ChannelCapture {
    std::unique_ptr<AudioStream> stream;
    // The running stream's callback context, for what its processor holds when the stream ends.
    std::shared_ptr<CaptureCallbackContext> context;
    // Created once with the state and never replaced: the running stream's callback holds it too.
    std::shared_ptr<CapturingFlag> capturing = std::make_shared<CapturingFlag>();
    std::optional<AudioDevice> device;  // of the last successful start; kept by stop
    std::uint32_t sample_rate = TARGET_SAMPLE_RATE;
    std::uint16_t channels = 1;
    // The application the running stream records alone; none: everything the device plays.
    std::optional<std::string> application;
};

struct CaptureState {
    ChannelCapture mic;
    ChannelCapture system;
};

class AudioCapture {
public:
    AudioCapture(AudioPort& port, EventSink& sink) : m_port(port), m_sink(sink) {}
    // Releases the running streams.
    ~AudioCapture();
    AudioCapture(const AudioCapture&) = delete;
    AudioCapture& operator=(const AudioCapture&) = delete;

    // The started text ("mic 音频采集已启动"), also when the channel was running already, or the
    // rejection text; after a rejection the channel is idle. The started text always means a
    // running stream: a channel whose stream has failed gets a new one.
    //
    // `chosen` (for "system" only; ignored for "mic") names the one application whose
    // playback streams the channel records, as application_name_of gives it; none records all
    // system audio. A running channel started with another choice is started anew with this one.
    // When the server refuses to record the application alone, the channel records all system
    // audio and the pages get "audio_source_fallback" {"channel", "application", "error"}.
    [[nodiscard]] std::expected<std::string, std::string> start_capture(
        const std::string& channel, const std::optional<std::string>& chosen = std::nullopt);
    // The stopped text, also when nothing was running; rejects only an unknown channel. Before it
    // returns, the channel's stream has ended and the audio its processor still held has been
    // sent; no further event of the channel follows.
    [[nodiscard]] std::expected<std::string, std::string> stop_capture(const std::string& channel);
    // `CaptureStatus` {"mic_capturing", "system_capturing"}: the flags only.
    [[nodiscard]] Json capture_status();
    // `AudioDeviceList` {"microphones", "system_audio"}: friendly names in the system's order;
    // rejects when the devices cannot be enumerated at all.
    [[nodiscard]] std::expected<Json, std::string> audio_devices();

    // The sample rate and channel count last written for the channel; for tests and diagnostics.
    struct RecordedFormat {
        std::uint32_t sample_rate;
        std::uint16_t channels;
    };
    [[nodiscard]] std::optional<RecordedFormat> recorded_format(const std::string& channel);

private:
    [[nodiscard]] ChannelCapture* select(CaptureState& state, const std::string& channel);
    // Releases the slot's stream, then sends what its processor still held. `channel` is "mic" or
    // "system".
    void release_stream(ChannelCapture& slot, const std::string& channel);

    AudioPort& m_port;
    EventSink& m_sink;
    // CAPTURE_STATE: one for the process, behind one lock; capture threads never take it.
    std::mutex m_mutex;
    CaptureState m_capture_state;
};

// "UNKNOWN_CHANNEL:" + channel
[[nodiscard]] std::string unknown_channel_text(const std::string& channel);

}  // namespace kestro
