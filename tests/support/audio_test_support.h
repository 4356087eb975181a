// What the audio tests share: the events' PCM decoded, the answers of the audio commands, tone
// generation and measurement.
#pragma once

#include "encoding/base64.h"
#include "recording_sink.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestro::test {

// The answer of one command, which arrives from the blocking pool.
struct Reply {
    bool ok;
    Json value;  // the JSON value on success, the rejection text otherwise

    // A text value as it is, any other value as JSON text.
    [[nodiscard]] std::string text() const { return value.is_string() ? value.get<std::string>() : value.dump(); }
};

class PendingReply {
public:
    Responder responder()
    {
        return Responder([this](bool ok, std::string text) {
            std::lock_guard lock(m_mutex);
            m_reply = Reply{ok, ok ? Json::parse(text) : Json(std::move(text))};
            m_changed.notify_all();
        });
    }
    [[nodiscard]] bool answered() const
    {
        std::lock_guard lock(m_mutex);
        return m_reply.has_value();
    }
    // A stalled sound server answers after its time-outs, five seconds a step.
    Reply wait(std::chrono::seconds deadline = std::chrono::seconds(60))
    {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, deadline, [this] { return m_reply.has_value(); }))
            return Reply{false, "no answer"};
        return *m_reply;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<Reply> m_reply;
};

// The PCM values of a payload's text; none when the text is not canonical base64, so that a
// malformed payload fails whatever the test compares next.
inline std::vector<std::int16_t> decode_pcm(const std::string& text)
{
    std::string bytes = base64_decode(text).value_or(std::string());
    std::vector<std::int16_t> pcm(bytes.size() / 2);
    for (std::size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                           static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
    return pcm;
}

// The PCM values of every "audio_pcm_base64" event of `channel`, in order.
inline std::vector<std::int16_t> pcm_of(const std::vector<RecordedEvent>& events, const std::string& channel)
{
    std::vector<std::int16_t> all;
    for (const auto& event : events) {
        if (event.name != "audio_pcm_base64" || event.payload["channel"] != channel) continue;
        auto pcm = decode_pcm(event.payload["data"].get<std::string>());
        all.insert(all.end(), pcm.begin(), pcm.end());
    }
    return all;
}

// The last `count` PCM values of `channel`, fewer when there are not as many yet.
inline std::vector<double> recent_pcm(const std::vector<RecordedEvent>& events, const std::string& channel,
                                      std::size_t count)
{
    std::vector<std::vector<std::int16_t>> pieces;
    std::size_t held = 0;
    for (auto it = events.rbegin(); it != events.rend() && held < count; ++it) {
        if (it->name != "audio_pcm_base64" || it->payload["channel"] != channel) continue;
        pieces.push_back(decode_pcm(it->payload["data"]));
        held += pieces.back().size();
    }
    std::vector<double> values;
    for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece)
        values.insert(values.end(), piece->begin(), piece->end());
    if (values.size() > count) values.erase(values.begin(), values.end() - static_cast<std::ptrdiff_t>(count));
    return values;
}

// Values per second of the channel's PCM between its first and last event, by the wall clock.
inline double rate_of(const std::vector<RecordedEvent>& events, const std::string& channel)
{
    std::optional<std::chrono::steady_clock::time_point> first;
    std::chrono::steady_clock::time_point last;
    std::size_t values = 0;
    for (const auto& event : events) {
        if (event.name != "audio_pcm_base64" || event.payload["channel"] != channel) continue;
        std::size_t n = decode_pcm(event.payload["data"]).size();
        if (!first) {
            first = event.at;  // the values of the first event were captured before it
        } else {
            values += n;
        }
        last = event.at;
    }
    double seconds = std::chrono::duration<double>(last - first.value_or(last)).count();
    return seconds > 0 ? static_cast<double>(values) / seconds : 0.0;
}

// Polls `done` until it holds or the deadline passes; the last answer.
template <class Predicate>
[[nodiscard]] bool eventually(Predicate done, std::chrono::milliseconds deadline)
{
    auto until = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The events named `name`, of `channel` when one is given.
inline std::vector<RecordedEvent> named(const std::vector<RecordedEvent>& events, const std::string& name,
                                        const std::string& channel = "")
{
    std::vector<RecordedEvent> found;
    for (const auto& event : events)
        if (event.name == name && (channel.empty() || event.payload["channel"] == channel)) found.push_back(event);
    return found;
}

// Power of `frequency` in `values` (Goertzel), normalised by the length.
inline double tone_power(const std::vector<double>& values, double frequency, double rate)
{
    double coefficient = 2.0 * std::cos(2.0 * std::numbers::pi * frequency / rate);
    double s1 = 0.0;
    double s2 = 0.0;
    for (double v : values) {
        double s = v + coefficient * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    return power / (static_cast<double>(values.size()) * static_cast<double>(values.size()));
}

// The strongest frequency between 20 Hz and just under half the rate, in steps of `step` Hz.
inline double dominant_frequency(const std::vector<double>& values, double rate, double step = 10.0)
{
    double best = 0.0;
    double best_power = -1.0;
    for (double f = 20.0; f < rate / 2 - step; f += step) {
        double power = tone_power(values, f, rate);
        if (power > best_power) {
            best_power = power;
            best = f;
        }
    }
    return best;
}

inline double rms(const std::vector<double>& values)
{
    double sum = 0.0;
    for (double v : values) sum += v * v;
    return values.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(values.size()));
}

// `frames` frames of a sine of `frequency` at `rate` on every one of `channels` channels.
inline std::vector<float> sine(double frequency, double rate, std::size_t frames, std::size_t channels,
                               double amplitude = 0.5, std::size_t first_frame = 0)
{
    std::vector<float> samples(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        auto value = static_cast<float>(
            amplitude * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(first_frame + i) / rate));
        for (std::size_t c = 0; c < channels; ++c) samples[i * channels + c] = value;
    }
    return samples;
}

}  // namespace kestro::test
