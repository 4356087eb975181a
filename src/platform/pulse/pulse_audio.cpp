#include "platform/pulse/pulse_audio.h"

#include "platform/pulse/pulse_connection.h"
#include "platform/pulse/pulse_playback.h"

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

namespace kestro {

namespace {

using pulse::Connection;
using pulse::DeviceRecord;
using pulse::LoopLock;
using pulse::QueryError;

std::optional<SampleType> sample_type_of(pa_sample_format_t format)
{
    switch (format) {
        case PA_SAMPLE_U8:
            return SampleType::u8;
        // The stream is opened in the machine's byte order; the server swaps the bytes if need be.
        case PA_SAMPLE_S16LE:
        case PA_SAMPLE_S16BE:
            return SampleType::i16;
        case PA_SAMPLE_FLOAT32LE:
        case PA_SAMPLE_FLOAT32BE:
            return SampleType::f32;
        case PA_SAMPLE_S32LE:
        case PA_SAMPLE_S32BE:
            return SampleType::i32;
        case PA_SAMPLE_S24LE:
        case PA_SAMPLE_S24BE:
        case PA_SAMPLE_S24_32LE:
        case PA_SAMPLE_S24_32BE:
            return SampleType::i24;
        default:
            return std::nullopt;  // A-law, µ-law: no sample type describes them
    }
}

std::expected<StreamFormat, FormatError> format_of(const std::expected<DeviceRecord, QueryError>& record)
{
    if (!record) {
        if (record.error().code == PA_ERR_NOENTITY)
            return std::unexpected(FormatError{FormatErrorKind::device_gone, ""});
        return std::unexpected(FormatError{FormatErrorKind::backend, record.error().text});
    }
    auto type = sample_type_of(record->sample_spec.format);
    if (!type) return std::unexpected(FormatError{FormatErrorKind::stream_type_unsupported, ""});
    return StreamFormat{record->sample_spec.channels, record->sample_spec.rate, *type};
}

template <class Callback>
struct BufferOf;
template <class T>
struct BufferOf<std::function<void(std::span<const T>)>> {
    using type = T;
};

StreamErrorKind stream_error_kind(int code)
{
    // A stream that may not move is killed when its source goes away.
    if (code == PA_ERR_KILLED || code == PA_ERR_NOENTITY) return StreamErrorKind::device_gone;
    return StreamErrorKind::backend;
}

// One recording stream with its own connection; the connection's loop thread is its capture
// thread.
//
// The user cannot choose a device, so the channel records whatever is the default: the default
// source, or for loopback the monitor of the default sink. When the server's default changes while
// the stream plays (a headset plugged in mid-call), a record stream on the new default is opened
// beside the old one and takes over once it delivers: a device can take seconds to start (a
// Bluetooth headset switching its profile), and until then the old one goes on delivering, so that
// the channel has no gap. It keeps the format the stream was built with, so that the buffers stay
// what the data callback was made for; the server converts from the new device's own format.
class PulseStream final : public AudioStream {
public:
    // `followed` names the default this stream records: the source itself, or for loopback the
    // sink whose monitor it records.
    PulseStream(std::unique_ptr<Connection> connection, DataCallback data, ErrorCallback error, bool loopback,
                std::string followed)
        : m_connection(std::move(connection)),
          m_data(std::move(data)),
          m_error(std::move(error)),
          m_loopback(loopback),
          m_followed(std::move(followed))
    {
    }

    // Records only the selected playback streams, in the loopback's place.
    void select(PlaybackSelection selection) { m_selection = std::move(selection); }

    ~PulseStream() override
    {
        {
            LoopLock lock(m_connection->loop());
            // Callbacks run with this lock held, so none is running now; a query still on its way
            // is ignored when it returns.
            m_released = true;
            m_connection->on_lost(nullptr);
            pa_context_set_subscribe_callback(m_connection->context(), nullptr, nullptr);
            if (m_mixer) m_mixer->close();
            close(m_next);
            close(m_stream);
        }
        m_connection.reset();  // ends the capture thread
    }

