#include "audio/sample_processing.h"

#include "audio/base64.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace kestro {

namespace {

// Writes one value per complete frame of `carry` followed by `samples` into `out`: `mix` of the
// frame's channels. What is left of an incomplete last frame waits in `carry` for the next buffer,
// so that a buffer ending inside a frame cannot shift the channels of every later frame.
template <class T, class Out, class Mix>
void mix_frames(std::span<const T> samples, std::vector<T>& carry, std::size_t channels, std::vector<Out>& out, Mix mix)
{
    out.clear();
    std::size_t start = 0;
    if (!carry.empty()) {
        std::size_t missing = channels - carry.size();
        if (samples.size() < missing) {
            carry.insert(carry.end(), samples.begin(), samples.end());
            return;
        }
        carry.insert(carry.end(), samples.begin(), samples.begin() + missing);
        out.push_back(mix(carry.data(), channels));
        carry.clear();
        start = missing;
    }
    const std::size_t frames = (samples.size() - start) / channels;
    const std::size_t first = out.size();
    out.resize(first + frames);
    const T* frame = samples.data() + start;
    Out* value = out.data() + first;
    // The common layouts get loops of their own, which the compiler can vectorise.
    if (channels == 1) {
        for (std::size_t i = 0; i < frames; ++i) value[i] = mix(frame + i, 1);
    } else if (channels == 2) {
        for (std::size_t i = 0; i < frames; ++i) value[i] = mix(frame + 2 * i, 2);
    } else {
        for (std::size_t i = 0; i < frames; ++i) value[i] = mix(frame + channels * i, channels);
    }
    carry.assign(samples.begin() + start + frames * channels, samples.end());
}

// The mean of a frame: float sums scaled by 1/channels (a stereo pair exactly (a + b) * 0.5),
// 16-bit sums in 32 bits divided with truncation towards zero.
inline float mean_float(const float* frame, std::size_t channels)
{
    if (channels == 1) return frame[0];
    if (channels == 2) return (frame[0] + frame[1]) * 0.5F;
    float sum = frame[0];
    for (std::size_t c = 1; c < channels; ++c) sum += frame[c];
    return sum * (1.0F / static_cast<float>(channels));
}

inline std::int32_t sum_int16(const std::int16_t* frame, std::size_t channels)
{
    std::int32_t sum = frame[0];
    for (std::size_t c = 1; c < channels; ++c) sum += frame[c];
    return sum;
}

std::int16_t pcm_from_float(float value)
{
    if (std::isnan(value)) return 0;
    // The cast truncates towards zero.
    return static_cast<std::int16_t>(std::clamp(value * PCM_SCALE, -32768.0F, 32767.0F));
}

// Rounds half away from zero; written out because lrint is a library call here.
std::int16_t pcm_from_rounded(float value)
{
    float clamped = std::clamp(value, -32768.0F, 32767.0F);
    return static_cast<std::int16_t>(clamped + (clamped < 0.0F ? -0.5F : 0.5F));
}

}  // namespace

std::expected<std::unique_ptr<SampleProcessor>, std::string> SampleProcessor::create(std::uint32_t sample_rate,
                                                                                     std::uint16_t channels)
{
    if (sample_rate == 0 || channels == 0)
        return std::unexpected(fmt::format("cannot process {} channels at {} Hz", channels, sample_rate));
    soxr_t resampler = nullptr;
    if (sample_rate != TARGET_SAMPLE_RATE) {
        soxr_error_t error = nullptr;
        soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        resampler = soxr_create(sample_rate, TARGET_SAMPLE_RATE, 1, &error, &io, &quality, &runtime);
        if (error) return std::unexpected(fmt::format("cannot resample {} Hz to 16000 Hz: {}", sample_rate, error));
    }
    return std::unique_ptr<SampleProcessor>(new SampleProcessor(sample_rate, channels, resampler));
}

SampleProcessor::SampleProcessor(std::uint32_t sample_rate, std::uint16_t channels, void* resampler)
    : m_sample_rate(sample_rate)
    , m_channels(channels)
    , m_resampler(resampler)
{
}

SampleProcessor::~SampleProcessor()
{
    if (m_resampler) soxr_delete(static_cast<soxr_t>(m_resampler));
}

std::span<const float> SampleProcessor::resample()
{
    auto* resampler = static_cast<soxr_t>(m_resampler);
    // soxr takes a null input as the end of the stream, never pass it one.
    if (m_mono.empty()) return {};
    std::size_t capacity = m_mono.size() * TARGET_SAMPLE_RATE / m_sample_rate + 16;
    if (m_resampled.size() < capacity) m_resampled.resize(capacity);
    std::size_t consumed = 0;
    std::size_t produced = 0;
    for (int round = 0; consumed < m_mono.size() && round < 16; ++round) {
        if (produced == m_resampled.size()) m_resampled.resize(m_resampled.size() * 2);
        std::size_t used = 0;
        std::size_t made = 0;
        if (soxr_process(resampler, m_mono.data() + consumed, m_mono.size() - consumed, &used,
                         m_resampled.data() + produced, m_resampled.size() - produced, &made))
            break;
        consumed += used;
        produced += made;
    }
    return {m_resampled.data(), produced};
}

