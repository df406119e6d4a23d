#pragma once

#include "Clock.h"

#include <optional>
#include <string>

namespace tessivar::service {

using TimePoint = Clock::TimePoint;

// The country database in use and its renewal, as the status page shows them. The renewal fills
// it; the lists only show it.
struct DatabaseStatus
{
    std::optional<TimePoint> built;
    std::string origin; // the file or the URL the database in use came from
    std::optional<TimePoint> lastAttempt;
    std::string lastResult; // of that attempt, in Chinese; empty before any
};

} // namespace tessivar::service
