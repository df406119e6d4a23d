/*
 * Remembers why writes fail and when the next retry is due: failed() opens or prolongs a run of
 * failures, and written() ends it by resetting the whole state.
 */
#include "WriteTrouble.h"

#include "Backoff.h"
#include "ServiceLimits.h"

namespace tessivar::service {

bool WriteTrouble::failed(const std::string& why, Clock::Monotonic now)
{
    const bool first = problem.empty();
    problem = why;
    if (first || mayTry(now)) {
        backoff = doubledWait(limits::StoreRetryFirst, ++retriesFailed, limits::StoreRetryMost);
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
