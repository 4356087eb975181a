// Sample processing of one capture buffer, as a multiple of real time on one core and as time per
// buffer, for a 48 kHz stereo float stream and a 44.1 kHz stereo 16-bit stream in 20 ms buffers
// (the PulseAudio layer's period), side by side with:
//   - pair_decimate: the plain processing without a filter (pair consecutive samples, keep every
//     rate/16000-th value), the baseline;
//   - soxr_mono: the resampler alone on the same frames mixed down, the limit of the mix-down and
//     resampling step; soxr_interleaved: the resampler on the interleaved input as it comes.
// "values" runs up to the 16-bit values (mix-down, resampling, conversion); "events" adds the two
// payloads and their JSON text, which the shell writes on the capture thread; "events_ours/pcm_only"
// is the same while no page listens to the waveform (translation without the microphone test).
#include "audio/sample_processing.h"

#include <benchmark/benchmark.h>
#include <sched.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace {

using namespace kestro;

constexpr double BUFFER_SECONDS = 0.020;

// Writes the payloads' JSON text, as the shell does before it posts an event to the main thread.
// By default a page listens to both events (the microphone test with translation running);
// while translating alone nobody listens to "audio_waveform".
class TextSink final : public EventSink {
public:
    explicit TextSink(bool waveform_listened = true) : m_waveform_listened(waveform_listened) {}

    void emit(const std::string& event, OrderedJson payload, const EventDelivery&) override
    {
        std::string text = payload.dump();
        benchmark::DoNotOptimize(text.data());
        m_bytes += text.size() + event.size();
    }
    bool has_listeners(std::string_view event) const override
    {
        return m_waveform_listened || event != "audio_waveform";
    }
    std::size_t m_bytes = 0;

private:
    bool m_waveform_listened;
};

struct Input {
    std::uint32_t rate;
    std::uint16_t channels;
    std::size_t frames;
};

constexpr Input FLOAT_48K{48000, 2, 960};
constexpr Input INT16_44K{44100, 2, 882};

std::vector<float> float_buffer(const Input& input, std::size_t index)
{
    std::vector<float> samples(input.frames * input.channels);
    for (std::size_t i = 0; i < input.frames; ++i) {
        double t = static_cast<double>(index * input.frames + i) / input.rate;
        for (std::size_t c = 0; c < input.channels; ++c)
            samples[i * input.channels + c] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 440.0 * t) +
                                                                 0.1 * std::sin(2 * std::numbers::pi * 3100.0 * t + c));
    }
    return samples;
}

std::vector<std::int16_t> int16_buffer(const Input& input, std::size_t index)
{
    std::vector<float> floats = float_buffer(input, index);
    std::vector<std::int16_t> samples(floats.size());
    std::ranges::transform(floats, samples.begin(), [](float v) { return static_cast<std::int16_t>(v * 32767.0F); });
    return samples;
}

// A few different buffers in turn, so that the branch predictor does not learn one.
template <class T>
std::vector<std::vector<T>> buffers(const Input& input, std::vector<T> (*make)(const Input&, std::size_t))
{
    std::vector<std::vector<T>> all;
    for (std::size_t i = 0; i < 8; ++i) all.push_back(make(input, i));
    return all;
}

