// The audio commands on the PulseAudio layer against a real server: a microphone (a source fed by
// a null sink) and speakers (a null sink), each with a known tone playing.
#include "app/command_table.h"
#include "app/runtime.h"
#include "audio/audio_commands.h"
#include "audio_test_support.h"
#include "platform/pulse/pulse_audio.h"
#include "pulse_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace kestro {
namespace {

using namespace std::chrono_literals;
using test::RecordedEvent;

// The microphone records at 48 kHz mono float, the speakers play at 44.1 kHz stereo 16-bit, so
// both resampling paths run.
const std::string SCRIPT = R"(
load-module module-null-sink sink_name=mic_feed format=float32le rate=48000 channels=2 sink_properties='device.description="Microphone Feed"'
load-module module-remap-source source_name=test_mic master=mic_feed.monitor format=float32le rate=48000 channels=1 channel_map=mono source_properties='device.description="Test Microphone"'
load-module module-null-sink sink_name=speakers format=s16le rate=44100 channels=2 sink_properties='device.description="Test Speakers"'
set-default-sink speakers
set-default-source test_mic
)";

struct Reply {
    bool ok;
    std::string text;
};

class PulseCapture : public ::testing::Test {
protected:
    PulseCapture() : port(make_pulse_audio_port({.server = server.address()})), capture(*port, sink)
    {
        add_audio_commands(commands, capture);
    }

    Reply call(const std::string& command, Json args = Json::object())
    {
        std::optional<Reply> reply;
        Responder responder([&reply](bool ok, std::string text) {
            Json value = ok ? Json::parse(text) : Json(std::move(text));
            reply = Reply{ok, value.is_string() ? value.get<std::string>() : value.dump()};
        });
        EXPECT_TRUE(commands.dispatch(Invoke{command, std::move(args), "main", responder}));
        EXPECT_TRUE(reply) << command;
        return reply.value_or(Reply{false, "no answer"});
    }

    // The PCM values of `channel` once there are at least `count`; empty when the deadline passed.
    std::vector<std::int16_t> wait_for_pcm(const std::string& channel, std::size_t count,
                                           std::chrono::seconds deadline = 20s)
    {
        bool enough = sink.wait_until(
            [&](const std::vector<RecordedEvent>& events) { return test::pcm_of(events, channel).size() >= count; },
            deadline);
        return enough ? test::pcm_of(sink.events(), channel) : std::vector<std::int16_t>{};
    }

    test::PulseServer server{SCRIPT};
    test::RecordingSink sink;
    std::unique_ptr<AudioPort> port;
    AudioCapture capture;
    Runtime runtime{1};
    CommandTable commands{runtime};
};

// The values after the resampler has settled, as doubles.
std::vector<double> settled(const std::vector<std::int16_t>& pcm)
{
    return {pcm.begin() + std::min<std::size_t>(pcm.size(), 4000), pcm.end()};
}

// Values per second of the channel's PCM between its first and last event, by the wall clock.
double rate_of(const std::vector<RecordedEvent>& events, const std::string& channel)
{
    std::optional<std::chrono::steady_clock::time_point> first;
    std::chrono::steady_clock::time_point last;
    std::size_t values = 0;
    for (const auto& event : events) {
        if (event.name != "audio_pcm_base64" || event.payload["channel"] != channel) continue;
        std::size_t n = test::decode_pcm(event.payload["data"]).size();
        if (!first) {
            first = event.at;  // the values of the first event were captured before it
        } else {
            values += n;
        }
        last = event.at;
    }
    double seconds = std::chrono::duration<double>(last - first.value_or(last)).count();
    return seconds > 0 ? static_cast<double>(values) / seconds : 0.0;
}

TEST_F(PulseCapture, DevicesAreListedByTheirDescriptions)
{
    Reply devices = call("get_audio_devices");
    ASSERT_TRUE(devices.ok) << devices.text;
    // The monitors are no microphones; every sink is a render device.
    EXPECT_EQ(devices.text,
              R"({"microphones":["Test Microphone"],"system_audio":["Microphone Feed","Test Speakers"]})");
}

