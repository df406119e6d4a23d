/*
 * Keeps, per country, a count of the checks still to end, raised by track() and lowered by
 * ended(). An id must be tracked before found() or ended() has any effect, and found() must come
 * before ended(), which forgets the id. The queue is separate: taking a check from it leaves the
 * count as it was. Only the request list is locked.
 */
#include "HeldCountries.h"

#include <algorithm>

namespace tessivar::service {

void HeldCountries::request(const std::string& country)
{
    std::lock_guard lock(m_requestsMutex);
    m_requests.push_back(country);
}

std::vector<std::string> HeldCountries::takeRequests()
{
    std::vector<std::string> requests;
    std::lock_guard lock(m_requestsMutex);
    // The swap empties the shared list under the lock, so a later request waits for the next call.
    requests.swap(m_requests);
    return requests;
}

bool HeldCountries::underWay(const std::string& country) const
{
    return m_remaining.contains(country);
}

std::vector<std::string> HeldCountries::countriesUnderWay() const
{
    std::vector<std::string> countries;
    countries.reserve(m_remaining.size());
    for (const auto& [country, remaining] : m_remaining)
        countries.push_back(country);
    return countries;
}

bool HeldCountries::track(std::int64_t id, const std::string& country)
{
    // An id already tracked keeps its first country and is not counted twice, or the count would
    // never reach zero.
    if (!m_countryOf.emplace(id, country).second)
        return false;
    // A new set of checks: what the last one found was told when it ended.
    if (++m_remaining[country] == 1)
        m_worked.erase(country);
    return true;
}

void HeldCountries::found(std::int64_t id)
{
    const auto it = m_countryOf.find(id);
    if (it != m_countryOf.end())
        m_worked.insert(it->second);
}

void HeldCountries::enqueue(DueCandidate due)
{
    m_queue.push_back(std::move(due));
}

std::optional<DueCandidate> HeldCountries::nextCheck()
{
    if (m_queue.empty())
        return std::nullopt;
    DueCandidate next = std::move(m_queue.front());
    m_queue.pop_front();
    return next;
}

std::optional<std::string> HeldCountries::ended(std::int64_t id)
{
    const auto it = m_countryOf.find(id);
    if (it == m_countryOf.end())
        return std::nullopt;
    std::string country = std::move(it->second);
    m_countryOf.erase(it);
    const auto remaining = m_remaining.find(country);
    // With two checks tracked, the first to end leaves 1 and returns nothing; the second reaches 0
    // and returns the country.
    if (remaining == m_remaining.end() || --remaining->second > 0)
        return std::nullopt;
    m_remaining.erase(remaining);
    return country;
}

void HeldCountries::afterFetch(const std::string& country)
{
    // Asking again keeps the country's first place and adds no second entry.
    if (std::find(m_afterFetch.begin(), m_afterFetch.end(), country) == m_afterFetch.end())
        m_afterFetch.push_back(country);
}

bool HeldCountries::waitsForFetch(const std::string& country) const
{
    return std::find(m_afterFetch.begin(), m_afterFetch.end(), country) != m_afterFetch.end();
}

void HeldCountries::answeredBeforeFetch(const std::string& country)
{
    std::erase(m_afterFetch, country);
}

std::vector<std::string> HeldCountries::takeAfterFetch()
{
    std::vector<std::string> countries;
    countries.swap(m_afterFetch);
    return countries;
}

} // namespace tessivar::service
