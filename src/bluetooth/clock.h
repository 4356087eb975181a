// Time as the device procedures see it. The product sleeps for real; tests use a clock that
// runs faster, so that the 5 s scan, the 10 s connect time-out and the 15 s heartbeat finish in
// milliseconds.
#pragma once

#include <chrono>

namespace kestro::bluetooth {

class Clock {
public:
    using Duration = std::chrono::steady_clock::duration;
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    [[nodiscard]] virtual TimePoint now() const = 0;
    // Blocks the calling thread for `duration`. Thread-safe.
    virtual void sleep_for(Duration duration) = 0;
};

class SystemClock final : public Clock {
public:
    TimePoint now() const override;
    void sleep_for(Duration duration) override;
};

}  // namespace kestro::bluetooth
