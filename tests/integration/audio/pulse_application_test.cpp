// The "system" channel recording one chosen application, and the list of applications playing,
// against a real PulseAudio server with players that name themselves as different applications.
#include "application_capture.h"
#include "pipewire_server.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kestro {
namespace {

using namespace std::chrono_literals;
using test::Reply;

// Two sinks: the speakers are the default, the headset is where a stream can be moved to.
const std::string SCRIPT = R"(
load-module module-null-sink sink_name=speakers format=s16le rate=44100 channels=2 sink_properties='device.description="Test Speakers"'
load-module module-null-sink sink_name=headset format=float32le rate=48000 channels=2 sink_properties='device.description="Test Headset"'
set-default-sink speakers
)";

struct PulseServerBase {
    test::PulseServer server{SCRIPT};
};

class PulseApplicationCapture : protected PulseServerBase, public test::ApplicationCaptureFixture {
protected:
    PulseApplicationCapture() : ApplicationCaptureFixture(server.address()) {}

    // The index of the one playback stream on `sink`, or -1.
    int sink_input_on(const std::string& sink) const
    {
        int sink_index = -1;
        for (const auto& line : server.pactl_lines("list short sinks"))
            if (line.find("\t" + sink + "\t") != std::string::npos) sink_index = std::atoi(line.c_str());
        for (const auto& line : server.pactl_lines("list short sink-inputs")) {
            auto tab = line.find('\t');
            if (tab != std::string::npos && std::atoi(line.c_str() + tab + 1) == sink_index)
                return std::atoi(line.c_str());
        }
        return -1;
    }
};

TEST_F(PulseApplicationCapture, OnlyTheChosenApplicationIsHeardAndItsOtherStreamsAreMixedIn)
{
    expect_only_the_chosen_application("speakers", 44100);

    // A second stream of the same application, opened while the channel runs, is picked up.
    test::Tone ring(server.address(), "speakers", 660.0, 44100, 0.3, "callapp");
    EXPECT_TRUE(heard_within({440.0, 660.0}, {1000.0}, 10s));
}

TEST_F(PulseApplicationCapture, TheChannelIsSilenceAtItsUsualRateUntilTheApplicationPlays)
{
    test::Tone music(server.address(), "speakers", 1000.0, 44100, 0.5, "music");
    ASSERT_EQ(start_application("callapp").text(), "system 音频采集已启动");

    // Nothing of callapp plays: the channel delivers silence, at the rate the monitor would.
    std::vector<std::int16_t> silence = wait_for_pcm(16000);
    ASSERT_FALSE(silence.empty());
    EXPECT_LT(test::rms(test::recent_pcm(sink.events(), "system", 8000)), 30.0);
    EXPECT_NEAR(test::rate_of(sink.events(), "system"), 16000.0, 1600.0);

    {
        test::Tone call(server.address(), "speakers", 440.0, 44100, 0.5, "callapp");
        EXPECT_TRUE(heard_within({440.0}, {1000.0}, 10s));
    }
    // Gone quiet again, and back with a new stream, as a call that restarts its audio.
    EXPECT_TRUE(
        test::eventually([&] { return test::rms(test::recent_pcm(sink.events(), "system", 1600)) < 30.0; }, 10s));
    test::Tone again(server.address(), "speakers", 440.0, 44100, 0.5, "callapp");
    EXPECT_TRUE(heard_within({440.0}, {1000.0}, 10s));
    EXPECT_EQ(stop("system").text(), "system 音频采集已停止");
    EXPECT_TRUE(test::named(sink.events(), "audio_stream_error").empty());
    EXPECT_TRUE(test::named(sink.events(), "audio_source_fallback").empty());
}

