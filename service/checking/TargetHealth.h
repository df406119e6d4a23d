#pragma once

#include "Clock.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Whether a check target (a judge or the TLS target) still answers when asked directly, for the
// checks that failed through a candidate and must know whose fault that was. The target is asked
// at most once per probe interval, one request at a time. A probe's answer is shared by every
// check that failed no earlier than a probe interval before the probe started; a check that
// failed later waits for the next probe. A target found failing stays out for the rest of the
// round; probes of an earlier round change nothing.
namespace tessivar::service {

class TargetHealth final
{
public:
    // The end of one probe; runs once, on the loop's thread. why: when not healthy.
    using ProbeEnded = std::function<void(bool healthy, const std::string& why)>;
    // Asks the target directly once, and calls ended with what that showed.
    using Probe = std::function<void(ProbeEnded ended)>;
    using Now = std::function<Clock::Monotonic()>;

    // healthy: in use before its first round. name: the target as the log names it.
    TargetHealth(bool healthy, std::string name, Probe probe, Now now,
                 std::function<void(const std::string&)> log);

    // In use this round: it answered the round's profile and no probe has found it failing.
    bool healthy() const { return m_healthy; }
    // A new round, in which the target is in use when it answered the profile.
    void newRound(bool healthy);
    // Calls answer with whether the target was healthy at some time since `since` (or within a
    // probe interval of it), probing it when nobody has lately.
    void ask(Clock::Monotonic since, std::function<void(bool)> answer);
    // Forgets the answers still waiting: they hold the checks, and the checks their checker.
    void letGo();

private:
    void probe();
    void probeEnded(std::uint64_t roundThen, bool healthy, const std::string& why);

    bool m_healthy;
    std::string m_name;
    Probe m_probe;
    Now m_now;
    std::function<void(const std::string&)> m_log;
    std::uint64_t m_round = 0;
    bool m_probing = false;
    Clock::Monotonic m_probeStarted{};
    std::optional<Clock::Monotonic> m_lastHealthyProbe;   // when it started
    std::vector<std::function<void(bool)>> m_waiting;     // for the probe under way
    std::vector<std::function<void(bool)>> m_waitingNext; // for one started after it
};

} // namespace tessivar::service
