// The audio commands of the pages: start_audio_capture, stop_audio_capture, get_capture_status
// get_audio_devices and get_audio_applications. They run on the runtime's blocking pool, one at a time and in the order
// the pages sent them: a start waits on the sound server, which may stall for seconds, and that
// must not hold up the window loop. Dispatch returns at once; the answer follows from the pool.
#pragma once

#include "app/command_table.h"
#include "app/runtime.h"
#include "audio/capture_state.h"
#include "audio/playback_applications.h"

namespace kestro {

// `capture`, `applications` and `runtime` must outlive every command sent; the runtime's end waits
// for them.
void add_audio_commands(CommandTable& commands, AudioCapture& capture, PlaybackApplications& applications,
                        Runtime& runtime);

}  // namespace kestro
