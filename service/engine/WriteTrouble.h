#pragma once

#include "Clock.h"

#include <chrono>
#include <optional>
#include <string>

namespace tessivar::service {

// While writes of one kind (the state, the list files) fail for want of room: why, and when to
// try again. The wait doubles with each retry that fails (doubledWait), from StoreRetryFirst up
// to StoreRetryMost. Writes that do not wait for the retry (a source's place failure, a rebuild)
// may fail meanwhile too: those keep the reason current but leave the retry where it was, or a
// busy minute would put it off for ever.
struct WriteTrouble
{
    std::string problem; // empty while writes go through
    std::optional<Clock::Monotonic> retryAt;
    std::chrono::milliseconds backoff{0}; // the wait before the retry
    unsigned retriesFailed = 0;           // the first failure counts as one

    // True for the first failure after writes went through.
    bool failed(const std::string& why, Clock::Monotonic now);
    // True when this ends a run of failures.
    bool written();
    bool mayTry(Clock::Monotonic now) const { return !retryAt || now >= *retryAt; }
};

} // namespace tessivar::service
