#include "audio/capture_state.h"

#include "audio/audio_errors.h"
#include "audio/playback_applications.h"

#include <fmt/format.h>

namespace kestro {

namespace {

constexpr std::string_view STARTED = "音频采集已启动";
constexpr std::string_view STOPPED = "音频采集已停止";

template <class T>
DataCallback bind_callback(void (*callback)(CaptureCallbackContext&, std::span<const T>),
                           std::shared_ptr<CaptureCallbackContext> context)
{
    return std::function<void(std::span<const T>)>(
        [callback, context = std::move(context)](std::span<const T> buffer) { callback(*context, buffer); });
}

// The data callback of the channel for the sample type, or none for a type it cannot take.
std::optional<DataCallback> choose_callback(bool mic, SampleType type, std::shared_ptr<CaptureCallbackContext> context)
{
    switch (type) {
        case SampleType::f32:
            return bind_callback(mic ? on_mic_data_float : on_system_data_float, std::move(context));
        case SampleType::i16:
            return bind_callback(mic ? on_mic_data_int16 : on_system_data_int16, std::move(context));
        case SampleType::u16:
            return bind_callback(mic ? on_mic_data_uint16 : on_system_data_uint16, std::move(context));
        default:
            return std::nullopt;
    }
}

// The playback streams of `application`, and what the channel does when they cannot be recorded
// alone: it goes on with all system audio, which the user is told about, since the other party
// may now be mixed with everything else the computer plays.
PlaybackSelection selection_of(const std::string& application, const std::shared_ptr<CaptureCallbackContext>& context)
{
    return {
        .includes =
            [application](const PlaybackStreamInfo& stream) { return application_name_of(stream) == application; },
        .on_refused =
            [application, context](const std::string& description) {
                fmt::print(stderr, "系统音频无法只录制应用 {}，改为录制全部系统音频: {}\n", application, description);
                context->sink.emit("audio_source_fallback",
                                   {{"channel", "system"}, {"application", application}, {"error", description}},
                                   EventDelivery::in_order());
            },
    };
}

}  // namespace

std::string unknown_channel_text(const std::string& channel)
{
    return "UNKNOWN_CHANNEL:" + channel;
}

AudioCapture::~AudioCapture()
{
    std::lock_guard lock(m_mutex);
    for (ChannelCapture* slot : {&m_capture_state.mic, &m_capture_state.system}) {
        slot->capturing->set(false);
        release_audio_stream(slot->stream);
    }
}

void AudioCapture::release_stream(ChannelCapture& slot, const std::string& channel)
{
    // Waits for the capture thread to finish its current buffer and end; the processor is then
    // this thread's to empty.
    release_audio_stream(slot.stream);
    if (slot.context) flush_samples(m_sink, *slot.context->processor, channel);
    slot.context.reset();
}

ChannelCapture* AudioCapture::select(CaptureState& state, const std::string& channel)
{
    if (channel == "system") return &state.system;
    if (channel == "mic") return &state.mic;
    return nullptr;
}

std::expected<std::string, std::string> AudioCapture::start_capture(const std::string& channel,
                                                                    const std::optional<std::string>& chosen)
{
    std::lock_guard lock(m_mutex);
    ChannelCapture* slot = select(m_capture_state, channel);
    if (!slot) return std::unexpected(unknown_channel_text(channel));
    std::string started = fmt::format("{} {}", channel, STARTED);
    const bool mic = slot == &m_capture_state.mic;
    const std::optional<std::string> application = mic ? std::nullopt : chosen;
    if (slot->capturing->get()) {
        if (!slot->context->failed && slot->application == application) return started;
        // The stream has failed and delivers nothing more, or records another source: "started"
        // must mean a running stream of this choice, so the channel is stopped here and started
        // anew on whatever device is the default now.
        slot->capturing->set(false);
        release_stream(*slot, channel);
    }

    auto found = mic ? m_port.default_capture_device() : m_port.default_render_device();
    if (!found) return std::unexpected(backend_error_text(found.error()));
    std::optional<AudioDevice>& default_device = *found;
    if (!default_device) return std::unexpected(mic ? "MIC_DEVICE_NOT_FOUND" : "SYSTEM_AUDIO_DEVICE_NOT_FOUND");
    AudioDevice device = std::move(*default_device);

    auto format = mic ? m_port.default_capture_config(device) : m_port.default_render_config(device);
    if (!format) return std::unexpected(format_error_text(format.error()));
    slot->sample_rate = format->sample_rate;
    slot->channels = format->channels;

    if (format->sample_type != SampleType::f32 && format->sample_type != SampleType::i16 &&
        format->sample_type != SampleType::u16)
        return std::unexpected("UNSUPPORTED_SAMPLE_FORMAT");
    auto processor = SampleProcessor::create(format->sample_rate, format->channels);
    if (!processor) return std::unexpected(build_error_text({BuildErrorKind::config_unsupported, processor.error()}));
    auto context =
        std::make_shared<CaptureCallbackContext>(m_sink, slot->capturing, format->sample_rate, std::move(*processor));
    std::optional<DataCallback> data = choose_callback(mic, format->sample_type, context);
    if (!data) return std::unexpected("UNSUPPORTED_SAMPLE_FORMAT");
    ErrorCallback error = [context, on_error = mic ? on_mic_stream_error : on_system_stream_error](
                              const StreamError& failure) { on_error(*context, failure); };

    StreamConfig config{format->channels, format->sample_rate};
    auto stream = application ? m_port.build_selection_stream(device, config, selection_of(*application, context),
                                                              std::move(*data), std::move(error))
                              : m_port.build_capture_stream(device, config, std::move(*data), std::move(error));
    if (!stream) return std::unexpected(build_error_text(stream.error()));
    if (auto played = play_audio_stream(**stream); !played) {
        release_audio_stream(*stream);
        return std::unexpected(play_error_text(played.error()));
    }

    slot->capturing->set(true);
    release_stream(*slot, channel);
    slot->stream = std::move(*stream);
    slot->context = std::move(context);
    slot->device = std::move(device);
    slot->application = application;
    return started;
}

std::expected<std::string, std::string> AudioCapture::stop_capture(const std::string& channel)
{
    std::lock_guard lock(m_mutex);
    ChannelCapture* slot = select(m_capture_state, channel);
    if (!slot) return std::unexpected(unknown_channel_text(channel));
    slot->capturing->set(false);
    release_stream(*slot, channel);
    return fmt::format("{} {}", channel, STOPPED);
}

Json AudioCapture::capture_status()
{
    std::lock_guard lock(m_mutex);
    bool mic = m_capture_state.mic.capturing->get();
    bool system = m_capture_state.system.capturing->get();
    return Json{{"mic_capturing", mic}, {"system_capturing", system}};
}

std::expected<Json, std::string> AudioCapture::audio_devices()
{
    auto names_of = [this](bool (*wanted)(const AudioDevice&)) -> std::expected<Json, std::string> {
        auto devices = m_port.list_audio_devices();
        if (!devices) return std::unexpected(fmt::format("Failed to list audio devices: {}", devices.error()));
        Json names = Json::array();
        for (const AudioDevice& device : *devices) {
            if (!wanted(device)) continue;
            // A device whose name cannot be read is left out.
            if (auto name = m_port.describe_audio_device(device)) names.push_back(std::move(*name));
        }
        return names;
    };
    auto microphones = names_of(is_capture_device);
    if (!microphones) return std::unexpected(microphones.error());
    auto system_audio = names_of(is_render_device);
    if (!system_audio) return std::unexpected(system_audio.error());
    return Json{{"microphones", std::move(*microphones)}, {"system_audio", std::move(*system_audio)}};
}

std::optional<AudioCapture::RecordedFormat> AudioCapture::recorded_format(const std::string& channel)
{
    std::lock_guard lock(m_mutex);
    ChannelCapture* slot = select(m_capture_state, channel);
    if (!slot) return std::nullopt;
    return RecordedFormat{slot->sample_rate, slot->channels};
}

}  // namespace kestro
