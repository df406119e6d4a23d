#pragma once

#include <chrono>

// Wall-clock time as the service sees it. Freshness decides what is served, so everything that
// compares ages takes a Clock: tests move a manual clock instead of sleeping.
namespace tessivar::service {

class Clock
{
public:
    using TimePoint = std::chrono::sys_seconds;
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
};

class SystemClock final : public Clock
{
public:
    TimePoint now() const override
    {
        return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    }
};

} // namespace tessivar::service
