#include "platform/pulse/pulse_playback.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

namespace kestro::pulse {

namespace {

std::string property(const pa_proplist* properties, const char* key)
{
    const char* value = properties ? pa_proplist_gets(properties, key) : nullptr;
    return value ? value : "";
}

// Changes of the list are gathered over this time before it is asked for again: fifty players
// coming and going every 100 ms cost a listing or two a second, not one per event.
constexpr pa_usec_t LISTING_DELAY = 150 * PA_USEC_PER_MSEC;
// A lost server is looked for again this often.
constexpr std::chrono::milliseconds RECONNECT_PERIOD{500};
// What a tap may hold, in periods of the loopback stream: its sink can run a little ahead of the
// default sink's clock, and what is older than this would only delay the channel.
constexpr std::size_t HELD_PERIODS = 10;

}  // namespace

PlaybackStreamInfo playback_info_of(const pa_sink_input_info& info)
{
    return {info.index, property(info.proplist, PA_PROP_APPLICATION_NAME),
            property(info.proplist, PA_PROP_APPLICATION_PROCESS_BINARY),
            property(info.proplist, PA_PROP_APPLICATION_ICON_NAME)};
}

// One selected playback stream and the record stream on its sink's monitor that hears only it.
struct PlaybackMixer::Tap {
    PlaybackMixer* mixer;
    std::uint32_t index;          // the sink input
    std::uint32_t sink;           // where it played when the record stream was opened
    pa_stream* stream = nullptr;  // none while the sink's monitor is being asked for
    bool ready = false;
    std::vector<std::byte> held;  // recorded, not yet mixed
};

PlaybackMixer::PlaybackMixer(Connection& connection, PlaybackSelection selection, const pa_sample_spec& spec,
                             const pa_buffer_attr& attributes, std::size_t period_bytes)
    : m_connection(connection),
      m_selection(std::move(selection)),
      m_spec(spec),
      m_attributes(attributes),
      m_frame_size(pa_frame_size(&spec)),
      m_max_held(HELD_PERIODS * period_bytes)
{
}

PlaybackMixer::~PlaybackMixer()
{
    close();
}

void PlaybackMixer::close()
{
    m_closed = true;
    while (!m_taps.empty()) drop(m_taps.back()->index);
}

void PlaybackMixer::start()
{
    if (pa_operation* operation =
            pa_context_get_sink_input_info_list(m_connection.context(), &PlaybackMixer::on_input_info, this))
        pa_operation_unref(operation);
}

void PlaybackMixer::on_event(pa_subscription_event_type_t type, std::uint32_t index)
{
    if (m_closed || m_refused) return;
    if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE)
        drop(index);
    else
        ask_input(index);  // a new stream is recorded from its first buffer on; a changed one may have moved
}

void PlaybackMixer::ask_input(std::uint32_t index)
{
    if (pa_operation* operation =
            pa_context_get_sink_input_info(m_connection.context(), index, &PlaybackMixer::on_input_info, this))
        pa_operation_unref(operation);
}

void PlaybackMixer::on_input_info(pa_context*, const pa_sink_input_info* info, int eol, void* self_ptr)
{
    auto* self = static_cast<PlaybackMixer*>(self_ptr);
    // A stream gone before the answer is told by its removal event.
    if (eol != 0 || !info || self->m_closed || self->m_refused) return;
    self->consider(*info);
}

void PlaybackMixer::consider(const pa_sink_input_info& info)
{
    auto found = std::ranges::find(m_taps, info.index, [](const auto& tap) { return tap->index; });
    // The selection goes by the stream's properties, which a player may change while it plays.
    if (!m_selection.includes(playback_info_of(info))) {
        if (found != m_taps.end()) drop(info.index);
        return;
    }
    if (found != m_taps.end()) {
        if ((*found)->sink == info.sink) return;
        drop(info.index);  // moved: its old monitor hears it no more
    }
    m_taps.push_back(std::make_unique<Tap>(Tap{this, info.index, info.sink}));
    // The monitor to record is that of the sink the stream plays on, which the server names.
    if (pa_operation* operation =
            pa_context_get_sink_info_by_index(m_connection.context(), info.sink, &PlaybackMixer::on_sink_info, this))
        pa_operation_unref(operation);
}

void PlaybackMixer::on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* self_ptr)
{
    auto* self = static_cast<PlaybackMixer*>(self_ptr);
    if (eol != 0 || !info || !info->monitor_source_name || self->m_closed || self->m_refused) return;
    for (auto& tap : self->m_taps) {
        if (tap->stream || tap->sink != info->index) continue;
        self->open(*tap, info->monitor_source_name);
        if (self->m_refused) return;
    }
}

