#include "platform/sim/audio_sim.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>

namespace kestro {

namespace {

// The stream object the logic owns; destroying it releases the simulated stream.
class SimStreamObject final : public AudioStream {
public:
    SimStreamObject(std::shared_ptr<SimStream> stream, std::optional<PlayError> play_failure)
        : m_stream(std::move(stream)), m_play_failure(std::move(play_failure))
    {
    }
    ~SimStreamObject() override { m_stream->release(); }

    std::expected<void, PlayError> play() override
    {
        if (m_play_failure) return std::unexpected(*m_play_failure);
        m_stream->play();
        return {};
    }

private:
    std::shared_ptr<SimStream> m_stream;
    std::optional<PlayError> m_play_failure;
};

std::optional<SampleType> callback_type(const DataCallback& data)
{
    switch (data.index()) {
        case 0:
            return SampleType::i16;
        case 1:
            return SampleType::u16;
        case 2:
            return SampleType::f32;
        default:
            return std::nullopt;
    }
}

}  // namespace

SimStream::SimStream(AudioDevice device, StreamConfig config, DataCallback data, ErrorCallback error,
                     std::optional<PlaybackSelection> selection)
    : m_device(std::move(device)),
      m_config(config),
      m_data(std::move(data)),
      m_error(std::move(error)),
      m_selection(std::move(selection))
{
}

void SimStream::refuse(std::string description)
{
    std::lock_guard lock(m_mutex);
    if (m_failed || m_released) return;
    m_queue.emplace_back(Refusal{std::move(description)});
    m_changed.notify_all();
}

SimStream::~SimStream()
{
    release();
}

void SimStream::deliver(Buffer buffer)
{
    std::lock_guard lock(m_mutex);
    if (m_failed || m_released) return;
    m_queue.emplace_back(std::move(buffer));
    m_changed.notify_all();
}

void SimStream::deliver_continuously(Buffer buffer)
{
    std::lock_guard lock(m_mutex);
    if (m_failed || m_released) return;
    m_repeat = std::move(buffer);
    m_changed.notify_all();
}

void SimStream::fail(StreamError error)
{
    std::lock_guard lock(m_mutex);
    if (m_failed || m_released) return;
    m_queue.emplace_back(std::move(error));
    m_changed.notify_all();
}

bool SimStream::wait_idle(std::chrono::milliseconds deadline)
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, deadline, [this] { return m_released || (m_queue.empty() && !m_busy); });
}

bool SimStream::playing() const
{
    std::lock_guard lock(m_mutex);
    return m_playing && !m_released;
}

bool SimStream::released() const
{
    std::lock_guard lock(m_mutex);
    return m_released;
}

std::size_t SimStream::buffers_delivered() const
{
    std::lock_guard lock(m_mutex);
    return m_delivered;
}

void SimStream::play()
{
    std::lock_guard lock(m_mutex);
    if (m_playing || m_released) return;
    m_playing = true;
    m_thread = std::thread([this] { run(); });
}

void SimStream::release()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_released) return;
        m_released = true;
        m_changed.notify_all();
    }
    if (m_thread.joinable()) m_thread.join();
    // The callbacks own the channel's context; it goes with the stream.
    m_data = DataCallback{};
    m_error = nullptr;
}

void SimStream::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_released || !m_queue.empty() || (m_repeat && !m_failed); });
        if (m_released) return;
        std::optional<Item> item;
        if (!m_queue.empty()) {
            item = std::move(m_queue.front());
            m_queue.pop_front();
        } else if (m_repeat) {
            item = Item(*m_repeat);
        } else {
            continue;
        }
        m_busy = true;
        lock.unlock();
        if (auto* buffer = std::get_if<Buffer>(&*item)) {
            hand_over(*buffer);
        } else if (auto* refusal = std::get_if<Refusal>(&*item)) {
            if (m_selection && m_selection->on_refused) m_selection->on_refused(refusal->description);
        } else if (m_error) {
            m_error(std::get<StreamError>(*item));
        }
        lock.lock();
        m_busy = false;
        if (std::holds_alternative<StreamError>(*item)) {
            m_failed = true;
            m_queue.clear();
            m_repeat.reset();
        } else if (std::holds_alternative<Buffer>(*item)) {
            ++m_delivered;
        }
        m_changed.notify_all();
    }
}

void SimStream::hand_over(const Buffer& buffer)
{
    // A buffer of another sample type than the stream's is a fault of the test that scripted it.
    if (buffer.index() != m_data.index()) {
        std::fputs("SimStream: buffer of the wrong sample type\n", stderr);
        std::abort();
    }
    std::visit(
        [this](const auto& samples) {
            using T = typename std::decay_t<decltype(samples)>::value_type;
            std::get<std::function<void(std::span<const T>)>>(m_data)(std::span<const T>(samples));
        },
        buffer);
}

