// The four audio commands through the command table, on the simulated audio layer.
#include "audio_command_fixture.h"
#include "platform/sim/audio_sim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace kestro {
namespace {

using test::PendingReply;
using test::RecordingSink;
using test::Reply;

const std::string STARTED = " 音频采集已启动";
const std::string STOPPED = " 音频采集已停止";
const std::string DEVICE_GONE = "The requested device is no longer available. For example, it has been unplugged.";

SimAudioDevice microphone(std::string id = "mic-1", std::string name = "Headset Microphone",
                          StreamFormat format = {1, 48000, SampleType::f32})
{
    return {std::move(id), AudioDirection::capture, std::move(name), format};
}

SimAudioDevice speakers(std::string id = "out-1", std::string name = "Speakers",
                        StreamFormat format = {2, 48000, SampleType::f32})
{
    return {std::move(id), AudioDirection::render, std::move(name), format};
}

// The simulated audio layer, made before the fixture that records from it.
struct SimPort {
    SimAudioPort port;
};

class AudioCommands : protected SimPort, public test::AudioCommandFixture {
protected:
    AudioCommands() : AudioCommandFixture(port) {}

    void plug_in_defaults()
    {
        port.add_device(microphone());
        port.add_device(speakers());
        port.set_default_capture("mic-1");
        port.set_default_render("out-1");
    }
};

const Json IDLE = {{"mic_capturing", false}, {"system_capturing", false}};

TEST_F(AudioCommands, StatusBeforeAnythingElseIsIdle)
{
    EXPECT_EQ(call("get_capture_status").value.dump(), R"({"mic_capturing":false,"system_capturing":false})");
}

TEST_F(AudioCommands, StartAndStopFollowTheStateTable)
{
    plug_in_defaults();

    EXPECT_EQ(stop("system").text(), "system" + STOPPED) << "stop while idle succeeds";
    EXPECT_EQ(port.streams_built(), 0U);

    Reply first = start("mic");
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.text(), "mic" + STARTED);
    EXPECT_EQ(status(), Json({{"mic_capturing", true}, {"system_capturing", false}}));
    ASSERT_TRUE(port.stream_on("mic-1"));
    EXPECT_TRUE(port.stream_on("mic-1")->playing());

    Reply second = start("mic");
    EXPECT_EQ(second.text(), "mic" + STARTED) << "already running answers the same";
    EXPECT_EQ(port.streams_built(), 1U) << "the second start opens nothing";

    EXPECT_EQ(start("system").text(), "system" + STARTED);
    EXPECT_EQ(status(), Json({{"mic_capturing", true}, {"system_capturing", true}}));
    EXPECT_EQ(port.stream_on("out-1")->config().channels, 2);

    EXPECT_EQ(stop("mic").text(), "mic" + STOPPED);
    EXPECT_TRUE(port.stream_on("mic-1")->released());
    EXPECT_FALSE(port.stream_on("out-1")->released()) << "the channels are independent";
    EXPECT_EQ(status(), Json({{"mic_capturing", false}, {"system_capturing", true}}));
    EXPECT_EQ(stop("system").text(), "system" + STOPPED);
    EXPECT_EQ(status(), IDLE);
    EXPECT_EQ(port.open_streams(), 0U);
}

TEST_F(AudioCommands, UnknownChannelsAreRejectedAsGiven)
{
    plug_in_defaults();
    for (const std::string channel : {"Mic", "MIC", " mic", "", "system ", "speaker"}) {
        for (const char* command : {"start_audio_capture", "stop_audio_capture"}) {
            Reply reply = call(command, {{"channel", channel}});
            EXPECT_FALSE(reply.ok);
            EXPECT_EQ(reply.text(), "UNKNOWN_CHANNEL:" + channel) << command << " '" << channel << "'";
        }
    }
    EXPECT_EQ(port.streams_built(), 0U);
    EXPECT_EQ(status(), IDLE);
}

