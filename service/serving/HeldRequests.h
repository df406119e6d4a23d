#pragma once

#include "Clock.h"
#include "ListSnapshot.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

struct MHD_Connection;

namespace tessivar::service {

// Holding a search: a request for a country whose list has no fresh entries is not answered at
// once with an empty list. It is held while the engine checks that country before anything else,
// and answered from the lists of the moment its hold ends. End to end:
//
//  1. HttpFrontEnd (answerList) finds no entry for the query, holds the request here and calls
//     its HoldStarted with the country. Where nothing can change soon (every source failed, no
//     check target works) it answers at once and still calls HoldStarted, as the engine may try
//     the sources again; a client past its share is answered at once.
//  2. The service wires HoldStarted to ServiceEngine::checkHeldCountry (ServingEngine in
//     ServiceProgram.cpp), which only queues the country: any thread may call it.
//  3. The engine's loop takes the country (takeHeldCountries, startHeldChecks): its queued,
//     in-flight and stale candidates become the country's held checks, kept in HeldCountries and
//     sent ahead of every other check (the transfer loop's Priority::Urgent). While the sources
//     of a fresh start are still being fetched, the country waits for them in HeldCountries too.
//  4. While a held country gains working entries, the engine rebuilds the lists more often
//     (limits::HeldSnapshotInterval) and publishes them; listsChanged() here resumes each request
//     that now has its count, and brings closer the deadline of one that sees its first entry.
//  5. When the country's held checks have all ended (or there was nothing to check), the engine
//     publishes the lists and calls its holdEnded hook, which reaches holdEnded() here through
//     HttpFrontEnd::holdEnded.
//
// A request is resumed, to be answered from the lists of that moment, at the first of: the lists
// hold as many entries as it asks for (its limit, or limits::HoldEnoughEntries); afterFirst
// (limits::HoldAfterFirstEntry) after the lists first held an entry for it; holdEnded(country);
// the hold bound (limits::MaxHold). One client holds at most perClient (--held-per-client) at once.
//
// One thread times the deadlines. It also runs `eachTurn` (the connection table's head scan),
// which returns when it wants to run next, so that one thread times every bound of the front end.
// Its mutex is taken before any the scan takes, never after.
class HeldRequests final
{
public:
    struct Bounds
    {
        std::chrono::milliseconds hold;
        std::chrono::milliseconds afterFirst;
        unsigned perClient;
    };
    using Turn = std::function<std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::time_point now)>;

    // clock times the holds; the system's when null.
    HeldRequests(Bounds bounds, const Clock* clock, Turn eachTurn);
    ~HeldRequests();
    HeldRequests(const HeldRequests&) = delete;
    HeldRequests& operator=(const HeldRequests&) = delete;

    // Suspends the connection and holds its request; false, leaving it running, when its client
    // holds its share already or the front end is stopping.
    bool hold(MHD_Connection* connection, const ListQuery& query, std::string client);
    // Resumes the requests the new lists answer, and brings closer the deadline of those that see
    // their first entry.
    void listsChanged(const ListSnapshot& snapshot);
    void holdEnded(const std::string& country);
    std::size_t size() const;
    // Resumes every request still held, so the library can end them, holds no more and ends the
    // thread; before the library stops. Again, it does nothing.
    void stop();

private:
    struct Held
    {
        MHD_Connection* connection;
        ListQuery query;
        Clock::Monotonic deadline;
        std::string client;
        bool sawEntry = false; // the lists held an entry for it, and its deadline came closer
    };

    Clock::Monotonic now() const;
    void run();

    const Bounds m_bounds;
    const Clock* m_clock;
    const Turn m_eachTurn;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::list<Held> m_held;
    bool m_stopping = false;
    std::thread m_thread; // last: it starts once everything it uses is there
};

} // namespace tessivar::service
