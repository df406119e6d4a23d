#include "FetchProxy.h"

#include "AsciiText.h"

#include <algorithm>

namespace tessivar::service {

namespace {

struct ProxyParts
{
    std::string scheme;
    std::string host; // IPv6 in brackets
    std::string port;
};

ProxyParts partsOf(const std::string& proxy)
{
    ProxyParts parts;
    const std::size_t separator = proxy.find("://");
    parts.scheme = separator == std::string::npos ? "http" : proxy.substr(0, separator);
    parts.scheme = lower(parts.scheme);
    std::string authority = separator == std::string::npos ? proxy : proxy.substr(separator + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const std::size_t at = authority.rfind('@'); at != std::string::npos)
        authority = authority.substr(at + 1);
    parts.port = parts.scheme == "https" ? "443" : "1080";
    const std::size_t bracket = authority.find(']');
    if (authority.starts_with("[") && bracket != std::string::npos) {
        parts.host = authority.substr(0, bracket + 1);
        if (bracket + 1 < authority.size() && authority[bracket + 1] == ':')
            parts.port = authority.substr(bracket + 2);
    } else if (const std::size_t colon = authority.rfind(':'); colon != std::string::npos) {
        parts.host = authority.substr(0, colon);
        parts.port = authority.substr(colon + 1);
    } else {
        parts.host = authority;
    }
    return parts;
}

// The first of names that the environment sets to something.
std::optional<ProxyRoute> fromEnvironment(std::initializer_list<const char*> names,
                                          const EnvironmentReader& environment)
{
    for (const char* name : names)
        if (const char* value = environment(name); value && *value)
            return ProxyRoute{shownProxy(value), name};
    return std::nullopt;
}

} // namespace

std::string proxyHostPort(const std::string& proxy)
{
    const ProxyParts parts = partsOf(proxy);
    return parts.host + ":" + parts.port;
}

std::string shownProxy(const std::string& proxy)
{
    return partsOf(proxy).scheme + "://" + proxyHostPort(proxy);
}

const ProxyRoute* FetchProxyInUse::forUrl(std::string_view url) const
{
    const bool secure = iequalsPrefix(url, "https://");
    const std::optional<ProxyRoute>& route = secure ? https : http;
    return route ? &*route : nullptr;
}

FetchProxyInUse fetchProxyInUse(const std::string& configured, const std::string& from,
                                const EnvironmentReader& environment)
{
    FetchProxyInUse use;
    if (!configured.empty()) {
        use.https = use.http = ProxyRoute{shownProxy(configured), from};
        return use;
    }
    // libcurl reads only the lower-case http_proxy, as a CGI program's HTTP_PROXY may come from
    // a request's Proxy header.
    use.https =
        fromEnvironment({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}, environment);
    use.http = fromEnvironment({"http_proxy", "all_proxy", "ALL_PROXY"}, environment);
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        if (const char* value = environment(name); value && *value) {
            use.noProxy = value;
            use.noProxyFrom = name;
            break;
        }
    }
    return use;
}

} // namespace tessivar::service
