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

// The requests held for a country without fresh entries, each on a suspended connection (no
// thread blocked) while the engine checks that country's candidates. A request is resumed, to be
// answered from the lists of that moment, at the first of: the lists hold as many entries as it
// asks for (its limit, or 50); afterFirst after the lists first held an entry for it;
// countryEnded(country); the hold bound. One client holds at most heldPerClient at once.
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
    void countryEnded(const std::string& country);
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
