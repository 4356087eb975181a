// The audio commands on the PulseAudio layer against a real server: a microphone (a source fed by
// a null sink) and speakers (a null sink), each with a known tone playing.
#include "audio_command_fixture.h"
#include "platform/pulse/pulse_audio.h"
#include "pulse_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace kestro {
namespace {

using namespace std::chrono_literals;
using test::PendingReply;
using test::RecordedEvent;
using test::Reply;

// The microphone records at 48 kHz mono float, the speakers play at 44.1 kHz stereo 16-bit, so
// both resampling paths run.
const std::string SCRIPT = R"(
load-module module-null-sink sink_name=mic_feed format=float32le rate=48000 channels=2 sink_properties='device.description="Microphone Feed"'
load-module module-remap-source source_name=test_mic master=mic_feed.monitor format=float32le rate=48000 channels=1 channel_map=mono source_properties='device.description="Test Microphone"'
load-module module-null-sink sink_name=speakers format=s16le rate=44100 channels=2 sink_properties='device.description="Test Speakers"'
set-default-sink speakers
set-default-source test_mic
)";

// The server and its port, made before the fixture that records from them.
struct PulsePort {
    test::PulseServer server{SCRIPT};
    std::unique_ptr<AudioPort> port = make_pulse_audio_port({.server = server.address()});
};

class PulseCapture : protected PulsePort, public test::AudioCommandFixture {
protected:
    PulseCapture() : AudioCommandFixture(*port) {}

    // The PCM values of `channel` once there are at least `count`; empty when the deadline passed.
    std::vector<std::int16_t> wait_for_pcm(const std::string& channel, std::size_t count,
                                           std::chrono::seconds deadline = 20s)
    {
        bool enough = sink.wait_until(
            [&](const std::vector<RecordedEvent>& events) { return test::pcm_of(events, channel).size() >= count; },
            deadline);
        return enough ? test::pcm_of(sink.events(), channel) : std::vector<std::int16_t>{};
    }

    // The stream errors of `channel` so far.
    std::size_t errors_of(const std::string& channel) const
    {
        return test::named(sink.events(), "audio_stream_error", channel).size();
    }
};

// The values after the resampler has settled, as doubles.
std::vector<double> settled(const std::vector<std::int16_t>& pcm)
{
    return {pcm.begin() + std::min<std::size_t>(pcm.size(), 4000), pcm.end()};
}

TEST_F(PulseCapture, DevicesAreListedByTheirDescriptions)
{
    Reply devices = call("get_audio_devices");
    ASSERT_TRUE(devices.ok) << devices.text();
    // The monitors are no microphones; every sink is a render device.
    EXPECT_EQ(devices.text(),
              R"({"microphones":["Test Microphone"],"system_audio":["Microphone Feed","Test Speakers"]})");
}

TEST_F(PulseCapture, BothChannelsDeliverSixteenKilohertzOfTheirOwnTone)
{
    test::Tone voice(server.address(), "mic_feed", 1000.0);
    test::Tone music(server.address(), "speakers", 440.0, 44100);

    EXPECT_EQ(call("start_audio_capture", {{"channel", "mic"}}).text(), "mic 音频采集已启动");
    EXPECT_EQ(call("start_audio_capture", {{"channel", "system"}}).text(), "system 音频采集已启动");
    EXPECT_EQ(call("get_capture_status").text(), R"({"mic_capturing":true,"system_capturing":true})");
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

    // Pieces of 20 ms: not the server's default of seconds, and not the few frames a sink renders
    // at a time, which would flood the pages with events; and never an event without audio.
    for (const char* channel : {"mic", "system"})
        for (const auto& event : test::named(events, "audio_pcm_base64", channel))
            ASSERT_EQ(test::decode_pcm(event.payload["data"]).size(), PCM_CHUNK_VALUES) << channel;

    EXPECT_EQ(call("stop_audio_capture", {{"channel", "system"}}).text(), "system 音频采集已停止");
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
    EXPECT_EQ(call("stop_audio_capture", {{"channel", "mic"}}).text(), "mic 音频采集已停止");
    EXPECT_EQ(call("get_capture_status").text(), R"({"mic_capturing":false,"system_capturing":false})");
}

