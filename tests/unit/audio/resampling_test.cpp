// Every device format yields 16 kHz mono of the true signal: a known tone keeps its frequency,
// the rate is 16,000 values per second, and a tone above 8 kHz does not fold into the speech band.
#include "audio/capture_state.h"
#include "audio_test_support.h"
#include "platform/sim/audio_sim.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kestro {
namespace {

using test::RecordingSink;

struct Format {
    const char* name;
    StreamFormat format;
};

// Captures `seconds` of a tone from a device of `format`, fed in 10 ms buffers, and returns the
// PCM values of each buffer's event.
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
    for (std::size_t first = 0; first < total; first += per_buffer) {
        std::size_t frames = std::min(per_buffer, total - first);
        std::vector<float> tone = test::sine(frequency, format.sample_rate, frames, format.channels, 0.5, first);
        switch (format.sample_type) {
        case SampleType::f32: stream->deliver(std::move(tone)); break;
        case SampleType::i16: {
            std::vector<std::int16_t> ints(tone.size());
            for (std::size_t i = 0; i < tone.size(); ++i) ints[i] = static_cast<std::int16_t>(tone[i] * 32767.0F);
            stream->deliver(std::move(ints));
            break;
        }
        case SampleType::u16: {
            std::vector<std::uint16_t> ints(tone.size());
            for (std::size_t i = 0; i < tone.size(); ++i)
                ints[i] = static_cast<std::uint16_t>(std::lrint(tone[i] * 32767.0F) + 32768);
            stream->deliver(std::move(ints));
            break;
        }
        default: ADD_FAILURE() << "no such test format";
        }
    }
    EXPECT_TRUE(stream->wait_idle());
    EXPECT_TRUE(capture.stop_capture("mic").has_value());
    std::vector<std::vector<std::int16_t>> chunks;
    for (const auto& event : sink.events())
        if (event.name == "audio_pcm_base64") chunks.push_back(test::decode_pcm(event.payload["data"]));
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

class Resampling : public ::testing::TestWithParam<Format> { };

TEST_P(Resampling, AToneKeepsItsFrequencyAtSixteenThousandValuesPerSecond)
{
    const StreamFormat& format = GetParam().format;
    constexpr double SECONDS = 3.0;
    auto chunks = capture_tone(format, 1000.0, SECONDS);
    ASSERT_EQ(chunks.size(), 300U) << "one event pair per buffer";
    // The resampler holds back its filter's delay (a few tens of milliseconds) at the start; the
    // rate is counted after the first second.
    double rate = static_cast<double>(joined(chunks, 100).size()) / (SECONDS - 1.0);
    EXPECT_NEAR(rate, 16000.0, 160.0);

    std::vector<double> values = settled(joined(chunks));
    EXPECT_NEAR(test::dominant_frequency(values, 16000.0), 1000.0, 10.0);
    // Amplitude 0.5 of full scale, whatever the channel count.
    EXPECT_NEAR(test::rms(values), 0.5 * 32767.0 / std::sqrt(2.0), 0.02 * 32767.0);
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
    {"48kHzMonoFloat", {1, 48000, SampleType::f32}},     {"96kHzStereoFloat", {2, 96000, SampleType::f32}},
    {"48kHz6ChannelFloat", {6, 48000, SampleType::f32}}, {"48kHzStereoUnsigned16Bit", {2, 48000, SampleType::u16}},
};

std::vector<Format> with_upsampling()
{
    std::vector<Format> formats = DEVICE_FORMATS;
    formats.push_back({"8kHzMono16Bit", {1, 8000, SampleType::i16}});  // below 16 kHz the stream is upsampled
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
    EXPECT_EQ(test::pcm_of(sink.events(), "mic"), fed);
    EXPECT_EQ(sink.count(), 10U);
}

}  // namespace
}  // namespace kestro
