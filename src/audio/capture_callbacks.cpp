#include "audio/capture_callbacks.h"

#include "audio/audio_errors.h"

#include <cstdio>
#include <string>

namespace kestro {

namespace {

template <class T, class Processor>
void on_capture_data(CaptureCallbackContext& context, std::span<const T> buffer, std::string_view channel,
                     Processor process)
{
    if (!context.capturing->get()) return;
    process(context.sink, *context.processor, buffer, channel);
}

void on_stream_error(CaptureCallbackContext& context, const StreamError& error, std::string_view channel,
                     std::string_view prefix)
{
    // The audio held back so far was captured before the failure: it still goes out, ahead of the
    // error, unless a stop is under way, which hands it over itself.
    if (context.capturing->get()) flush_samples(context.sink, *context.processor, channel);
    context.failed = true;
    std::string text = stream_error_text(error);
    // One write per line, so that the lines of two capture threads do not interleave.
    std::string line = std::string(prefix) + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    context.sink.emit("audio_stream_error", OrderedJson{{"channel", channel}, {"error", std::move(text)}},
                      EventDelivery::in_order());
}

}  // namespace

void on_mic_data_float(CaptureCallbackContext& context, std::span<const float> buffer)
{
    on_capture_data(context, buffer, "mic", process_samples_float);
}

void on_mic_data_int16(CaptureCallbackContext& context, std::span<const std::int16_t> buffer)
{
    on_capture_data(context, buffer, "mic", process_samples_int16);
}

void on_mic_data_uint16(CaptureCallbackContext& context, std::span<const std::uint16_t> buffer)
{
    on_capture_data(context, buffer, "mic", process_samples_uint16);
}

void on_system_data_float(CaptureCallbackContext& context, std::span<const float> buffer)
{
    on_capture_data(context, buffer, "system", process_samples_float);
}

void on_system_data_int16(CaptureCallbackContext& context, std::span<const std::int16_t> buffer)
{
    on_capture_data(context, buffer, "system", process_samples_int16);
}

void on_system_data_uint16(CaptureCallbackContext& context, std::span<const std::uint16_t> buffer)
{
    on_capture_data(context, buffer, "system", process_samples_uint16);
}

void on_mic_stream_error(CaptureCallbackContext& context, const StreamError& error)
{
    on_stream_error(context, error, "mic", "麦克风流错误: ");
}

void on_system_stream_error(CaptureCallbackContext& context, const StreamError& error)
{
    on_stream_error(context, error, "system", "系统音频流错误: ");
}

}  // namespace kestro
