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

void write_stream_error(std::string_view prefix, const StreamError& error)
{
    // One write per line, so that the lines of two capture threads do not interleave.
    std::string line = std::string(prefix) + stream_error_text(error) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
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

void on_mic_stream_error(const StreamError& error)
{
    write_stream_error("麦克风流错误: ", error);
}

void on_system_stream_error(const StreamError& error)
{
    write_stream_error("系统音频流错误: ", error);
}

}  // namespace kestro