void SimAudioPort::add_device(SimAudioDevice device)
{
    std::lock_guard lock(m_mutex);
    m_devices.push_back(std::move(device));
}

void SimAudioPort::unplug(const std::string& id)
{
    std::vector<std::shared_ptr<SimStream>> affected;
    {
        std::lock_guard lock(m_mutex);
        std::erase_if(m_devices, [&](const SimAudioDevice& device) { return device.id == id; });
        for (const auto& stream : m_streams)
            if (stream->device().id == id) affected.push_back(stream);
    }
    for (const auto& stream : affected) stream->fail({StreamErrorKind::device_gone, ""});
}

void SimAudioPort::set_default_capture(std::optional<std::string> id)
{
    std::lock_guard lock(m_mutex);
    m_default_capture = std::move(id);
}

void SimAudioPort::set_default_render(std::optional<std::string> id)
{
    std::lock_guard lock(m_mutex);
    m_default_render = std::move(id);
}

void SimAudioPort::fail_listing(std::optional<std::string> description)
{
    std::lock_guard lock(m_mutex);
    m_listing_failure = std::move(description);
}

void SimAudioPort::throw_on_listing(bool throws)
{
    std::lock_guard lock(m_mutex);
    m_listing_throws = throws;
}

void SimAudioPort::fail_defaults(std::optional<std::string> description)
{
    std::lock_guard lock(m_mutex);
    m_defaults_failure = std::move(description);
}

void SimAudioPort::stall(bool stalled)
{
    std::lock_guard lock(m_stall_mutex);
    m_stalled = stalled;
    m_stall_changed.notify_all();
}

std::size_t SimAudioPort::stalled_calls() const
{
    std::lock_guard lock(m_stall_mutex);
    return m_stalled_calls;
}

void SimAudioPort::wait_while_stalled()
{
    std::unique_lock lock(m_stall_mutex);
    ++m_stalled_calls;
    m_stall_changed.wait(lock, [this] { return !m_stalled; });
    --m_stalled_calls;
}

void SimAudioPort::fail_next_build(BuildError error)
{
    std::lock_guard lock(m_mutex);
    m_build_failure = std::move(error);
}

void SimAudioPort::fail_next_play(PlayError error)
{
    std::lock_guard lock(m_mutex);
    m_play_failure = std::move(error);
}

std::shared_ptr<SimStream> SimAudioPort::stream_on(const std::string& id) const
{
    std::lock_guard lock(m_mutex);
    for (auto it = m_streams.rbegin(); it != m_streams.rend(); ++it)
        if ((*it)->device().id == id) return *it;
    return nullptr;
}

std::size_t SimAudioPort::streams_built() const
{
    std::lock_guard lock(m_mutex);
    return m_streams.size();
}

std::size_t SimAudioPort::open_streams() const
{
    std::lock_guard lock(m_mutex);
    return std::ranges::count_if(m_streams, [](const auto& stream) { return !stream->released(); });
}

const SimAudioDevice* SimAudioPort::find(const std::string& id) const
{
    auto it = std::ranges::find(m_devices, id, &SimAudioDevice::id);
    return it == m_devices.end() ? nullptr : &*it;
}

std::expected<std::vector<AudioDevice>, std::string> SimAudioPort::list_audio_devices()
{
    wait_while_stalled();
    std::lock_guard lock(m_mutex);
    if (m_listing_failure) return std::unexpected(*m_listing_failure);
    if (m_listing_throws) throw std::bad_alloc();
    std::vector<AudioDevice> devices;
    devices.reserve(m_devices.size());
    for (const auto& device : m_devices) devices.push_back({device.id, device.direction});
    return devices;
}

std::expected<std::string, std::string> SimAudioPort::describe_audio_device(const AudioDevice& device)
{
    wait_while_stalled();
    std::lock_guard lock(m_mutex);
    const SimAudioDevice* found = find(device.id);
    if (!found) return std::unexpected("the device is gone");
    if (!found->name) return std::unexpected("the name cannot be read");
    return *found->name;
}

std::expected<std::optional<AudioDevice>, std::string> SimAudioPort::default_device(
    const std::optional<std::string>& id, AudioDirection direction) const
{
    if (m_defaults_failure) return std::unexpected(*m_defaults_failure);
    if (!id) return std::nullopt;
    const SimAudioDevice* found = find(*id);
    if (!found || found->direction != direction) return std::nullopt;
    return AudioDevice{found->id, found->direction};
}

std::expected<std::optional<AudioDevice>, std::string> SimAudioPort::default_capture_device()
{
    wait_while_stalled();
    std::lock_guard lock(m_mutex);
    return default_device(m_default_capture, AudioDirection::capture);
}

