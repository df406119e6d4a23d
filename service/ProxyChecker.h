#pragma once

#include "ProxyTypes.h"
#include "TransferLoop.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

// Checks candidates by fetching the check target through them on the transfer loop.
//
// A candidate works when, within the timeouts, the request through it comes back complete with
// status 200 and a body whose first line is an IP address (the exit address). When the target
// echoes the request's header lines after that line (as the service's own /judge does), every
// check sends a fresh random token in a request header and passes only if the echo carries it
// back; anonymity is then judged from the echo. A tunnel (CONNECT, socks4, socks5) cannot add
// headers and is elite when it works.
namespace tessivar::service {

struct CheckSettings
{
    std::string checkUrl;                     // plain http:// target
    std::chrono::milliseconds connectTimeout; // to the proxy, handshakes included
    std::chrono::milliseconds timeout;        // the whole check
};

// What a direct request to the target (no proxy) showed.
struct TargetProfile
{
    std::string ownAddress;     // line 1 of the direct answer: how the target sees the service
    bool echoesHeaders = false; // the direct answer echoed the token header back
};

class ProxyChecker final
{
public:
    using Done = std::function<void(const CheckOutcome&)>;

    ProxyChecker(TransferLoop& loop, CheckSettings settings);

    // Asks the target directly, once per round, before checks are judged. Calls done with
    // nothing when the target cannot be reached or does not answer with an address.
    void profileTarget(std::function<void(std::optional<TargetProfile>)> done);
    // Uses this profile for the checks started from now on (without one, no token is sent and
    // every working http proxy counts as anonymous).
    void setProfile(TargetProfile profile);

    // Queues one check; done runs on the loop's thread.
    void check(const Candidate& candidate, Done done, Priority priority = Priority::Normal);

private:
    TransferLoop& m_loop;
    CheckSettings m_settings;
    std::optional<TargetProfile> m_profile;
    bool m_targetIsNamed = true; // the check URL names a host rather than an address
};

} // namespace tessivar::service
