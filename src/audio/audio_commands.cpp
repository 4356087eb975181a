#include "audio/audio_commands.h"

#include "app/arguments.h"

namespace kestro {

void add_audio_commands(CommandTable& commands, AudioCapture& capture)
{
    commands.add({"start_audio_capture", CommandKind::synchronous, [&capture](Invoke invoke) {
                      auto channel = string_argument(invoke, "channel");
                      if (!channel) return invoke.responder.reject(channel.error());
                      invoke.responder.answer(capture.start_capture(*channel));
                  }});
    commands.add({"stop_audio_capture", CommandKind::synchronous, [&capture](Invoke invoke) {
                      auto channel = string_argument(invoke, "channel");
                      if (!channel) return invoke.responder.reject(channel.error());
                      invoke.responder.answer(capture.stop_capture(*channel));
                  }});
    commands.add({"get_capture_status", CommandKind::synchronous,
                  [&capture](Invoke invoke) { invoke.responder.resolve(capture.capture_status()); }});
    commands.add({"get_audio_devices", CommandKind::synchronous,
                  [&capture](Invoke invoke) { invoke.responder.answer(capture.audio_devices()); }});
}

}  // namespace kestro
