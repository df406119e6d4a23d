#pragma once

#include "CheckProof.h"
#include "Clock.h"
#include "ServiceLimits.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// What the checker is told by whoever starts it: the targets, the time bounds, the secret that
// verifies proofs, and where its log lines and its time come from.
namespace tessivar::service {

struct CheckSettings
{
    std::vector<std::string> judgeUrls; // plain http:// judges, best first
    std::string tlsUrl;                 // https:// target; empty: no HTTPS check
    std::string caFile;                 // more trust anchors for tlsUrl alone
    std::chrono::milliseconds connectTimeout = limits::DefaultConnectTimeout; // handshakes too
    std::chrono::milliseconds timeout = limits::DefaultCheckTimeout;          // the whole check
    // The secret of the judges whose proofs this service can verify (its own /judge).
    std::shared_ptr<const JudgeSecret> secret;
    std::function<void(const std::string& line)> log;
    // The proxy that source fetches go through; empty: the environment's, as for them.
    std::string fetchProxy;
    // Whose monotonic time spaces the judges' health probes; the system's when not set.
    const Clock* clock = nullptr;

    Clock::Monotonic monotonicNow() const
    {
        return clock ? clock->monotonicNow() : MonotonicClock::now();
    }
};

} // namespace tessivar::service