// A device that goes away (its module unloaded, as when a headset is unplugged) ends the stream
// with one line and one event; the flag stays true, and the next start builds a new stream on the
// new default device.
TEST_F(PulseCapture, AnUnpluggedDeviceIsReportedOnceAndTheNextStartFollowsTheNewDefault)
{
    struct Case {
        std::string channel;
        std::string module;  // the argument that names the module to unload
        std::string line;
        std::string replacement;  // the module loaded in its place, then made the default
        std::string make_default;
        std::string tone_sink;  // where the new device's tone plays
        std::uint32_t new_rate;
    };
    const std::string gone = "The requested device is no longer available. For example, it has been unplugged.";
    const std::vector<Case> cases = {
        {"mic", "source_name=test_mic", "麦克风流错误: " + gone + "\n",
         "module-remap-source source_name=second_mic master=mic_feed.monitor format=s16le rate=44100 channels=1 "
         "channel_map=mono",
         "set-default-source second_mic", "mic_feed", 44100},
        {"system", "sink_name=speakers", "系统音频流错误: " + gone + "\n",
         "module-null-sink sink_name=second_speakers format=float32le rate=48000 channels=2",
         "set-default-sink second_speakers", "second_speakers", 48000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channel);
        ASSERT_EQ(start(c.channel).text(), c.channel + " 音频采集已启动");
        ASSERT_FALSE(wait_for_pcm(c.channel, 1600).empty());

        int module = server.module_index(c.module);
        ASSERT_GE(module, 0);
        {
            test::StderrTap tap;
            ASSERT_TRUE(server.pactl("unload-module " + std::to_string(module)));
            EXPECT_TRUE(tap.wait_for("\n", 10s));
            ASSERT_TRUE(sink.wait_until(
                [&](const auto& events) { return !test::named(events, "audio_stream_error", c.channel).empty(); },
                10s));
            EXPECT_EQ(tap.text(), c.line);
        }
        auto error = test::named(sink.events(), "audio_stream_error", c.channel).front();
        EXPECT_EQ(error.payload, Json({{"channel", c.channel}, {"error", gone}}));
        // The flag stays true after the failure; the next start builds a new stream.
        Json status = Json::parse(call("get_capture_status").text());
        EXPECT_TRUE(status[c.channel + "_capturing"].get<bool>());
        EXPECT_EQ(errors_of(c.channel), 1U) << "one event for the one stream";

        ASSERT_TRUE(server.pactl("load-module " + c.replacement));
        ASSERT_TRUE(server.pactl(c.make_default));
        test::Tone tone(server.address(), c.tone_sink, 660.0, c.new_rate);
        sink.clear();
        EXPECT_EQ(start(c.channel).text(), c.channel + " 音频采集已启动");
        EXPECT_EQ(capture.recorded_format(c.channel)->sample_rate, c.new_rate);
        std::vector<std::int16_t> pcm = wait_for_pcm(c.channel, 16000);
        ASSERT_FALSE(pcm.empty());
        EXPECT_NEAR(test::dominant_frequency(settled(pcm), 16000.0), 660.0, 10.0);
        EXPECT_EQ(stop(c.channel).text(), c.channel + " 音频采集已停止");
        EXPECT_EQ(errors_of(c.channel), 0U);
    }
}

