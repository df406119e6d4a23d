#pragma once

#include "FetchProxy.h"
#include "ServiceLimits.h"
#include "SourceRequest.h"
#include "TransferLoop.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Fetches one candidate source (or the country database) over http:// or https:// on the
// transfer loop: conditional on the validators of the last good fetch, bounded in size and time,
// through the proxy the settings or the environment name, and connecting to no address the
// address policy refuses, whichever redirect or name lookup led there. A redirect is followed
// only once its target passed the policy here, whether or not a proxy carries the fetch: as
// written, and by what its name resolves to on this host.
namespace tessivar::service {

class Transfer;

// An address and port the user wrote literally, which the address policy lets through.
struct LiteralEndpoint
{
    std::string address; // numeric, as inet_ntop writes it
    std::uint16_t port = 0;

    friend bool operator==(const LiteralEndpoint&, const LiteralEndpoint&) = default;
};

struct FetchSettings
{
    std::chrono::milliseconds connectTimeout{10'000};
    std::chrono::milliseconds timeout{60'000};
    // Empty: the proxy the environment names, as curl reads it (http_proxy, https_proxy,
    // all_proxy, no_proxy). Otherwise every fetch goes through this one.
    std::string proxy;
    // Without it, no fetch connects to a loopback, private, link-local, multicast, reserved or
    // unspecified address, except the fetched URL's own literal address, the proxy's (from the
    // settings or the environment; a name is looked up once, when the fetcher is made) and
    // those in `literal`.
    bool allowPrivateAddresses = false;
    std::vector<LiteralEndpoint> literal;
    // A place that accepted the request and then sends nothing is given up after this, so that
    // the next place is tried long before `timeout`.
    std::chrono::milliseconds silenceTimeout{10'000};
};

// The host and port of an http:// or https:// URL when its host is a numeric address.
std::optional<LiteralEndpoint> literalEndpoint(const std::string& url);

class SourceFetcher final
{
public:
    using Done = std::function<void(SourceResult)>;

    // Lives as long as the loop runs the fetches it started.
    SourceFetcher(TransferLoop& loop, FetchSettings settings);
    void fetch(const SourceRequest& request, Done done);

private:
    struct Chain;
    // Why a fetch of url failed when the proxy it went through is to blame; lastAttempt is where
    // it last tried to connect.
    std::optional<std::string>
    proxyFailureOf(const Transfer& t, CURLcode code, const std::string& url,
                   const std::optional<LiteralEndpoint>& lastAttempt) const;
    void ask(const std::shared_ptr<Chain>& chain, const std::string& url);
    void follow(const std::shared_ptr<Chain>& chain, const std::string& location);

    TransferLoop& m_loop;
    FetchSettings m_settings;
    std::vector<LiteralEndpoint> m_proxies; // where the proxies are, which fetches may reach
    FetchProxyInUse m_proxyInUse;
};

} // namespace tessivar::service
