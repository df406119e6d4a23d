#include "WriteTrouble.h"

#include "ServiceLimits.h"

#include <algorithm>

namespace tessivar::service {

bool WriteTrouble::failed(const std::string& why, Clock::Monotonic now)
{
    const bool first = problem.empty();
    problem = why;
    if (first || mayTry(now)) {
        backoff = std::min<std::chrono::milliseconds>(
            backoff.count() == 0 ? limits::StoreRetryFirst : backoff * 2, limits::StoreRetryMost);
        retryAt = now + backoff;
    }
    return first;
}

bool WriteTrouble::written()
{
    if (problem.empty())
        return false;
    *this = {};
    return true;
}

} // namespace tessivar::service