// A headset plugged in mid-call becomes the default source and sink: each channel moves to it, in
// its different format, and back when the old device is the default again; nothing is told, since
// nothing failed. A monitor made the default source is what the computer plays, not a voice: the
// microphone stays where it is.
TEST_F(PulseCapture, EachChannelFollowsTheDefaultDeviceWhileCapturing)
{
    // The headset's microphone, fed like the first one, and its speaker; both in other formats
    // than the devices they replace.
    ASSERT_TRUE(
        server.pactl("load-module module-null-sink sink_name=headset_mic_feed format=s16le rate=44100 channels=2"));
    ASSERT_TRUE(
        server.pactl("load-module module-remap-source source_name=headset_mic master=headset_mic_feed.monitor "
                     "format=s16le rate=44100 channels=2"));
    ASSERT_TRUE(server.pactl("load-module module-null-sink sink_name=headset format=float32le rate=48000 channels=1"));
    // One tone per device, so that the frequency heard tells which device each channel records.
    // The server moves what plays on the default sink to a new default, as it would a call; the
    // speakers' and the headset's tones must stay where they are, so each plays through a filter
    // sink of its own, whose stream into the device the server leaves alone.
    for (std::string device : {"speakers", "headset"})
        ASSERT_TRUE(server.pactl("load-module module-remap-sink sink_name=" + device + "_player master=" + device));
    const double mic_tone = 1000.0, speakers_tone = 440.0, headset_mic_tone = 660.0, headset_tone = 550.0;
    test::Tone voice(server.address(), "mic_feed", mic_tone);
    test::Tone music(server.address(), "speakers_player", speakers_tone, 44100);
    test::Tone headset_voice(server.address(), "headset_mic_feed", headset_mic_tone, 44100);
    test::Tone headset_music(server.address(), "headset_player", headset_tone);
    const std::vector<double> tones = {mic_tone, speakers_tone, headset_mic_tone, headset_tone};

    ASSERT_EQ(start("mic").text(), "mic 音频采集已启动");
    ASSERT_EQ(start("system").text(), "system 音频采集已启动");

    // Half a second of the channel, its strongest tone among the devices' and loud enough not to
    // be the gap of a move.
    constexpr std::size_t SPAN = 8000;
    auto heard = [&](const std::vector<RecordedEvent>& events, const std::string& channel) {
        std::vector<double> values = test::recent_pcm(events, channel, SPAN);
        if (values.size() < SPAN || test::rms(values) < 0.1 * 32767.0) return 0.0;
        return *std::ranges::max_element(tones, {}, [&](double f) { return test::tone_power(values, f, 16000.0); });
    };

    struct Step {
        std::string command;
        double mic;
        double system;
    };
    const std::vector<Step> steps = {
        {"", mic_tone, speakers_tone},
        {"set-default-source headset_mic", headset_mic_tone, speakers_tone},
        {"set-default-sink headset", headset_mic_tone, headset_tone},
        {"set-default-source speakers.monitor", headset_mic_tone, headset_tone},
        {"set-default-source test_mic", mic_tone, headset_tone},
        {"set-default-sink speakers", mic_tone, speakers_tone},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.command);
        if (!step.command.empty()) {
            ASSERT_TRUE(server.pactl(step.command));
        }
        for (auto [channel, tone] : {std::pair<std::string, double>{"mic", step.mic}, {"system", step.system}}) {
            SCOPED_TRACE(channel);
            ASSERT_TRUE(sink.wait_until([&](const auto& events) { return heard(events, channel) == tone; }, 20s))
                << "still hearing " << heard(sink.events(), channel) << " Hz";
            // A fresh stretch after the move: at 16 kHz, the tone exactly where it is played.
            std::size_t now = test::pcm_of(sink.events(), channel).size();
            std::vector<std::int16_t> pcm = wait_for_pcm(channel, now + SPAN);
            ASSERT_FALSE(pcm.empty());
            EXPECT_NEAR(test::dominant_frequency({pcm.end() - SPAN, pcm.end()}, 16000.0), tone, 10.0);
        }
    }

    auto events = sink.events();
    EXPECT_TRUE(test::named(events, "audio_stream_error").empty());
    for (const char* channel : {"mic", "system"})
        for (const auto& event : test::named(events, "audio_pcm_base64", channel))
            ASSERT_EQ(test::decode_pcm(event.payload["data"]).size(), PCM_CHUNK_VALUES) << channel;
    EXPECT_EQ(call("get_capture_status").text(), R"({"mic_capturing":true,"system_capturing":true})");
    EXPECT_EQ(stop("mic").text(), "mic 音频采集已停止");
    EXPECT_EQ(stop("system").text(), "system 音频采集已停止");
}