TEST_F(PulseApplicationCapture, AStreamMovedToAnotherSinkIsFollowedThere)
{
    test::Tone call(server.address(), "speakers", 440.0, 44100, 0.5, "callapp");
    test::Tone music(server.address(), "headset", 1000.0, 48000, 0.5, "music");
    ASSERT_EQ(start_application("callapp").text(), "system 音频采集已启动");
    ASSERT_TRUE(heard_within({440.0}, {1000.0}, 20s));

    int moved = sink_input_on("speakers");
    ASSERT_GE(moved, 0);
    ASSERT_TRUE(server.pactl("move-sink-input " + std::to_string(moved) + " headset"));
    // The default sink's monitor hears nothing now; callapp is heard from the headset, and the
    // music playing there is not.
    sink.clear();
    EXPECT_TRUE(heard_within({440.0}, {1000.0}, 10s));
    EXPECT_TRUE(test::named(sink.events(), "audio_stream_error").empty());
}

TEST_F(PulseApplicationCapture, ApplicationsAreListedByCleanNamesAndKeptCurrent)
{
    // A name of control characters and markup, and one of 10,000 characters.
    const std::string hostile = "\x1b[31m<b>Bad</b>\tApp\x7f";
    test::Tone call(server.address(), "speakers", 440.0, 44100, 0.5, "callapp");
    std::optional<test::Tone> music(std::in_place, server.address(), "speakers", 1000.0, 44100, 0.5, "music");
    test::Tone bad(server.address(), "speakers", 660.0, 44100, 0.5, hostile);
    test::Tone long_name(server.address(), "speakers", 880.0, 44100, 0.5, std::string(10000, 'x'));

    Reply first = call_applications();
    ASSERT_TRUE(first.ok) << first.text();
    const Json expected = {{"applications",
                            {{{"name", "[31m<b>Bad</b>App"}, {"icon_name", ""}, {"streams", 1}},
                             {{"name", "callapp"}, {"icon_name", ""}, {"streams", 1}},
                             {{"name", "music"}, {"icon_name", ""}, {"streams", 1}},
                             {{"name", std::string(80, 'x')}, {"icon_name", ""}, {"streams", 1}}}}};
    EXPECT_TRUE(test::eventually([&] { return call_applications().value == expected; }, 10s))
        << call_applications().text();

    music.reset();
    EXPECT_TRUE(sink.wait_until(
        [](const auto& events) {
            auto lists = test::named(events, "audio_applications");
            return !lists.empty() && lists.back().payload["applications"].size() == 3;
        },
        10s));
    EXPECT_EQ(test::named(sink.events(), "audio_applications").back().payload["applications"][1]["name"], "callapp");
}

// Fifty other applications playing, one of them replaced after another: none of them is heard
// meanwhile, and the list ends up with every application there is.
TEST_F(PulseApplicationCapture, FiftyApplicationsComingAndGoingAreNotHeard)
{
    // The others play far from the call's tone: a gap in the call (its player starved on a loaded
    // machine) spreads a little of its power to nearby frequencies, not to 3 kHz.
    constexpr double OTHERS = 3000.0;
    constexpr double AMPLITUDE = 0.02;
    // What a single one of them would give if it were heard: a tenth of it is the limit.
    const double one_player = std::pow(AMPLITUDE * 32767.0 / 2.0, 2.0);
    test::Tone call(server.address(), "speakers", 440.0, 44100, 0.5, "callapp");
    std::vector<std::unique_ptr<test::Tone>> others;
    for (int i = 0; i < 50; ++i)
        others.push_back(std::make_unique<test::Tone>(server.address(), "speakers", OTHERS, 44100, AMPLITUDE,
                                                      "player " + std::to_string(i)));
    ASSERT_EQ(start_application("callapp").text(), "system 音频采集已启动");
    ASSERT_TRUE(call_applications().ok);
    ASSERT_TRUE(heard_within({440.0}, {OTHERS}, 20s));

    for (int i = 50; i < 60; ++i) {
        others[i % 50] = std::make_unique<test::Tone>(server.address(), "speakers", OTHERS, 44100, AMPLITUDE,
                                                      "player " + std::to_string(i));
        std::this_thread::sleep_for(100ms);  // the pace of the churn, not a wait for a result
        std::vector<double> values = test::recent_pcm(sink.events(), "system", 3200);
        EXPECT_LT(test::tone_power(values, OTHERS, 16000.0), one_player / 10.0) << "while player " << i << " came";
    }
    EXPECT_TRUE(heard_within({440.0}, {OTHERS}, 10s));
    EXPECT_TRUE(test::eventually(
        [&] {
            Reply list = call_applications();
            return list.ok && list.value["applications"].size() == 51 &&
                   list.value["applications"][0]["name"] == "callapp";
        },
        10s))
        << call_applications().text();
}