void report(benchmark::State& state, const Input& input)
{
    state.counters["x_realtime"] =
        benchmark::Counter(BUFFER_SECONDS * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["frames"] = static_cast<double>(input.frames);
}

// --- the baseline: pair consecutive samples, keep every step-th value, no filter --------------

std::vector<float> pair_decimate(std::span<const float> samples, std::uint32_t rate)
{
    std::size_t pairs = (samples.size() + 1) / 2;
    std::size_t step = rate / TARGET_SAMPLE_RATE;
    std::vector<float> kept;
    kept.reserve(pairs / step + 1);
    for (std::size_t p = 0; p < pairs; p += step) {
        float a = samples[2 * p];
        float b = 2 * p + 1 < samples.size() ? samples[2 * p + 1] : 0.0F;
        kept.push_back((a + b) * 0.5F);
    }
    return kept;
}

std::vector<std::int16_t> pair_decimate(std::span<const std::int16_t> samples, std::uint32_t rate)
{
    std::size_t pairs = (samples.size() + 1) / 2;
    std::size_t step = rate / TARGET_SAMPLE_RATE;
    std::vector<std::int16_t> kept;
    kept.reserve(pairs / step + 1);
    for (std::size_t p = 0; p < pairs; p += step) {
        std::int32_t a = samples[2 * p];
        std::int32_t b = 2 * p + 1 < samples.size() ? samples[2 * p + 1] : 0;
        kept.push_back(static_cast<std::int16_t>((a + b) / 2));
    }
    return kept;
}

std::vector<std::int16_t> to_pcm(std::span<const float> values)
{
    std::vector<std::int16_t> pcm(values.size());
    std::ranges::transform(values, pcm.begin(), [](float v) {
        return std::isnan(v) ? std::int16_t{0}
                             : static_cast<std::int16_t>(std::clamp(v * 32767.0F, -32768.0F, 32767.0F));
    });
    return pcm;
}

std::vector<float> to_waveform(std::span<const std::int16_t> pcm)
{
    std::vector<float> waveform(pcm.size());
    std::ranges::transform(pcm, waveform.begin(), [](std::int16_t v) { return static_cast<float>(v) / 32767.0F; });
    return waveform;
}

// --- float, 48 kHz stereo ---------------------------------------------------------------------

void float48k_values_ours(benchmark::State& state)
{
    auto input = buffers(FLOAT_48K, float_buffer);
    auto processor = std::move(*SampleProcessor::create(FLOAT_48K.rate, FLOAT_48K.channels));
    std::size_t i = 0;
    for (auto _ : state) {
        processor->push(std::span<const float>(input[i++ % input.size()]));
        for (auto chunk = processor->next_chunk(); !chunk.empty(); chunk = processor->next_chunk()) {
            auto pcm = to_pcm(chunk);
            benchmark::DoNotOptimize(pcm.data());
        }
    }
    report(state, FLOAT_48K);
}

void float48k_values_pair_decimate(benchmark::State& state)
{
    auto input = buffers(FLOAT_48K, float_buffer);
    std::size_t i = 0;
    for (auto _ : state) {
        auto values = pair_decimate(std::span<const float>(input[i++ % input.size()]), FLOAT_48K.rate);
        auto pcm = to_pcm(values);
        benchmark::DoNotOptimize(pcm.data());
    }
    report(state, FLOAT_48K);
}

soxr_t make_soxr(std::uint32_t rate, unsigned channels)
{
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    return soxr_create(rate, TARGET_SAMPLE_RATE, channels, nullptr, &io, &quality, &runtime);
}

void soxr_alone(benchmark::State& state, const Input& input, std::vector<std::vector<float>> buffers, unsigned channels)
{
    if (channels == 1) {  // the frames mixed down beforehand, outside the measurement
        for (auto& buffer : buffers) {
            std::vector<float> mono(buffer.size() / input.channels);
            for (std::size_t f = 0; f < mono.size(); ++f) mono[f] = (buffer[2 * f] + buffer[2 * f + 1]) * 0.5F;
            buffer = std::move(mono);
        }
    }
    soxr_t soxr = make_soxr(input.rate, channels);
    std::vector<float> out(input.frames * channels);
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& in = buffers[i++ % buffers.size()];
        std::size_t used = 0;
        std::size_t made = 0;
        soxr_process(soxr, in.data(), in.size() / channels, &used, out.data(), out.size() / channels, &made);
        benchmark::DoNotOptimize(out.data());
    }
    soxr_delete(soxr);
    report(state, input);
}

void float48k_values_soxr_mono(benchmark::State& state)
{
    soxr_alone(state, FLOAT_48K, buffers(FLOAT_48K, float_buffer), 1);
}

void float48k_values_soxr_interleaved(benchmark::State& state)
{
    soxr_alone(state, FLOAT_48K, buffers(FLOAT_48K, float_buffer), FLOAT_48K.channels);
}

void float48k_events_ours(benchmark::State& state, bool waveform_listened)
{
    auto input = buffers(FLOAT_48K, float_buffer);
    auto processor = std::move(*SampleProcessor::create(FLOAT_48K.rate, FLOAT_48K.channels));
    TextSink sink(waveform_listened);
    std::size_t i = 0;
    for (auto _ : state) process_samples_float(sink, *processor, input[i++ % input.size()], "system");
    report(state, FLOAT_48K);
}

