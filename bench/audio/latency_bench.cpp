// The delay from a buffer leaving PulseAudio (our stream's read callback takes it) to its events
// reaching the main thread, where the shell hands them to the web view. It runs a private
// PulseAudio server with a tone on each channel, captures both channels through the real
// PulseAudio layer and capture state, and delivers the events the way the shell does: the JSON
// text is written on the capture thread, the event is queued and a GLib idle source on the main
// loop takes the queue. Per channel it also prints how many values each PCM event carries (and how
// many carry none) and how much audio is held back, not yet sent, as each event leaves: what the
// resampler and the cutting into even pieces keep. Prints figures; asserts nothing.
//
//   audio_latency_bench [seconds]
#include "audio/capture_state.h"
#include "platform/pulse/pulse_audio.h"
#include "pulse_server.h"

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace kestro;
using Clock = std::chrono::steady_clock;

thread_local Clock::time_point t_buffer_left;
// Frames the current capture thread's stream has delivered so far, this buffer included.
thread_local std::uint64_t t_frames_in = 0;

// The PulseAudio layer with each data callback stamped with the time the buffer left PulseAudio.
class StampingPort final : public AudioPort {
public:
    explicit StampingPort(AudioPort& inner) : m_inner(inner) {}

    std::expected<std::vector<AudioDevice>, std::string> list_audio_devices() override
    {
        return m_inner.list_audio_devices();
    }
    std::expected<std::string, std::string> describe_audio_device(const AudioDevice& d) override
    {
        return m_inner.describe_audio_device(d);
    }
    std::expected<std::optional<AudioDevice>, std::string> default_capture_device() override
    {
        return m_inner.default_capture_device();
    }
    std::expected<std::optional<AudioDevice>, std::string> default_render_device() override
    {
        return m_inner.default_render_device();
    }
    std::expected<StreamFormat, FormatError> default_capture_config(const AudioDevice& d) override
    {
        return m_inner.default_capture_config(d);
    }
    std::expected<StreamFormat, FormatError> default_render_config(const AudioDevice& d) override
    {
        return m_inner.default_render_config(d);
    }
    std::expected<std::unique_ptr<AudioStream>, BuildError> build_capture_stream(const AudioDevice& device,
                                                                                 const StreamConfig& config,
                                                                                 DataCallback data,
                                                                                 ErrorCallback error) override
    {
        return m_inner.build_capture_stream(device, config, stamp(std::move(data), config.channels), std::move(error));
    }
    std::expected<std::unique_ptr<AudioStream>, BuildError> build_selection_stream(const AudioDevice& device,
                                                                                   const StreamConfig& config,
                                                                                   PlaybackSelection selection,
                                                                                   DataCallback data,
                                                                                   ErrorCallback error) override
    {
        return m_inner.build_selection_stream(device, config, std::move(selection),
                                              stamp(std::move(data), config.channels), std::move(error));
    }
    std::expected<std::unique_ptr<PlaybackWatch>, std::string> watch_playback_streams(
        PlaybackStreamsCallback changed) override
    {
        return m_inner.watch_playback_streams(std::move(changed));
    }

private:
    static DataCallback stamp(DataCallback data, std::uint16_t channels)
    {
        return std::visit(
            [channels](auto callback) -> DataCallback {
                using Function = decltype(callback);
                return Function([callback, channels](auto buffer) {
                    t_buffer_left = Clock::now();
                    t_frames_in += buffer.size() / channels;
                    callback(buffer);
                });
            },
            std::move(data));
    }

    AudioPort& m_inner;
};

struct Sample {
    std::string event;
    std::string channel;
    double processing_ms;  // buffer left PulseAudio → event text written, on the capture thread
    double delivery_ms;    // buffer left PulseAudio → main thread takes the event
    std::size_t bytes;
    std::size_t values;  // PCM values of an "audio_pcm_base64" event
    // 16 kHz values the channel's input so far stands for, less the values sent so far: what the
    // resampler and any gathering hold back, in milliseconds, as this event leaves.
    double held_ms;
    Clock::time_point at;  // when the main thread took it
};

