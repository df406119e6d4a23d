/*
 * Condenses what a fetch depends on into one line of three labelled hashes, each a 64-bit value in
 * 16 hex digits. The text of each part is gathered first, from the proxy values passed in, the
 * settings file's bytes, and the system's interfaces, routes and resolver file, and then hashed. A
 * source that cannot be read adds empty text instead of raising an error.
 */
#include "FetchSituation.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <fstream>
#include <ifaddrs.h>
#include <iterator>
#include <net/if.h>
#include <netinet/in.h>
#include <sstream>
#include <vector>

namespace tessivar::service {

namespace {

std::string fileText(const std::filesystem::path& file)
{
    // A file that cannot be opened yields an empty string, the same as an empty file.
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The up interfaces other than loopback, with their addresses, in a fixed order.
std::string interfaces()
{
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0)
        return {};
    std::vector<std::string> lines;
    for (const ifaddrs* i = all; i; i = i->ifa_next) {
        if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK))
            continue;
        char text[INET6_ADDRSTRLEN] = {};
        const int family = i->ifa_addr->sa_family;
        if (family == AF_INET)
            ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text,
                        sizeof text);
        else if (family == AF_INET6)
            ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr,
                        text, sizeof text);
        else
            continue;
        lines.push_back(std::string(i->ifa_name) + ' ' + text);
    }
    ::freeifaddrs(all);
    // The system promises no order, and a mere reordering must not change the hash.
    std::sort(lines.begin(), lines.end());
    std::string joined;
    for (const auto& line : lines)
        joined += line + '\n';
    return joined;
}

// The IPv4 default routes: their interface and gateway.
std::string defaultRoutes()
{
    std::istringstream table(fileText("/proc/net/route"));
    std::string line, routes;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string name, destination, gateway;
        // The table's heading line fails this comparison too. The gateway stays in the kernel's
        // hex form, since it is only hashed.
        if (fields >> name >> destination >> gateway && destination == "00000000")
            routes += name + ' ' + gateway + '\n';
    }
    return routes;
}

// FNV-1a: the same text gives the same hash in every build, unlike std::hash.
std::uint64_t hashOf(const std::string& text)
{
    std::uint64_t hash = 14695981039346656037ULL;
    for (const unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    return hash;
}

std::string hex(std::uint64_t value)
{
    static constexpr char Digits[] = "0123456789abcdef";
    std::string text(16, '0');
    // Fills from the last digit, so that leading zeros stay: 0x2f becomes fourteen zeros and 2f.
    for (int i = 15; i >= 0; --i, value >>= 4)
        text[static_cast<std::size_t>(i)] = Digits[value & 0xf];
    return text;
}

} // namespace

std::string fetchSituation(const std::string& configuredProxy, const FetchProxyInUse& proxy,
                           const std::filesystem::path& configFile)
{
    // Each piece ends its own line and an absent route leaves an empty one, so that a value moving
    // from one place to another changes the text.
    std::string proxies = configuredProxy + '\n';
    for (const auto* route : {&proxy.https, &proxy.http})
        proxies += (*route ? (*route)->shown + ' ' + (*route)->from : std::string()) + '\n';
    proxies += proxy.noProxy + '\n';
    // Three parts, so that a look at two of them tells which one changed.
    return "proxy:" + hex(hashOf(proxies)) + " settings:" + hex(hashOf(fileText(configFile))) +
           " network:" + hex(hashOf(interfaces() + defaultRoutes() + fileText("/etc/resolv.conf")));
}

} // namespace tessivar::service
