// The fixture of the tests that drive the audio commands as the pages call them: through the
// command table, each answered from the blocking pool, on whatever audio port the test gives.
// A test whose port must exist before the fixture holds it in a base listed before this one.
#pragma once

#include "app/command_table.h"
#include "app/runtime.h"
#include "audio/audio_commands.h"
#include "audio_test_support.h"
#include "platform/audio.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kestro::test {

class AudioCommandFixture : public ::testing::Test {
protected:
    explicit AudioCommandFixture(AudioPort& port) : capture(port, sink), applications(port, sink)
    {
        add_audio_commands(commands, capture, applications, runtime);
    }

    // Dispatches the command; the answer comes later.
    std::shared_ptr<PendingReply> send(const std::string& command, Json args = Json::object())
    {
        auto reply = std::make_shared<PendingReply>();
        EXPECT_TRUE(commands.dispatch(Invoke{command, std::move(args), "main", reply->responder()}));
        return reply;
    }
    Reply call(const std::string& command, Json args = Json::object())
    {
        return send(command, std::move(args))->wait();
    }
    Reply start(const std::string& channel) { return call("start_audio_capture", {{"channel", channel}}); }
    Reply start_application(const std::string& application)
    {
        return call("start_audio_capture", {{"channel", "system"}, {"application", application}});
    }
    Reply stop(const std::string& channel) { return call("stop_audio_capture", {{"channel", channel}}); }
    Json status() { return call("get_capture_status").value; }

    RecordingSink sink;
    AudioCapture capture;
    PlaybackApplications applications;
    // Ends before the capture state: its end waits for the commands still queued.
    Runtime runtime{1};
    CommandTable commands{runtime};
};

}  // namespace kestro::test
