// What a running capture stream calls on its capture thread: one data callback per channel and
// sample type, and one error callback per channel.
#pragma once

#include "app/events.h"
#include "audio/sample_processing.h"
#include "platform/audio.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

namespace kestro {

// A channel's "capturing" flag. The commands set it while they hold the capture state's lock;
// a capture thread takes only the flag's own lock, and only to read it.
class CapturingFlag {
public:
    [[nodiscard]] bool get() const
    {
        std::lock_guard lock(m_mutex);
        return m_value;
    }
    void set(bool value)
    {
        std::lock_guard lock(m_mutex);
        m_value = value;
    }

private:
    mutable std::mutex m_mutex;
    bool m_value = false;
};

// Made by each start for the callbacks of its new stream; shared by them and the channel's slot,
// which hands over what the processor still holds when the stream has been released.
struct CaptureCallbackContext {
    EventSink& sink;
    std::shared_ptr<CapturingFlag> capturing;
    std::uint32_t sample_rate;
    // The stream's mix-down and resampling state; touched on the stream's capture thread, and after
    // the stream's release by the thread that released it.
    std::unique_ptr<SampleProcessor> processor;
    // Set by the error callback on the capture thread: the stream delivers nothing more, so the
    // next start builds a new one in its place. Read by the commands without the flag's lock.
    std::atomic<bool> failed = false;
};

// A buffer that arrives while the channel's flag is false is dropped without an event.
void on_mic_data_float(CaptureCallbackContext& context, std::span<const float> buffer);
void on_mic_data_int16(CaptureCallbackContext& context, std::span<const std::int16_t> buffer);
void on_mic_data_uint16(CaptureCallbackContext& context, std::span<const std::uint16_t> buffer);
void on_system_data_float(CaptureCallbackContext& context, std::span<const float> buffer);
void on_system_data_int16(CaptureCallbackContext& context, std::span<const std::int16_t> buffer);
void on_system_data_uint16(CaptureCallbackContext& context, std::span<const std::uint16_t> buffer);

// The stream has failed and delivers nothing more. While the channel is capturing, what the
// processor holds is sent first; then one line goes to standard error and the pages get
// "audio_stream_error" {"channel", "error"} with the stream error's text. The channel's flag stays
// true, and the context is marked failed, so that the next start (with or without a stop before
// it) builds a new stream.
void on_mic_stream_error(CaptureCallbackContext& context, const StreamError& error);
void on_system_stream_error(CaptureCallbackContext& context, const StreamError& error);

}  // namespace kestro
