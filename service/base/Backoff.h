#pragma once

#include <algorithm>
#include <chrono>

namespace tessivar::service {

// The wait after failuresInRow failures in a row: first after the first, twice that after the
// second, four times after the third, and so on, never longer than most. The wait stops doubling
// once it reaches most, so no run of failures, however long, overflows it. Every retry the service
// backs off by this rule: a source whose places all failed, a write the store refused, a candidate
// whose check failed (written out again in the store's SQL, which points here).
template <typename Rep, typename Period>
constexpr std::chrono::duration<Rep, Period> doubledWait(std::chrono::duration<Rep, Period> first,
                                                         unsigned failuresInRow,
                                                         std::chrono::duration<Rep, Period> most)
{
    auto wait = first;
    for (unsigned failure = 1; failure < failuresInRow && wait < most; ++failure)
        wait *= 2;
    return std::min(wait, most);
}

} // namespace tessivar::service
