#pragma once

#include <optional>
#include <sys/types.h>

// Who is on the other end of a loopback TCP connection. Every local program connects from
// 127.0.0.1 (or ::1), so the address cannot tell two local users apart; the kernel can: the
// client's own socket, found by its address and port, has an owner. Linux's socket diagnostics
// (NETLINK_SOCK_DIAG) answer that for any socket, without privileges.
namespace tessivar::service {

// The user owning the client socket of `connection`, an accepted TCP socket whose peer is on a
// loopback address; nothing when the peer is elsewhere or the kernel did not say. One request
// and its answer on a netlink socket each calling thread keeps open.
std::optional<uid_t> loopbackPeerOwner(int connection);

} // namespace tessivar::service