TEST_F(AudioCommands, AChannelThatIsNoTextIsAnArgumentError)
{
    EXPECT_EQ(call("start_audio_capture", {{"channel", 5}}).text(),
              "invalid args `channel` for command `start_audio_capture`: invalid type: integer `5`, expected a string");
    EXPECT_EQ(call("stop_audio_capture").text(),
              "invalid args `channel` for command `stop_audio_capture`: command stop_audio_capture missing required "
              "key channel");
}

// Each way a start can fail, with its text; afterwards the channel is idle and nothing is open.
TEST_F(AudioCommands, EveryRejectionOfStartLeavesTheChannelIdle)
{
    struct Case {
        const char* what;
        std::string channel;
        std::function<void(SimAudioPort&)> script;
        std::string text;
    };
    auto with_formats = [](StreamFormat mic, StreamFormat out) {
        return [=](SimAudioPort& port) {
            port.add_device(microphone("mic-1", "Mic", mic));
            port.add_device(speakers("out-1", "Out", out));
            port.set_default_capture("mic-1");
            port.set_default_render("out-1");
        };
    };
    auto defaults = with_formats({1, 48000, SampleType::f32}, {2, 48000, SampleType::f32});
    auto then = [](auto first, auto second) {
        return [=](SimAudioPort& port) {
            first(port);
            second(port);
        };
    };
    auto format_error = [](FormatErrorKind kind, std::string description) {
        return [=](SimAudioPort& port) {
            port.add_device({"mic-1", AudioDirection::capture, "Mic", std::unexpected(FormatError{kind, description})});
            port.set_default_capture("mic-1");
        };
    };
    auto build_error = [&](BuildErrorKind kind) {
        return then(defaults, [=](SimAudioPort& port) { port.fail_next_build({kind, "device busy"}); });
    };
    auto play_error = [&](PlayErrorKind kind) {
        return then(defaults, [=](SimAudioPort& port) { port.fail_next_play({kind, "cannot uncork"}); });
    };
    const std::vector<Case> cases = {
        {"no capture device", "mic", [](SimAudioPort&) {}, "MIC_DEVICE_NOT_FOUND"},
        {"no render device", "system",
         [](SimAudioPort& port) {
             port.add_device(microphone());
             port.set_default_capture("mic-1");
         },
         "SYSTEM_AUDIO_DEVICE_NOT_FOUND"},
        {"the default names a missing device", "system", [](SimAudioPort& port) { port.set_default_render("gone"); },
         "SYSTEM_AUDIO_DEVICE_NOT_FOUND"},
        {"asking for the default fails", "mic",
         then(defaults, [](SimAudioPort& port) { port.fail_defaults("Connection refused"); }),
         "A backend-specific error has occurred: Connection refused"},
        {"8-bit", "mic", with_formats({1, 48000, SampleType::i8}, {}), "UNSUPPORTED_SAMPLE_FORMAT"},
        {"unsigned 8-bit", "mic", with_formats({1, 48000, SampleType::u8}, {}), "UNSUPPORTED_SAMPLE_FORMAT"},
        {"24-bit", "system", with_formats({}, {2, 48000, SampleType::i24}), "UNSUPPORTED_SAMPLE_FORMAT"},
        {"32-bit integer", "system", with_formats({}, {2, 44100, SampleType::i32}), "UNSUPPORTED_SAMPLE_FORMAT"},
        {"64-bit float", "mic", with_formats({1, 48000, SampleType::f64}, {}), "UNSUPPORTED_SAMPLE_FORMAT"},
        {"format: device gone", "mic", format_error(FormatErrorKind::device_gone, ""), DEVICE_GONE},
        {"format: no such stream type", "mic", format_error(FormatErrorKind::stream_type_unsupported, ""),
         "The requested stream type is not supported by the device."},
        {"format: backend", "mic", format_error(FormatErrorKind::backend, "No such entity"),
         "A backend-specific error has occurred: No such entity"},
        {"build: device gone", "mic", build_error(BuildErrorKind::device_gone), DEVICE_GONE},
        {"build: configuration", "system", build_error(BuildErrorKind::config_unsupported),
         "The requested stream configuration is not supported by the device."},
        {"build: invalid argument", "mic", build_error(BuildErrorKind::invalid_argument),
         "The requested device does not support this capability (invalid argument)"},
        {"build: backend", "mic", build_error(BuildErrorKind::backend),
         "A backend-specific error has occurred: device busy"},
        {"play: device gone", "system", play_error(PlayErrorKind::device_gone),
         "the device associated with the stream is no longer available"},
        {"play: backend", "mic", play_error(PlayErrorKind::backend),
         "A backend-specific error has occurred: cannot uncork"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SimAudioPort case_port;
        RecordingSink case_sink;
        AudioCapture case_capture(case_port, case_sink);
        c.script(case_port);
        auto reply = case_capture.start_capture(c.channel);
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error(), c.text);
        EXPECT_EQ(case_capture.capture_status(), IDLE);
        EXPECT_EQ(case_port.open_streams(), 0U) << "nothing of a half-built stream remains";
    }
}

