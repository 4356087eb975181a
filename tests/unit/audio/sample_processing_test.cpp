// Conversion of buffers into the two events: PCM and waveform values, payloads, frames, and the
// even 20 ms pieces the values leave in.
#include "audio/sample_processing.h"
#include "audio/capture_callbacks.h"
#include "audio_test_support.h"
#include "encoding/base64.h"

#include <gtest/gtest.h>

#include <limits>

namespace kestro {
namespace {

using test::RecordingSink;

std::unique_ptr<SampleProcessor> processor(std::uint32_t rate, std::uint16_t channels)
{
    auto made = SampleProcessor::create(rate, channels);
    EXPECT_TRUE(made.has_value());
    return std::move(*made);
}

struct Events {
    Json samples;
    std::vector<std::int16_t> pcm;
    std::string data;
};

// The one event pair the sink holds, checked for name, order and channel.
Events pair_of(const RecordingSink& sink, const std::string& channel = "mic")
{
    auto events = sink.events();
    EXPECT_EQ(events.size(), 2U);
    if (events.size() != 2) return {};
    EXPECT_EQ(events[0].name, "audio_waveform");
    EXPECT_EQ(events[1].name, "audio_pcm_base64");
    EXPECT_EQ(events[0].payload["channel"], channel);
    EXPECT_EQ(events[1].payload["channel"], channel);
    std::string data = events[1].payload["data"].get<std::string>();
    return {events[0].payload["samples"], test::decode_pcm(data), data};
}

// A buffer shorter than a piece goes out only when the stream ends.
template <class T>
Events flushed_pair(std::uint32_t rate, std::uint16_t channels, const std::vector<T>& buffer,
                    const std::string& channel = "mic")
{
    RecordingSink sink;
    auto at = processor(rate, channels);
    if constexpr (std::is_same_v<T, float>) process_samples_float(sink, *at, buffer, channel);
    if constexpr (std::is_same_v<T, std::int16_t>) process_samples_int16(sink, *at, buffer, channel);
    if constexpr (std::is_same_v<T, std::uint16_t>) process_samples_uint16(sink, *at, buffer, channel);
    EXPECT_EQ(sink.count(), 0U) << "less than a piece waits";
    flush_samples(sink, *at, channel);
    return pair_of(sink, channel);
}

TEST(SampleProcessing, FloatValuesAreScaledClampedAndTruncated)
{
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    Events events =
        flushed_pair<float>(16000, 1, {1.0F, -1.0F, -1.5F, 2.0F, 0.5F, -0.00002F, 0.99999F, nan, inf, -inf});
    EXPECT_EQ(events.pcm, (std::vector<std::int16_t>{32767, -32767, -32768, 32767, 16383, 0, 32766, 0, 32767, -32768}));
    // The waveform keeps the values as they are; what is not finite is null.
    EXPECT_EQ(events.samples.dump(),
              "[1.0,-1.0,-1.5,2.0,0.5,-1.9999999494757503e-05,0.9999899864196777,null,null,null]");
}

TEST(SampleProcessing, SixteenBitValuesPassAndTheWaveformIsScaled)
{
    std::vector<std::int16_t> buffer = {-3, 0, 32767, -32768, 1};
    Events events = flushed_pair(16000, 1, buffer, "system");
    EXPECT_EQ(events.pcm, buffer);
    ASSERT_EQ(events.samples.size(), 5U);
    EXPECT_EQ(events.samples[2].get<double>(), 1.0);
    EXPECT_EQ(events.samples[3].get<double>(), static_cast<double>(-32768.0F / 32767.0F));
    EXPECT_NEAR(events.samples[3].get<double>(), -1.0000305, 1e-7);
    EXPECT_EQ(events.samples[0].get<double>(), static_cast<double>(-3.0F / 32767.0F));
}

TEST(SampleProcessing, UnsignedSamplesAreOffsetByFlippingTheTopBit)
{
    EXPECT_EQ(flushed_pair<std::uint16_t>(16000, 1, {0, 65535, 32768, 32767}).pcm,
              (std::vector<std::int16_t>{-32768, 32767, 0, -1}));
    // A stereo frame of the two extremes mixes to -1/2, truncated towards zero.
    EXPECT_EQ(flushed_pair<std::uint16_t>(16000, 2, {0, 65535}).pcm, (std::vector<std::int16_t>{0}));
}

TEST(SampleProcessing, FramesMixDownToTheMeanOfTheirChannels)
{
    struct Case {
        std::uint16_t channels;
        std::vector<std::int16_t> buffer;
        std::vector<std::int16_t> pcm;
    };
    for (const auto& c : std::initializer_list<Case>{
             {2, {-3, 0}, {-1}},  // truncated towards zero, not -2
             {2, {100, 200, -7, -8, 32767, 32767}, {150, -7, 32767}},
             {3, {3, 6, 9, -1, -1, -2}, {6, -1}},
             {6, {6, 6, 6, 6, 6, 6, 60, 0, 0, 0, 0, 0}, {6, 10}},
         }) {
        EXPECT_EQ(flushed_pair(16000, c.channels, c.buffer).pcm, c.pcm) << c.channels << " channels";
    }
    EXPECT_EQ(flushed_pair<float>(16000, 2, {0.5F, -0.5F, 1.0F, 0.0F}).samples.dump(), "[0.0,0.5]");
}

TEST(SampleProcessing, AFrameSplitBetweenBuffersIsJoinedAcrossThem)
{
    RecordingSink sink;
    auto stereo = processor(16000, 2);
    process_samples_int16(sink, *stereo, std::vector<std::int16_t>{10, 20, 30}, "mic");
    process_samples_int16(sink, *stereo, std::vector<std::int16_t>{50}, "mic");
    process_samples_int16(sink, *stereo, std::vector<std::int16_t>{-4, -6, 8}, "mic");
    flush_samples(sink, *stereo, "mic");
    EXPECT_EQ(pair_of(sink).pcm, (std::vector<std::int16_t>{15, 40, -5})) << "the lone 8 is no frame";
}

TEST(SampleProcessing, NoEventGoesOutWithoutAudio)
{
    struct Case {
        const char* what;
        std::uint32_t rate;
        std::vector<std::vector<float>> buffers;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"an empty buffer", 16000, {{}}},
             {"an empty buffer while resampling", 48000, {{}}},
             {"half a frame", 16000, {{0.5F}}},
             {"less than the resampler needs for a value", 48000, {{0.5F, 0.5F}, {0.5F, 0.5F}}},
         }) {
        RecordingSink sink;
        auto stereo = processor(c.rate, 2);
        for (const auto& buffer : c.buffers) process_samples_float(sink, *stereo, buffer, "system");
        EXPECT_EQ(sink.count(), 0U) << c.what;
        flush_samples(sink, *stereo, "system");
        for (const auto& event : sink.events())
            EXPECT_FALSE(event.payload.contains("data") && event.payload["data"] == "") << c.what;
        std::size_t flushed = sink.count();
        flush_samples(sink, *stereo, "system");
        EXPECT_EQ(sink.count(), flushed) << c.what << ": a second end sends nothing more";
        process_samples_float(sink, *stereo, std::vector<float>(2000, 0.5F), "system");
        EXPECT_EQ(sink.count(), flushed) << c.what << ": nothing is taken after the end";
    }
}

