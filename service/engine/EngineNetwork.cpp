/*
 * Hands source fetches to the fetcher, and profiles and candidate checks to the checker; runOnce
 * and wakeup go straight to the loop both were built on.
 */
#include "EngineNetwork.h"

#include "ServiceLimits.h"

namespace tessivar::service {

// Members are built in the order the class declares them, so m_loop must stay declared first: the
// other two receive it while being constructed and are destroyed before it.
CurlNetwork::CurlNetwork(std::size_t maxInFlight, const CheckSettings& settings,
                         FetchSettings fetching)
    : m_loop(maxInFlight), m_fetcher(m_loop, std::move(fetching)), m_checker(m_loop, settings)
{
}

void CurlNetwork::fetch(const SourceRequest& request, SourceFetcher::Done done)
{
    m_fetcher.fetch(request, std::move(done));
}

void CurlNetwork::profileTarget(std::function<void(TargetProfile)> done)
{
    m_checker.profileTarget(std::move(done));
}

void CurlNetwork::setProfile(TargetProfile profile)
{
    m_checker.setProfile(std::move(profile));
}

void CurlNetwork::check(const Candidate& candidate, ProxyChecker::Done done, Priority priority)
{
    m_checker.check(candidate, std::move(done), priority);
}

void CurlNetwork::runOnce(std::chrono::milliseconds wait)
{
    m_loop.runOnce(wait);
}

void CurlNetwork::wakeup()
{
    m_loop.wakeup();
}

} // namespace tessivar::service
