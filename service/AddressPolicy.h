#pragma once

#include <cstdint>
#include <string_view>

// Which addresses the service may connect to at all. Every candidate passes here before it is
// stored and again before it is checked, so a run that forbids private addresses never contacts
// one that an earlier run was allowed to store.
namespace tessivar::service {

// Never a loopback, private, link-local, multicast, reserved or unspecified address, nor port
// 0, unless allowPrivate; never anything but a dotted IPv4 address.
bool mayContact(std::string_view address, std::uint16_t port, bool allowPrivate);

} // namespace tessivar::service
