#include "audio/sample_processing.h"

#include "encoding/base64.h"

#include <soxr.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <cmath>

namespace kestro {

namespace {

constexpr const char* PCM_EVENT = "audio_pcm_base64";
constexpr const char* WAVEFORM_EVENT = "audio_waveform";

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
        // With its default transform sizes (up to 2^17) soxr works in blocks of about 40 ms of
        // output and hands out nothing for every other 20 ms buffer: at 48 kHz 21 ms held back on
        // average, 37 ms at worst. Blocks of at most 2^10 halve that, for about a quarter more
        // work (some 1 µs a 20 ms buffer).
        runtime.log2_min_dft_size = 8;
        runtime.log2_large_dft_size = 10;
        resampler = soxr_create(sample_rate, TARGET_SAMPLE_RATE, 1, &error, &io, &quality, &runtime);
        if (error) return std::unexpected(fmt::format("cannot resample {} Hz to 16000 Hz: {}", sample_rate, error));
    }
    return std::unique_ptr<SampleProcessor>(new SampleProcessor(sample_rate, channels, resampler));
}

SampleProcessor::SampleProcessor(std::uint32_t sample_rate, std::uint16_t channels, void* resampler)
    : m_sample_rate(sample_rate), m_channels(channels), m_resampler(resampler)
{
}

SampleProcessor::~SampleProcessor()
{
    if (m_resampler) soxr_delete(static_cast<soxr_t>(m_resampler));
}

void SampleProcessor::make_room()
{
    // The values already taken go; what waits moves to the front.
    if (m_ready_start == 0) return;
    m_ready.erase(m_ready.begin(), m_ready.begin() + static_cast<std::ptrdiff_t>(m_ready_start));
    m_ready_start = 0;
}

void SampleProcessor::resample(bool end)
{
    auto* resampler = static_cast<soxr_t>(m_resampler);
    // soxr takes a null input as the end of the stream: only `end` may pass one.
    if (!end && m_mono.empty()) return;
    const std::size_t held = m_ready.size();
    // What the input stands for at 16 kHz, and room for the filter's tail at the end.
    std::size_t room = m_mono.size() * TARGET_SAMPLE_RATE / m_sample_rate + (end ? 4096 : 64);
    m_ready.resize(held + room);
    std::size_t consumed = 0;
    std::size_t produced = 0;
    for (int round = 0; round < 64; ++round) {
        if (produced == room) {
            room *= 2;
            m_ready.resize(held + room);
        }
        std::size_t used = 0;
        std::size_t made = 0;
        const float* in = end ? nullptr : m_mono.data() + consumed;
        if (soxr_process(resampler, in, end ? 0 : m_mono.size() - consumed, &used, m_ready.data() + held + produced,
                         room - produced, &made))
            break;
        consumed += used;
        produced += made;
        // Streaming: done once the input is taken in; at the end: once the tail has run dry.
        if (end ? made == 0 : consumed == m_mono.size()) break;
    }
    m_ready.resize(held + produced);
    if (m_integer) {
        // 16-bit input stays in whole numbers of the 16-bit range.
        for (std::size_t i = held; i < m_ready.size(); ++i) m_ready[i] = pcm_from_rounded(m_ready[i]);
    }
}

void SampleProcessor::push(std::span<const float> samples)
{
    if (m_finished) return;
    make_room();
    mix_frames(samples, m_carry_float, m_channels, m_mono, mean_float);
    if (!m_resampler) {
        m_ready.insert(m_ready.end(), m_mono.begin(), m_mono.end());
        return;
    }
    // A value that is not finite would stay in the filter's history and spoil the values after it.
    for (float& value : m_mono)
        if (!std::isfinite(value)) value = 0.0F;
    resample(false);
}

void SampleProcessor::push(std::span<const std::int16_t> samples)
{
    if (m_finished) return;
    m_integer = true;
    make_room();
    if (!m_resampler) {
        // Already at 16 kHz: the integer mean, truncated towards zero, is the PCM value.
        mix_frames(samples, m_carry_int16, m_channels, m_mono, [](const std::int16_t* frame, std::size_t channels) {
            std::int32_t mean = sum_int16(frame, channels) / static_cast<std::int32_t>(channels);
            return static_cast<float>(mean);
        });
        m_ready.insert(m_ready.end(), m_mono.begin(), m_mono.end());
        return;
    }
    mix_frames(samples, m_carry_int16, m_channels, m_mono, [](const std::int16_t* frame, std::size_t channels) {
        return static_cast<float>(sum_int16(frame, channels)) * (1.0F / static_cast<float>(channels));
    });
    resample(false);
}