TEST_F(AudioCommands, TheFormatIsRecordedEvenWhenItIsRefused)
{
    port.add_device(speakers("out-1", "Out", {6, 44100, SampleType::i24}));
    port.set_default_render("out-1");
    EXPECT_EQ(start("system").text(), "UNSUPPORTED_SAMPLE_FORMAT");
    auto format = capture.recorded_format("system");
    ASSERT_TRUE(format);
    EXPECT_EQ(format->sample_rate, 44100U);
    EXPECT_EQ(format->channels, 6);
    EXPECT_EQ(capture.recorded_format("mic")->sample_rate, 16000U) << "the other channel keeps its initial value";
    EXPECT_EQ(capture.recorded_format("mic")->channels, 1);
}

TEST_F(AudioCommands, AStreamErrorReachesThePagesOnceAndLeavesTheFlagAsItIs)
{
    plug_in_defaults();
    port.add_device(microphone("mic-2", "USB Microphone", {1, 16000, SampleType::i16}));
    ASSERT_TRUE(start("mic").ok);
    ASSERT_TRUE(start("system").ok);
    auto first_mic = port.stream_on("mic-1");
    auto system = port.stream_on("out-1");

    testing::internal::CaptureStderr();
    // 10 ms of audio: less than a piece, held back until the stream ends.
    first_mic->deliver(test::sine(500, 48000, 480, 1));
    ASSERT_TRUE(first_mic->wait_idle());
    EXPECT_EQ(sink.count(), 0U);
    port.unplug("mic-1");
    ASSERT_TRUE(first_mic->wait_idle());
    system->fail({StreamErrorKind::xrun, ""});
    system->fail({StreamErrorKind::backend, "a second report"});
    ASSERT_TRUE(system->wait_idle());
    std::string lines = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines, "麦克风流错误: " + DEVICE_GONE + "\n系统音频流错误: Buffer underrun/overrun occurred.\n");

    // What the failed stream had delivered goes out before its error.
    auto events = sink.events();
    ASSERT_EQ(events.size(), 4U);
    EXPECT_EQ(events[0].name, "audio_waveform");
    EXPECT_EQ(events[1].name, "audio_pcm_base64");
    EXPECT_NEAR(static_cast<double>(test::pcm_of(events, "mic").size()), 160.0, 1.0);
    EXPECT_EQ(events[2].name, "audio_stream_error");
    EXPECT_EQ(events[2].payload.dump(), R"({"channel":"mic","error":")" + DEVICE_GONE + R"("})");
    EXPECT_EQ(events[3].name, "audio_stream_error");
    EXPECT_EQ(events[3].payload.dump(), R"({"channel":"system","error":"Buffer underrun/overrun occurred."})");

    first_mic->deliver(std::vector<float>(4800, 0.25F));
    ASSERT_TRUE(first_mic->wait_idle());
    EXPECT_EQ(sink.count(), 4U) << "a failed stream delivers nothing more";
    std::size_t before_stop = sink.count();

    EXPECT_EQ(status(), Json({{"mic_capturing", true}, {"system_capturing", true}}));
    EXPECT_EQ(stop("mic").text(), "mic" + STOPPED);
    EXPECT_EQ(sink.count(), before_stop) << "the failure has sent what was held already";
    port.set_default_capture("mic-2");
    EXPECT_EQ(start("mic").text(), "mic" + STARTED);
    ASSERT_TRUE(port.stream_on("mic-2"));
    EXPECT_EQ(capture.recorded_format("mic")->sample_rate, 16000U);
    sink.clear();
    port.stream_on("mic-2")->deliver(std::vector<std::int16_t>(PCM_CHUNK_VALUES, -100));
    ASSERT_TRUE(sink.wait_for_count(2));
    EXPECT_EQ(test::pcm_of(sink.events(), "mic"), std::vector<std::int16_t>(PCM_CHUNK_VALUES, -100));
    EXPECT_EQ(stop("system").text(), "system" + STOPPED);
    EXPECT_EQ(test::named(sink.events(), "audio_stream_error").size(), 0U) << "each failure was reported once";
}

