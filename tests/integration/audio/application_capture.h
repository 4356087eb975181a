// What the tests of the one-application "system" channel share, whichever sound server serves
// them: the PulseAudio layer on a given server, the audio commands over it, and a check that the
// channel hears some tones and not others.
#pragma once

#include "audio_command_fixture.h"
#include "platform/pulse/pulse_audio.h"
#include "pulse_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>

namespace kestro::test {

struct PulsePortOn {
    explicit PulsePortOn(const std::string& address) : port(make_pulse_audio_port({.server = address})) {}
    std::unique_ptr<AudioPort> port;
};

class ApplicationCaptureFixture : protected PulsePortOn, public AudioCommandFixture {
protected:
    explicit ApplicationCaptureFixture(const std::string& address)
        : PulsePortOn(address), AudioCommandFixture(*port), m_address(address)
    {
    }

    Reply call_applications() { return call("get_audio_applications"); }

    std::vector<std::int16_t> wait_for_pcm(std::size_t count, std::chrono::seconds deadline = std::chrono::seconds(20))
    {
        bool enough = sink.wait_until(
            [&](const std::vector<RecordedEvent>& events) { return pcm_of(events, "system").size() >= count; },
            deadline);
        return enough ? pcm_of(sink.events(), "system") : std::vector<std::int16_t>{};
    }

    // Whether, before the deadline, the last 200 ms of the channel carry each tone of `present`
    // strongly and each of `absent` at most at a hundredth of the weakest present one.
    bool heard_within(std::initializer_list<double> present, std::initializer_list<double> absent,
                      std::chrono::milliseconds deadline)
    {
        auto heard = [&] {
            std::vector<double> values = recent_pcm(sink.events(), "system", 3200);
            if (values.size() < 3200) return false;
            double weakest = 1e300;
            for (double f : present) weakest = std::min(weakest, tone_power(values, f, 16000.0));
            double strongest_absent = 0.0;
            for (double f : absent) strongest_absent = std::max(strongest_absent, tone_power(values, f, 16000.0));
            // 0.3 of full scale gives a power of about 2e6.
            return weakest > 1e5 && strongest_absent * 100.0 < weakest;
        };
        return eventually(heard, deadline);
    }

    // callapp at 440 Hz and music at 1000 Hz play into `sink_name` at its `rate`; the channel started for callapp
    // hears 440 Hz only. The players are left playing for the caller.
    void expect_only_the_chosen_application(const std::string& sink_name, std::uint32_t rate)
    {
        m_call = std::make_unique<Tone>(m_address, sink_name, 440.0, rate, 0.5, "callapp");
        m_music = std::make_unique<Tone>(m_address, sink_name, 1000.0, rate, 0.5, "music");
        ASSERT_EQ(start_application("callapp").text(), "system 音频采集已启动");
        EXPECT_TRUE(heard_within({440.0}, {1000.0}, std::chrono::seconds(20)));
        EXPECT_TRUE(named(sink.events(), "audio_source_fallback").empty());
    }

    std::string m_address;
    std::unique_ptr<Tone> m_call;
    std::unique_ptr<Tone> m_music;
};

}  // namespace kestro::test
