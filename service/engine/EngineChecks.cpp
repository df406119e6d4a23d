#include "AddressPolicy.h"
#include "ServiceEngine.h"
#include "ServiceLimits.h"

#include <algorithm>

// The engine's checks: the queue refilled from the store, the checks dispatched to the network
// and their results taken, and the countries a held request waits for, checked first.
namespace tessivar::service {

namespace {

using SteadyClock = std::chrono::steady_clock;

} // namespace

std::set<std::string, std::less<>> ServiceEngine::countriesChecking() const
{
    std::set<std::string, std::less<>> countries;
    for (const auto& country : m_held.countriesUnderWay())
        countries.insert(country);
    for (const auto& [id, country] : m_inFlight)
        countries.insert(country);
    for (const DueCandidate& due : m_queue)
        countries.insert(due.country);
    countries.erase(std::string());
    return countries;
}

void ServiceEngine::takeHeldCountries()
{
    const auto requests = m_held.takeRequests();
    if (!requests.empty())
        fetchAllIfEveryoneFails();
    for (const auto& country : requests)
        startHeldChecks(country);
}

void ServiceEngine::startHeldChecks(const std::string& country)
{
    if (m_held.underWay(country))
        return; // its end answers this request too
    const SourcesState sources = sourcesStateOf(places());
    // On a fresh start the sources may not have been fetched yet: the country's candidates are
    // still on their way.
    const bool fetchesUnderWay = m_phase == Phase::Fetching || m_fetchesOutsideRound > 0 ||
                                 (m_phase == Phase::Idle && m_roundNumber == 0);
    // With no check target to judge them, checking the candidates tells nothing new.
    if (sources == SourcesState::Read && !fetchesUnderWay && noCheckTargetUsable(m_judges)) {
        answerNow(country);
        return;
    }
    checkFirst(country);
    if (m_held.underWay(country))
        return;
    // The answer waits for fetches that may still bring the country's candidates; when every
    // source has failed, for the attempt under way, so that an old failure is not repeated
    // while a new try may be about to tell otherwise.
    if (fetchesUnderWay) {
        m_held.afterFetch(country);
        return;
    }
    answerNow(country);
}

// Queues the country's stale candidates ahead of every other check; its hold waits for these
// and for its checks already under way.
void ServiceEngine::checkFirst(const std::string& country)
{
    for (auto it = m_queue.begin(); it != m_queue.end();) {
        if (it->country == country) {
            m_held.track(it->id, country);
            m_held.enqueue(std::move(*it));
            it = m_queue.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& [id, inFlightCountry] : m_inFlight)
        if (inFlightCountry == country)
            m_held.track(id, country);
    const TimePoint now = stateNow();
    for (auto& due : m_store.takeStale(country, now - m_settings.maxAge,
                                       limits::MaxHeldCountryChecks, m_pendingIds)) {
        m_pendingIds.insert(due.id);
        m_held.track(due.id, country);
        m_held.enqueue(std::move(due));
    }
}

void ServiceEngine::answerNow(const std::string& country)
{
    // Checks that ended but are not stored yet count: the answer is built from the store.
    flushResults();
    try {
        m_exact[country] = ExactProgress{m_store.countryProgress(country, stateNow(), freshSince()),
                                         m_countsBegun};
    } catch (const StoreError&) {
        // The last count tells instead.
    }
    // The requests held for this country see what is known now, never an older snapshot.
    rebuild(WriteLists::WhenDue);
    if (m_hooks.holdEnded)
        m_hooks.holdEnded(country);
}

void ServiceEngine::heldCheckEnded(std::int64_t id)
{
    const std::optional<std::string> country = m_held.ended(id);
    if (!country)
        return;
    // While sources are still on their way, they may bring more of the country's candidates:
    // the hold ends now only if these checks found one that works.
    if (m_held.waitsForFetch(*country)) {
        if (!m_held.worked(*country))
            return;
        m_held.answeredBeforeFetch(*country);
    }
    answerNow(*country);
}

void ServiceEngine::refill(TimePoint now)
{
    if (!m_profiled || (m_settings.once && m_phase != Phase::Checking))
        return;
    const std::size_t window = std::size_t{m_settings.concurrency} * limits::QueuedChecksPerSlot;
    if (m_queue.size() >= window / 2 || SteadyClock::now() < m_nextRefill)
        return;
    const std::size_t want = window - m_queue.size();
    auto due = m_store.takeDue(now, want, m_pendingIds);
    m_dueExhausted = due.size() < want;
    m_nextRefill =
        m_dueExhausted ? SteadyClock::now() + limits::RefillRetry : SteadyClock::time_point{};
    for (auto& d : due) {
        m_pendingIds.insert(d.id);
        m_queue.push_back(std::move(d));
    }
}

void ServiceEngine::dispatch()
{
    // Held countries' checks may go before the first profile; the checker judges them once it
    // is there.
    while (m_inFlight.size() < m_settings.concurrency) {
        Priority priority = Priority::Urgent;
        std::optional<DueCandidate> next = m_held.nextCheck();
        if (!next) {
            if (m_queue.empty())
                break;
            priority = Priority::Normal;
            next = std::move(m_queue.front());
            m_queue.pop_front();
        }
        const DueCandidate& due = *next;
        if (!mayContact(due.candidate.address, due.candidate.port,
                        m_settings.allowPrivateAddresses)) {
            // Stored by a run that allowed it; never contacted by this one. Forgotten on a later
            // try if the write fails.
            writeOutsideFetch([this, id = due.id] { m_store.forget(id); });
            m_pendingIds.erase(due.id);
            heldCheckEnded(due.id);
            continue;
        }
        m_inFlight[due.id] = due.country;
        m_network.check(
            due.candidate, [this, due](const CheckOutcome& outcome) { checked(due, outcome); },
            priority);
    }
}

void ServiceEngine::checked(const DueCandidate& due, const CheckOutcome& outcome)
{
    m_inFlight.erase(due.id);
    m_results.push_back(
        CheckRecord{due.id, outcome, countryOf(due.candidate, &outcome), stateNow()});
    ++m_roundChecked;
    RoundChecks& checks = m_roundChecks[due.country];
    ++checks.ended;
    checks.unreached += !outcome.works && outcome.unreached ? 1 : 0;
    checks.unjudged += outcome.inconclusive ? 1 : 0;
    if (outcome.works) {
        ++m_roundWorking;
        // The requests held for this country may be answered as soon as it shows.
        if (m_held.tracks(due.id)) {
            m_heldFound = true;
            m_held.found(due.id);
        }
    }
    m_dirty = true;
    if (m_hooks.progress && m_phase == Phase::Checking && !m_roundTotalPending)
        m_hooks.progress(m_roundChecked, std::max(m_roundTotal, m_roundChecked));
    heldCheckEnded(due.id);
}

std::string ServiceEngine::countryOf(const Candidate& candidate, const CheckOutcome* outcome) const
{
    if (!m_hooks.countryOf)
        return {};
    // An exit address nobody proved may be made up by the proxy answering itself: only a proven
    // one moves the proxy to another country.
    if (outcome && outcome->works && outcome->exitVerified && !outcome->exitAddress.empty()) {
        std::string country = m_hooks.countryOf(outcome->exitAddress);
        if (!country.empty())
            return country;
    }
    return m_hooks.countryOf(candidate.address);
}

} // namespace tessivar::service
