#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The proxy that source fetches and database downloads go through, as a person is shown it:
// scheme, host and port, never a user name or password, and who named it. One given by
// --fetch-proxy or service.conf carries every fetch, whatever no_proxy says. Without one,
// libcurl takes it from the environment as each URL's scheme asks, and the hosts no_proxy names
// are fetched directly; this reads the environment the same way.
namespace tessivar::service {

struct ProxyRoute
{
    std::string shown; // scheme://host:port
    std::string from;  // "--fetch-proxy", "service.conf", or the environment variable's name

    friend bool operator==(const ProxyRoute&, const ProxyRoute&) = default;
};

struct FetchProxyInUse
{
    std::optional<ProxyRoute> https; // for https:// fetches; nothing: they go direct
    std::optional<ProxyRoute> http;  // for http:// fetches
    std::string noProxy;             // from the environment only: hosts fetched directly
    std::string noProxyFrom;         // the variable that held it

    bool any() const { return https || http; }
    // The route a fetch of url takes, before no_proxy; nothing when it goes direct.
    const ProxyRoute* forUrl(std::string_view url) const;
};

// How a variable of the environment is read; getenv's answer.
using EnvironmentReader = std::function<const char*(const char* name)>;

// configured: the proxy the option or service.conf gives (empty: none), from: which of the two.
FetchProxyInUse fetchProxyInUse(const std::string& configured, const std::string& from,
                                const EnvironmentReader& environment);

// host:port of a proxy URL as libcurl reads it: an http proxy when no scheme is written, and
// libcurl's default port (1080, or 443 for https) when none is.
std::string proxyHostPort(const std::string& proxy);
// scheme://host:port of the same.
std::string shownProxy(const std::string& proxy);

} // namespace tessivar::service
