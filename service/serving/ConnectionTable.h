#pragma once

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

namespace tessivar::service {

// One open connection of the front end. MHD's own timeout counts only silence, so a client that
// trickles a byte now and then would otherwise hold its connection for ever: each request head
// has a deadline of its own, counted from the opening or the previous answer.
struct OpenConnection
{
    int fd = -1; // -1 once shut down here
    // Who the per-client bounds count it against: "user N" for a loopback peer whose owner the
    // kernel named, else its address.
    std::string client;
    std::chrono::steady_clock::time_point headSince; // the opening, or the previous answer
    bool waitingForHead = true;
    bool keptAlive = false; // has had an answer and waits for the next request
};

// The front end's open connections, each counted against its client. It keeps the bound on all
// of them and on each client's share, makes room near a full table by shutting the connection
// idle longest, and shuts a connection whose request head is overdue. It knows a connection only
// by its descriptor: shutting the socket down makes the HTTP library see the end of the stream and
// close it in its own thread. The descriptor stays valid while its entry is here, because the
// library reports a connection closed before it closes the descriptor. Safe on any thread.
class ConnectionTable final
{
public:
    struct Bounds
    {
        unsigned connections;
        unsigned perClient;
        std::chrono::milliseconds headDeadline;
    };

    explicit ConnectionTable(Bounds bounds) : m_bounds(bounds) {}
    ~ConnectionTable();
    ConnectionTable(const ConnectionTable&) = delete;
    ConnectionTable& operator=(const ConnectionTable&) = delete;

    // A connection opened: tracked until closed(). Past its client's share it is shut at once.
    // Nothing (and nothing tracked) when memory ran out: only the library's own timeout then
    // applies to it.
    OpenConnection* opened(int fd, std::string client) noexcept;
    void closed(OpenConnection* connection) noexcept;

    void headArrived(OpenConnection* connection) { setWaitingForHead(connection, false); }
    // Kept alive after an answer: the next request's head has its own deadline from now.
    void answered(OpenConnection* connection) { setWaitingForHead(connection, true); }
    std::string clientOf(const OpenConnection* connection) const;

    // Shuts the connections whose head is overdue; returns when the next one falls due, at the
    // latest one scan interval from now (connections come and go without telling the caller).
    std::chrono::steady_clock::time_point
    endOverdueHeads(std::chrono::steady_clock::time_point now);

private:
    void setWaitingForHead(OpenConnection* connection, bool waiting);
    // Near a full table, the connection idle longest makes room: one kept alive after an answer
    // before one that has not sent a request yet. A connection in a request is never chosen.
    // Called with m_mutex held.
    void makeRoom(const OpenConnection* arriving);

    const Bounds m_bounds;
    mutable std::mutex m_mutex;
    std::set<OpenConnection*> m_connections;
    std::unordered_map<std::string, unsigned> m_perClient; // open connections of each client
};

} // namespace tessivar::service
