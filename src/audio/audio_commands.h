// The audio commands of the pages: start_audio_capture, stop_audio_capture, get_capture_status
// and get_audio_devices. All four are synchronous: they run and answer on the main thread.
#pragma once

#include "app/command_table.h"
#include "audio/capture_state.h"

namespace kestro {

void add_audio_commands(CommandTable& commands, AudioCapture& capture);

}  // namespace kestro