// A start answers with a running stream or an error: on a channel whose stream has failed it
// builds a new one on the current default device, without a stop first.
TEST_F(AudioCommands, AStartRebuildsAStreamThatFailed)
{
    struct Case {
        const char* what;
        std::function<void(SimAudioPort&, SimStream&)> fail;
    };
    auto unplug = [](SimAudioPort& port, SimStream&) { port.unplug("mic-1"); };
    auto server_gone = [](SimAudioPort&, SimStream& stream) {
        stream.fail({StreamErrorKind::backend, "Connection terminated"});
    };
    for (const auto& c :
         std::initializer_list<Case>{{"device unplugged", unplug}, {"sound server gone", server_gone}}) {
        SCOPED_TRACE(c.what);
        SimAudioPort case_port;
        RecordingSink case_sink;
        AudioCapture case_capture(case_port, case_sink);
        case_port.add_device(microphone());
        case_port.add_device(microphone("mic-2", "USB Microphone", {1, 16000, SampleType::i16}));
        case_port.set_default_capture("mic-1");
        ASSERT_TRUE(case_capture.start_capture("mic"));
        auto failed = case_port.stream_on("mic-1");
        testing::internal::CaptureStderr();
        c.fail(case_port, *failed);
        ASSERT_TRUE(
            case_sink.wait_until([](const auto& events) { return !test::named(events, "audio_stream_error").empty(); },
                                 std::chrono::seconds(10)));
        (void)testing::internal::GetCapturedStderr();
        EXPECT_TRUE(case_capture.capture_status()["mic_capturing"]) << "the flag stays true after a failure";

        case_port.set_default_capture("mic-2");
        auto started = case_capture.start_capture("mic");
        ASSERT_TRUE(started);
        EXPECT_EQ(*started, "mic" + STARTED);
        EXPECT_TRUE(failed->released()) << "the failed stream is released";
        auto rebuilt = case_port.stream_on("mic-2");
        ASSERT_TRUE(rebuilt);
        EXPECT_TRUE(rebuilt->playing());
        EXPECT_EQ(case_port.open_streams(), 1U);
        EXPECT_EQ(case_capture.recorded_format("mic")->sample_rate, 16000U);

        case_sink.clear();
        rebuilt->deliver(std::vector<std::int16_t>(PCM_CHUNK_VALUES, 300));
        ASSERT_TRUE(case_sink.wait_for_count(2));
        EXPECT_EQ(test::pcm_of(case_sink.events(), "mic"), std::vector<std::int16_t>(PCM_CHUNK_VALUES, 300));
        auto again = case_capture.start_capture("mic");
        EXPECT_TRUE(again);
        EXPECT_EQ(case_port.streams_built(), 2U) << "a running stream is not rebuilt";
    }
}

