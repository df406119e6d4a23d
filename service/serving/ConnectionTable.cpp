/*
 * Keeps one heap entry for each tracked connection, from opened() until closed() deletes it. Three
 * limits lead to shutDown(): the client's share and the room left in the table, both checked on
 * arrival, and the head deadline, checked by endOverdueHeads(). A shut entry keeps its place in
 * the set and in its client's count until closed(), and its fd of -1 makes both scans pass over
 * it. One mutex guards the set, the counts and the entries in it.
 */
#include "ConnectionTable.h"

#include "ServiceLimits.h"

#include <new>
#include <sys/socket.h>

namespace tessivar::service {

namespace {

void shutDown(OpenConnection& c)
{
    if (c.fd >= 0) {
        ::shutdown(c.fd, SHUT_RDWR);
        c.fd = -1;
    }
}

} // namespace

ConnectionTable::~ConnectionTable()
{
    for (OpenConnection* c : m_connections)
        delete c;
}

OpenConnection* ConnectionTable::opened(int fd, std::string client) noexcept
{
    OpenConnection* c = nullptr;
    try {
        c = new OpenConnection{fd, std::move(client), std::chrono::steady_clock::now(), true,
                               false};
        std::lock_guard lock(m_mutex);
        m_connections.insert(c);
        try {
            // Past its share a client's connection is closed as it arrives.
            if (++m_perClient[c->client] > m_bounds.perClient)
                shutDown(*c);
        } catch (const std::bad_alloc&) {
            // Otherwise the set would keep a pointer to the entry that the outer handler deletes.
            m_connections.erase(c);
            throw;
        }
        makeRoom(c);
        return c;
    } catch (const std::bad_alloc&) {
        delete c;
        return nullptr;
    }
}

void ConnectionTable::closed(OpenConnection* c) noexcept
{
    if (!c)
        return;
    {
        std::lock_guard lock(m_mutex);
        const auto counted = m_perClient.find(c->client);
        if (counted != m_perClient.end() && --counted->second == 0)
            m_perClient.erase(counted);
        m_connections.erase(c);
    }
    delete c;
}

std::string ConnectionTable::clientOf(const OpenConnection* c) const
{
    std::lock_guard lock(m_mutex);
    return c->client;
}

void ConnectionTable::setWaitingForHead(OpenConnection* c, bool waiting)
{
    if (!c)
        return;
    std::lock_guard lock(m_mutex);
    c->waitingForHead = waiting;
    c->keptAlive = waiting;
    c->headSince = std::chrono::steady_clock::now();
}

std::chrono::steady_clock::time_point
ConnectionTable::endOverdueHeads(std::chrono::steady_clock::time_point now)
{
    auto next = now + limits::OverdueHeadScan;
    std::lock_guard lock(m_mutex);
    for (OpenConnection* c : m_connections) {
        if (!c->waitingForHead || c->fd < 0)
            continue;
        // With a 5 s deadline, a head begun at 10 s is shut by a scan at 15 s or later; a scan at
        // 12 s returns 15 s at the latest.
        const auto due = c->headSince + m_bounds.headDeadline;
        if (due <= now)
            shutDown(*c);
        else
            next = std::min(next, due);
    }
    return next;
}

void ConnectionTable::makeRoom(const OpenConnection* arriving)
{
    // The arriving entry is already in the set: with a bound of 100 and a headroom of 8, eviction
    // starts at 92 entries, shut ones included.
    if (m_connections.size() + limits::IdleEvictionHeadroom < m_bounds.connections)
        return;
    OpenConnection* idlest = nullptr;
    for (OpenConnection* c : m_connections) {
        if (c == arriving || c->fd < 0 || !c->waitingForHead)
            continue;
        if (!idlest || (c->keptAlive && !idlest->keptAlive) ||
            (c->keptAlive == idlest->keptAlive && c->headSince < idlest->headSince))
            idlest = c;
    }
    if (idlest)
        shutDown(*idlest);
}

} // namespace tessivar::service