std::span<const float> SampleProcessor::process(std::span<const float> samples)
{
    mix_frames(samples, m_carry_float, m_channels, m_mono, mean_float);
    if (!m_resampler) return m_mono;
    // A value that is not finite would stay in the filter's history and spoil the values after it.
    for (float& value : m_mono)
        if (!std::isfinite(value)) value = 0.0F;
    return resample();
}

std::span<const std::int16_t> SampleProcessor::process(std::span<const std::int16_t> samples)
{
    if (!m_resampler) {
        // Already at 16 kHz: the integer mean, truncated towards zero, is the PCM value.
        mix_frames(samples, m_carry_int16, m_channels, m_pcm, [](const std::int16_t* frame, std::size_t channels) {
            return static_cast<std::int16_t>(sum_int16(frame, channels) / static_cast<std::int32_t>(channels));
        });
        return m_pcm;
    }
    mix_frames(samples, m_carry_int16, m_channels, m_mono, [](const std::int16_t* frame, std::size_t channels) {
        return static_cast<float>(sum_int16(frame, channels)) * (1.0F / static_cast<float>(channels));
    });
    std::span<const float> resampled = resample();
    m_pcm.resize(resampled.size());
    std::ranges::transform(resampled, m_pcm.begin(), pcm_from_rounded);
    return m_pcm;
}

std::span<const std::int16_t> SampleProcessor::process(std::span<const std::uint16_t> samples)
{
    m_signed.resize(samples.size());
    std::ranges::transform(samples, m_signed.begin(),
                           [](std::uint16_t u) { return static_cast<std::int16_t>(u ^ UNSIGNED_OFFSET); });
    return process(std::span<const std::int16_t>(m_signed));
}

OrderedJson waveform_payload(std::string_view channel, std::span<const float> samples)
{
    OrderedJson values = OrderedJson::array();
    auto& array = values.get_ref<OrderedJson::array_t&>();
    array.reserve(samples.size());
    for (float value : samples) {
        if (std::isfinite(value))
            array.emplace_back(static_cast<double>(value));
        else
            array.emplace_back(nullptr);
    }
    return OrderedJson{{"channel", channel}, {"samples", std::move(values)}};
}

OrderedJson pcm_payload(std::string_view channel, std::span<const std::int16_t> pcm)
{
    std::vector<std::uint8_t> bytes(pcm.size() * 2);
    for (std::size_t i = 0; i < pcm.size(); ++i) {
        auto value = static_cast<std::uint16_t>(pcm[i]);
        bytes[2 * i] = static_cast<std::uint8_t>(value & 0xFF);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(value >> 8);
    }
    return OrderedJson{{"channel", channel}, {"data", base64_encode(bytes)}};
}

void emit_pcm_base64(EventSink& sink, std::span<const std::int16_t> pcm, std::string_view channel)
{
    sink.emit("audio_pcm_base64", pcm_payload(channel, pcm));
}

namespace {

// 16-bit streams: the waveform shows the PCM values scaled by 1/32767, so -32768 gives a little
// below -1.
void emit_int16_events(EventSink& sink, std::span<const std::int16_t> pcm, std::string_view channel)
{
    std::vector<float> waveform(pcm.size());
    std::ranges::transform(pcm, waveform.begin(), [](std::int16_t v) { return static_cast<float>(v) / PCM_SCALE; });
    sink.emit("audio_waveform", waveform_payload(channel, waveform));
    emit_pcm_base64(sink, pcm, channel);
}

}  // namespace

void process_samples_float(EventSink& sink, SampleProcessor& processor, std::span<const float> samples,
                           std::string_view channel)
{
    std::span<const float> values = processor.process(samples);
    std::vector<std::int16_t> pcm(values.size());
    std::ranges::transform(values, pcm.begin(), pcm_from_float);
    sink.emit("audio_waveform", waveform_payload(channel, values));
    emit_pcm_base64(sink, pcm, channel);
}

void process_samples_int16(EventSink& sink, SampleProcessor& processor, std::span<const std::int16_t> samples,
                           std::string_view channel)
{
    emit_int16_events(sink, processor.process(samples), channel);
}

void process_samples_uint16(EventSink& sink, SampleProcessor& processor, std::span<const std::uint16_t> samples,
                            std::string_view channel)
{
    emit_int16_events(sink, processor.process(samples), channel);
}

}  // namespace kestro