void SampleProcessor::push(std::span<const std::uint16_t> samples)
{
    m_signed.resize(samples.size());
    std::ranges::transform(samples, m_signed.begin(),
                           [](std::uint16_t u) { return static_cast<std::int16_t>(u ^ UNSIGNED_OFFSET); });
    push(std::span<const std::int16_t>(m_signed));
}

void SampleProcessor::finish()
{
    if (m_finished) return;
    m_finished = true;
    make_room();
    if (m_resampler) {
        m_mono.clear();
        resample(true);
    }
}

std::span<const float> SampleProcessor::next_chunk()
{
    std::size_t count = std::min(waiting(), PCM_CHUNK_VALUES);
    if (count < PCM_CHUNK_VALUES && !m_finished) return {};
    std::span<const float> chunk(m_ready.data() + m_ready_start, count);
    m_ready_start += count;
    return chunk;
}

OrderedJson waveform_payload(std::string_view channel, std::span<const float> values, float divisor)
{
    OrderedJson samples = OrderedJson::array();
    auto& array = samples.get_ref<OrderedJson::array_t&>();
    array.reserve(values.size());
    for (float value : values) {
        float scaled = value / divisor;
        if (std::isfinite(scaled))
            array.emplace_back(static_cast<double>(scaled));
        else
            array.emplace_back(nullptr);
    }
    return OrderedJson{{"channel", channel}, {"samples", std::move(samples)}};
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

EventDelivery audio_event_delivery(std::string_view event, std::string_view channel)
{
    if (event == WAVEFORM_EVENT) return EventDelivery::latest(std::string(channel));
    return EventDelivery::gathered();
}

EventDelivery relayed_event_delivery(std::string_view event, const Json& payload)
{
    if (event != WAVEFORM_EVENT || !payload.is_object()) return EventDelivery::in_order();
    // Bars without a channel still replace the others without one.
    auto channel = payload.find("channel");
    return EventDelivery::latest(channel == payload.end() ? std::string() : channel->dump());
}

void emit_pcm_base64(EventSink& sink, std::span<const std::int16_t> pcm, std::string_view channel)
{
    sink.emit(PCM_EVENT, pcm_payload(channel, pcm), audio_event_delivery(PCM_EVENT, channel));
}

namespace {

// Sends every piece that is complete.
void send_chunks(EventSink& sink, SampleProcessor& processor, std::string_view channel)
{
    // A 16-bit stream's waveform shows its PCM values scaled by 1/32767, so -32768 gives a little
    // below -1; a float stream's shows the values as they are, unclamped.
    const bool integer = processor.integer_values();
    for (std::span<const float> chunk = processor.next_chunk(); !chunk.empty(); chunk = processor.next_chunk()) {
        if (sink.has_listeners(WAVEFORM_EVENT))
            sink.emit(WAVEFORM_EVENT, waveform_payload(channel, chunk, integer ? PCM_SCALE : 1.0F),
                      audio_event_delivery(WAVEFORM_EVENT, channel));
        if (!sink.has_listeners(PCM_EVENT)) continue;
        std::array<std::int16_t, PCM_CHUNK_VALUES> pcm;
        if (integer)
            std::ranges::transform(chunk, pcm.begin(), [](float v) { return static_cast<std::int16_t>(v); });
        else
            std::ranges::transform(chunk, pcm.begin(), pcm_from_float);
        emit_pcm_base64(sink, std::span<const std::int16_t>(pcm.data(), chunk.size()), channel);
    }
}

}  // namespace

void process_samples_float(EventSink& sink, SampleProcessor& processor, std::span<const float> samples,
                           std::string_view channel)
{
    processor.push(samples);
    send_chunks(sink, processor, channel);
}

void process_samples_int16(EventSink& sink, SampleProcessor& processor, std::span<const std::int16_t> samples,
                           std::string_view channel)
{
    processor.push(samples);
    send_chunks(sink, processor, channel);
}

void process_samples_uint16(EventSink& sink, SampleProcessor& processor, std::span<const std::uint16_t> samples,
                            std::string_view channel)
{
    processor.push(samples);
    send_chunks(sink, processor, channel);
}

void flush_samples(EventSink& sink, SampleProcessor& processor, std::string_view channel)
{
    processor.finish();
    send_chunks(sink, processor, channel);
}

}  // namespace kestro