void PlaybackMixer::open(Tap& tap, const char* monitor_source)
{
    pa_context* context = m_connection.context();
    tap.stream = pa_stream_new(context, "Application audio capture", &m_spec, nullptr);
    if (!tap.stream) {
        refuse(pa_context_errno(context));
        return;
    }
    pa_stream_set_state_callback(tap.stream, &PlaybackMixer::on_tap_state, &tap);
    pa_stream_set_read_callback(tap.stream, &PlaybackMixer::on_tap_read, &tap);
    // The record stream hears this one playback stream only; when that moves, the server ends it,
    // and the stream is followed from its new sink.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_set_monitor_stream(tap.stream, tap.index) < 0 ||
        pa_stream_connect_record(tap.stream, monitor_source, &m_attributes, flags) < 0)
        refuse(pa_context_errno(context));
}

void PlaybackMixer::on_tap_state(pa_stream* stream, void* tap_ptr)
{
    auto* tap = static_cast<Tap*>(tap_ptr);
    PlaybackMixer* self = tap->mixer;
    pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) {
        tap->ready = true;
        return;
    }
    if (state != PA_STREAM_FAILED) return;
    int code = pa_context_errno(pa_stream_get_context(stream));
    std::uint32_t index = tap->index;
    // A stream that ended or moved before or while it was recorded is asked for again: gone, it
    // is dropped; moved, it is recorded on its new sink. Any other refusal is the server's word
    // that it cannot record one stream alone.
    if (tap->ready || code == PA_ERR_NOENTITY || code == PA_ERR_KILLED) {
        self->drop(index);
        self->ask_input(index);
        return;
    }
    self->refuse(code);
}

void PlaybackMixer::on_tap_read(pa_stream* stream, std::size_t, void* tap_ptr)
{
    auto* tap = static_cast<Tap*>(tap_ptr);
    while (pa_stream_readable_size(stream) > 0) {
        const void* data = nullptr;
        std::size_t size = 0;
        if (pa_stream_peek(stream, &data, &size) < 0 || size == 0) return;
        std::size_t held = tap->held.size();
        tap->held.resize(held + size);
        if (data)
            std::memcpy(tap->held.data() + held, data, size);
        else
            std::memset(tap->held.data() + held, 0, size);  // a hole is silence
        pa_stream_drop(stream);
    }
    if (std::size_t max = tap->mixer->m_max_held; tap->held.size() > max) {
        std::size_t excess = (tap->held.size() - max) / tap->mixer->m_frame_size * tap->mixer->m_frame_size;
        tap->held.erase(tap->held.begin(), tap->held.begin() + static_cast<std::ptrdiff_t>(excess));
    }
}

void PlaybackMixer::drop(std::uint32_t index)
{
    auto found = std::ranges::find(m_taps, index, [](const auto& tap) { return tap->index; });
    if (found == m_taps.end()) return;
    if (pa_stream* stream = (*found)->stream) {
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
    }
    m_taps.erase(found);
}

void PlaybackMixer::refuse(int code)
{
    if (m_refused) return;
    m_refused = true;
    while (!m_taps.empty()) drop(m_taps.back()->index);
    if (m_selection.on_refused) m_selection.on_refused(pa_strerror(code));
}

template <class T>
void PlaybackMixer::add(std::byte* data, std::size_t size)
{
    std::vector<float>& sum = m_sum;
    sum.assign(size / sizeof(T), 0.0F);
    for (auto& tap : m_taps) {
        std::size_t taken = std::min(size, tap->held.size() / m_frame_size * m_frame_size);
        const auto* samples = reinterpret_cast<const T*>(tap->held.data());
        for (std::size_t i = 0; i < taken / sizeof(T); ++i) sum[i] += static_cast<float>(samples[i]);
        tap->held.erase(tap->held.begin(), tap->held.begin() + static_cast<std::ptrdiff_t>(taken));
    }
    // Streams add up as the sink adds them when it plays them together.
    auto* out = reinterpret_cast<T*>(data);
    for (std::size_t i = 0; i < sum.size(); ++i) {
        if constexpr (std::is_same_v<T, float>) {
            out[i] = sum[i];
        } else {
            out[i] = static_cast<T>(std::clamp(sum[i], static_cast<float>(std::numeric_limits<T>::min()),
                                               static_cast<float>(std::numeric_limits<T>::max())));
        }
    }
}

