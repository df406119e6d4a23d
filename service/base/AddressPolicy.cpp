#include "AddressPolicy.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <netinet/in.h>
#include <sys/socket.h>
#include <utility>

namespace tessivar::service {

namespace {

bool inNetwork(std::uint32_t address, std::uint32_t network, int prefixLength)
{
    const std::uint32_t mask = prefixLength == 0 ? 0 : ~std::uint32_t{0} << (32 - prefixLength);
    return (address & mask) == network;
}

constexpr std::uint32_t ipv4(unsigned a, unsigned b, unsigned c, unsigned d)
{
    return (a << 24) | (b << 16) | (c << 8) | d;
}

} // namespace

bool mayContact(std::string_view address, std::uint16_t port, bool allowPrivate)
{
    if (address.size() >= INET_ADDRSTRLEN)
        return false;
    char buffer[INET_ADDRSTRLEN] = {};
    std::memcpy(buffer, address.data(), address.size());
    in_addr parsed{};
    if (inet_pton(AF_INET, buffer, &parsed) != 1)
        return false;
    if (allowPrivate)
        return true;
    if (port == 0)
        return false;
    const std::uint32_t a = ntohl(parsed.s_addr);

    // Networks that are not the public internet: this host, the user's own networks, and
    // ranges reserved for documentation, benchmarks, multicast and future use.
    static constexpr std::pair<std::uint32_t, int> Refused[] = {
        {ipv4(0, 0, 0, 0), 8},      {ipv4(10, 0, 0, 0), 8},     {ipv4(100, 64, 0, 0), 10},
        {ipv4(127, 0, 0, 0), 8},    {ipv4(169, 254, 0, 0), 16}, {ipv4(172, 16, 0, 0), 12},
        {ipv4(192, 0, 0, 0), 24},   {ipv4(192, 0, 2, 0), 24},   {ipv4(192, 88, 99, 0), 24},
        {ipv4(192, 168, 0, 0), 16}, {ipv4(198, 18, 0, 0), 15},  {ipv4(198, 51, 100, 0), 24},
        {ipv4(203, 0, 113, 0), 24}, {ipv4(224, 0, 0, 0), 4},    {ipv4(240, 0, 0, 0), 4}};
    return std::none_of(std::begin(Refused), std::end(Refused), [a](const auto& network) {
        return inNetwork(a, network.first, network.second);
    });
}

bool mayContact(const sockaddr* address, bool allowPrivate)
{
    char text[INET_ADDRSTRLEN] = "";
    if (address->sa_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(address);
        inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        return mayContact(text, ntohs(a->sin_port), allowPrivate);
    }
    if (address->sa_family != AF_INET6)
        return false;
    if (allowPrivate)
        return true;
    const auto* a = reinterpret_cast<const sockaddr_in6*>(address);
    const std::uint16_t port = ntohs(a->sin6_port);
    const unsigned char* b = a->sin6_addr.s6_addr;

    // ::ffff:a.b.c.d is an IPv4 address written for an IPv6 socket: it is judged as IPv4 alone
    // (it lies outside 2000::/3, so the IPv6 rules below would refuse even a public one).
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
        inet_ntop(AF_INET, b + 12, text, sizeof text);
        return mayContact(text, port, false);
    }
    // 2002:a.b.c.d::/48 (6to4) is relayed to the IPv4 address in it, so that address must be one
    // the service may contact, and then the IPv6 rules apply as well.
    if (b[0] == 0x20 && b[1] == 0x02) {
        inet_ntop(AF_INET, b + 2, text, sizeof text);
        if (!mayContact(text, port, false))
            return false;
    }
    // 2000::/3 is the global unicast space: loopback, link-local, unique-local, multicast and
    // the rest lie outside it. Within it, documentation (2001:db8::/32) and Teredo (2001::/32,
    // whose inner address is obscured and cannot be judged) are refused.
    if ((b[0] & 0xe0) != 0x20 || port == 0)
        return false;
    const bool teredo = b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0;
    const bool documentation = b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8;
    return !teredo && !documentation;
}

} // namespace tessivar::service