// Delivers like the shell: JSON text on the calling thread, then a queue drained by an idle
// source of the main loop.
class MainLoopSink final : public EventSink {
public:
    void emit(const std::string& event, OrderedJson payload, const EventDelivery&) override
    {
        std::string text = payload.dump();
        Clock::time_point left = t_buffer_left;
        Clock::time_point written = Clock::now();
        std::string channel = payload["channel"].get<std::string>();
        std::size_t values = 0;
        double held_ms = 0.0;
        if (event == "audio_pcm_base64") {
            // Base64 of 2 bytes per value, padded with "=".
            const auto& data = payload["data"].get_ref<const std::string&>();
            std::size_t padding = 0;
            while (padding < data.size() && data[data.size() - 1 - padding] == '=') ++padding;
            values = (data.size() / 4 * 3 - padding) / 2;
            t_values_out += values;
            // Values a stop hands over come from the stopping thread, which has seen no input.
            if (t_frames_in == 0)
                held_ms = std::numeric_limits<double>::quiet_NaN();
            else
                held_ms =
                    (static_cast<double>(t_frames_in) * TARGET_SAMPLE_RATE / RATE - static_cast<double>(t_values_out)) /
                    (TARGET_SAMPLE_RATE / 1000.0);
        }
        post([this, event, channel, left, written, bytes = text.size(), values, held_ms] {
            auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
            Clock::time_point now = Clock::now();
            m_samples.push_back({event, channel, ms(written - left), ms(now - left), bytes, values, held_ms, now});
        });
    }

    // Both channels' streams run at this rate (see SCRIPT).
    static constexpr double RATE = 48000.0;

    std::vector<Sample> m_samples;  // main thread only

private:
    static thread_local std::uint64_t t_values_out;

    void post(std::function<void()> task)
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(task));
        if (!m_scheduled) {
            m_scheduled = true;
            g_idle_add_full(G_PRIORITY_DEFAULT, &MainLoopSink::drain, this, nullptr);
        }
    }

    static gboolean drain(gpointer self_ptr)
    {
        auto* self = static_cast<MainLoopSink*>(self_ptr);
        std::deque<std::function<void()>> tasks;
        {
            std::lock_guard lock(self->m_mutex);
            tasks.swap(self->m_queue);
            self->m_scheduled = false;
        }
        for (auto& task : tasks) task();
        return G_SOURCE_REMOVE;
    }

    std::mutex m_mutex;
    std::deque<std::function<void()>> m_queue;
    bool m_scheduled = false;
};

thread_local std::uint64_t MainLoopSink::t_values_out = 0;

const std::string SCRIPT = R"(
load-module module-null-sink sink_name=mic_feed format=float32le rate=48000 channels=2 sink_properties='device.description="Microphone Feed"'
load-module module-remap-source source_name=test_mic master=mic_feed.monitor format=float32le rate=48000 channels=1 channel_map=mono source_properties='device.description="Test Microphone"'
load-module module-null-sink sink_name=speakers format=float32le rate=48000 channels=2 sink_properties='device.description="Test Speakers"'
set-default-sink speakers
set-default-source test_mic
)";

