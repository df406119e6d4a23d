#pragma once

#include "Store.h"

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// The engine's side of holding a search (HeldRequests.h tells the whole of it): the countries
// requests are held for, as the front end's threads ask; the checks queued ahead of every other;
// which checks must still end before a country's hold ends; and the countries asked for before
// the sources brought any candidate. Only request() may be called from another thread than the
// engine's.
namespace tessivar::service {

class HeldCountries final
{
public:
    // Any thread.
    void request(const std::string& country);
    // The countries requested since the last call.
    std::vector<std::string> takeRequests();

    // Whether checks are under way for the country (its hold ends when they end).
    bool underWay(const std::string& country) const;
    std::vector<std::string> countriesUnderWay() const;
    // Makes the check of id one the country's hold waits for. False when it already is one.
    bool track(std::int64_t id, const std::string& country);
    bool tracks(std::int64_t id) const { return m_countryOf.contains(id); }
    // A tracked check that still has to start, ahead of every other.
    void enqueue(DueCandidate due);
    std::optional<DueCandidate> nextCheck();
    bool hasQueued() const { return !m_queue.empty(); }
    // The check of id ended (or will never run). Returns the country when it was the last one
    // that country's hold waited for.
    std::optional<std::string> ended(std::int64_t id);

    // A tracked check found a working proxy; the country is told by worked() until its tracked
    // checks have all ended and the next one is tracked.
    void found(std::int64_t id);
    bool worked(const std::string& country) const { return m_worked.contains(country); }

    // A country to start once the sources have been fetched. Until then its hold waits for
    // every source, unless checks of its candidates stored meanwhile find a working one.
    void afterFetch(const std::string& country);
    std::vector<std::string> takeAfterFetch();
    bool waitsForFetch(const std::string& country) const;
    bool anyWaitsForFetch() const { return !m_afterFetch.empty(); }
    // The country's hold ended before the fetches did.
    void answeredBeforeFetch(const std::string& country);

private:
    std::mutex m_requestsMutex;
    std::vector<std::string> m_requests;

    std::deque<DueCandidate> m_queue;
    std::unordered_map<std::int64_t, std::string> m_countryOf; // tracked check -> country
    std::unordered_map<std::string, std::size_t> m_remaining;  // country -> tracked checks left
    std::vector<std::string> m_afterFetch;
    std::unordered_set<std::string> m_worked; // countries whose tracked checks found one
};

} // namespace tessivar::service