// A new default that takes a while to start (here a null sink nobody plays into, whose monitor
// hands a new recording its first data only after the long block it rendered before, 1 to 2 s)
// is waited for on the old device: the channel goes on delivering what the old one hears until the
// new one delivers, then what the new one hears, with nothing told.
TEST_F(PulseCapture, TheOldDeviceIsRecordedUntilTheNewDefaultDelivers)
{
    struct Case {
        std::string channel;
        std::string feed;         // where the old device's tone plays
        std::string slow_device;  // modules of the new device
        std::string make_default;
    };
    const std::vector<Case> cases = {
        {"mic", "mic_feed",
         "module-null-sink sink_name=slow_mic_feed rate=48000 channels=2;module-remap-source source_name=slow_mic "
         "master=slow_mic_feed.monitor rate=48000 channels=1 channel_map=mono",
         "set-default-source slow_mic"},
        // Through a filter sink of its own: what plays on the default sink itself moves with it.
        {"system", "speakers_player", "module-null-sink sink_name=slow_speakers rate=48000 channels=2",
         "set-default-sink slow_speakers"},
    };
    ASSERT_TRUE(server.pactl("load-module module-remap-sink sink_name=speakers_player master=speakers"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channel);
        test::Tone tone(server.address(), c.feed, 1000.0, c.channel == "mic" ? 48000 : 44100);
        ASSERT_EQ(start(c.channel).text(), c.channel + " 音频采集已启动");
        ASSERT_FALSE(wait_for_pcm(c.channel, 1600).empty());
        for (std::size_t from = 0, to = 0; from < c.slow_device.size(); from = to + 1) {
            to = std::min(c.slow_device.find(';', from), c.slow_device.size());
            ASSERT_TRUE(server.pactl("load-module " + c.slow_device.substr(from, to - from)));
        }
        std::size_t before = sink.events().size();
        ASSERT_TRUE(server.pactl(c.make_default));
        // The new device is silent: once a stretch of silence comes, the channel records it.
        ASSERT_TRUE(sink.wait_until(
            [&](const auto& events) {
                std::vector<double> values = test::recent_pcm(events, c.channel, 1600);
                return values.size() == 1600 && test::rms(values) < 0.01 * 32767.0;
            },
            20s));
        // Until then, one event after another, of the old device's tone.
        auto events = sink.events();
        std::optional<std::chrono::steady_clock::time_point> last;
        std::chrono::steady_clock::duration longest{};
        for (std::size_t i = before; i < events.size(); ++i) {
            if (events[i].name != "audio_pcm_base64" || events[i].payload["channel"] != c.channel) continue;
            if (last) longest = std::max(longest, events[i].at - *last);
            last = events[i].at;
        }
        // Buffers of 20 ms; a machine under load may hold one back for a while, never a second.
        EXPECT_LT(longest, 500ms) << "a gap of "
                                  << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
        EXPECT_EQ(errors_of(c.channel), 0U);
        EXPECT_EQ(stop(c.channel).text(), c.channel + " 音频采集已停止");
        sink.clear();
    }
}

// The device recorded goes while the new default is still starting (a headset plugged in, the old
// speakers unplugged a moment later): the channel records the new default from then on, without a
// stream error, delivering once the new device does.
TEST_F(PulseCapture, TheOldDeviceGoingWhileTheNewDefaultStartsLeavesTheChannelOnTheNewOne)
{
    struct Case {
        std::string channel;
        std::string slow_device;  // modules of the new device
        std::string make_default;
        std::string old_module;  // the argument that names the old device's module
    };
    const std::vector<Case> cases = {
        {"mic",
         "module-null-sink sink_name=slow_mic_feed rate=48000 channels=2;module-remap-source source_name=slow_mic "
         "master=slow_mic_feed.monitor rate=48000 channels=1 channel_map=mono",
         "set-default-source slow_mic", "source_name=test_mic"},
        {"system", "module-null-sink sink_name=slow_speakers rate=48000 channels=2", "set-default-sink slow_speakers",
         "sink_name=speakers"},
    };
    test::Tone tone(server.address(), "mic_feed", 1000.0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channel);
        ASSERT_EQ(start(c.channel).text(), c.channel + " 音频采集已启动");
        ASSERT_FALSE(wait_for_pcm(c.channel, 1600).empty());
        for (std::size_t from = 0, to = 0; from < c.slow_device.size(); from = to + 1) {
            to = std::min(c.slow_device.find(';', from), c.slow_device.size());
            ASSERT_TRUE(server.pactl("load-module " + c.slow_device.substr(from, to - from)));
        }
        int old_module = server.module_index(c.old_module);
        ASSERT_GE(old_module, 0);
        ASSERT_TRUE(server.pactl(c.make_default));
        ASSERT_TRUE(server.pactl("unload-module " + std::to_string(old_module)));
        sink.clear();
        // The new device is silent: a stretch of silence is the new device recorded.
        ASSERT_TRUE(sink.wait_until(
            [&](const auto& events) {
                std::vector<double> values = test::recent_pcm(events, c.channel, 1600);
                return values.size() == 1600 && test::rms(values) < 0.01 * 32767.0;
            },
            20s));
        EXPECT_EQ(errors_of(c.channel), 0U);
        EXPECT_EQ(stop(c.channel).text(), c.channel + " 音频采集已停止");
    }
}