TEST_F(PulseApplicationCapture, StreamsStartingInAFlurryAreSentAsAFewLists)
{
    ASSERT_TRUE(call_applications().ok);  // the watch runs from here on
    sink.clear();
    auto started = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<test::Tone>> players;
    for (int i = 0; i < 20; ++i)
        players.push_back(std::make_unique<test::Tone>(server.address(), "speakers", 1000.0, 44100, 0.01,
                                                       "player " + std::to_string(i)));
    ASSERT_TRUE(sink.wait_until(
        [](const auto& events) {
            auto lists = test::named(events, "audio_applications");
            return !lists.empty() && lists.back().payload["applications"].size() == 20;
        },
        10s));
    auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LE(static_cast<long long>(test::named(sink.events(), "audio_applications").size()), elapsed / 150 + 1)
        << "in " << elapsed << " ms";
}

TEST_F(PulseApplicationCapture, TheListFollowsTheServerThroughARestart)
{
    auto names = [](const Json& payload) {
        std::vector<std::string> found;
        for (const auto& application : payload["applications"]) found.push_back(application["name"]);
        return found;
    };
    auto last_list = [&] {
        auto lists = test::named(sink.events(), "audio_applications");
        return lists.empty() ? std::vector<std::string>{"none yet"} : names(lists.back().payload);
    };
    {
        test::Tone call(server.address(), "speakers", 440.0, 44100, 0.5, "callapp");
        ASSERT_TRUE(call_applications().ok);
        ASSERT_TRUE(test::eventually([&] { return last_list() == std::vector<std::string>{"callapp"}; }, 10s));
        server.kill_now();
    }
    // Nothing plays on a server that is gone; the one started next is watched as soon as it is up.
    EXPECT_TRUE(test::eventually([&] { return last_list().empty(); }, 10s));
    server.restart();
    test::Tone music(server.address(), "speakers", 1000.0, 44100, 0.5, "music");
    EXPECT_TRUE(test::eventually([&] { return last_list() == std::vector<std::string>{"music"}; }, 10s));
    EXPECT_EQ(names(call_applications().value), std::vector<std::string>{"music"});
}

// The same on PipeWire through pipewire-pulse, with WirePlumber as its session manager. A machine
// where the session cannot start fails here, with the session's log, rather than passing unseen.
struct PipeWireBase {
    test::PipeWireServer server{
        {"load-module module-null-sink sink_name=speakers rate=48000 channels=2", "set-default-sink speakers"}};
};

class PipeWireApplicationCapture : protected PipeWireBase, public test::ApplicationCaptureFixture {
protected:
    PipeWireApplicationCapture() : ApplicationCaptureFixture(server.address()) {}
};

TEST_F(PipeWireApplicationCapture, OnlyTheChosenApplicationIsHeard)
{
    ASSERT_TRUE(
        test::eventually([&] { return server.info().find("Default Sink: speakers") != std::string::npos; }, 10s))
        << server.info();
    EXPECT_TRUE(test::eventually(
        [&] {
            Reply list = call_applications();
            return list.ok && list.value["applications"].empty();
        },
        5s));
    expect_only_the_chosen_application("speakers", 48000);
    test::Tone ring(server.address(), "speakers", 660.0, 48000, 0.3, "callapp");
    EXPECT_TRUE(heard_within({440.0, 660.0}, {1000.0}, 10s));
    EXPECT_TRUE(test::eventually(
        [&] {
            Reply list = call_applications();
            return list.ok && list.value["applications"].size() == 2 &&
                   list.value["applications"][0] == Json({{"name", "callapp"}, {"icon_name", ""}, {"streams", 2}});
        },
        10s))
        << call_applications().text();
}

}  // namespace
}  // namespace kestro