    std::expected<void, BuildError> connect(const std::string& source, const pa_sample_spec& spec,
                                            const pa_channel_map* map, std::chrono::milliseconds period,
                                            const std::string& name)
    {
        LoopLock lock(m_connection->loop());
        pa_context* context = m_connection->context();
        m_spec = spec;
        if (map) m_map = *map;
        m_name = name;
        m_frame_size = pa_frame_size(&spec);
        m_period_bytes = pa_usec_to_bytes(static_cast<pa_usec_t>(period.count()) * PA_USEC_PER_MSEC, &spec);
        m_hold_bytes = HELD_PERIODS * m_period_bytes;
        m_pending.reserve(m_hold_bytes + 2 * m_period_bytes);
        std::memset(&m_attributes, 0xFF, sizeof m_attributes);  // (uint32_t) -1: the server's choice
        m_attributes.fragsize = static_cast<std::uint32_t>(m_period_bytes);
        if (m_selection)
            m_mixer = std::make_unique<pulse::PlaybackMixer>(*m_connection, std::move(*m_selection), spec, m_attributes,
                                                             m_period_bytes);
        m_connection->on_lost([this] {
            if (m_playing) report(StreamErrorKind::backend, pa_strerror(PA_ERR_CONNECTIONTERMINATED));
        });

        // Corked until played.
        m_stream = open_record(source, PA_STREAM_START_CORKED);
        if (!m_stream) return std::unexpected(build_error(pa_context_errno(context)));
        m_source = source;
        pa_stream_set_read_callback(m_stream, &PulseStream::on_read, this);
        pa_stream* stream = m_stream;
        bool settled = m_connection->wait_until([stream] {
            pa_stream_state_t state = pa_stream_get_state(stream);
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        });
        if (pa_stream_get_state(m_stream) == PA_STREAM_READY) return {};
        if (!settled && m_connection->alive()) return std::unexpected(build_error(PA_ERR_TIMEOUT));
        return std::unexpected(build_error(pa_context_errno(context)));
    }

    std::expected<void, PlayError> play() override
    {
        LoopLock lock(m_connection->loop());
        if (pa_stream_get_state(m_stream) != PA_STREAM_READY)
            return std::unexpected(PlayError{PlayErrorKind::device_gone, ""});
        struct Result {
            Connection* connection;
            bool done = false;
            bool success = false;
        } result{m_connection.get()};
        pa_operation* operation = pa_stream_cork(
            m_stream, 0,
            [](pa_stream*, int success, void* result_ptr) {
                auto* result = static_cast<Result*>(result_ptr);
                result->success = success != 0;
                result->done = true;
                result->connection->signal();
            },
            &result);
        if (auto completed = m_connection->complete(operation, result.done); !completed)
            return std::unexpected(PlayError{PlayErrorKind::backend, completed.error().text});
        if (pa_stream_get_state(m_stream) != PA_STREAM_READY)
            return std::unexpected(PlayError{PlayErrorKind::device_gone, ""});
        if (!result.success) return std::unexpected(PlayError{PlayErrorKind::backend, m_connection->last_error().text});
        m_playing = true;
        watch_default();
        if (m_mixer) m_mixer->start();
        return {};
    }

private:
    static BuildError build_error(int code)
    {
        switch (code) {
            case PA_ERR_NOENTITY:
                return {BuildErrorKind::device_gone, ""};
            case PA_ERR_NOTSUPPORTED:
                return {BuildErrorKind::config_unsupported, ""};
            case PA_ERR_INVALID:
                return {BuildErrorKind::invalid_argument, ""};
            default:
                return {BuildErrorKind::backend, pa_strerror(code)};
        }
    }

    // A record stream on `source` in this stream's format, not yet reading; null when libpulse
    // refused it at once (the context's error says why). Lock held.
    pa_stream* open_record(const std::string& source, pa_stream_flags_t flags)
    {
        pa_stream* stream = pa_stream_new(m_connection->context(), m_name.c_str(), &m_spec, m_map ? &*m_map : nullptr);
        if (!stream) return nullptr;
        pa_stream_set_state_callback(stream, &PulseStream::on_state, this);
        // A stream whose device goes away fails, so that the pages hear of it, instead of being
        // moved by the server to a device it picks (for a sink's monitor, the default source).
        flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(stream, source.c_str(), &m_attributes, flags) < 0) {
            close(stream);
            return nullptr;
        }
        return stream;
    }

    // Lock held; none of the stream's callbacks runs after it.
    static void close(pa_stream*& stream)
    {
        if (!stream) return;
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream = nullptr;
    }

    // Loop thread, lock held.
    void report(StreamErrorKind kind, std::string description)
    {
        if (m_failed) return;
        m_failed = true;
        close(m_next);
        if (m_error) m_error(StreamError{kind, std::move(description)});
    }

