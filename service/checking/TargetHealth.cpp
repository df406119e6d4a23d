/*
 * Answers callers who want to know whether a target works, sharing one probe among many of them.
 * ask replies at once or queues the caller; probe starts a request, and probeEnded settles the
 * queue, moves the later callers up and probes again for them. m_round ties a result to the round
 * its probe began in.
 */
#include "TargetHealth.h"

#include "ServiceLimits.h"

#include <utility>

namespace tessivar::service {

TargetHealth::TargetHealth(bool healthy, std::string name, Probe probe, Now now,
                           std::function<void(const std::string&)> log)
    : m_healthy(healthy), m_name(std::move(name)), m_probe(std::move(probe)), m_now(std::move(now)),
      m_log(std::move(log))
{
}

void TargetHealth::newRound(bool healthy)
{
    ++m_round;
    m_healthy = healthy;
    m_lastHealthyProbe.reset();
}

void TargetHealth::ask(Clock::Monotonic since, std::function<void(bool)> answer)
{
    if (!m_healthy) {
        answer(false);
        return;
    }
    if (m_lastHealthyProbe && *m_lastHealthyProbe + limits::JudgeProbeInterval >= since) {
        answer(true);
        return;
    }
    if (m_probing) {
        (m_probeStarted + limits::JudgeProbeInterval >= since ? m_waiting : m_waitingNext)
            .push_back(std::move(answer));
        return;
    }
    m_waiting.push_back(std::move(answer));
    probe();
}

void TargetHealth::letGo()
{
    m_waiting.clear();
    m_waitingNext.clear();
}

void TargetHealth::probe()
{
    m_probing = true;
    m_probeStarted = m_now();
    // The owner of the probe's request keeps this object alive until it has ended.
    m_probe([this, roundThen = m_round](bool healthy, const std::string& why) {
        probeEnded(roundThen, healthy, why);
    });
}

void TargetHealth::probeEnded(std::uint64_t roundThen, bool healthy, const std::string& why)
{
    m_probing = false;
    if (roundThen == m_round) {
        if (healthy) {
            // The start is kept, not the end, because ask measures a caller's failure time against
            // it.
            m_lastHealthyProbe = m_probeStarted;
        } else if (m_healthy) {
            m_healthy = false;
            if (m_log)
                m_log(m_name + " 不再正常应答（" + why + "），本轮余下的检查不再使用它");
        }
    }
    auto waiting = std::move(m_waiting);
    m_waiting = std::move(m_waitingNext);
    m_waitingNext.clear();
    // A probe from an earlier round still settles its callers, but against the present m_healthy:
    // a good result answers false if the new round has the target out.
    for (auto& answer : waiting)
        answer(m_healthy && healthy);
    if (!m_waiting.empty())
        probe();
}

} // namespace tessivar::service
