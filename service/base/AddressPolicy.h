#pragma once

#include <cstdint>
#include <string_view>

struct sockaddr;

// Which addresses the service may connect to at all. Every candidate passes here before it is
// stored and again before it is checked, so a run that forbids private addresses never contacts
// one that an earlier run was allowed to store.
namespace tessivar::service {

// Never a loopback, private, link-local, multicast, reserved or unspecified address, nor port
// 0, unless allowPrivate; never anything but a dotted IPv4 address. Candidates are IPv4 only.
bool mayContact(std::string_view address, std::uint16_t port, bool allowPrivate);

// The same policy for an address the resolver gave (a list's host, a redirect's target), where
// IPv6 may come too: IPv4 as above; IPv6 only in the global unicast space, and an IPv4 address
// carried inside an IPv6 one judged as that IPv4 address. Any other family is refused.
bool mayContact(const sockaddr* address, bool allowPrivate);

} // namespace tessivar::service