TEST(SampleProcessing, ResampledSixteenBitStreamsStayInteger)
{
    RecordingSink sink;
    auto stereo44k = processor(44100, 2);
    std::vector<float> tone = test::sine(1000, 44100, 8820, 2, 0.9);
    std::vector<std::int16_t> buffer(tone.size());
    for (std::size_t i = 0; i < tone.size(); ++i) buffer[i] = static_cast<std::int16_t>(tone[i] * 32767.0F);
    process_samples_int16(sink, *stereo44k, buffer, "mic");
    flush_samples(sink, *stereo44k, "mic");
    auto events = sink.events();
    ASSERT_EQ(events.size() % 2, 0U);
    std::size_t values = 0;
    for (std::size_t e = 0; e < events.size(); e += 2) {
        Json samples = events[e].payload["samples"];
        std::vector<std::int16_t> pcm = test::decode_pcm(events[e + 1].payload["data"]);
        ASSERT_EQ(samples.size(), pcm.size());
        for (std::size_t i = 0; i < pcm.size(); ++i)
            ASSERT_EQ(samples[i].get<double>(), static_cast<double>(pcm[i] / 32767.0F)) << e << " " << i;
        values += pcm.size();
    }
    EXPECT_NEAR(static_cast<double>(values), 3200.0, 1.0) << "200 ms at 16 kHz";
}

