// The audio layer on the PulseAudio client API (also served by PipeWire's pulse server).
//
// Capture devices are the server's sources that are not monitors, render devices its sinks; the
// default capture device is the default source, the default render device the default sink, and
// loopback records the sink's monitor source. Each stream has a connection and a threaded main
// loop of its own, whose thread is the stream's capture thread.
//
// A playing stream follows the server's default of its direction: when the default source (for
// loopback, the default sink) changes, it records the new one from then on, in the format it was
// built with; the old one is recorded until the new one delivers, however long it takes to start.
// A default source that is a monitor is not followed. Failing to record the new default is
// reported to the error callback as any stream failure is.
#pragma once

#include "platform/audio.h"

#include <chrono>
#include <memory>
#include <string>

namespace kestro {

struct PulseAudioOptions {
    // Empty: libpulse's own choice (PULSE_SERVER, client.conf, the user's runtime folder).
    std::string server;
    std::string application_name = "Veskan Translator";
    // How long a connection, a query or a stream set-up may take before it counts as failed.
    std::chrono::milliseconds timeout = std::chrono::seconds(5);
    // The period of the buffers a stream delivers; the server's default can be seconds.
    std::chrono::milliseconds buffer_period = std::chrono::milliseconds(20);
};

// Connects lazily: the first operation connects, and an operation after the server went away
// connects again.
[[nodiscard]] std::unique_ptr<AudioPort> make_pulse_audio_port(PulseAudioOptions options = {});

}  // namespace kestro