    static void on_state(pa_stream* stream, void* self_ptr)
    {
        auto* self = static_cast<PulseStream*>(self_ptr);
        pa_stream_state_t state = pa_stream_get_state(stream);
        if (stream == self->m_next) {
            if (state == PA_STREAM_READY)
                pa_stream_set_read_callback(stream, &PulseStream::on_next_read, self);
            else if (!PA_STREAM_IS_GOOD(state))
                self->fail_to_follow(pa_context_errno(pa_stream_get_context(stream)));
        } else if (state == PA_STREAM_FAILED && self->m_playing) {
            int code = pa_context_errno(pa_stream_get_context(stream));
            if (self->m_next)
                self->record_next();
            else
                self->report(stream_error_kind(code), pa_strerror(code));
        }
        self->m_connection->signal();
    }

    // Server changes are rare (a default, a name): asking for the defaults on each costs nothing
    // while audio flows. The first question covers a change since the device was chosen.
    void watch_default()
    {
        pa_context* context = m_connection->context();
        pa_context_set_subscribe_callback(context, &PulseStream::on_server_event, this);
        auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER |
                                                        (m_mixer ? PA_SUBSCRIPTION_MASK_SINK_INPUT : 0));
        if (pa_operation* operation = pa_context_subscribe(context, mask, nullptr, nullptr))
            pa_operation_unref(operation);
        ask_default();
    }

