// Every device format yields 16 kHz mono of the true signal: a known tone keeps its frequency,
// the rate is 16,000 values per second, and a tone above 8 kHz does not fold into the speech band.
#include "audio/capture_state.h"
#include "audio_test_support.h"
#include "platform/sim/audio_sim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <variant>

namespace kestro {
namespace {

using test::RecordingSink;

struct Format {
    const char* name;
    StreamFormat format;
    // The most audio that may wait unsent: what the resampler's filter needs at this rate (about
    // 15 ms at 44.1 and 48 kHz, 30 ms at 96 kHz, 52 ms when upsampling 8 kHz) and one piece.
    double max_held_ms = 40.0;
};

// `frames` frames of a tone in the format's sample type, the first one being frame `first`.
SimStream::Buffer tone_buffer(const StreamFormat& format, double frequency, std::size_t frames, std::size_t first)
{
    std::vector<float> tone = test::sine(frequency, format.sample_rate, frames, format.channels, 0.5, first);
    switch (format.sample_type) {
        case SampleType::i16: {
            std::vector<std::int16_t> ints(tone.size());
            for (std::size_t i = 0; i < tone.size(); ++i) ints[i] = static_cast<std::int16_t>(tone[i] * 32767.0F);
            return ints;
        }
        case SampleType::u16: {
            std::vector<std::uint16_t> ints(tone.size());
            for (std::size_t i = 0; i < tone.size(); ++i)
                ints[i] = static_cast<std::uint16_t>(std::lrint(tone[i] * 32767.0F) + 32768);
            return ints;
        }
        default:
            return tone;
    }
}

// Captures `seconds` of a tone from a device of `format`, fed in 10 ms buffers, stops, and returns
// the PCM values of each event.
std::vector<std::vector<std::int16_t>> capture_tone(const StreamFormat& format, double frequency, double seconds)
{
    SimAudioPort port;
    RecordingSink sink;
    AudioCapture capture(port, sink);
    port.add_device({"mic", AudioDirection::capture, "Microphone", format});
    port.set_default_capture("mic");
    EXPECT_TRUE(capture.start_capture("mic").has_value());
    auto stream = port.stream_on("mic");
    if (!stream) return {};

    const auto total = static_cast<std::size_t>(format.sample_rate * seconds);
    const std::size_t per_buffer = format.sample_rate / 100;
    for (std::size_t first = 0; first < total; first += per_buffer)
        stream->deliver(tone_buffer(format, frequency, std::min(per_buffer, total - first), first));
    EXPECT_TRUE(stream->wait_idle());
    EXPECT_TRUE(capture.stop_capture("mic").has_value());
    std::vector<std::vector<std::int16_t>> chunks;
    for (const auto& event : test::named(sink.events(), "audio_pcm_base64"))
        chunks.push_back(test::decode_pcm(event.payload["data"]));
    return chunks;
}

std::vector<std::int16_t> joined(const std::vector<std::vector<std::int16_t>>& chunks, std::size_t first = 0)
{
    std::vector<std::int16_t> all;
    for (std::size_t i = first; i < chunks.size(); ++i) all.insert(all.end(), chunks[i].begin(), chunks[i].end());
    return all;
}

// The values after the resampler's start-up, as doubles.
std::vector<double> settled(const std::vector<std::int16_t>& pcm)
{
    constexpr std::size_t SKIP = TARGET_SAMPLE_RATE / 10;
    if (pcm.size() <= SKIP) return {};
    return {pcm.begin() + SKIP, pcm.end()};
}

void PrintTo(const Format& format, std::ostream* out)
{
    *out << format.name;
}

class Resampling : public ::testing::TestWithParam<Format> {};

TEST_P(Resampling, AToneKeepsItsFrequencyAtSixteenThousandValuesPerSecond)
{
    const StreamFormat& format = GetParam().format;
    constexpr double SECONDS = 3.0;
    auto chunks = capture_tone(format, 1000.0, SECONDS);
    ASSERT_FALSE(chunks.empty());
    for (std::size_t i = 0; i + 1 < chunks.size(); ++i) ASSERT_EQ(chunks[i].size(), PCM_CHUNK_VALUES) << i;
    ASSERT_FALSE(chunks.back().empty());
    // With what the stop handed over, every frame the device delivered is in the events.
    std::vector<std::int16_t> all = joined(chunks);
    EXPECT_NEAR(static_cast<double>(all.size()), SECONDS * 16000.0, 1.0);

    std::vector<double> values = settled(all);
    EXPECT_NEAR(test::dominant_frequency(values, 16000.0), 1000.0, 10.0);
    // Amplitude 0.5 of full scale, whatever the channel count.
    constexpr double RMS = 0.5 * 32767.0 / 1.4142135623730951;
    EXPECT_NEAR(test::rms(values), RMS, 0.02 * 32767.0);
    // The tone goes on to the end: the last 10 ms are no silence.
    std::vector<double> last(all.end() - 160, all.end());
    EXPECT_GT(test::rms(last), 0.7 * RMS);
}

// Buffers of uneven sizes, as a sound server may hand them over, still leave in pieces of 20 ms,
// and little audio waits at any time: what the resampler needs for its filter and less than one
// piece.
TEST_P(Resampling, UnevenBuffersLeaveInEvenPiecesWithLittleHeldBack)
{
    const StreamFormat& format = GetParam().format;
    auto processor = std::move(*SampleProcessor::create(format.sample_rate, format.channels));
    RecordingSink sink;
    const std::size_t period = format.sample_rate / 50;
    const std::vector<std::size_t> sizes = {period, period, 1, period - 1, 3 * period, period / 2, 0, period + 7};
    std::size_t frames = 0;
    std::size_t sent = 0;
    double most_held = 0.0;
    for (std::size_t b = 0; frames < 2 * format.sample_rate; ++b) {
        std::size_t n = sizes[b % sizes.size()];
        std::visit(
            [&](const auto& samples) {
                using T = typename std::decay_t<decltype(samples)>::value_type;
                if constexpr (std::is_same_v<T, float>) process_samples_float(sink, *processor, samples, "mic");
                if constexpr (std::is_same_v<T, std::int16_t>) process_samples_int16(sink, *processor, samples, "mic");
                if constexpr (std::is_same_v<T, std::uint16_t>)
                    process_samples_uint16(sink, *processor, samples, "mic");
            },
            tone_buffer(format, 440.0, n, frames));
        frames += n;
        auto pcm = test::named(sink.events(), "audio_pcm_base64");
        for (std::size_t e = 0; e < pcm.size(); ++e)
            ASSERT_EQ(test::decode_pcm(pcm[e].payload["data"]).size(), PCM_CHUNK_VALUES) << "buffer " << b;
        sent = pcm.size() * PCM_CHUNK_VALUES;
        ASSERT_LT(processor->waiting(), PCM_CHUNK_VALUES) << "a whole piece waits after buffer " << b;
        double owed = static_cast<double>(frames) * TARGET_SAMPLE_RATE / format.sample_rate;
        most_held = std::max(most_held, owed - static_cast<double>(sent));
    }
    EXPECT_LE(most_held, GetParam().max_held_ms * TARGET_SAMPLE_RATE / 1000.0) << "values held back at most";

    flush_samples(sink, *processor, "mic");
    auto events = sink.events();
    ASSERT_EQ(events.size() % 2, 0U);
    std::size_t values = 0;
    for (std::size_t e = 0; e < events.size(); e += 2) {
        ASSERT_EQ(events[e].name, "audio_waveform");
        ASSERT_EQ(events[e + 1].name, "audio_pcm_base64");
        std::size_t n = test::decode_pcm(events[e + 1].payload["data"]).size();
        ASSERT_GT(n, 0U);
        ASSERT_EQ(events[e].payload["samples"].size(), n);
        values += n;
    }
    EXPECT_NEAR(static_cast<double>(values), static_cast<double>(frames) * TARGET_SAMPLE_RATE / format.sample_rate,
                1.0);
}

class AliasSuppression : public ::testing::TestWithParam<Format> {};

TEST_P(AliasSuppression, AToneAboveEightKilohertzIsSuppressed)
{
    const StreamFormat& format = GetParam().format;
    std::vector<double> reference = settled(joined(capture_tone(format, 1000.0, 1.0)));
    std::vector<double> alias = settled(joined(capture_tone(format, 12000.0, 1.0)));
    ASSERT_FALSE(alias.empty());
    double suppression = 20.0 * std::log10(std::max(test::rms(alias), 1e-9) / test::rms(reference));
    EXPECT_LE(suppression, -40.0) << "dB below a tone of the same amplitude in the band";
}

const std::vector<Format> DEVICE_FORMATS = {
    {"48kHzStereoFloat", {2, 48000, SampleType::f32}},   {"44kHzStereo16Bit", {2, 44100, SampleType::i16}},
    {"48kHzMonoFloat", {1, 48000, SampleType::f32}},     {"96kHzStereoFloat", {2, 96000, SampleType::f32}, 50.0},
    {"48kHz6ChannelFloat", {6, 48000, SampleType::f32}}, {"48kHzStereoUnsigned16Bit", {2, 48000, SampleType::u16}},
};

std::vector<Format> with_upsampling()
{
    std::vector<Format> formats = DEVICE_FORMATS;
    // Below 16 kHz (a headset's narrow-band microphone) the stream is upsampled.
    formats.push_back({"8kHzMono16Bit", {1, 8000, SampleType::i16}, 72.0});
    return formats;
}

const auto FORMAT_NAME = [](const auto& info) { return std::string(info.param.name); };

INSTANTIATE_TEST_SUITE_P(DeviceFormats, Resampling, ::testing::ValuesIn(with_upsampling()), FORMAT_NAME);
// A 12 kHz tone needs a rate above 24 kHz.
INSTANTIATE_TEST_SUITE_P(DeviceFormats, AliasSuppression, ::testing::ValuesIn(DEVICE_FORMATS), FORMAT_NAME);

TEST(Resampling, SixteenKilohertzMonoPassesThroughUnchanged)
{
    SimAudioPort port;
    RecordingSink sink;
    AudioCapture capture(port, sink);
    port.add_device({"mic", AudioDirection::capture, "Microphone", StreamFormat{1, 16000, SampleType::i16}});
    port.set_default_capture("mic");
    ASSERT_TRUE(capture.start_capture("mic"));
    std::vector<std::int16_t> fed;
    for (int b = 0; b < 5; ++b) {
        std::vector<std::int16_t> buffer(160 + b);
        for (std::size_t i = 0; i < buffer.size(); ++i)
            buffer[i] = static_cast<std::int16_t>((b * 1000 + i * 37) % 65536);
        fed.insert(fed.end(), buffer.begin(), buffer.end());
        port.stream_on("mic")->deliver(std::move(buffer));
    }
    ASSERT_TRUE(port.stream_on("mic")->wait_idle());
    ASSERT_TRUE(capture.stop_capture("mic"));
    EXPECT_EQ(test::pcm_of(sink.events(), "mic"), fed);
    EXPECT_EQ(sink.count(), 6U) << "810 values: two pieces of 320 and the rest at the stop";
}

}  // namespace
}  // namespace kestro
