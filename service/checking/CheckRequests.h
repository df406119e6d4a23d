#pragma once

#include "CheckSettings.h"
#include "FetchProxy.h"
#include "JudgeAnswer.h"
#include "ProxyTypes.h"
#include "Transfer.h"
#include "TransferLoop.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

// What every request of the checker is made of: the check's fresh token, the options all its
// requests share, the two routes a request takes (through a candidate, or without one: directly
// or through the fetch proxy), and the direct asking of a target that the round's profile and
// the health probes do. Each kind of request sets its options in one function built on these:
// JudgePool::requestThrough and TlsCheck's requests.
namespace tessivar::service {

// 128 bits from the kernel's CSPRNG, in hex. A proxy that has seen every earlier token still
// cannot produce the next one.
std::string freshToken();

// Whether the URL's host is a name rather than an address literal.
bool hostIsNamed(const std::string& url);

// Whether the connection to the proxy was made: a failure after that may be the far side's.
bool reachedProxy(CURL* easy, CURLcode result);

// A request with the options every request of the checker shares, and the token header when
// there is a token. The route and the trust anchors are the caller's.
std::shared_ptr<Transfer> checkRequest(const std::string& url, const CheckSettings& settings,
                                       const std::string& token);

// The request goes through the candidate, even to a target the environment's no_proxy names;
// through a CONNECT tunnel when `tunnel`. targetIsNamed: the target's host is a name.
void routeThrough(Transfer& transfer, const Candidate& candidate, bool targetIsNamed, bool tunnel);

// The request goes without a candidate: directly, whatever proxy the environment names, or as
// source fetches go when throughFetchProxy.
void routeWithout(Transfer& transfer, bool throughFetchProxy, const CheckSettings& settings);

// A request of a target without a candidate, made for one way of going and one token.
using DirectRequest =
    std::function<std::shared_ptr<Transfer>(bool throughFetchProxy, const std::string& token)>;
// How a failed transfer of that target is told to a person.
using FailureText = std::function<std::string(const Transfer& transfer, CURLcode result)>;
// The answer when it is a judge's (naming an address), the token sent, why not, and whether it
// came through the fetch proxy.
using Reached = std::function<void(std::optional<JudgeAnswer> answer, std::string token,
                                   std::string failure, bool throughFetchProxy)>;

// Asks a target without a candidate, urgently: directly when throughFetchProxy is false, through
// the fetch proxy alone otherwise. A fresh token goes along when sendToken. An answer the loop
// left unread past the deadline is asked for again (Transfer::timedOutByLoop): a target is never
// found failing for the service's own delay.
void askTarget(TransferLoop& loop, const DirectRequest& request, bool sendToken,
               bool throughFetchProxy, FailureText failureText, Reached done);

// Asks a target directly and, when that fails and the fetch proxy would carry url, through it.
// Both failures are named when both fail.
void reachTarget(TransferLoop& loop, const FetchProxyInUse& fetchRoute, const std::string& url,
                 DirectRequest request, bool sendToken, FailureText failureText, Reached done);

} // namespace tessivar::service
