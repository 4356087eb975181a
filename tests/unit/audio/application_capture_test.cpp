// The "system" channel recording one application, and the list of applications the pages choose
// from, on the simulated audio layer.
#include "audio/playback_applications.h"
#include "audio_command_fixture.h"
#include "platform/sim/audio_sim.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kestro {
namespace {

using namespace std::chrono_literals;
using test::Reply;

struct SimPort {
    SimAudioPort port;
};

class ApplicationCapture : protected SimPort, public test::AudioCommandFixture {
protected:
    ApplicationCapture() : AudioCommandFixture(port)
    {
        port.add_device({"out-1", AudioDirection::render, "Speakers", StreamFormat{2, 48000, SampleType::f32}});
        port.set_default_render("out-1");
    }
};

TEST(ApplicationNames, AreCleanedBeforeTheyAreShown)
{
    struct Case {
        const char* what;
        PlaybackStreamInfo stream;
        std::string expected;
    };
    const std::string long_name(10000, 'a');
    const Case cases[] = {
        {"the application's own name", {1, "Zoom Call", "zoom", ""}, "Zoom Call"},
        {"no name: the program's file name", {1, "", "callapp-bin", ""}, "callapp-bin"},
        {"neither: unknown", {1, "", "", ""}, ""},
        {"a name of control characters only falls back", {1, "\x1b\x07\n", "player", ""}, "player"},
        {"control, bidi and zero-width characters go; markup stays text",
         {1, "\x1b[1m<b>A</b>\xe2\x80\xae\xe2\x80\x8b\tB\x7f", "", ""},
         "[1m<b>A</b>B"},
        {"invalid UTF-8 and C1 controls go",
         {1,
          "a\xff\xc0\xaf"
          "b\xc2\x85"
          "c",
          "", ""},
         "abc"},
        {"blanks trimmed and not doubled", {1, "  Music   Player  ", "", ""}, "Music Player"},
        {"capped in characters, not bytes", {1, std::string(100, 'x') + "", "", ""}, std::string(80, 'x')},
        {"a long name is capped", {1, long_name, "", ""}, std::string(80, 'a')},
        {"multi-byte characters are kept whole",
         {1, std::string(79, 'x') + "\xe4\xbc\x9a\xe8\xae\xae", "", ""},
         std::string(79, 'x') + "\xe4\xbc\x9a"},
    };
    for (const Case& c : cases) EXPECT_EQ(application_name_of(c.stream), c.expected) << c.what;
}

TEST(ApplicationNames, StreamsGroupByApplicationWithTheUnknownLast)
{
    std::vector<PlaybackStreamInfo> streams = {
        {4, "", "", "x"}, {1, "music", "", "<img src=x>"}, {2, "callapp", "", "call-start"}, {3, "", "callapp", ""},
        {5, "", "", ""},
    };
    EXPECT_EQ(applications_payload(group_applications(streams)).dump(),
              R"({"applications":[{"name":"callapp","icon_name":"call-start","streams":2},)"
              R"({"name":"music","icon_name":"","streams":1},{"name":"","icon_name":"x","streams":2}]})");
}

TEST_F(ApplicationCapture, TheChosenApplicationsStreamsAreSelectedAndAChangedChoiceRestartsTheChannel)
{
    ASSERT_EQ(start_application("callapp").text(), "system 音频采集已启动");
    auto stream = port.stream_on("out-1");
    ASSERT_TRUE(stream && stream->selection());
    const auto& includes = stream->selection()->includes;
    EXPECT_TRUE(includes({7, "callapp", "", ""}));
    EXPECT_TRUE(includes({8, "", "callapp", ""}));  // the same application, known by its program
    EXPECT_FALSE(includes({9, "music", "callapp", ""}));
    EXPECT_FALSE(includes({10, "callapp2", "", ""}));

    // The same choice again changes nothing; another one, or all system audio, starts anew.
    EXPECT_EQ(start_application("callapp").text(), "system 音频采集已启动");
    EXPECT_EQ(port.streams_built(), 1U);
    EXPECT_EQ(start_application("music").text(), "system 音频采集已启动");
    EXPECT_EQ(port.streams_built(), 2U);
    EXPECT_TRUE(stream->released());
    EXPECT_TRUE(port.stream_on("out-1")->selection()->includes({11, "music", "", ""}));
    EXPECT_EQ(start("system").text(), "system 音频采集已启动");
    EXPECT_EQ(port.streams_built(), 3U);
    EXPECT_FALSE(port.stream_on("out-1")->selection());
    EXPECT_EQ(port.open_streams(), 1U);

    // A microphone has no applications: the choice does not apply to it.
    port.add_device({"mic-1", AudioDirection::capture, "Mic", StreamFormat{1, 48000, SampleType::f32}});
    port.set_default_capture("mic-1");
    Reply mic = call("start_audio_capture", {{"channel", "mic"}, {"application", "callapp"}});
    EXPECT_EQ(mic.text(), "mic 音频采集已启动");
    EXPECT_FALSE(port.stream_on("mic-1")->selection());
}

TEST_F(ApplicationCapture, AnApplicationThatIsNoTextIsAnArgumentError)
{
    Reply reply = call("start_audio_capture", {{"channel", "system"}, {"application", 5}});
    EXPECT_FALSE(reply.ok);
    EXPECT_NE(reply.text().find("application"), std::string::npos) << reply.text();
    EXPECT_EQ(port.streams_built(), 0U);
    // null is the same as leaving it out: all system audio.
    EXPECT_EQ(call("start_audio_capture", {{"channel", "system"}, {"application", nullptr}}).text(),
              "system 音频采集已启动");
    EXPECT_FALSE(port.stream_on("out-1")->selection());
}

TEST_F(ApplicationCapture, ARefusalIsToldToThePagesAndTheChannelGoesOn)
{
    ASSERT_EQ(start_application("callapp").text(), "system 音频采集已启动");
    auto stream = port.stream_on("out-1");
    stream->refuse("Not supported");
    stream->deliver(test::sine(440.0, 48000.0, 9600, 2));
    ASSERT_TRUE(stream->wait_idle());
    auto fallbacks = test::named(sink.events(), "audio_source_fallback");
    ASSERT_EQ(fallbacks.size(), 1U);
    EXPECT_EQ(fallbacks[0].payload,
              Json({{"channel", "system"}, {"application", "callapp"}, {"error", "Not supported"}}));
    // Still capturing, and no stream error: the channel records all system audio now.
    EXPECT_EQ(status(), Json({{"mic_capturing", false}, {"system_capturing", true}}));
    EXPECT_TRUE(test::named(sink.events(), "audio_stream_error").empty());
    EXPECT_TRUE(sink.wait_until([](const auto& events) { return !test::pcm_of(events, "system").empty(); }, 5s));
}

TEST_F(ApplicationCapture, TheListIsSentOnlyWhenTheApplicationsChange)
{
    Reply empty = call("get_audio_applications");
    ASSERT_TRUE(empty.ok);
    EXPECT_EQ(empty.text(), R"({"applications":[]})");

    port.set_playback_streams({{1, "callapp", "", ""}});
    port.set_playback_streams({{1, "callapp", "", ""}});  // a property of no interest changed
    port.set_playback_streams({{1, "callapp", "", ""}, {2, "music", "", ""}});
    auto lists = test::named(sink.events(), "audio_applications");
    ASSERT_EQ(lists.size(), 2U);
    EXPECT_EQ(lists[0].payload, Json::parse(R"({"applications":[{"name":"callapp","icon_name":"","streams":1}]})"));
    EXPECT_EQ(lists[1].payload["applications"].size(), 2U);
    EXPECT_EQ(call("get_audio_applications").value, lists[1].payload);
    EXPECT_EQ(port.open_watches(), 1U);  // one watch however often the pages ask
}

TEST_F(ApplicationCapture, AWatchThatCannotStartIsAskedForAgainNextTime)
{
    port.fail_next_watch("Connection refused");
    Reply failed = call("get_audio_applications");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.text(), "Failed to list audio applications: Connection refused");
    EXPECT_EQ(port.open_watches(), 0U);
    EXPECT_TRUE(call("get_audio_applications").ok);
    EXPECT_EQ(port.open_watches(), 1U);
}

}  // namespace
}  // namespace kestro
