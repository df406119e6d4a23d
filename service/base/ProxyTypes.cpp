/*
 * Turns proxy types and anonymity levels into their words and back. Each parser compares against
 * its naming function's output, so the two directions cannot drift apart.
 */
#include "ProxyTypes.h"

namespace tessivar::service {

std::string_view proxyTypeName(ProxyType type)
{
    switch (type) {
    case ProxyType::Http:
        return "http";
    case ProxyType::ConnectTunnel:
        return "https";
    case ProxyType::Socks4:
        return "socks4";
    case ProxyType::Socks5:
        return "socks5";
    }
    return "http";
}

std::optional<ProxyType> parseProxyType(std::string_view name)
{
    // The match is exact, case included: "socks5" is found, "SOCKS5" gives nothing.
    for (ProxyType type : AllProxyTypes) {
        if (proxyTypeName(type) == name)
            return type;
    }
    return std::nullopt;
}

std::string_view anonymityName(Anonymity anonymity)
{
    switch (anonymity) {
    case Anonymity::Transparent:
        return "transparent";
    case Anonymity::Anonymous:
        return "anonymous";
    case Anonymity::Elite:
        return "elite";
    case Anonymity::Unknown:
        return "unknown";
    }
    // Reached only by a value outside the enumerators; it is named as the most revealing level.
    return "transparent";
}

bool meetsAnonymity(Anonymity anonymity, Anonymity level)
{
    // Unknown has the highest value, 3, and would pass every comparison, so it is ruled out first.
    // Elite (2) passes the level Anonymous (1); Transparent (0) does not.
    return anonymity != Anonymity::Unknown && anonymity >= level;
}

std::optional<Anonymity> parseAnonymity(std::string_view name)
{
    for (Anonymity level :
         {Anonymity::Transparent, Anonymity::Anonymous, Anonymity::Elite, Anonymity::Unknown}) {
        if (anonymityName(level) == name)
            return level;
    }
    return std::nullopt;
}

} // namespace tessivar::service
