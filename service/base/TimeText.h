#pragma once

#include "Clock.h"

#include <string>

// Times as the service writes them: for a person, and for a machine.
namespace tessivar::service {

using TimePoint = Clock::TimePoint;

// A time for a person: the local clock and its zone, as `14:05 UTC+08:00`.
std::string shownClock(TimePoint t);
// The same with the date and the seconds, as `2026-12-16 14:05:09 UTC+08:00`: the status page's
// times, in the zone of the log's.
std::string shownDateTime(TimePoint t);
// `2026-12-16T03:40:00Z`.
std::string isoTime(TimePoint t);

} // namespace tessivar::service