    static void on_server_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* self_ptr)
    {
        auto* self = static_cast<PulseStream*>(self_ptr);
        auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SERVER)
            self->ask_default();
        else if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT && self->m_mixer && !self->m_released)
            self->m_mixer->on_event(type, index);
    }

    void ask_default()
    {
        if (m_released || m_failed) return;
        if (pa_operation* operation = pa_context_get_server_info(m_connection->context(), &on_server_info, this))
            pa_operation_unref(operation);
    }

    // Answers come in the order asked, so the last one tells the present default.
    static void on_server_info(pa_context* context, const pa_server_info* info, void* self_ptr)
    {
        auto* self = static_cast<PulseStream*>(self_ptr);
        if (self->m_released || self->m_failed || !info) return;
        const char* name = self->m_loopback ? info->default_sink_name : info->default_source_name;
        // No default at all: the device recorded now stays until it goes.
        if (!name || !*name || self->m_followed == name) return;
        self->m_followed = name;
        pa_operation* operation = self->m_loopback
                                      ? pa_context_get_sink_info_by_name(context, name, &on_sink_info, self)
                                      : pa_context_get_source_info_by_name(context, name, &on_source_info, self);
        if (operation) pa_operation_unref(operation);
    }

    // A device that vanished before its answer is left alone: its going changes the default again.
    static void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* self_ptr)
    {
        if (eol != 0 || !info || !info->monitor_source_name) return;
        static_cast<PulseStream*>(self_ptr)->follow(info->name, info->monitor_source_name);
    }

    static void on_source_info(pa_context*, const pa_source_info* info, int eol, void* self_ptr)
    {
        // A monitor as the default source means there is no microphone; recording it would send
        // the system audio as the user's voice.
        if (eol != 0 || !info || info->monitor_of_sink != PA_INVALID_INDEX) return;
        static_cast<PulseStream*>(self_ptr)->follow(info->name, info->name);
    }

    // `source` is what to record for the default `name`.
    void follow(const char* name, const char* source)
    {
        // An answer about a default that has changed again since is stale.
        if (m_released || m_failed || m_followed != name) return;
        if (m_next && m_next_source == source) return;
        close(m_next);
        if (m_source == source) {  // back to the device recorded now before the move was done
            m_holding = false;
            return;
        }
        m_next = open_record(source, static_cast<pa_stream_flags_t>(0));
        if (!m_next) {
            fail_to_follow(pa_context_errno(m_connection->context()));
            return;
        }
        m_next_source = source;
        m_holding = true;
    }

    static void on_next_read(pa_stream* stream, std::size_t, void* self_ptr)
    {
        if (pa_stream_readable_size(stream) > 0) static_cast<PulseStream*>(self_ptr)->take_next();
    }

    // The stream on the new default delivers: it replaces the old one, after what the old one still
    // holds. What the new one delivers first was recorded over the last moments, as was the newest
    // of what the old one holds: that of the old one is let go, so that the move neither repeats
    // audio nor puts in the silence of a device whose sound has moved to the new one.
    void take_next()
    {
        on_read(m_stream, 0, this);
        if (m_failed) return;
        std::size_t first = pa_stream_readable_size(m_next);
        if (first == static_cast<std::size_t>(-1)) first = 0;
        std::size_t whole = m_pending.size() / m_frame_size * m_frame_size;
        m_pending.resize(whole - std::min(first, whole) / m_frame_size * m_frame_size);
        record_next();
        on_read(m_stream, 0, this);
    }

    // The stream on the new default becomes the one recorded. Also when the device recorded went
    // (unplugged) while that stream was on its way: it delivers as soon as its device does.
    void record_next()
    {
        close(m_stream);
        m_stream = std::exchange(m_next, nullptr);
        m_source = std::move(m_next_source);
        // A frame that the old device left incomplete would shift the channels of every later one.
        m_pending.resize(m_pending.size() / m_frame_size * m_frame_size);
        m_holding = false;
        pa_stream_set_read_callback(m_stream, &PulseStream::on_read, this);
    }

    // The new default cannot be recorded: the channel fails as when its device goes, so that the
    // pages start it again on whatever is the default then.
    void fail_to_follow(int code)
    {
        // What the old device recorded before is sound audio.
        if (std::size_t whole = m_pending.size() / m_frame_size * m_frame_size; m_holding && whole > 0) {
            deliver(m_pending.data(), whole);
            m_pending.clear();
        }
        m_holding = false;
        close(m_stream);
        report(stream_error_kind(code), pa_strerror(code));
    }

    // The server hands a monitor's data over in the small blocks its sink renders, often a few
    // frames each; one event pair per block would flood the pages. The blocks are gathered into
    // buffers of one period and delivered as such.
    static void on_read(pa_stream* stream, std::size_t, void* self_ptr)
    {
        auto* self = static_cast<PulseStream*>(self_ptr);
        while (pa_stream_readable_size(stream) > 0) {
            const void* data = nullptr;
            std::size_t size = 0;
            if (pa_stream_peek(stream, &data, &size) < 0) {
                int code = pa_context_errno(pa_stream_get_context(stream));
                self->report(StreamErrorKind::backend, pa_strerror(code));
                return;
            }
            if (size == 0) break;
            if (!self->m_failed) self->gather(data, size);
            pa_stream_drop(stream);
        }
    }

    // A hole (data the server lost) counts as silence, so that the channel's timeline stays intact.
    void gather(const void* data, std::size_t size)
    {
        std::size_t held = m_pending.size();
        m_pending.resize(held + size);
        if (data)
            std::memcpy(m_pending.data() + held, data, size);
        else
            std::memset(m_pending.data() + held, 0, size);
        // While a move waits for the new device, the old one's newest data is held back.
        std::size_t held_back = m_holding ? m_hold_bytes : 0;
        if (m_pending.size() < held_back + m_period_bytes) return;
        std::size_t whole = (m_pending.size() - held_back) / m_frame_size * m_frame_size;
        deliver(m_pending.data(), whole);
        m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(whole));
    }

    void deliver(std::byte* data, std::size_t size)
    {
        if (m_mixer) m_mixer->mix(data, size);
        std::visit(
            [&](const auto& callback) {
                using T = typename BufferOf<std::decay_t<decltype(callback)>>::type;
                callback(std::span<const T>(reinterpret_cast<const T*>(data), size / sizeof(T)));
            },
            m_data);
    }

    std::unique_ptr<Connection> m_connection;
    DataCallback m_data;
    ErrorCallback m_error;
    const bool m_loopback;
    // Everything below is the loop's: touched with its lock held.
    std::string m_followed;  // the default recorded, or being moved to
    pa_stream* m_stream = nullptr;
    std::string m_source;         // what m_stream records
    pa_stream* m_next = nullptr;  // the stream on the new default until it delivers
    std::string m_next_source;
    pa_sample_spec m_spec{};
    std::optional<pa_channel_map> m_map;
    std::string m_name;
    pa_buffer_attr m_attributes{};
    bool m_failed = false;
    bool m_playing = false;  // failures before play are the build's or the play's
    bool m_released = false;
    std::size_t m_frame_size = 1;
    std::size_t m_period_bytes = 1;
    // Periods of the old device's data held back while a move waits for the new one: more than the
    // new one delivers first, which is one period or a little more.
    static constexpr std::size_t HELD_PERIODS = 5;
    std::size_t m_hold_bytes = 0;
    bool m_holding = false;  // a stream on the new default is on its way
    // Data gathered towards the next buffer; new[] memory is aligned for every sample type.
    std::vector<std::byte> m_pending;
    std::optional<PlaybackSelection> m_selection;  // until connected
    std::unique_ptr<pulse::PlaybackMixer> m_mixer;
};

