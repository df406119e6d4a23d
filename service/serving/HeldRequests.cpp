/*
 * Parks suspended MHD connections in a list until something resumes them. hold() adds an entry;
 * listsChanged(), holdEnded(), stop() and the timing thread in run() each resume a connection and
 * drop its entry under the same lock, so one hold is resumed only once. Deadlines are kept in the
 * time of now(), which may be a supplied clock, while the thread sleeps on the steady clock.
 */
#include "HeldRequests.h"

#include "ServiceLimits.h"

#include <algorithm>
#include <microhttpd.h>

namespace tessivar::service {

HeldRequests::HeldRequests(Bounds bounds, const Clock* clock, Turn eachTurn)
    : m_bounds(bounds), m_clock(clock), m_eachTurn(std::move(eachTurn)), m_thread([this] { run(); })
{
}

HeldRequests::~HeldRequests()
{
    stop();
}

void HeldRequests::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        for (Held& h : m_held)
            MHD_resume_connection(h.connection);
        m_held.clear();
        m_changed.notify_one();
    }
    // Joined with the mutex released, since run() must take it again to leave its wait and see
    // m_stopping.
    if (m_thread.joinable())
        m_thread.join();
}

Clock::Monotonic HeldRequests::now() const
{
    return m_clock ? m_clock->monotonicNow() : MonotonicClock::now();
}

bool HeldRequests::hold(MHD_Connection* connection, const ListQuery& query, std::string client)
{
    std::lock_guard lock(m_mutex);
    const auto ofClient = std::count_if(m_held.begin(), m_held.end(),
                                        [&](const Held& h) { return h.client == client; });
    if (m_stopping || static_cast<std::size_t>(ofClient) >= m_bounds.perClient)
        return false;
    // Listed before it is suspended, so a failed allocation cannot leave a suspended connection
    // with no entry to resume it. The lock keeps the other methods from resuming it in between.
    m_held.push_back(Held{connection, query, now() + m_bounds.hold, std::move(client)});
    MHD_suspend_connection(connection);
    m_changed.notify_one();
    return true;
}

void HeldRequests::listsChanged(const ListSnapshot& snapshot)
{
    std::lock_guard lock(m_mutex);
    const auto at = now();
    bool changed = false;
    for (auto it = m_held.begin(); it != m_held.end();) {
        const std::size_t have = snapshot.count(it->query);
        if (have >= it->query.limit.value_or(limits::HoldEnoughEntries)) {
            MHD_resume_connection(it->connection);
            it = m_held.erase(it);
            continue;
        }
        if (have > 0 && !it->sawEntry) {
            it->sawEntry = true;
            // With a 10 s hold and 2 s after the first entry, an entry seen at 3 s moves the
            // deadline to 5 s; one seen at 9 s leaves it at 10 s.
            it->deadline = std::min(it->deadline, at + m_bounds.afterFirst);
            changed = true;
        }
        ++it;
    }
    if (changed)
        m_changed.notify_one();
}

void HeldRequests::holdEnded(const std::string& country)
{
    std::lock_guard lock(m_mutex);
    // The thread needs no notice here: with fewer entries, its planned wake-up is at worst too
    // early.
    for (auto it = m_held.begin(); it != m_held.end();) {
        if (it->query.country == country) {
            MHD_resume_connection(it->connection);
            it = m_held.erase(it);
        } else {
            ++it;
        }
    }
}

std::size_t HeldRequests::size() const
{
    std::lock_guard lock(m_mutex);
    return m_held.size();
}

void HeldRequests::run()
{
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        const auto steady = std::chrono::steady_clock::now();
        // The scan's own wake-ups also keep up with a clock that jumps (a test's).
        auto next = m_eachTurn ? m_eachTurn(steady) : steady + limits::OverdueHeadScan;
        const auto monotonic = now();
        for (auto it = m_held.begin(); it != m_held.end();) {
            if (it->deadline <= monotonic) {
                MHD_resume_connection(it->connection);
                it = m_held.erase(it);
            } else {
                // Only the time left carries over between the clocks: 300 ms to go on now() means
                // waking 300 ms after steady.
                next = std::min(next, steady + (it->deadline - monotonic));
                ++it;
            }
        }
        m_changed.wait_until(lock, next);
    }
}

} // namespace tessivar::service