// The sound server dies: each stream reports it once; while no server runs a start fails at once
// with the reason; once a new server listens on the same address, stop and start capture again.
TEST_F(PulseCapture, AServerThatGoesAwayIsReportedPerStreamAndANewOneIsTakenUp)
{
    ASSERT_EQ(start("mic").text(), "mic 音频采集已启动");
    ASSERT_EQ(start("system").text(), "system 音频采集已启动");
    {
        test::Tone voice(server.address(), "mic_feed", 1000.0);
        ASSERT_FALSE(wait_for_pcm("mic", 1600).empty());
    }
    {
        test::StderrTap tap;
        server.kill_now();
        ASSERT_TRUE(sink.wait_until(
            [](const auto& events) { return test::named(events, "audio_stream_error").size() >= 2; }, 10s));
        EXPECT_TRUE(tap.wait_for("系统音频流错误: ", 10s));
        EXPECT_TRUE(tap.wait_for("麦克风流错误: ", 10s));
        std::string lines = tap.text();
        EXPECT_NE(lines.find("麦克风流错误: A backend-specific error has occurred: Connection terminated\n"),
                  std::string::npos)
            << lines;
        EXPECT_NE(lines.find("系统音频流错误: A backend-specific error has occurred: Connection terminated\n"),
                  std::string::npos)
            << lines;
    }
    for (const char* channel : {"mic", "system"})
        EXPECT_EQ(
            test::named(sink.events(), "audio_stream_error", channel).front().payload,
            Json({{"channel", channel}, {"error", "A backend-specific error has occurred: Connection terminated"}}));
    EXPECT_EQ(call("get_capture_status").text(), R"({"mic_capturing":true,"system_capturing":true})");

    const std::string refused =
        "A backend-specific error has occurred: cannot connect to the PulseAudio server: Connection refused";
    EXPECT_EQ(stop("mic").text(), "mic 音频采集已停止");
    EXPECT_EQ(stop("system").text(), "system 音频采集已停止");
    EXPECT_EQ(errors_of("mic"), 1U);
    EXPECT_EQ(errors_of("system"), 1U);
    Reply failed = start("mic");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.text(), refused);
    Reply devices = call("get_audio_devices");
    EXPECT_FALSE(devices.ok);
    EXPECT_EQ(devices.text(),
              "Failed to list audio devices: cannot connect to the PulseAudio server: Connection refused");
    EXPECT_EQ(call("get_capture_status").text(), R"({"mic_capturing":false,"system_capturing":false})");

    server.restart();
    test::Tone voice(server.address(), "mic_feed", 1000.0);
    test::Tone music(server.address(), "speakers", 440.0, 44100);
    sink.clear();
    EXPECT_EQ(start("mic").text(), "mic 音频采集已启动");
    EXPECT_EQ(start("system").text(), "system 音频采集已启动");
    std::vector<std::int16_t> mic = wait_for_pcm("mic", 16000);
    std::vector<std::int16_t> system = wait_for_pcm("system", 16000);
    ASSERT_FALSE(mic.empty());
    ASSERT_FALSE(system.empty());
    EXPECT_NEAR(test::dominant_frequency(settled(mic), 16000.0), 1000.0, 10.0);
    EXPECT_NEAR(test::dominant_frequency(settled(system), 16000.0), 440.0, 10.0);
    EXPECT_EQ(stop("mic").text(), "mic 音频采集已停止");
    EXPECT_EQ(stop("system").text(), "system 音频采集已停止");
    EXPECT_EQ(test::named(sink.events(), "audio_stream_error").size(), 0U);
}

// A server that hangs (stopped with SIGSTOP) holds up the audio commands, never the thread that
// dispatches them, which in the product is the window loop.
TEST_F(PulseCapture, AStalledServerDoesNotHoldTheDispatchingThread)
{
    ASSERT_EQ(call("get_audio_devices").ok, true);  // the control connection is up
    server.pause();
    auto started = send("start_audio_capture", {{"channel", "mic"}});
    auto status = send("get_capture_status");
    // Both dispatches have returned; the server cannot have answered the start.
    EXPECT_FALSE(started->answered());
    EXPECT_FALSE(status->answered());
    server.resume();
    Reply start_reply = started->wait();
    Reply status_reply = status->wait();
    // Answered in the order sent: the status tells what became of the start.
    EXPECT_EQ(status_reply.text(), start_reply.ok ? R"({"mic_capturing":true,"system_capturing":false})"
                                                  : R"({"mic_capturing":false,"system_capturing":false})")
        << start_reply.text();
    EXPECT_EQ(stop("mic").text(), "mic 音频采集已停止");
    EXPECT_EQ(start("mic").text(), "mic 音频采集已启动") << "the server answers again";
    EXPECT_EQ(stop("mic").text(), "mic 音频采集已停止");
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
