#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The words the service speaks in: what kind of proxy a candidate is, how much of the caller it
// gives away, and the candidate itself.
namespace tessivar::service {

// Http forwards plain HTTP requests. ConnectTunnel opens a tunnel with CONNECT (through which
// anything, HTTPS included, may pass); lists and queries call it "https". The values are stored.
enum class ProxyType : std::uint8_t
{
    Http,
    ConnectTunnel,
    Socks4,
    Socks5
};
inline constexpr ProxyType AllProxyTypes[] = {ProxyType::Http, ProxyType::ConnectTunnel,
                                              ProxyType::Socks4, ProxyType::Socks5};

// Ordered from most revealing to least: a filter "at least anonymous" keeps Anonymous and Elite.
// Unknown (no judge echoed the request, so nothing could be seen) passes no filter; it is last
// only because the values are stored.
enum class Anonymity : std::uint8_t
{
    Transparent,
    Anonymous,
    Elite,
    Unknown
};
// Whether a proxy of that anonymity passes the filter "at least `level`".
bool meetsAnonymity(Anonymity anonymity, Anonymity level);

// How HTTPS through the proxy went: a tunnel to the TLS target whose certificate and host name
// libcurl verified.
enum class TlsResult : std::uint8_t
{
    NotChecked,
    Passed,
    // The proxy showed a certificate that is not trusted or names another host, while the
    // target's own was sound: the proxy is kept out of every list for a day.
    Tampered,
    Failed
};

// "http", "https", "socks4", "socks5" (the names of the query and of the sources file).
std::string_view proxyTypeName(ProxyType type);
std::optional<ProxyType> parseProxyType(std::string_view name);
// "transparent", "anonymous", "elite", "unknown".
std::string_view anonymityName(Anonymity anonymity);
std::optional<Anonymity> parseAnonymity(std::string_view name);

// One proxy to try: an IPv4 address in dotted decimal (canonical form, no leading zeros), a port
// in 1..65535, and the type it is tried as. The same address and port tried as two types are two
// candidates.
struct Candidate
{
    std::string address;
    std::uint16_t port = 0;
    ProxyType type = ProxyType::Http;

    friend bool operator==(const Candidate&, const Candidate&) = default;
    friend auto operator<=>(const Candidate&, const Candidate&) = default;
};

// What one check of one candidate found.
struct CheckOutcome
{
    Candidate candidate;
    bool works = false;
    // Until the request could be sent: connected to the proxy, its handshake and any tunnel done.
    std::chrono::milliseconds readyToSendTime{0};
    std::chrono::milliseconds totalTime{0}; // the whole check
    std::string exitAddress;                // the caller's address as the target saw it
    Anonymity anonymity = Anonymity::Elite; // meaningful only when works
    std::string failure;                    // a short reason when !works, for the log
    // The exit address came from a TLS-verified answer or carried a verified proof: a proxy
    // answering the check itself could not have made it up.
    bool exitVerified = false;
    TlsResult tls = TlsResult::NotChecked;
    // Nothing could judge it (no healthy judge left, or a tunnel while the TLS target cannot
    // vouch for one): neither a pass nor a failure of the candidate.
    bool inconclusive = false;
    // An HTTP proxy's plain answer named another exit than the verified TLS answer through the
    // same proxy: it answered plain HTTP itself. It works as a tunnel only.
    bool plainForged = false;
    // It failed before a byte came from the proxy (refused, or timed out connecting): nothing
    // there was reached, which says as much about the network in between as about the proxy.
    bool unreached = false;
};

} // namespace tessivar::service
