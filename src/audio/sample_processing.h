// Turns the buffers of one capture stream into the pages' audio events: each buffer is mixed down
// to mono (the mean of each frame's channels), resampled to 16 kHz and cut into pieces of 20 ms;
// each piece goes out as "audio_waveform" (values for level bars) and then "audio_pcm_base64"
// (16-bit PCM for the translation service, which takes every chunk as 16 kHz mono because no rate
// travels with it). The resampler's streaming output comes in bursts of uneven size, often none
// for a buffer; cutting it into even pieces means every PCM event carries the same amount of
// audio, at the cost of holding back less than one piece.
//
// Threads: a SampleProcessor belongs to one stream and is used by one thread at a time: its
// capture thread, and after the stream's release whoever released it. The processing functions
// may run on several capture threads at once, one processor each.
#pragma once

#include "app/events.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestro {

inline constexpr std::uint32_t TARGET_SAMPLE_RATE = 16000;
// Values per event: 20 ms at 16 kHz, the period in which the audio layer delivers its buffers.
inline constexpr std::size_t PCM_CHUNK_VALUES = TARGET_SAMPLE_RATE / 50;
inline constexpr float PCM_SCALE = 32767.0F;
inline constexpr std::uint16_t UNSIGNED_OFFSET = 0x8000;

// The per-stream state: the frame carried over when a buffer ends inside a frame, the resampler's
// filter history, the 16 kHz values not yet sent, and working lists reused from buffer to buffer.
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

    // Adds the 16 kHz mono values of the buffer's complete frames to those waiting, in the input's
    // own scale: floats as they are, 16-bit input as whole numbers of the 16-bit range.
    // Unsigned 16-bit samples become signed ones by flipping the top bit. Ignored after finish().
    void push(std::span<const float> samples);
    void push(std::span<const std::int16_t> samples);
    void push(std::span<const std::uint16_t> samples);
    // The stream has ended: what the resampler still holds joins the waiting values, and the last
    // piece may be shorter than the others. Calling it again changes nothing.
    void finish();

    // The next PCM_CHUNK_VALUES waiting values, after finish() also a shorter rest; empty when no
    // piece is complete. Valid until the next call of any member.
    [[nodiscard]] std::span<const float> next_chunk();
    // Whether the values are whole numbers of the 16-bit range (a 16-bit stream) rather than
    // floats of full scale 1.0.
    [[nodiscard]] bool integer_values() const { return m_integer; }
    // Values waiting: pushed but not yet taken by next_chunk().
    [[nodiscard]] std::size_t waiting() const { return m_ready.size() - m_ready_start; }

private:
    SampleProcessor(std::uint32_t sample_rate, std::uint16_t channels, void* resampler);
    // Runs the resampler over `m_mono` (all of it; none when `end`, which ends the stream) and
    // appends its output to the waiting values.
    void resample(bool end);
    void make_room();

    std::uint32_t m_sample_rate;
    std::uint16_t m_channels;
    void* m_resampler;  // soxr_t; null when the stream is at 16 kHz already
    bool m_integer = false;
    bool m_finished = false;
    std::vector<float> m_carry_float;
    std::vector<std::int16_t> m_carry_int16;
    std::vector<float> m_mono;  // one value per frame, before resampling
    std::vector<std::int16_t> m_signed;
    std::vector<float> m_ready;  // 16 kHz values; those from m_ready_start on wait to be sent
    std::size_t m_ready_start = 0;
};

// Buffer in, the pieces it completes out, each as "audio_waveform" then "audio_pcm_base64"; a
// buffer that completes no piece sends nothing. An event that no page listens to is neither built
// nor sent. A failed send is not reported.
void process_samples_float(EventSink& sink, SampleProcessor& processor, std::span<const float> samples,
                           std::string_view channel);
void process_samples_int16(EventSink& sink, SampleProcessor& processor, std::span<const std::int16_t> samples,
                           std::string_view channel);
void process_samples_uint16(EventSink& sink, SampleProcessor& processor, std::span<const std::uint16_t> samples,
                            std::string_view channel);
// The stream has ended: sends what the processor still holds, as above.
void flush_samples(EventSink& sink, SampleProcessor& processor, std::string_view channel);

// "audio_pcm_base64" {"channel", "data"}: the values as little-endian 16-bit PCM in base64.
void emit_pcm_base64(EventSink& sink, std::span<const std::int16_t> pcm, std::string_view channel);

// How the audio events travel: both stream in, a pair per 20 ms of each channel, and are
// gathered; the level bars of a channel are replaced by newer ones while they wait for a page
// that lags, which then draws the newest bars instead of working through stale ones. The audio
// itself never is: losing a chunk loses speech.
[[nodiscard]] EventDelivery audio_event_delivery(std::string_view event, std::string_view channel);
// The same for an audio event that a page sends to the pages, its channel read from the payload;
// any other event goes in order.
[[nodiscard]] EventDelivery relayed_event_delivery(std::string_view event, const Json& payload);

// The payloads, for the functions above and for measuring them. The waveform holds each value
// divided by `divisor` in single precision (32767 for 16-bit values), a value that is not finite
// as null.
[[nodiscard]] OrderedJson waveform_payload(std::string_view channel, std::span<const float> values,
                                           float divisor = 1.0F);
[[nodiscard]] OrderedJson pcm_payload(std::string_view channel, std::span<const std::int16_t> pcm);

}  // namespace kestro
