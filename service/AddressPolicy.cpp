/*
 * Decides whether an address and port may be contacted, without any network access or name lookup.
 * The text is first parsed strictly as dotted IPv4, then turned into a host-order integer and
 * compared with a table of refused networks; one match is enough to refuse.
 */
#include "AddressPolicy.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <iterator>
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
    // inet_pton needs a terminated string and a view may have no terminator; the length check
    // above leaves room for one zero.
    char buffer[INET_ADDRSTRLEN] = {};
    std::memcpy(buffer, address.data(), address.size());
    in_addr parsed{};
    if (inet_pton(AF_INET, buffer, &parsed) != 1)
        return false;
    // Stands after parsing, so even a run that allows private addresses refuses host names and
    // IPv6.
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

} // namespace tessivar::service