std::expected<std::optional<AudioDevice>, std::string> SimAudioPort::default_render_device()
{
    wait_while_stalled();
    std::lock_guard lock(m_mutex);
    return default_device(m_default_render, AudioDirection::render);
}

std::expected<StreamFormat, FormatError> SimAudioPort::default_config(const AudioDevice& device,
                                                                      AudioDirection direction) const
{
    const SimAudioDevice* found = find(device.id);
    if (!found) return std::unexpected(FormatError{FormatErrorKind::device_gone, ""});
    if (found->direction != direction)
        return std::unexpected(FormatError{FormatErrorKind::stream_type_unsupported, ""});
    return found->format;
}

std::expected<StreamFormat, FormatError> SimAudioPort::default_capture_config(const AudioDevice& device)
{
    wait_while_stalled();
    std::lock_guard lock(m_mutex);
    return default_config(device, AudioDirection::capture);
}

std::expected<StreamFormat, FormatError> SimAudioPort::default_render_config(const AudioDevice& device)
{
    wait_while_stalled();
    std::lock_guard lock(m_mutex);
    return default_config(device, AudioDirection::render);
}

std::expected<std::unique_ptr<AudioStream>, BuildError> SimAudioPort::build_capture_stream(const AudioDevice& device,
                                                                                           const StreamConfig& config,
                                                                                           DataCallback data,
                                                                                           ErrorCallback error)
{
    return build(device, config, std::nullopt, std::move(data), std::move(error));
}

std::expected<std::unique_ptr<AudioStream>, BuildError> SimAudioPort::build_selection_stream(
    const AudioDevice& device, const StreamConfig& config, PlaybackSelection selection, DataCallback data,
    ErrorCallback error)
{
    if (!is_render_device(device)) return std::unexpected(BuildError{BuildErrorKind::invalid_argument, ""});
    return build(device, config, std::move(selection), std::move(data), std::move(error));
}

std::expected<std::unique_ptr<AudioStream>, BuildError> SimAudioPort::build(const AudioDevice& device,
                                                                            const StreamConfig& config,
                                                                            std::optional<PlaybackSelection> selection,
                                                                            DataCallback data, ErrorCallback error)
{
    wait_while_stalled();
    std::lock_guard lock(m_mutex);
    if (m_build_failure) {
        BuildError failure = std::move(*m_build_failure);
        m_build_failure.reset();
        return std::unexpected(failure);
    }
    const SimAudioDevice* found = find(device.id);
    if (!found) return std::unexpected(BuildError{BuildErrorKind::device_gone, ""});
    // The simulated devices deliver their default format only.
    if (!found->format || found->format->channels != config.channels ||
        found->format->sample_rate != config.sample_rate || callback_type(data) != found->format->sample_type)
        return std::unexpected(BuildError{BuildErrorKind::config_unsupported, ""});
    auto stream = std::make_shared<SimStream>(device, config, std::move(data), std::move(error), std::move(selection));
    m_streams.push_back(stream);
    std::optional<PlayError> play_failure = std::move(m_play_failure);
    m_play_failure.reset();
    return std::make_unique<SimStreamObject>(stream, std::move(play_failure));
}

class SimAudioPort::Watch final : public PlaybackWatch {
public:
    Watch(SimAudioPort& port, PlaybackStreamsCallback changed) : m_port(port), m_changed(std::move(changed)) {}
    ~Watch() override
    {
        std::lock_guard lock(m_port.m_watch_mutex);
        std::erase(m_port.m_watches, this);
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    void tell(const std::vector<PlaybackStreamInfo>& streams) const { m_changed(streams); }

private:
    SimAudioPort& m_port;
    PlaybackStreamsCallback m_changed;
};

void SimAudioPort::set_playback_streams(std::vector<PlaybackStreamInfo> streams)
{
    std::lock_guard lock(m_watch_mutex);
    m_playback = std::move(streams);
    for (const Watch* watch : m_watches) watch->tell(m_playback);
}

void SimAudioPort::fail_next_watch(std::string description)
{
    std::lock_guard lock(m_watch_mutex);
    m_watch_failure = std::move(description);
}

std::size_t SimAudioPort::open_watches() const
{
    std::lock_guard lock(m_watch_mutex);
    return m_watches.size();
}

std::expected<std::unique_ptr<PlaybackWatch>, std::string> SimAudioPort::watch_playback_streams(
    PlaybackStreamsCallback changed)
{
    wait_while_stalled();
    std::lock_guard lock(m_watch_mutex);
    if (m_watch_failure) {
        std::string failure = std::move(*m_watch_failure);
        m_watch_failure.reset();
        return std::unexpected(std::move(failure));
    }
    auto watch = std::make_unique<Watch>(*this, std::move(changed));
    m_watches.push_back(watch.get());
    // The present list comes soon after the watch starts, as the sound server's first answer does.
    watch->tell(m_playback);
    return watch;
}

}  // namespace kestro
