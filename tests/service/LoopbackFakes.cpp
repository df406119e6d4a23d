/*
 * Plays a judge, several proxies and a silent server with blocking sockets and threads. The
 * constructor binds and starts an accept thread, which gives each client a worker running the
 * handler. Proxy handlers parse the client's opening bytes, get a second socket from
 * `connectOnward`, and let `relay` copy between the two until one side ends. Client and onward
 * sockets all go into one mutex-guarded list and stay open until the destructor, which shuts them
 * down to wake blocked workers, joins those, and only then closes the descriptors.
 */
#include "LoopbackFakes.h"

#include <arpa/inet.h>
#include <array>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace tessivar::test {

namespace {

sockaddr_in loopbackAddress(const std::string& address, std::uint16_t port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
        (ntohl(sa.sin_addr.s_addr) >> 24) != 127)
        throw std::invalid_argument("fakes listen on 127.0.0.0/8 only: " + address);
    return sa;
}

// One `send` may take only part of the bytes, so the rest is retried. MSG_NOSIGNAL turns a write
// to a closed peer into a false result instead of a SIGPIPE that would end the test process.
bool sendAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// False when the stream ends or fails early, even if some bytes were already stored. A size of 0
// succeeds without reading, which the SOCKS5 handler relies on for counts it takes from the
// client.
bool receiveExactly(int fd, void* buffer, std::size_t size)
{
    auto* out = static_cast<char*>(buffer);
    while (size > 0) {
        const ssize_t n = ::recv(fd, out, size, 0);
        if (n <= 0)
            return false;
        out += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The request head up to and including the empty line; empty when the stream ends first.
std::string readHead(int fd)
{
    std::string head;
    char c = 0;
    // Reading one byte at a time leaves everything after the empty line in the socket, where
    // `relay` can still pick it up. A head not finished within 16384 bytes also yields an empty
    // string.
    while (head.size() < 16384 && receiveExactly(fd, &c, 1)) {
        head.push_back(c);
        if (head.ends_with("\r\n\r\n"))
            return head;
    }
    return {};
}

// Copies bytes both ways until either side closes.
void relay(int a, int b)
{
    // Waits without a time limit, so a quiet tunnel ends only when a peer closes or the server's
    // destructor shuts the sockets down. Either makes `recv` return 0 or less. The end of one
    // direction ends both, and neither descriptor is closed here.
    std::array<pollfd, 2> fds{pollfd{a, POLLIN, 0}, pollfd{b, POLLIN, 0}};
    std::array<char, 16384> buffer{};
    for (;;) {
        if (::poll(fds.data(), fds.size(), -1) <= 0)
            return;
        for (std::size_t i = 0; i < 2; ++i) {
            if (fds[i].revents == 0)
                continue;
            const ssize_t n = ::recv(fds[i].fd, buffer.data(), buffer.size(), 0);
            if (n <= 0 || !sendAll(fds[1 - i].fd, std::string_view(buffer.data(), n)))
                return;
        }
    }
}

std::string peerAddress(int fd)
{
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    return text;
}

// "host:port" into its parts; false when it is not that.
bool splitHostPort(std::string_view authority, std::string& host, std::uint16_t& port)
{
    const std::size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos)
        return false;
    host = std::string(authority.substr(0, colon));
    port = static_cast<std::uint16_t>(std::stoi(std::string(authority.substr(colon + 1))));
    return true;
}

} // namespace

FakeServer::FakeServer(std::string address, Handler handler)
    : m_address(std::move(address)), m_handler(std::move(handler))
{
    // Binding to port 0 makes the system pick a free one; `getsockname` then reads it back into
    // `sa`.
    sockaddr_in sa = loopbackAddress(m_address, 0);
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(m_listener, 128) != 0)
        throw std::runtime_error("fake server cannot listen on " + m_address + ": " +
                                 std::strerror(errno));
    socklen_t length = sizeof sa;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&sa), &length);
    m_port = ntohs(sa.sin_port);
    // Started last, because the thread uses the listener and the handler at once.
    m_acceptor = std::thread([this] { acceptLoop(); });
}