void PlaybackMixer::mix(std::byte* data, std::size_t size)
{
    if (m_refused) return;
    if (m_spec.format == PA_SAMPLE_FLOAT32NE)
        add<float>(data, size);
    else
        add<std::int16_t>(data, size);
}

PlaybackWatchLoop::PlaybackWatchLoop(std::string server, std::string application_name,
                                     std::chrono::milliseconds timeout, PlaybackStreamsCallback changed)
    : m_server(std::move(server)),
      m_application_name(std::move(application_name)),
      m_timeout(timeout),
      m_changed(std::move(changed)),
      m_thread([this] { run(); })
{
}

PlaybackWatchLoop::~PlaybackWatchLoop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void PlaybackWatchLoop::run()
{
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping) return;
            m_lost = false;
        }
        if (auto connection = Connection::open(m_server, m_application_name, "audio watch", m_timeout))
            watch(**connection);
        // Nothing plays on a server that is gone.
        if (m_published_any) {
            m_published_any = false;
            m_changed({});
        }
        std::unique_lock lock(m_mutex);
        if (m_wake.wait_for(lock, RECONNECT_PERIOD, [this] { return m_stopping; })) return;
    }
}

void PlaybackWatchLoop::watch(Connection& connection)
{
    {
        LoopLock lock(connection.loop());
        m_connection = &connection;
        m_listing = false;
        m_again = false;
        connection.on_lost([this] {
            {
                std::lock_guard lock(m_mutex);
                m_lost = true;
            }
            m_wake.notify_all();
        });
        // A server gone between the connection and the listener above is not told to it.
        if (!connection.alive()) {
            std::lock_guard lost(m_mutex);
            m_lost = true;
        }
        pa_context_set_subscribe_callback(connection.context(), &PlaybackWatchLoop::on_event, this);
        if (pa_operation* operation =
                pa_context_subscribe(connection.context(), PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr))
            pa_operation_unref(operation);
        m_listing = true;
        m_gathering.clear();
        if (pa_operation* operation =
                pa_context_get_sink_input_info_list(connection.context(), &PlaybackWatchLoop::on_info, this))
            pa_operation_unref(operation);
        else
            m_listing = false;
    }
    {
        std::unique_lock lock(m_mutex);
        m_wake.wait(lock, [this] { return m_stopping || m_lost; });
    }
    LoopLock lock(connection.loop());
    connection.on_lost(nullptr);
    pa_context_set_subscribe_callback(connection.context(), nullptr, nullptr);
    if (m_timer) {
        pa_threaded_mainloop_get_api(connection.loop())->time_free(m_timer);
        m_timer = nullptr;
    }
    m_connection = nullptr;
    // A listing still under way is answered no more: its callback is cancelled with the
    // connection, which the caller ends next.
}

void PlaybackWatchLoop::on_event(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* self_ptr)
{
    static_cast<PlaybackWatchLoop*>(self_ptr)->schedule_listing();
}

void PlaybackWatchLoop::schedule_listing()
{
    if (!m_connection) return;
    if (m_listing) {
        m_again = true;
        return;
    }
    if (m_timer) return;
    m_timer = pa_context_rttime_new(m_connection->context(), pa_rtclock_now() + LISTING_DELAY,
                                    &PlaybackWatchLoop::on_timer, this);
}

void PlaybackWatchLoop::on_timer(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* self_ptr)
{
    auto* self = static_cast<PlaybackWatchLoop*>(self_ptr);
    api->time_free(event);
    self->m_timer = nullptr;
    if (!self->m_connection) return;
    self->m_listing = true;
    self->m_gathering.clear();
    if (pa_operation* operation =
            pa_context_get_sink_input_info_list(self->m_connection->context(), &PlaybackWatchLoop::on_info, self))
        pa_operation_unref(operation);
    else
        self->m_listing = false;
}

void PlaybackWatchLoop::on_info(pa_context*, const pa_sink_input_info* info, int eol, void* self_ptr)
{
    auto* self = static_cast<PlaybackWatchLoop*>(self_ptr);
    if (eol == 0 && info) {
        self->m_gathering.push_back(playback_info_of(*info));
        return;
    }
    self->m_listing = false;
    if (eol > 0) {
        self->m_published_any = true;
        self->m_changed(std::exchange(self->m_gathering, {}));
    }
    self->m_gathering.clear();
    if (std::exchange(self->m_again, false)) self->schedule_listing();
}

}  // namespace kestro::pulse
