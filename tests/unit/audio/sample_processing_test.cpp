// Conversion of buffers into the two events: PCM and waveform values, payloads, frames.
#include "audio/base64.h"
#include "audio/capture_callbacks.h"
#include "audio/sample_processing.h"
#include "audio_test_support.h"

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

// The one event pair a buffer gave, checked for name, order and channel.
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

TEST(SampleProcessing, FloatValuesAreScaledClampedAndTruncated)
{
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    RecordingSink sink;
    auto mono16k = processor(16000, 1);
    std::vector<float> buffer = {1.0F, -1.0F, -1.5F, 2.0F, 0.5F, -0.00002F, 0.99999F, nan, inf, -inf};
    process_samples_float(sink, *mono16k, buffer, "mic");
    Events events = pair_of(sink);
    EXPECT_EQ(events.pcm, (std::vector<std::int16_t>{32767, -32767, -32768, 32767, 16383, 0, 32766, 0, 32767, -32768}));
    // The waveform keeps the values as they are; what is not finite is null.
    EXPECT_EQ(events.samples.dump(),
              "[1.0,-1.0,-1.5,2.0,0.5,-1.9999999494757503e-05,0.9999899864196777,null,null,null]");
}

TEST(SampleProcessing, SixteenBitValuesPassAndTheWaveformIsScaled)
{
    RecordingSink sink;
    auto mono16k = processor(16000, 1);
    std::vector<std::int16_t> buffer = {-3, 0, 32767, -32768, 1};
    process_samples_int16(sink, *mono16k, buffer, "system");
    Events events = pair_of(sink, "system");
    EXPECT_EQ(events.pcm, buffer);
    ASSERT_EQ(events.samples.size(), 5U);
    EXPECT_EQ(events.samples[2].get<double>(), 1.0);
    EXPECT_EQ(events.samples[3].get<double>(), static_cast<double>(-32768.0F / 32767.0F));
    EXPECT_NEAR(events.samples[3].get<double>(), -1.0000305, 1e-7);
    EXPECT_EQ(events.samples[0].get<double>(), static_cast<double>(-3.0F / 32767.0F));
}

TEST(SampleProcessing, UnsignedSamplesAreOffsetByFlippingTheTopBit)
{
    RecordingSink sink;
    auto mono16k = processor(16000, 1);
    std::vector<std::uint16_t> buffer = {0, 65535, 32768, 32767};
    process_samples_uint16(sink, *mono16k, buffer, "mic");
    EXPECT_EQ(pair_of(sink).pcm, (std::vector<std::int16_t>{-32768, 32767, 0, -1}));

    // A stereo frame of the two extremes mixes to -1/2, truncated towards zero.
    RecordingSink stereo_sink;
    auto stereo16k = processor(16000, 2);
    process_samples_uint16(stereo_sink, *stereo16k, std::vector<std::uint16_t>{0, 65535}, "mic");
    EXPECT_EQ(pair_of(stereo_sink).pcm, (std::vector<std::int16_t>{0}));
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
        RecordingSink sink;
        auto at16k = processor(16000, c.channels);
        process_samples_int16(sink, *at16k, c.buffer, "mic");
        EXPECT_EQ(pair_of(sink).pcm, c.pcm) << c.channels << " channels";
    }

    RecordingSink sink;
    auto stereo = processor(16000, 2);
    process_samples_float(sink, *stereo, std::vector<float>{0.5F, -0.5F, 1.0F, 0.0F}, "mic");
    EXPECT_EQ(pair_of(sink).samples.dump(), "[0.0,0.5]");
}

TEST(SampleProcessing, AFrameSplitBetweenBuffersIsJoinedAcrossThem)
{
    RecordingSink sink;
    auto stereo = processor(16000, 2);
    process_samples_int16(sink, *stereo, std::vector<std::int16_t>{10, 20, 30}, "mic");
    process_samples_int16(sink, *stereo, std::vector<std::int16_t>{50}, "mic");
    process_samples_int16(sink, *stereo, std::vector<std::int16_t>{-4, -6, 8}, "mic");
    auto events = sink.events();
    ASSERT_EQ(events.size(), 6U) << "one event pair per buffer, also for a buffer without a whole frame";
    EXPECT_EQ(test::decode_pcm(events[1].payload["data"]), (std::vector<std::int16_t>{15}));
    EXPECT_EQ(test::decode_pcm(events[3].payload["data"]), (std::vector<std::int16_t>{40}));
    EXPECT_EQ(test::decode_pcm(events[5].payload["data"]), (std::vector<std::int16_t>{-5}));
}

TEST(SampleProcessing, AnEmptyBufferStillSendsBothEvents)
{
    RecordingSink sink;
    auto resampling = processor(48000, 2);
    process_samples_float(sink, *resampling, {}, "system");
    Events events = pair_of(sink, "system");
    EXPECT_EQ(events.samples, Json::array());
    EXPECT_EQ(events.data, "");
}

TEST(SampleProcessing, ResampledSixteenBitStreamsStayInteger)
{
    RecordingSink sink;
    auto stereo44k = processor(44100, 2);
    std::vector<float> tone = test::sine(1000, 44100, 8820, 2, 0.9);
    std::vector<std::int16_t> buffer(tone.size());
    for (std::size_t i = 0; i < tone.size(); ++i) buffer[i] = static_cast<std::int16_t>(tone[i] * 32767.0F);
    process_samples_int16(sink, *stereo44k, buffer, "mic");
    Events events = pair_of(sink);
    ASSERT_EQ(events.samples.size(), events.pcm.size());
    ASSERT_GT(events.pcm.size(), 2000U);
    for (std::size_t i = 0; i < events.pcm.size(); ++i)
        ASSERT_EQ(events.samples[i].get<double>(), static_cast<double>(events.pcm[i] / 32767.0F)) << i;
}

TEST(SampleProcessing, PcmIsLittleEndianBase64WithPadding)
{
    RecordingSink sink;
    auto mono16k = processor(16000, 1);
    process_samples_int16(sink, *mono16k, std::vector<std::int16_t>{-1, 0x0102, 0x7FFF}, "mic");
    EXPECT_EQ(pair_of(sink).data, "//8CAf9/");  // FF FF 02 01 FF 7F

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

    // 160 values: 320 bytes, 428 characters.
    RecordingSink long_sink;
    process_samples_int16(long_sink, *mono16k, std::vector<std::int16_t>(160, 7), "mic");
    EXPECT_EQ(pair_of(long_sink).data.size(), 428U);
}

TEST(CaptureCallbacks, ABufferIsDroppedWhileTheFlagIsFalse)
{
    RecordingSink sink;
    auto flag = std::make_shared<CapturingFlag>();
    CaptureCallbackContext context{sink, flag, 16000, processor(16000, 1)};
    std::vector<float> buffer = {0.5F};
    on_mic_data_float(context, buffer);
    EXPECT_EQ(sink.count(), 0U);

    flag->set(true);
    on_mic_data_float(context, buffer);
    on_system_data_float(context, buffer);
    std::vector<std::int16_t> ints = {1};
    on_mic_data_int16(context, ints);
    on_system_data_int16(context, ints);
    std::vector<std::uint16_t> unsigned_ints = {1};
    on_mic_data_uint16(context, unsigned_ints);
    on_system_data_uint16(context, unsigned_ints);
    auto events = sink.events();
    ASSERT_EQ(events.size(), 12U);
    const char* channels[] = {"mic", "system"};
    for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].payload["channel"], channels[(i / 2) % 2]) << i;
}

}  // namespace
}  // namespace kestro