FakeServer::~FakeServer()
{
    // Set before the listener is shut down, so that `acceptLoop` takes the failing accept as its
    // signal to leave rather than retry.
    m_stopping = true;
    // On Linux, shutting down a listening socket wakes the thread blocked in accept().
    ::shutdown(m_listener, SHUT_RDWR);
    // After this join no new worker can appear, so `m_workers` can be walked below without the
    // lock.
    m_acceptor.join();
    ::close(m_listener);
    {
        std::lock_guard lock(m_mutex);
        for (int fd : m_sockets)
            ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without holding the mutex: a worker still inside `connectOnward` needs it in `track`.
    // The descriptors are closed only after the joins, so no worker can touch a number the system
    // has already reused.
    for (std::thread& worker : m_workers)
        worker.join();
    for (int fd : m_sockets)
        ::close(fd);
}

std::string FakeServer::hostPort() const
{
    return m_address + ":" + std::to_string(m_port);
}

void FakeServer::track(int fd)
{
    std::lock_guard lock(m_mutex);
    m_sockets.push_back(fd);
    // A socket registered after the shutdown sweep is shut down here instead.
    if (m_stopping)
        ::shutdown(fd, SHUT_RDWR);
}

int FakeServer::connectOnward(const std::string& address, std::uint16_t port)
{
    sockaddr_in to{};
    try {
        to = loopbackAddress(address, port);
    } catch (const std::invalid_argument&) {
        return -1; // a fake never connects anywhere but loopback
    }
    // Port 0 again: only the source address matters, as it is what the receiving side reports as
    // its peer.
    sockaddr_in from = loopbackAddress(m_address, 0);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Registered before connecting, so the list owns the descriptor on failure too and callers
    // never close it.
    track(fd);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
        return -1;
    return fd;
}

void FakeServer::acceptLoop()
{
    for (;;) {
        const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (m_stopping)
                return;
            continue;
        }
        ++m_connections;
        // Must come before the lock below, since `track` takes the same non-recursive mutex.
        track(client);
        std::lock_guard lock(m_mutex);
        // The worker only shuts its client down, which tells the peer the answer is over. Closing
        // is left to the destructor because the number is still in `m_sockets`.
        m_workers.emplace_back([this, client] {
            m_handler(*this, client);
            ::shutdown(client, SHUT_RDWR);
        });
    }
}

