/*
 * Finds the user behind a loopback connection by describing the client's socket to the kernel and
 * reading the uid from its answer. Both ends of the accepted connection are fetched, brought to
 * one address family and sent as a single exact lookup. The netlink socket is kept per thread, so
 * questions and answers of different threads cannot mix, and it is dropped after a failed send or
 * receive. Every failure ends in an empty result, never in a guessed owner.
 */
#include "PeerOwner.h"

#include "ServiceLimits.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace tessivar::service {

namespace {

// One per thread, opened at its first use and closed with the thread.
class DiagnosticsSocket
{
public:
    ~DiagnosticsSocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get()
    {
        if (m_fd < 0 && !m_failed) {
            m_fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
            // The kernel answers before sendmsg returns; the bound only guards against the
            // unforeseen.
            using std::chrono::microseconds;
            const auto wait =
                std::chrono::duration_cast<microseconds>(limits::PeerOwnerAnswerTimeout);
            // tv_usec must stay below a million, so whole seconds are split off: 200 ms is 200,000
            // µs, giving 0 s and 200,000 µs.
            const timeval bound{static_cast<time_t>(wait.count() / 1'000'000),
                                static_cast<suseconds_t>(wait.count() % 1'000'000)};
            if (m_fd >= 0)
                ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
            m_failed = m_fd < 0; // not asked again in this thread
        }
        return m_fd;
    }
    // Leaves m_failed alone, so the next get() opens a new socket; only a failed open is final for
    // the thread.
    void reset()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
    bool m_failed = false;
};

thread_local DiagnosticsSocket diagnostics;

bool isLoopback(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr) >> 24) == 127;
    if (address.ss_family == AF_INET6) {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
        return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
    }
    return false;
}

// An IPv4 peer of an IPv6 socket is an IPv4 socket on its side.
void unmap(sockaddr_storage& address)
{
    if (address.ss_family != AF_INET6)
        return;
    // A copy, not a reference: address is cleared and rewritten below while these fields are still
    // needed.
    const auto six = reinterpret_cast<const sockaddr_in6&>(address);
    if (!IN6_IS_ADDR_V4MAPPED(&six.sin6_addr))
        return;
    sockaddr_in four{};
    four.sin_family = AF_INET;
    four.sin_port = six.sin6_port;
    std::memcpy(&four.sin_addr, &six.sin6_addr.s6_addr[12], 4);
    address = {};
    std::memcpy(&address, &four, sizeof four);
}

// Port and address stay in network order, as the request wants them. For IPv4 only the first word
// is written; the other three keep the zeros the caller initialised them with.
void fill(__be16& port, __be32 (&words)[4], const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(address);
        port = a.sin_port;
        std::memcpy(words, &a.sin_addr, 4);
    } else {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(address);
        port = a.sin6_port;
        std::memcpy(words, &a.sin6_addr, 16);
    }
}

} // namespace

std::optional<uid_t> loopbackPeerOwner(int connection)
{
    sockaddr_storage peer{}, local{};
    socklen_t peerLength = sizeof peer, localLength = sizeof local;
    if (::getpeername(connection, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
        ::getsockname(connection, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        !isLoopback(peer))
        return std::nullopt;
    unmap(peer);
    unmap(local);
    // The request has one family field for both ends, so a mixed pair cannot be asked about.
    if (peer.ss_family != local.ss_family)
        return std::nullopt;

    const int fd = diagnostics.get();
    if (fd < 0)
        return std::nullopt;
    // The client's socket: its own end is the peer, its remote end is us.
    struct
    {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without NLM_F_DUMP the kernel looks up one socket by its exact ends instead of listing them
    // all, so one receive is enough.
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = static_cast<__u8>(peer.ss_family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    fill(message.request.id.idiag_sport, message.request.id.idiag_src, peer);
    fill(message.request.id.idiag_dport, message.request.id.idiag_dst, local);
    // The socket's cookie is not known here; this value in both words tells the kernel not to
    // compare it.
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
        diagnostics.reset();
        return std::nullopt;
    }
    alignas(nlmsghdr) char answer[1024];
    ssize_t n;
    do
        n = ::recv(fd, answer, sizeof answer, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        // A late answer would be taken for the next question's: start over with a new socket.
        diagnostics.reset();
        return std::nullopt;
    }
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
    // When no such socket is found the kernel answers with an NLMSG_ERROR message, which the type
    // test turns away. The length test must pass before the inet_diag_msg behind the header may be
    // read.
    if (!NLMSG_OK(header, static_cast<int>(n)) || header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return std::nullopt;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    // The kernel looked the socket up by exactly these; a mismatch is not our client.
    if (found->id.idiag_sport != message.request.id.idiag_sport ||
        found->id.idiag_dport != message.request.id.idiag_dport)
        return std::nullopt;
    return found->idiag_uid;
}

} // namespace tessivar::service
