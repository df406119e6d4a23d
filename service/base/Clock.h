#pragma once

#include <chrono>
#include <time.h>

// The service's two times. The wall clock says what is shown and stored; the monotonic clock
// says when something is due. Someone setting the wall clock back a day must not stop the
// fetches or keep old entries fresh, so every schedule (rounds, retries, holds, renewals) is
// kept on the monotonic one. Both are injected: tests move a manual clock instead of sleeping.
namespace tessivar::service {

// Time since boot, suspended time included (a laptop that slept an hour has entries an hour
// older), never stepped. Its own type, so it is never compared with steady_clock by mistake.
struct MonotonicClock
{
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<MonotonicClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept
    {
        timespec t{};
        ::clock_gettime(CLOCK_BOOTTIME, &t);
        return time_point(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec));
    }
};

class Clock
{
public:
    using TimePoint = std::chrono::sys_seconds;
    using Monotonic = MonotonicClock::time_point;
    virtual ~Clock() = default;
    // The wall clock, for what is shown and stored.
    virtual TimePoint now() const = 0;
    // Never steps; for what is due when.
    virtual Monotonic monotonicNow() const = 0;
};

class SystemClock final : public Clock
{
public:
    TimePoint now() const override
    {
        return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    }
    Monotonic monotonicNow() const override { return MonotonicClock::now(); }
};

} // namespace tessivar::service
