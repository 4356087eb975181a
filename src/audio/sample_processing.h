// Turns the buffers of one capture stream into the pages' audio events: each buffer is mixed down
// to mono (the mean of each frame's channels), resampled to 16 kHz and sent as "audio_waveform"
// (values for level bars) and then "audio_pcm_base64" (16-bit PCM for the translation service,
// which takes every chunk as 16 kHz mono because no rate travels with it).
//
// Threads: a SampleProcessor belongs to one stream and is used only on its capture thread; the
// processing functions may run on several capture threads at once, one processor each.
#pragma once

#include "app/events.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestro {

inline constexpr std::uint32_t TARGET_SAMPLE_RATE = 16000;
inline constexpr float PCM_SCALE = 32767.0F;
inline constexpr std::uint16_t UNSIGNED_OFFSET = 0x8000;

// The per-stream state: the frame carried over when a buffer ends inside a frame, the resampler's
// filter history, and working lists reused from buffer to buffer.
class SampleProcessor {
public:
    // An error text when the format cannot be processed (no channels, no rate) or the resampler
    // cannot be made.
    [[nodiscard]] static std::expected<std::unique_ptr<SampleProcessor>, std::string> create(std::uint32_t sample_rate,
                                                                                             std::uint16_t channels);
    ~SampleProcessor();
    SampleProcessor(const SampleProcessor&) = delete;
    SampleProcessor& operator=(const SampleProcessor&) = delete;

    [[nodiscard]] std::uint32_t sample_rate() const { return m_sample_rate; }
    [[nodiscard]] std::uint16_t channels() const { return m_channels; }

    // 16 kHz mono values of the buffer's complete frames, in the input's own scale (floats as
    // they are, 16-bit values as integers). Valid until the next call.
    [[nodiscard]] std::span<const float> process(std::span<const float> samples);
    [[nodiscard]] std::span<const std::int16_t> process(std::span<const std::int16_t> samples);
    // Unsigned 16-bit samples become signed ones by flipping the top bit, then as above.
    [[nodiscard]] std::span<const std::int16_t> process(std::span<const std::uint16_t> samples);

private:
    SampleProcessor(std::uint32_t sample_rate, std::uint16_t channels, void* resampler);
    std::span<const float> resample();

    std::uint32_t m_sample_rate;
    std::uint16_t m_channels;
    void* m_resampler;  // soxr_t; null when the stream is at 16 kHz already
    std::vector<float> m_carry_float;
    std::vector<std::int16_t> m_carry_int16;
    std::vector<float> m_mono;  // one value per frame, before resampling
    std::vector<float> m_resampled;  // 16 kHz values
    std::vector<std::int16_t> m_pcm;
    std::vector<std::int16_t> m_signed;
};

// Buffer in, both events out: "audio_waveform" then "audio_pcm_base64", also for an empty
// buffer. A failed send is not reported.
void process_samples_float(EventSink& sink, SampleProcessor& processor, std::span<const float> samples,
                           std::string_view channel);
void process_samples_int16(EventSink& sink, SampleProcessor& processor, std::span<const std::int16_t> samples,
                           std::string_view channel);
void process_samples_uint16(EventSink& sink, SampleProcessor& processor, std::span<const std::uint16_t> samples,
                            std::string_view channel);

// "audio_pcm_base64" {"channel", "data"}: the values as little-endian 16-bit PCM in base64.
void emit_pcm_base64(EventSink& sink, std::span<const std::int16_t> pcm, std::string_view channel);

// The payloads, for the functions above and for measuring them.
[[nodiscard]] OrderedJson waveform_payload(std::string_view channel, std::span<const float> samples);
[[nodiscard]] OrderedJson pcm_payload(std::string_view channel, std::span<const std::int16_t> pcm);

}  // namespace kestro