TEST(SampleProcessing, PcmIsLittleEndianBase64WithPadding)
{
    EXPECT_EQ(flushed_pair<std::int16_t>(16000, 1, {-1, 0x0102, 0x7FFF}).data, "//8CAf9/");  // FF FF 02 01 FF 7F

    struct Case {
        std::string bytes;
        std::string text;
    };
    for (const auto& c : std::initializer_list<Case>{{"", ""},
                                                     {"f", "Zg=="},
                                                     {"fo", "Zm8="},
                                                     {"foo", "Zm9v"},
                                                     {"foob", "Zm9vYg=="},
                                                     {"fooba", "Zm9vYmE="},
                                                     {"foobar", "Zm9vYmFy"},
                                                     {"\xfb\xff\xbf", "+/+/"}}) {
        std::vector<std::uint8_t> bytes(c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(base64_encode(bytes), c.text);
    }

    // A whole piece of 320 values: 640 bytes, 856 characters.
    RecordingSink sink;
    auto mono16k = processor(16000, 1);
    process_samples_int16(sink, *mono16k, std::vector<std::int16_t>(320, 7), "mic");
    EXPECT_EQ(pair_of(sink).data.size(), 856U);
}

// A page that listens to neither event costs no payload; the stream's processing goes on all the
// same, so that the PCM that follows once a page listens is exactly what it would have been.
TEST(SampleProcessing, PayloadsNobodyListensToAreNotBuilt)
{
    RecordingSink reference;
    RecordingSink sink;
    auto always = processor(48000, 2);
    auto toggled = processor(48000, 2);
    sink.set_listened("audio_waveform", false);
    sink.set_listened("audio_pcm_base64", false);
    for (std::size_t b = 0; b < 40; ++b) {
        if (b == 10) sink.set_listened("audio_pcm_base64", true);
        if (b == 30) sink.set_listened("audio_waveform", true);
        std::vector<float> buffer = test::sine(700, 48000, 960, 2, 0.5, b * 960);
        process_samples_float(reference, *always, buffer, "mic");
        std::size_t before = sink.count();
        process_samples_float(sink, *toggled, buffer, "mic");
        if (b < 10) {
            ASSERT_EQ(sink.count(), before) << "buffer " << b;
        }
    }
    auto heard = sink.events();
    auto all = reference.events();
    auto pcm = test::named(heard, "audio_pcm_base64");
    auto all_pcm = test::named(all, "audio_pcm_base64");
    ASSERT_FALSE(pcm.empty());
    ASSERT_LT(pcm.size(), all_pcm.size());
    // The last events of both match one for one.
    for (std::size_t i = 1; i <= pcm.size(); ++i)
        EXPECT_EQ(pcm[pcm.size() - i].payload, all_pcm[all_pcm.size() - i].payload) << i;
    auto waveforms = test::named(heard, "audio_waveform");
    ASSERT_FALSE(waveforms.empty());
    EXPECT_LT(waveforms.size(), pcm.size()) << "no waveform before a page listened to it";
    EXPECT_EQ(heard.back().name, "audio_pcm_base64");
    EXPECT_EQ(heard[heard.size() - 2].name, "audio_waveform");
}

TEST(CaptureCallbacks, ABufferIsDroppedWhileTheFlagIsFalse)
{
    RecordingSink sink;
    auto flag = std::make_shared<CapturingFlag>();
    CaptureCallbackContext context{sink, flag, 16000, processor(16000, 1)};
    std::vector<float> buffer(PCM_CHUNK_VALUES, 0.5F);
    on_mic_data_float(context, buffer);
    EXPECT_EQ(sink.count(), 0U);
    EXPECT_EQ(context.processor->waiting(), 0U) << "not even held back";

    flag->set(true);
    on_mic_data_float(context, buffer);
    on_system_data_float(context, buffer);
    EXPECT_EQ(sink.count(), 4U);

    CaptureCallbackContext int_context{sink, flag, 16000, processor(16000, 1)};
    std::vector<std::int16_t> ints(PCM_CHUNK_VALUES, 1);
    on_mic_data_int16(int_context, ints);
    on_system_data_int16(int_context, ints);
    std::vector<std::uint16_t> unsigned_ints(PCM_CHUNK_VALUES, 1);
    on_mic_data_uint16(int_context, unsigned_ints);
    on_system_data_uint16(int_context, unsigned_ints);
    auto events = sink.events();
    ASSERT_EQ(events.size(), 12U);
    const char* channels[] = {"mic", "system"};
    for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].payload["channel"], channels[(i / 2) % 2]) << i;
}

}  // namespace
}  // namespace kestro