TEST_F(AudioCommands, AFailedRebuildLeavesTheChannelIdle)
{
    plug_in_defaults();
    ASSERT_TRUE(start("mic").ok);
    auto failed = port.stream_on("mic-1");
    testing::internal::CaptureStderr();
    port.unplug("mic-1");
    ASSERT_TRUE(failed->wait_idle());
    (void)testing::internal::GetCapturedStderr();

    EXPECT_EQ(start("mic").text(), "MIC_DEVICE_NOT_FOUND");
    EXPECT_EQ(status(), IDLE) << "no stream runs, so the channel no longer reads as capturing";
    EXPECT_EQ(port.open_streams(), 0U);

    port.add_device(microphone("mic-2", "USB Microphone"));
    port.set_default_capture("mic-2");
    EXPECT_EQ(start("mic").text(), "mic" + STARTED);
    EXPECT_TRUE(port.stream_on("mic-2")->playing());
}

TEST_F(AudioCommands, TheStreamErrorTexts)
{
    struct Case {
        StreamError error;
        std::string text;
    };
    for (const auto& c : std::initializer_list<Case>{
             {{StreamErrorKind::device_gone, ""}, DEVICE_GONE},
             {{StreamErrorKind::config_invalid, ""},
              "The stream configuration is no longer valid and must be rebuilt."},
             {{StreamErrorKind::xrun, ""}, "Buffer underrun/overrun occurred."},
             {{StreamErrorKind::backend, "Connection terminated"},
              "A backend-specific error has occurred: Connection terminated"},
         }) {
        RecordingSink errors;
        CaptureCallbackContext context{errors, std::make_shared<CapturingFlag>(), 48000,
                                       std::move(*SampleProcessor::create(48000, 2))};
        testing::internal::CaptureStderr();
        on_system_stream_error(context, c.error);
        on_mic_stream_error(context, c.error);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "系统音频流错误: " + c.text + "\n麦克风流错误: " + c.text + "\n");
        auto events = errors.events();
        ASSERT_EQ(events.size(), 2U);
        EXPECT_EQ(events[0].payload, Json({{"channel", "system"}, {"error", c.text}}));
        EXPECT_EQ(events[1].payload, Json({{"channel", "mic"}, {"error", c.text}}));
    }
}

TEST_F(AudioCommands, NoEventOfAChannelAfterStopAnswers)
{
    plug_in_defaults();
    ASSERT_TRUE(start("system").ok);
    ASSERT_TRUE(start("mic").ok);
    port.stream_on("out-1")->deliver_continuously(test::sine(440, 48000, 960, 2));
    port.stream_on("mic-1")->deliver_continuously(test::sine(1000, 48000, 480, 1));
    ASSERT_TRUE(sink.wait_for_count(200));

    EXPECT_EQ(stop("system").text(), "system" + STOPPED);
    auto count_system = [this] {
        std::size_t n = 0;
        for (const auto& event : sink.events()) n += event.payload["channel"] == "system";
        return n;
    };
    std::size_t after_stop = count_system();
    // The mic keeps going; by the time it has sent 200 more events a late system event would show.
    std::size_t total = sink.count();
    ASSERT_TRUE(sink.wait_for_count(total + 200));
    EXPECT_EQ(count_system(), after_stop);
    EXPECT_EQ(after_stop % 2, 0U) << "the buffer in progress at the stop sent both its events";
    EXPECT_EQ(stop("mic").text(), "mic" + STOPPED);

    // Per channel and buffer: "audio_waveform", then "audio_pcm_base64".
    for (const char* channel : {"mic", "system"}) {
        std::string expected = "audio_waveform";
        for (const auto& event : sink.events()) {
            if (event.payload["channel"] != channel) continue;
            ASSERT_EQ(event.name, expected) << channel;
            expected = expected == "audio_waveform" ? "audio_pcm_base64" : "audio_waveform";
        }
    }
}

