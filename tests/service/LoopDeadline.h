#pragma once

#include "TransferLoop.h"

#include <chrono>
#include <functional>

namespace tessivar::service::testing {

// Drives the loop until `done` holds, for at most `deadline`; returns whether it held. A check
// that never ends (a judge retried for ever, say) then fails its test instead of hanging the run.
inline bool runUntil(TransferLoop& loop, const std::function<bool()>& done,
                     std::chrono::milliseconds deadline = std::chrono::seconds(60))
{
    const auto giveUp = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= giveUp)
            return false;
        loop.runOnce(std::chrono::milliseconds(50));
    }
    return true;
}

} // namespace tessivar::service::testing
