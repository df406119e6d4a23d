#pragma once

#include "CheckSettings.h"
#include "FetchProxy.h"
#include "MemoryFile.h"
#include "ProxyTypes.h"
#include "TargetHealth.h"
#include "TargetProfile.h"
#include "Transfer.h"
#include "TransferLoop.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

// The TLS target: an https:// page naming the caller's address, reached through a candidate's
// tunnel, whose certificate and host name libcurl verifies, so that the address it names is a
// verified exit. Here are its trust anchors, its profile and health, and every option of a
// request to it; what its answer means for a check is the checker's to decide.
namespace tessivar::service {

// The trust anchors of the TLS target as one bundle libcurl can read by name: the system's and
// those of --check-ca-file, in a memory file. Empty when no CA file is given (libcurl's own
// bundle serves) or the bundle cannot be made.
class TlsAnchors final
{
public:
    explicit TlsAnchors(const std::string& caFile);
    const std::string& path() const;

private:
    std::optional<MemoryFile> m_bundle;
};

class TlsCheck final : public std::enable_shared_from_this<TlsCheck>
{
public:
    // What asking the target directly showed; failure in Chinese, for a person.
    using Profiled =
        std::function<void(bool answered, std::string failure, bool throughFetchProxy)>;

    TlsCheck(TransferLoop& loop, std::shared_ptr<const CheckSettings> settings,
             FetchProxyInUse fetchRoute);
    TlsCheck(const TlsCheck&) = delete;
    TlsCheck& operator=(const TlsCheck&) = delete;

    // A target is set.
    bool set() const { return !m_url.empty(); }
    // Set and answering directly (or not yet profiled): it can vouch for tunnels.
    bool active() const { return m_health.healthy(); }

    // Asks the target directly, and through the fetch proxy when only that way it answers.
    void profile(Profiled done);
    // Uses this round's profile from now on.
    void use(const TargetProfile& profile);
    // Whether the target answered directly since `since`: TargetHealth::ask.
    void askHealth(Clock::Monotonic since, std::function<void(bool)> answer);

    // A check's request of the target through candidate's tunnel (or SOCKS connection).
    std::shared_ptr<Transfer> requestThrough(const Candidate& candidate) const;

    // Forgets the checks waiting for a health probe (they hold the checker).
    void letGo() { m_health.letGo(); }

private:
    std::shared_ptr<Transfer> requestWithout(bool throughFetchProxy) const;
    void trust(Transfer& transfer) const;
    void probe(TargetHealth::ProbeEnded ended);

    TransferLoop& m_loop;
    std::shared_ptr<const CheckSettings> m_settings;
    FetchProxyInUse m_fetchRoute;
    std::string m_url;
    bool m_named = true;
    TlsAnchors m_anchors;
    // Asked through the fetch proxy, as only that way it answered the profile.
    bool m_throughFetchProxy = false;
    TargetHealth m_health;
};

} // namespace tessivar::service