TEST_F(PulseCapture, BothChannelsDeliverSixteenKilohertzOfTheirOwnTone)
{
    test::Tone voice(server.address(), "mic_feed", 1000.0);
    test::Tone music(server.address(), "speakers", 440.0, 44100);

    EXPECT_EQ(call("start_audio_capture", {{"channel", "mic"}}).text, "mic 音频采集已启动");
    EXPECT_EQ(call("start_audio_capture", {{"channel", "system"}}).text, "system 音频采集已启动");
    EXPECT_EQ(call("get_capture_status").text, R"({"mic_capturing":true,"system_capturing":true})");
    EXPECT_EQ(capture.recorded_format("mic")->sample_rate, 48000U);
    EXPECT_EQ(capture.recorded_format("mic")->channels, 1);
    EXPECT_EQ(capture.recorded_format("system")->sample_rate, 44100U);
    EXPECT_EQ(capture.recorded_format("system")->channels, 2);

    // Two seconds of each channel.
    std::vector<std::int16_t> mic = wait_for_pcm("mic", 32000);
    std::vector<std::int16_t> system = wait_for_pcm("system", 32000);
    ASSERT_FALSE(mic.empty()) << "no mic samples in time";
    ASSERT_FALSE(system.empty()) << "no system samples in time";

    EXPECT_NEAR(test::dominant_frequency(settled(mic), 16000.0), 1000.0, 10.0);
    EXPECT_NEAR(test::dominant_frequency(settled(system), 16000.0), 440.0, 10.0);
    EXPECT_GT(test::rms(settled(mic)), 0.25 * 32767.0) << "the tone, not silence";
    auto events = sink.events();
    EXPECT_NEAR(rate_of(events, "mic"), 16000.0, 1600.0);
    EXPECT_NEAR(rate_of(events, "system"), 16000.0, 1600.0);

    // One buffer per period of about 20 ms: not the server's default of seconds, and not the
    // few frames a sink renders at a time, which would flood the pages with events.
    std::vector<std::size_t> sizes;
    for (const auto& event : events)
        if (event.name == "audio_pcm_base64") sizes.push_back(test::decode_pcm(event.payload["data"]).size());
    std::ranges::sort(sizes);
    ASSERT_FALSE(sizes.empty());
    EXPECT_GE(sizes[sizes.size() / 2], 160U) << "median values per buffer";
    EXPECT_LE(sizes.back(), 1600U) << "largest values per buffer";

    EXPECT_EQ(call("stop_audio_capture", {{"channel", "system"}}).text, "system 音频采集已停止");
    auto count_of = [](const std::vector<RecordedEvent>& events, const char* channel) {
        std::size_t n = 0;
        for (const auto& event : events) n += event.payload["channel"] == channel;
        return n;
    };
    std::size_t system_after_stop = count_of(sink.events(), "system");
    // The mic keeps delivering; half a second of it is time enough for a late system event.
    std::size_t mic_now = count_of(sink.events(), "mic");
    ASSERT_TRUE(sink.wait_until(
        [&](const std::vector<RecordedEvent>& events) { return count_of(events, "mic") > mic_now + 50; }, 10s));
    EXPECT_EQ(count_of(sink.events(), "system"), system_after_stop);
    EXPECT_EQ(call("stop_audio_capture", {{"channel", "mic"}}).text, "mic 音频采集已停止");
    EXPECT_EQ(call("get_capture_status").text, R"({"mic_capturing":false,"system_capturing":false})");
}

TEST_F(PulseCapture, AnUnpluggedDeviceReportsOneLineAndAStopAndStartFollowsTheNewDefault)
{
    ASSERT_EQ(call("start_audio_capture", {{"channel", "system"}}).text, "system 音频采集已启动");
    ASSERT_FALSE(wait_for_pcm("system", 1600).empty());

    int speakers = server.module_index("sink_name=speakers");
    ASSERT_GE(speakers, 0);
    {
        test::StderrTap tap;
        ASSERT_TRUE(server.pactl("unload-module " + std::to_string(speakers)));
        EXPECT_TRUE(tap.wait_for("\n", 10s));
        EXPECT_EQ(tap.text(),
                  "系统音频流错误: The requested device is no longer available. For example, it has been unplugged.\n");
    }
    EXPECT_EQ(call("get_capture_status").text, R"({"mic_capturing":false,"system_capturing":true})");
    EXPECT_EQ(call("start_audio_capture", {{"channel", "system"}}).text, "system 音频采集已启动");
    EXPECT_EQ(capture.recorded_format("system")->sample_rate, 44100U) << "already running: nothing opened";

    EXPECT_EQ(call("stop_audio_capture", {{"channel", "system"}}).text, "system 音频采集已停止");
    ASSERT_TRUE(server.pactl("set-default-sink mic_feed"));
    test::Tone voice(server.address(), "mic_feed", 1000.0);
    sink.clear();
    EXPECT_EQ(call("start_audio_capture", {{"channel", "system"}}).text, "system 音频采集已启动");
    EXPECT_EQ(capture.recorded_format("system")->sample_rate, 48000U);
    std::vector<std::int16_t> system = wait_for_pcm("system", 16000);
    ASSERT_FALSE(system.empty());
    EXPECT_NEAR(test::dominant_frequency(settled(system), 16000.0), 1000.0, 10.0);
}

TEST_F(PulseCapture, AServerThatGoesAwayEndsTheStreamsWithOneLineEach)
{
    ASSERT_EQ(call("start_audio_capture", {{"channel", "mic"}}).text, "mic 音频采集已启动");
    ASSERT_FALSE(wait_for_pcm("mic", 1600).empty());
    {
        test::StderrTap tap;
        server.kill_now();
        EXPECT_TRUE(tap.wait_for("\n", 10s));
        EXPECT_EQ(tap.text(), "麦克风流错误: A backend-specific error has occurred: Connection terminated\n");
    }
    EXPECT_EQ(call("get_capture_status").text, R"({"mic_capturing":true,"system_capturing":false})");
    Reply devices = call("get_audio_devices");
    EXPECT_FALSE(devices.ok);
    EXPECT_TRUE(devices.text.starts_with("Failed to list audio devices: cannot connect to the PulseAudio server: "))
        << devices.text;
    EXPECT_EQ(call("stop_audio_capture", {{"channel", "mic"}}).text, "mic 音频采集已停止");
}

TEST(PulseUnreachable, ListingAndStartFailWithTheReason)
{
    test::RecordingSink sink;
    auto port = make_pulse_audio_port({.server = "unix:/nonexistent/kestro/native", .timeout = 2s});
    AudioCapture capture(*port, sink);
    auto devices = capture.audio_devices();
    ASSERT_FALSE(devices);
    EXPECT_EQ(devices.error(),
              "Failed to list audio devices: cannot connect to the PulseAudio server: Connection refused");
    auto started = capture.start_capture("mic");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(),
              "A backend-specific error has occurred: cannot connect to the PulseAudio server: Connection refused");
    EXPECT_EQ(capture.capture_status(), Json({{"mic_capturing", false}, {"system_capturing", false}}));
}

}  // namespace
}  // namespace kestro