class PulseAudioPort final : public AudioPort {
public:
    explicit PulseAudioPort(PulseAudioOptions options) : m_options(std::move(options)) {}

    std::expected<std::vector<AudioDevice>, std::string> list_audio_devices() override
    {
        return with_control<std::vector<AudioDevice>>(
            [](Connection& connection) -> std::expected<std::vector<AudioDevice>, std::string> {
                auto sources = connection.sources();
                if (!sources) return std::unexpected(sources.error().text);
                auto sinks = connection.sinks();
                if (!sinks) return std::unexpected(sinks.error().text);
                std::vector<AudioDevice> devices;
                for (const auto& source : *sources)
                    if (!source.is_monitor) devices.push_back({source.name, AudioDirection::capture});
                for (const auto& sink : *sinks) devices.push_back({sink.name, AudioDirection::render});
                return devices;
            });
    }

    std::expected<std::string, std::string> describe_audio_device(const AudioDevice& device) override
    {
        return with_control<std::string>([&](Connection& connection) -> std::expected<std::string, std::string> {
            auto record = is_capture_device(device) ? connection.source(device.id) : connection.sink(device.id);
            if (!record) return std::unexpected(record.error().text);
            return record->description;
        });
    }

    std::expected<std::optional<AudioDevice>, std::string> default_capture_device() override
    {
        return with_control<std::optional<AudioDevice>>(
            [](Connection& connection) -> std::expected<std::optional<AudioDevice>, std::string> {
                auto defaults = connection.defaults();
                if (!defaults) return std::unexpected(defaults.error().text);
                if (defaults->source.empty()) return std::nullopt;
                auto source = connection.source(defaults->source);
                if (!source) {
                    if (source.error().code == PA_ERR_NOENTITY) return std::nullopt;
                    return std::unexpected(source.error().text);
                }
                // Without a microphone the server makes a sink's monitor the default source;
                // recording it as the user's voice would send the system audio on both channels.
                if (source->is_monitor) return std::nullopt;
                return AudioDevice{source->name, AudioDirection::capture};
            });
    }

    std::expected<std::optional<AudioDevice>, std::string> default_render_device() override
    {
        return with_control<std::optional<AudioDevice>>(
            [](Connection& connection) -> std::expected<std::optional<AudioDevice>, std::string> {
                auto defaults = connection.defaults();
                if (!defaults) return std::unexpected(defaults.error().text);
                if (defaults->sink.empty()) return std::nullopt;
                auto sink = connection.sink(defaults->sink);
                if (!sink) {
                    if (sink.error().code == PA_ERR_NOENTITY) return std::nullopt;
                    return std::unexpected(sink.error().text);
                }
                return AudioDevice{sink->name, AudioDirection::render};
            });
    }

    std::expected<StreamFormat, FormatError> default_capture_config(const AudioDevice& device) override
    {
        return default_config(device, false);
    }

    std::expected<StreamFormat, FormatError> default_render_config(const AudioDevice& device) override
    {
        return default_config(device, true);
    }

    std::expected<std::unique_ptr<AudioStream>, BuildError> build_capture_stream(const AudioDevice& device,
                                                                                 const StreamConfig& config,
                                                                                 DataCallback data,
                                                                                 ErrorCallback error) override
    {
        return build(device, config, std::nullopt, std::move(data), std::move(error));
    }

    std::expected<std::unique_ptr<AudioStream>, BuildError> build_selection_stream(const AudioDevice& device,
                                                                                   const StreamConfig& config,
                                                                                   PlaybackSelection selection,
                                                                                   DataCallback data,
                                                                                   ErrorCallback error) override
    {
        if (!is_render_device(device)) return std::unexpected(BuildError{BuildErrorKind::invalid_argument, ""});
        return build(device, config, std::move(selection), std::move(data), std::move(error));
    }

    std::expected<std::unique_ptr<PlaybackWatch>, std::string> watch_playback_streams(
        PlaybackStreamsCallback changed) override
    {
        return std::make_unique<pulse::PlaybackWatchLoop>(m_options.server, m_options.application_name,
                                                          m_options.timeout, std::move(changed));
    }

private:
    std::expected<std::unique_ptr<AudioStream>, BuildError> build(const AudioDevice& device, const StreamConfig& config,
                                                                  std::optional<PlaybackSelection> selection,
                                                                  DataCallback data, ErrorCallback error)
    {
        pa_sample_spec spec{};
        spec.channels = static_cast<std::uint8_t>(config.channels);
        spec.rate = config.sample_rate;
        switch (data.index()) {
            case 0:
                spec.format = PA_SAMPLE_S16NE;
                break;
            case 2:
                spec.format = PA_SAMPLE_FLOAT32NE;
                break;
            default:
                return std::unexpected(BuildError{BuildErrorKind::config_unsupported, ""});  // no unsigned 16-bit
        }
        if (config.channels == 0 || config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec))
            return std::unexpected(BuildError{BuildErrorKind::invalid_argument, ""});