FakeServer::Handler judgeHandler()
{
    return [](FakeServer&, int client) {
        const std::string head = readHead(client);
        if (head.empty())
            return;
        std::string body = peerAddress(client) + "\n";
        // Skips the request line. For "GET / HTTP/1.1", CRLF, "Host: a" and the empty line,
        // `lineStart` is 16 and `end` 23; the next round has both at 25, which marks the empty
        // line and stops the loop.
        std::size_t lineStart = head.find("\r\n") + 2;
        for (std::size_t end = head.find("\r\n", lineStart);
             end != std::string::npos && end > lineStart;
             lineStart = end + 2, end = head.find("\r\n", lineStart))
            body += head.substr(lineStart, end - lineStart) + "\n";
        sendAll(client, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    };
}

FakeServer::Handler forwardingProxy(std::string extraHeaders)
{
    return [extraHeaders = std::move(extraHeaders)](FakeServer& server, int client) {
        const std::string head = readHead(client);
        // "GET http://host:port/path HTTP/1.1"
        const std::size_t uri = head.find(" http://");
        if (uri == std::string::npos)
            return;
        const std::size_t authorityStart = uri + 8;
        const std::size_t pathStart = head.find('/', authorityStart);
        std::string host;
        std::uint16_t port = 0;
        if (!splitHostPort(
                std::string_view(head).substr(authorityStart, pathStart - authorityStart), host,
                port))
            return;
        const int onward = server.connectOnward(host, port);
        if (onward < 0)
            return;
        const std::size_t headersStart = head.find("\r\n") + 2;
        std::string request = head.substr(0, uri + 1) +
                              head.substr(pathStart, headersStart - pathStart) + extraHeaders;
        // Everything but the hop-by-hop header meant for the proxy itself.
        for (std::size_t start = headersStart, end = head.find("\r\n", start);
             end != std::string::npos; start = end + 2, end = head.find("\r\n", start)) {
            const std::string line = head.substr(start, end - start + 2);
            if (!line.starts_with("Proxy-Connection:"))
                request += line;
        }
        sendAll(onward, request);
        relay(client, onward);
    };
}

FakeServer::Handler connectProxy()
{
    return [](FakeServer& server, int client) {
        const std::string head = readHead(client);
        if (!head.starts_with("CONNECT ")) {
            sendAll(client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        std::string host;
        std::uint16_t port = 0;
        const std::size_t end = head.find(' ', 8);
        if (!splitHostPort(std::string_view(head).substr(8, end - 8), host, port))
            return;
        const int onward = server.connectOnward(host, port);
        if (onward < 0)
            return;
        // Sent only once the onward connection stands; on failure the client just sees its
        // connection end.
        sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
        relay(client, onward);
    };
}

FakeServer::Handler socks4Proxy()
{
    return [](FakeServer& server, int client) {
        unsigned char request[8];
        // Eight fixed bytes: version 4, command 1 (connect), two of port and four of address.
        if (!receiveExactly(client, request, sizeof request) || request[0] != 4 || request[1] != 1)
            return;
        char c = 1;
        while (c != 0) // the user id
            if (!receiveExactly(client, &c, 1))
                return;
        // The port arrives high byte first: 0x1f, 0x90 gives 8080.
        const std::uint16_t port = static_cast<std::uint16_t>(request[2] << 8 | request[3]);
        char host[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, request + 4, host, sizeof host);
        const int onward = server.connectOnward(host, port);
        // 0x5a grants and 0x5b refuses; the remaining six bytes are zero.
        const unsigned char reply[8] = {0, static_cast<unsigned char>(onward < 0 ? 0x5b : 0x5a)};
        sendAll(client, std::string_view(reinterpret_cast<const char*>(reply), sizeof reply));
        if (onward >= 0)
            relay(client, onward);
    };
}

FakeServer::Handler socks5Proxy()
{
    return [](FakeServer& server, int client) {
        unsigned char greeting[2];
        if (!receiveExactly(client, greeting, 2) || greeting[0] != 5)
            return;
        // The method count is a single byte, so 255 entries hold the longest list a client can
        // announce.
        unsigned char methods[255];
        if (!receiveExactly(client, methods, greeting[1]))
            return;
        // Picks "no authentication" whatever was offered. The explicit length keeps the zero byte,
        // which would otherwise end the string.
        sendAll(client, std::string_view("\x05\x00", 2));
        unsigned char request[4];
        if (!receiveExactly(client, request, 4) || request[1] != 1)
            return;
        std::string host;
        if (request[3] == 1) {
            unsigned char raw[4];
            if (!receiveExactly(client, raw, 4))
                return;
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, raw, text, sizeof text);
            host = text;
        } else if (request[3] == 3) {
            unsigned char length = 0;
            if (!receiveExactly(client, &length, 1))
                return;
            // A host sent as a name still has to be a numeric loopback address, because
            // `connectOnward` resolves nothing; other names get the failure reply.
            host.resize(length);
            if (!receiveExactly(client, host.data(), length))
                return;
        } else {
            return;
        }
        unsigned char portBytes[2];
        if (!receiveExactly(client, portBytes, 2))
            return;
        const int onward = server.connectOnward(
            host, static_cast<std::uint16_t>(portBytes[0] << 8 | portBytes[1]));
        // Every onward failure is reported as code 5, connection refused. The trailing bytes are
        // an IPv4 address and port left at zero.
        const char reply[10] = {5, static_cast<char>(onward < 0 ? 5 : 0), 0, 1};
        sendAll(client, std::string_view(reply, sizeof reply));
        if (onward >= 0)
            relay(client, onward);
    };
}

FakeServer::Handler stallingServer()
{
    return [](FakeServer&, int client) {
        char buffer[1024];
        // Ends when the client closes or the server's destructor shuts the socket down.
        while (::recv(client, buffer, sizeof buffer, 0) > 0) {
        }
    };
}

} // namespace tessivar::test