// A sound server that stops answering holds up the commands, not the thread that dispatches them;
// the commands then run in the order they were sent.
TEST_F(AudioCommands, AStalledServerDoesNotHoldTheDispatchingThread)
{
    plug_in_defaults();
    port.stall(true);
    auto started = send("start_audio_capture", {{"channel", "mic"}});
    auto during = send("get_capture_status");
    auto stopped = send("stop_audio_capture", {{"channel", "mic"}});
    auto after = send("get_capture_status");
    auto bad = send("start_audio_capture", {{"channel", 1}});
    // Dispatch has returned five times while the start waits on the port.
    ASSERT_TRUE(test::eventually([this] { return port.stalled_calls() == 1; }, std::chrono::seconds(20)));
    for (const auto& reply : {started, during, stopped, after, bad}) EXPECT_FALSE(reply->answered());

    port.stall(false);
    EXPECT_EQ(started->wait().text(), "mic" + STARTED);
    EXPECT_EQ(during->wait().value, Json({{"mic_capturing", true}, {"system_capturing", false}}));
    EXPECT_EQ(stopped->wait().text(), "mic" + STOPPED);
    EXPECT_EQ(after->wait().value, IDLE);
    EXPECT_EQ(bad->wait().text(),
              "invalid args `channel` for command `start_audio_capture`: invalid type: integer `1`, expected a string");
    EXPECT_EQ(port.open_streams(), 0U);
}

TEST_F(AudioCommands, DeviceListsNameTheDevicesInTheSystemsOrder)
{
    EXPECT_EQ(call("get_audio_devices").value.dump(), R"({"microphones":[],"system_audio":[]})");

    port.add_device(speakers("out-1", "Speakers"));
    port.add_device(microphone("mic-1", "Microphone"));
    port.add_device(microphone("mic-2", "Microphone"));
    port.add_device({"mic-3", AudioDirection::capture, std::nullopt, StreamFormat{1, 48000, SampleType::f32}});
    port.add_device(speakers("out-2", "HDMI Output"));
    port.add_device(microphone("mic-4", "Webcam"));
    EXPECT_EQ(call("get_audio_devices").value, Json({{"microphones", {"Microphone", "Microphone", "Webcam"}},
                                                     {"system_audio", {"Speakers", "HDMI Output"}}}));

    port.unplug("out-1");
    port.unplug("out-2");
    EXPECT_EQ(call("get_audio_devices").value,
              Json({{"microphones", {"Microphone", "Microphone", "Webcam"}}, {"system_audio", Json::array()}}));
    port.set_default_render("out-1");
    EXPECT_EQ(start("system").text(), "SYSTEM_AUDIO_DEVICE_NOT_FOUND");

    port.fail_listing("cannot connect to the sound server: Connection refused");
    Reply failed = call("get_audio_devices");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.text(), "Failed to list audio devices: cannot connect to the sound server: Connection refused");
}

TEST_F(AudioCommands, ABodyThatThrowsAnswersItsCallAndLaterCommandsStillRun)
{
    plug_in_defaults();
    port.throw_on_listing(true);
    auto failed = send("get_audio_devices");
    auto after = send("get_capture_status");
    EXPECT_EQ(failed->wait().text(), "Command get_audio_devices failed: std::bad_alloc");
    EXPECT_EQ(after->wait().value, IDLE);
    port.throw_on_listing(false);
    EXPECT_TRUE(call("get_audio_devices").ok);
}

}  // namespace
}  // namespace kestro