double percentile(std::vector<double> values, double p)
{
    if (values.empty()) return 0.0;
    std::ranges::sort(values);
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

}  // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

    test::PulseServer server(SCRIPT);
    test::Tone voice(server.address(), "mic_feed", 1000.0);
    test::Tone music(server.address(), "speakers", 440.0);
    auto pulse = make_pulse_audio_port({.server = server.address()});
    StampingPort port(*pulse);
    MainLoopSink sink;

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    {
        AudioCapture capture(port, sink);
        for (const char* channel : {"mic", "system"}) {
            auto started = capture.start_capture(channel);
            if (!started) {
                std::fprintf(stderr, "%s: %s\n", channel, started.error().c_str());
                return 1;
            }
        }
        g_timeout_add_seconds(
            static_cast<guint>(seconds),
            [](gpointer l) {
                g_main_loop_quit(static_cast<GMainLoop*>(l));
                return G_SOURCE_REMOVE;
            },
            loop);
        g_main_loop_run(loop);
        (void)capture.stop_capture("mic");
        (void)capture.stop_capture("system");
    }
    g_main_loop_unref(loop);

    std::printf("audio event delay over %d s, 48 kHz float on both channels, %lld ms buffers requested\n", seconds,
                static_cast<long long>(PulseAudioOptions{}.buffer_period.count()));
    std::printf("%-7s %-17s %7s %10s %10s %10s %10s %10s %9s\n", "channel", "event", "events", "proc p50", "proc p99",
                "deliv p50", "deliv p95", "deliv max", "bytes p50");
    for (const char* channel : {"mic", "system"}) {
        for (const char* event : {"audio_waveform", "audio_pcm_base64"}) {
            std::vector<double> processing;
            std::vector<double> delivery;
            std::vector<double> bytes;
            for (const auto& s : sink.m_samples) {
                if (s.channel != channel || s.event != event) continue;
                processing.push_back(s.processing_ms);
                delivery.push_back(s.delivery_ms);
                bytes.push_back(static_cast<double>(s.bytes));
            }
            std::printf("%-7s %-17s %7zu %8.3fms %8.3fms %8.3fms %8.3fms %8.3fms %9.0f\n", channel, event,
                        delivery.size(), percentile(processing, 0.5), percentile(processing, 0.99),
                        percentile(delivery, 0.5), percentile(delivery, 0.95), percentile(delivery, 1.0),
                        percentile(bytes, 0.5));
        }
        // Counted from the first buffer on: a monitor takes a while to deliver its first data.
        std::size_t buffers = 0;
        std::optional<Clock::time_point> first;
        Clock::time_point last;
        for (const auto& s : sink.m_samples) {
            if (s.channel != channel || s.event != "audio_pcm_base64") continue;
            if (!first) first = s.at;
            last = s.at;
            ++buffers;
        }
        double span = first ? std::chrono::duration<double>(last - *first).count() : 0.0;
        std::printf("%-7s %.1f buffers per second\n", channel,
                    span > 0 ? static_cast<double>(buffers - 1) / span : 0.0);

        // Counted from the first event that carries values: before it the resampler fills up.
        std::vector<double> values;
        std::vector<double> held;
        bool started = false;
        for (const auto& s : sink.m_samples) {
            if (s.channel != channel || s.event != "audio_pcm_base64") continue;
            started = started || s.values > 0;
            if (!started) continue;
            values.push_back(static_cast<double>(s.values));
            if (!std::isnan(s.held_ms)) held.push_back(s.held_ms);
        }
        std::size_t empty = static_cast<std::size_t>(std::ranges::count(values, 0.0));
        double mean_held = 0.0;
        for (double h : held) mean_held += h / static_cast<double>(std::max<std::size_t>(1, held.size()));
        std::printf(
            "%-7s PCM events: %zu, %zu empty (%.0f %%), values per event min %.0f p5 %.0f p50 %.0f p95 %.0f "
            "max %.0f; held back %.1f ms mean, %.1f ms max\n",
            channel, values.size(), empty,
            values.empty() ? 0.0 : 100.0 * static_cast<double>(empty) / static_cast<double>(values.size()),
            percentile(values, 0.0), percentile(values, 0.05), percentile(values, 0.5), percentile(values, 0.95),
            percentile(values, 1.0), mean_held, percentile(held, 1.0));
    }
    std::printf("on top, the resampler's filter delays the signal itself by %.1f ms at 48 kHz\n", [] {
        auto processor = SampleProcessor::create(48000, 1);
        std::vector<float> silence(48000);
        (*processor)->push(std::span<const float>(silence));
        return (16000.0 - static_cast<double>((*processor)->waiting())) / 16.0;
    }());
    return 0;
}
