#pragma once

#include "CheckSettings.h"
#include "ProxyTypes.h"
#include "TargetProfile.h"
#include "TransferLoop.h"

#include <cstddef>
#include <functional>
#include <memory>

// Checks candidates by asking judges through them on the transfer loop.
//
// A chain of judges (plain http:// pages that tell the caller's address, most also echoing the
// request's headers) is profiled directly once per round. Checks go to the best healthy judges
// there are, in turn: judges that prove their answers with our secret first, then judges that
// echo the check's token, then those that only tell the address. A candidate works when, within
// the timeouts, the request through it comes back with status 200 and an answer shaped like the
// judge's own (its format, with header lines or without as the judge gives them) naming an
// address; from an echoing judge only when it carries this check's fresh random token back, and
// from a proving judge only when its proof verifies. Anonymity is judged from an echo that
// carried the token, and is unknown without one; a tunnel (CONNECT, socks4, socks5) cannot add
// headers and is elite when it works.
//
// A judge or the TLS target that cannot be reached directly is profiled through the fetch proxy,
// when there is one, and then used as the others are: its health probes go that way too, the
// checks still through the candidate alone.
//
// Time the check spent waiting on the service never counts against the proxy: a request that
// timed out while the transfer loop was away from it (Transfer::timedOutByLoop) is not the
// proxy's failure, and the check is made again, a few times at most, then left unjudged.
//
// A check that fails after the proxy was reached may be the judge's fault: the judge is then
// asked directly (at most once a second, the answer shared by every check waiting for it). A
// judge that no longer answers, answers 429 or no longer echoes is dropped for the rest of the
// round and the check goes to another judge; only a healthy judge's verdict fails a candidate.
//
// Every candidate that works, and every CONNECT one, is also asked to open a CONNECT tunnel (or
// SOCKS connection) to the TLS target, whose certificate and host name libcurl verifies; the
// address that answer names is a verified exit. A CONNECT candidate works only when that passes,
// and is left unjudged (inconclusive) while the target cannot be verified directly. A tunnel
// (CONNECT, SOCKS) meets the TLS target first and the judge only when that answer does not come;
// an HTTP proxy meets the judge first. Checks resume the target's TLS sessions.
//
// A proxy that shows a certificate failing verification while the target's own verifies has
// tampered: it fails, whatever its type, and never meets the judge. An HTTP proxy whose plain
// answer names another exit than its verified TLS answer made that answer up: the outcome says
// so (plainForged) and carries the TLS answer's exit and times.
//
// This unit runs the check itself and decides its outcome. The judges (their profile, health and
// turn) are JudgePool's, the TLS target is TlsCheck's, a target's health probes TargetHealth's,
// and each kind of request is made, every libcurl option of it, in one function of those units
// (on the pieces in CheckRequests.h).
namespace tessivar::service {

class ProxyChecker final
{
public:
    using Done = std::function<void(const CheckOutcome&)>;

    ProxyChecker(TransferLoop& loop, CheckSettings settings);
    ~ProxyChecker();
    ProxyChecker(const ProxyChecker&) = delete;
    ProxyChecker& operator=(const ProxyChecker&) = delete;

    // Asks every judge and the TLS target directly, once per round, before checks are judged.
    void profileTarget(std::function<void(TargetProfile)> done);
    // Uses this profile for the checks started from now on; every judge in it that answered is
    // healthy again. Before the first one, checks go to the first judge blindly, and whatever
    // comes back through it (an answer or a failure) is judged by the profile, never by less:
    // what arrived before it waits for it and is judged as it is set, done running from this
    // call. A check sent under an earlier round's profile is made again under the new one.
    void setProfile(TargetProfile profile);
    // Checks through a blindly picked judge that ended before the first profile, waiting for it.
    std::size_t answersAwaitingProfile() const;

    // Queues one check; done runs on the loop's thread.
    void check(const Candidate& candidate, Done done, Priority priority = Priority::Normal);

private:
    struct Impl;
    std::shared_ptr<Impl> m_impl;
};

} // namespace tessivar::service