        // The source to record and its channel layout, asked on the control connection.
        std::expected<DeviceRecord, QueryError> source = on_control<std::expected<DeviceRecord, QueryError>>(
            [](std::string error) {
                return QueryError{PA_ERR_CONNECTIONREFUSED, std::move(error)};
            },
            [&](Connection& connection) -> std::expected<DeviceRecord, QueryError> {
                auto record = is_capture_device(device) ? connection.source(device.id) : connection.sink(device.id);
                if (record && is_render_device(device)) record->name = record->monitor_source;
                return record;
            });
        if (!source) {
            if (source.error().code == PA_ERR_NOENTITY)
                return std::unexpected(BuildError{BuildErrorKind::device_gone, ""});
            return std::unexpected(BuildError{BuildErrorKind::backend, source.error().text});
        }

        const bool loopback = is_render_device(device);
        auto connection = Connection::open(m_options.server, m_options.application_name,
                                           loopback ? "audio system" : "audio mic", m_options.timeout);
        if (!connection) return std::unexpected(BuildError{BuildErrorKind::backend, connection.error()});
        auto stream = std::make_unique<PulseStream>(std::move(*connection), std::move(data), std::move(error), loopback,
                                                    device.id);
        if (selection) stream->select(std::move(*selection));
        const pa_channel_map* map = source->channel_map.channels == spec.channels ? &source->channel_map : nullptr;
        if (auto connected = stream->connect(source->name, spec, map, m_options.buffer_period,
                                             loopback ? "System audio capture" : "Microphone capture");
            !connected)
            return std::unexpected(connected.error());
        return stream;
    }

    std::expected<StreamFormat, FormatError> default_config(const AudioDevice& device, bool render)
    {
        if (is_render_device(device) != render)
            return std::unexpected(FormatError{FormatErrorKind::stream_type_unsupported, ""});
        return on_control<std::expected<StreamFormat, FormatError>>(
            [](std::string error) {
                return FormatError{FormatErrorKind::backend, std::move(error)};
            },
            [&](Connection& connection) {
                return format_of(render ? connection.sink(device.id) : connection.source(device.id));
            });
    }

    // The control connection, made again when the server went away since the last call.
    std::expected<Connection*, std::string> control()
    {
        if (m_control) {
            bool alive = false;
            {
                LoopLock lock(m_control->loop());
                alive = m_control->alive();
            }
            if (!alive) m_control.reset();
        }
        if (!m_control) {
            auto opened =
                Connection::open(m_options.server, m_options.application_name, "audio control", m_options.timeout);
            if (!opened) return std::unexpected(opened.error());
            m_control = std::move(*opened);
        }
        return m_control.get();
    }

    // Runs `query` on the control connection with its loop locked. A server that went away since
    // the last call can leave a connection that looks alive until its first query fails ("Connection
    // terminated"), even when a new server already listens: such a query is asked once more on a
    // fresh connection. `connect_error` turns a failure to connect into the result's error.
    template <class Result, class ConnectError, class Query>
    Result on_control(ConnectError connect_error, Query query)
    {
        std::lock_guard lock(m_mutex);
        for (int attempt = 0;; ++attempt) {
            auto connection = control();
            if (!connection) return std::unexpected(connect_error(connection.error()));
            LoopLock loop_lock((*connection)->loop());
            Result result = query(**connection);
            if (result || attempt > 0 || (*connection)->alive()) return result;
        }
    }

    template <class T, class Query>
    std::expected<T, std::string> with_control(Query query)
    {
        return on_control<std::expected<T, std::string>>([](const std::string& error) { return error; },
                                                         std::move(query));
    }

    PulseAudioOptions m_options;
    std::mutex m_mutex;
    std::unique_ptr<Connection> m_control;
};

}  // namespace

std::unique_ptr<AudioPort> make_pulse_audio_port(PulseAudioOptions options)
{
    return std::make_unique<PulseAudioPort>(std::move(options));
}

}  // namespace kestro