void float48k_events_pair_decimate(benchmark::State& state)
{
    auto input = buffers(FLOAT_48K, float_buffer);
    TextSink sink;
    std::size_t i = 0;
    for (auto _ : state) {
        auto values = pair_decimate(std::span<const float>(input[i++ % input.size()]), FLOAT_48K.rate);
        sink.emit("audio_waveform", waveform_payload("system", values),
                  audio_event_delivery("audio_waveform", "system"));
        emit_pcm_base64(sink, to_pcm(values), "system");
    }
    report(state, FLOAT_48K);
}

// --- 16-bit, 44.1 kHz stereo ------------------------------------------------------------------

void int16_44k_values_ours(benchmark::State& state)
{
    auto input = buffers(INT16_44K, int16_buffer);
    auto processor = std::move(*SampleProcessor::create(INT16_44K.rate, INT16_44K.channels));
    std::size_t i = 0;
    for (auto _ : state) {
        processor->push(std::span<const std::int16_t>(input[i++ % input.size()]));
        for (auto chunk = processor->next_chunk(); !chunk.empty(); chunk = processor->next_chunk()) {
            std::vector<std::int16_t> pcm(chunk.begin(), chunk.end());
            auto waveform = to_waveform(pcm);
            benchmark::DoNotOptimize(waveform.data());
        }
    }
    report(state, INT16_44K);
}

void int16_44k_values_pair_decimate(benchmark::State& state)
{
    auto input = buffers(INT16_44K, int16_buffer);
    std::size_t i = 0;
    for (auto _ : state) {
        auto pcm = pair_decimate(std::span<const std::int16_t>(input[i++ % input.size()]), INT16_44K.rate);
        auto waveform = to_waveform(pcm);
        benchmark::DoNotOptimize(waveform.data());
    }
    report(state, INT16_44K);
}

std::vector<std::vector<float>> int16_as_float(const Input& input)
{
    std::vector<std::vector<float>> all;
    for (auto& buffer : buffers(input, int16_buffer)) all.emplace_back(buffer.begin(), buffer.end());
    return all;
}

void int16_44k_values_soxr_mono(benchmark::State& state)
{
    soxr_alone(state, INT16_44K, int16_as_float(INT16_44K), 1);
}

void int16_44k_values_soxr_interleaved(benchmark::State& state)
{
    soxr_alone(state, INT16_44K, int16_as_float(INT16_44K), INT16_44K.channels);
}

void int16_44k_events_ours(benchmark::State& state, bool waveform_listened)
{
    auto input = buffers(INT16_44K, int16_buffer);
    auto processor = std::move(*SampleProcessor::create(INT16_44K.rate, INT16_44K.channels));
    TextSink sink(waveform_listened);
    std::size_t i = 0;
    for (auto _ : state) process_samples_int16(sink, *processor, input[i++ % input.size()], "system");
    report(state, INT16_44K);
}

void int16_44k_events_pair_decimate(benchmark::State& state)
{
    auto input = buffers(INT16_44K, int16_buffer);
    TextSink sink;
    std::size_t i = 0;
    for (auto _ : state) {
        auto pcm = pair_decimate(std::span<const std::int16_t>(input[i++ % input.size()]), INT16_44K.rate);
        sink.emit("audio_waveform", waveform_payload("system", to_waveform(pcm)),
                  audio_event_delivery("audio_waveform", "system"));
        emit_pcm_base64(sink, pcm, "system");
    }
    report(state, INT16_44K);
}

BENCHMARK(float48k_values_ours);
BENCHMARK(float48k_values_pair_decimate);
BENCHMARK(float48k_values_soxr_mono);
BENCHMARK(float48k_values_soxr_interleaved);
BENCHMARK_CAPTURE(float48k_events_ours, both_listened, true);
BENCHMARK_CAPTURE(float48k_events_ours, pcm_only, false);
BENCHMARK(float48k_events_pair_decimate);
BENCHMARK(int16_44k_values_ours);
BENCHMARK(int16_44k_values_pair_decimate);
BENCHMARK(int16_44k_values_soxr_mono);
BENCHMARK(int16_44k_values_soxr_interleaved);
BENCHMARK_CAPTURE(int16_44k_events_ours, both_listened, true);
BENCHMARK_CAPTURE(int16_44k_events_ours, pcm_only, false);
BENCHMARK(int16_44k_events_pair_decimate);

}  // namespace

int main(int argc, char** argv)
{
    // One core: the capture thread is one thread.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    sched_setaffinity(0, sizeof one, &one);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
