#pragma once

#include "CheckProof.h"
#include "ListSnapshot.h"
#include "ServiceLimits.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

// The service's HTTP side on libmicrohttpd: GET /proxy_list.txt, / (status page), /status.json
// and /judge. Serves whatever snapshot was published last; publishing swaps one pointer, and a
// request keeps the snapshot it started with alive until its answer is sent, so a list answer is
// sent straight from the snapshot's prebuilt bytes.
//
// A request for a country without fresh entries is held (the connection suspended, no thread
// blocked) while the engine checks that country's candidates; HeldRequests.h tells how a hold
// works from end to end.
//
// /judge echoes the caller's address and request headers; when the request carries a check
// token, a line X-Tessivar-Proof proves the answer with the judge's secret.
namespace tessivar::service {

class ListenError final : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// A listening TCP socket, bound before anything else is created so that an address in use is
// reported first. Port 0 picks a free port.
class ListenSocket final
{
public:
    // Throws ListenError naming the address.
    ListenSocket(const std::string& host, std::uint16_t port);
    ~ListenSocket();
    ListenSocket(const ListenSocket&) = delete;
    ListenSocket& operator=(const ListenSocket&) = delete;

    // Whether a numeric address is one only this machine can reach (127.0.0.0/8, ::1, or an
    // IPv4-mapped loopback address).
    static bool isLoopback(const std::string& host);

    std::uint16_t port() const { return m_port; }
    bool isIpv6() const { return m_ipv6; }
    // host:port, or [host]:port for IPv6.
    std::string address() const;
    // Hands the descriptor over; the caller closes it from then on.
    int release();

private:
    int m_fd = -1;
    std::string m_host;
    std::uint16_t m_port = 0;
    bool m_ipv6 = false;
};

// What the front end grants, in all and to each client: a local user (the owner of the socket a
// loopback peer connects from), or else an address.
struct FrontEndBounds
{
    // How long a request for a country without fresh entries is held at most, and after the
    // lists first hold an entry for it (see HeldRequests.h).
    std::chrono::milliseconds hold = limits::MaxHold;
    std::chrono::milliseconds afterFirst = limits::HoldAfterFirstEntry;
    // A connection whose next request head has not arrived within this of its opening or its
    // previous answer is closed, however slowly the bytes keep coming.
    std::chrono::milliseconds headDeadline = limits::RequestHeadDeadline;
    unsigned connections = limits::MaxConnections;
    unsigned connectionsPerClient = limits::DefaultConnectionsPerClient;
    // Held requests of one client; more are answered at once with what there is.
    unsigned heldPerClient = limits::DefaultHeldPerClient;
};

class HttpFrontEnd final
{
public:
    // Called on a front-end thread when a request is held for a country, whose candidates are to
    // be checked first.
    using HoldStarted = std::function<void(const std::string& country)>;

    // Starts serving on the socket (the front end takes it over). Without holdStarted, nothing is
    // held.
    HttpFrontEnd(ListenSocket& socket, std::shared_ptr<const ListSnapshot> initial,
                 HoldStarted holdStarted, FrontEndBounds bounds = {},
                 std::shared_ptr<const JudgeSecret> judgeSecret = nullptr,
                 const Clock* clock = nullptr);
    ~HttpFrontEnd();
    HttpFrontEnd(const HttpFrontEnd&) = delete;
    HttpFrontEnd& operator=(const HttpFrontEnd&) = delete;

    void publish(std::shared_ptr<const ListSnapshot> snapshot);
    // The country's held checks have ended: answers the requests held for it (any thread).
    void holdEnded(const std::string& country);
    std::size_t heldRequests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace tessivar::service
