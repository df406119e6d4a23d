/*
 * Runs fake network peers for tests: proxies, a judge that reports how a request looked on
 * arrival, and an echo server, as Asio coroutines on background threads. ProxyWorld::add() opens a
 * port and spawns acceptLoop(), which starts a session() per connection; that one picks a
 * behaviour from the turn, then from the kind, and passes the socket on to the HTTP, CONNECT or
 * SOCKS handler. Outgoing connections leave from the proxy's own address, so the judge and the
 * echo server see the proxy as caller. Destructors stop the io_context and join the threads before
 * the shared Impl goes.
 */
#include "ProxyWorld.h"

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ssl.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace tessivar::test {

using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;

namespace {

// A head that fills this many bytes without its empty line makes the read fail, which ends the
// session.
constexpr std::size_t MaxHeadBytes = 16384;

bool startsWithNoCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

// Splits a request head (request line to the empty line) into its lines, without line ends.
std::vector<std::string_view> headLines(std::string_view head)
{
    // The result views the caller's text, so that string must outlive the lines. "GET /
    // HTTP/1.1\r\nHost: a\r\n\r\n" gives two entries, the request line first; callers looking for
    // headers therefore start at index 1.
    std::vector<std::string_view> lines;
    while (!head.empty()) {
        const std::size_t end = head.find('\n');
        std::string_view line = head.substr(0, end);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.empty()) {
            break;
        }
        lines.push_back(line);
        if (end == std::string_view::npos) {
            break;
        }
        head.remove_prefix(end + 1);
    }
    return lines;
}

// Reads one request head; the bytes after it stay in `buffer`.
awaitable<std::string> readHead(tcp::socket& socket, std::string& buffer)
{
    const std::size_t n = co_await asio::async_read_until(
        socket, asio::dynamic_buffer(buffer, MaxHeadBytes), "\r\n\r\n", use_awaitable);
    // The read may bring in more than the head, such as the start of a body; n ends right after
    // the empty line, so just that part is cut off the front.
    std::string head = buffer.substr(0, n);
    buffer.erase(0, n);
    co_return head;
}

awaitable<void> sleepFor(std::chrono::milliseconds duration)
{
    if (duration.count() <= 0) {
        co_return;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(use_awaitable);
}

// Opens a connection to `target` from the local address `from`, so the far side sees `from`.
awaitable<tcp::socket> connectFrom(const asio::ip::address& from, tcp::endpoint target)
{
    tcp::socket socket(co_await asio::this_coro::executor);
    socket.open(tcp::v4());
    socket.set_option(tcp::no_delay(true));
    // Binding must come before the connect, and port 0 lets the system choose a free one. The
    // socket is IPv4, so an IPv6 target makes the connect throw.
    socket.bind(tcp::endpoint(from, 0));
    co_await socket.async_connect(target, use_awaitable);
    co_return socket;
}

awaitable<tcp::endpoint> resolve(std::string host, std::uint16_t port)
{
    // An address literal skips the resolver; make_address reports a name through ec instead of
    // throwing. Names are looked up as IPv4 to suit the socket connectFrom() opens.
    asio::error_code ec;
    const asio::ip::address literal = asio::ip::make_address(host, ec);
    if (!ec) {
        co_return tcp::endpoint(literal, port);
    }
    tcp::resolver resolver(co_await asio::this_coro::executor);
    const auto results =
        co_await resolver.async_resolve(tcp::v4(), host, std::to_string(port), use_awaitable);
    co_return *results.begin();
}

awaitable<void> pump(tcp::socket& from, tcp::socket& to)
{
    std::array<char, 8192> chunk;
    try {
        for (;;) {
            const std::size_t n = co_await from.async_read_some(asio::buffer(chunk), use_awaitable);
            co_await asio::async_write(to, asio::buffer(chunk.data(), n), use_awaitable);
        }
    } catch (const std::exception&) {
        // The end of the stream or a broken connection: pass the end on.
    }
    asio::error_code ignored;
    // Closing just the sending half tells the far side there is no more, while the other direction
    // can still carry an answer.
    to.shutdown(tcp::socket::shutdown_send, ignored);
}

// Copies both ways until both sides have ended. `pending` holds bytes the client sent early.
awaitable<void> tunnel(tcp::socket client, tcp::socket server, std::string pending)
{
    using namespace asio::experimental::awaitable_operators;
    // These bytes were read along with the head and precede what is still in the socket, so they
    // go first.
    if (!pending.empty()) {
        co_await asio::async_write(server, asio::buffer(pending), use_awaitable);
    }
    // The && operator cancels one side when the other throws; pump() catches its errors, so one
    // direction ending leaves the other running until it ends too.
    co_await (pump(client, server) && pump(server, client));
}

awaitable<void> answer(tcp::socket& socket, std::string_view status, std::string_view body)
{
    std::string response = "HTTP/1.1 ";
    response += status;
    response += "\r\nContent-Type: text/plain\r\nContent-Length: ";
    response += std::to_string(body.size());
    response += "\r\nConnection: close\r\n\r\n";
    response += body;
    co_await asio::async_write(socket, asio::buffer(response), use_awaitable);
    asio::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

struct Target
{
    std::string host;
    std::uint16_t port = 80;
    std::string path = "/";
};

// "host:port" of a CONNECT request, or the authority and path of an absolute http:// URI.
bool parseTarget(std::string_view text, bool absolute, Target& target)
{
    if (absolute) {
        if (!startsWithNoCase(text, "http://")) {
            return false;
        }
        text.remove_prefix(7);
        const std::size_t slash = text.find('/');
        target.path = slash == std::string_view::npos ? "/" : std::string(text.substr(slash));
        text = text.substr(0, slash);
    }
    const std::size_t colon = text.rfind(':');
    target.host = std::string(text.substr(0, colon));
    if (colon != std::string_view::npos) {
        const int port = std::atoi(std::string(text.substr(colon + 1)).c_str());
        if (port < 1 || port > 65535) {
            return false;
        }
        target.port = static_cast<std::uint16_t>(port);
    } else if (!absolute) {
        return false;
    }
    return !target.host.empty();
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to)
{
    // The search resumes after the inserted text, so a replacement that contains the pattern is
    // not replaced again.
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The counters and the turn are atomic because the world's threads and the test's thread both use
// them. The options are set before the accept loop starts and not changed afterwards, so sessions
// read them without the mutex.
struct Proxy
{
    std::string address;
    unsigned short port = 0;
    FakeProxyOptions options;
    std::shared_ptr<asio::ssl::context> tls; // a Tampering proxy's own certificate
    std::atomic<int> accepts{0};
    int heldSocket = -1;         // a Refusing proxy's bound, never listening socket
    std::atomic<int> turned{-1}; // a FakeProxyTurn once turned
    // Held by its accept loop alone, which the io_context ends before it goes.
    std::weak_ptr<tcp::acceptor> acceptor;
};

} // namespace

struct ProxyWorld::Impl
{
    mutable std::mutex mutex;
    // A deque, since emplace_back leaves references to earlier elements valid: running accept
    // loops and sessions hold a Proxy& while add() appends more.
    std::deque<Proxy> proxies;
    std::atomic<int> totalAccepts{0};
    // Declared last, destroyed first: the sessions' sockets go before the proxies they refer to.
    asio::io_context io;
    // Without this, run() would return at once, since the threads start before the first proxy is
    // added.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};

    ~Impl()
    {
        for (Proxy& proxy : proxies) {
            if (proxy.heldSocket >= 0) {
                ::close(proxy.heldSocket);
            }
        }
    }
};

namespace {

// Where the proxy goes for target: a name of its own hosts table, or whatever target names.
awaitable<tcp::endpoint> resolveFor(const Proxy& proxy, const Target& target)
{
    // The table maps a bare host name to "address:port". With "a.test" mapped to port 8080, a
    // request for a.test:80 goes to 8080, so the requested port is ignored on a hit. An entry that
    // is no valid address throws and ends the session.
    if (const auto known = proxy.options.hosts.find(target.host);
        known != proxy.options.hosts.end()) {
        const std::size_t colon = known->second.rfind(':');
        co_return tcp::endpoint(
            asio::ip::make_address(known->second.substr(0, colon)),
            static_cast<std::uint16_t>(std::stoi(known->second.substr(colon + 1))));
    }
    co_return co_await resolve(target.host, target.port);
}

awaitable<void> forwardHttp(Proxy& proxy, tcp::socket client, std::string buffer,
                            const std::string& head)
{
    const auto lines = headLines(head);
    const std::string_view requestLine = lines.empty() ? std::string_view{} : lines.front();
    const std::size_t firstSpace = requestLine.find(' ');
    const std::size_t lastSpace = requestLine.rfind(' ');
    Target target;
    if (firstSpace == std::string_view::npos || lastSpace <= firstSpace ||
        !parseTarget(requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1), true,
                     target)) {
        co_await answer(client, "400 Bad Request", "bad request\n");
        co_return;
    }
    std::string forwarded(requestLine.substr(0, firstSpace));
    forwarded += ' ';
    forwarded += target.path;
    forwarded += requestLine.substr(lastSpace);
    forwarded += "\r\n";
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        // These headers concern just the hop between client and proxy. Passing the client's
        // Connection on would contradict the line added below.
        if (startsWithNoCase(line, "proxy-connection:") || startsWithNoCase(line, "connection:") ||
            startsWithNoCase(line, "keep-alive:") ||
            startsWithNoCase(line, "proxy-authorization:")) {
            continue;
        }
        forwarded += line;
        forwarded += "\r\n";
    }
    // Makes the target close after its answer, which is what ends the relay in pump().
    forwarded += "Connection: close\r\n";
    const std::string clientAddress = client.remote_endpoint().address().to_string();
    for (const std::string& added : proxy.options.addedHeaders) {
        // "{client}" becomes the address the client connected from, so an option can imitate a
        // proxy that gives its caller away, as in "X-Forwarded-For: {client}".
        forwarded += replaceAll(added, "{client}", clientAddress);
        forwarded += "\r\n";
    }
    forwarded += "\r\n";

    co_await sleepFor(proxy.options.delay);
    tcp::socket server = co_await connectFrom(asio::ip::make_address(proxy.address),
                                              co_await resolveFor(proxy, target));
    // Whatever the client sent after the head (a body) follows it.
    forwarded += buffer;
    co_await asio::async_write(server, asio::buffer(forwarded), use_awaitable);
    // One request per connection: relay the answer until the target closes, then close too.
    co_await pump(server, client);
}

// Plays the tunnel's far end itself: TLS with the proxy's own certificate, and an answer naming
// the address it claims.
awaitable<void> serveTlsItself(Proxy& proxy, tcp::socket client)
{
    asio::ssl::stream<tcp::socket> tls(std::move(client), *proxy.tls);
    // The client is shown the proxy's certificate here; one that verifies it and gives up makes
    // the handshake throw, which ends the session.
    co_await tls.async_handshake(asio::ssl::stream_base::server, use_awaitable);
    std::string buffer;
    co_await asio::async_read_until(tls, asio::dynamic_buffer(buffer, MaxHeadBytes), "\r\n\r\n",
                                    use_awaitable);
    const std::string body = proxy.options.claimedAddress + "\n";
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                 body;
    co_await asio::async_write(tls, asio::buffer(response), use_awaitable);
    asio::error_code ignored;
    tls.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
}

// A tunnel, as a tampering proxy keeps it: when the client's first byte opens a TLS handshake
// the proxy takes the far end's place, anything else goes through to the far end.
awaitable<void> tunnelOrIntercept(Proxy& proxy, tcp::socket client, tcp::socket server,
                                  std::string pending)
{
    // tls is set for the two tampering kinds alone. With pending bytes the first byte has already
    // left the socket, so there is nothing to peek at and the tunnel passes them on.
    if (proxy.tls && pending.empty()) {
        unsigned char first = 0;
        // Peeking leaves the byte in the socket for the handshake or the tunnel to read. Until the
        // client sends something, a tampering proxy relays nothing in either direction.
        co_await client.async_receive(asio::buffer(&first, 1), tcp::socket::message_peek,
                                      use_awaitable);
        if (first == 0x16) { // a TLS record carrying a handshake
            // The far end was connected before this point, so it sees a connection but gets no
            // bytes from it.
            server.close();
            co_await serveTlsItself(proxy, std::move(client));
            co_return;
        }
    }
    co_await tunnel(std::move(client), std::move(server), std::move(pending));
}

awaitable<void> connectTunnel(Proxy& proxy, tcp::socket client, std::string buffer,
                              const std::string& head)
{
    const auto lines = headLines(head);
    // session() comes here just for heads that begin with "CONNECT ", so there is a first line and
    // it has a space. A single space, meaning no version, leaves lastSpace equal to firstSpace and
    // gets the 400.
    const std::string_view requestLine = lines.front();
    const std::size_t firstSpace = requestLine.find(' ');
    const std::size_t lastSpace = requestLine.rfind(' ');
    Target target;
    if (lastSpace <= firstSpace ||
        !parseTarget(requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1), false,
                     target)) {
        co_await answer(client, "400 Bad Request", "bad request\n");
        co_return;
    }
    // Both delays add up: 100 ms and 200 ms hold the connect back for 300 ms. Plain forwarding
    // waits for the first alone.
    co_await sleepFor(proxy.options.delay + proxy.options.tunnelDelay);
    // Connecting before answering means the 200 is sent for a tunnel that exists; when the connect
    // throws, the client is dropped without a status.
    tcp::socket server = co_await connectFrom(asio::ip::make_address(proxy.address),
                                              co_await resolveFor(proxy, target));
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    co_await asio::async_write(client, asio::buffer(established), use_awaitable);
    co_await tunnelOrIntercept(proxy, std::move(client), std::move(server), std::move(buffer));
}

awaitable<std::string> readUntilNul(tcp::socket& socket)
{
    std::string text;
    char c = 0;
    for (;;) {
        // One byte at a time, so nothing after the NUL is taken: what follows is the next field or
        // the tunnel's first bytes. Up to 255 characters pass, a 256th throws.
        co_await asio::async_read(socket, asio::buffer(&c, 1), use_awaitable);
        if (c == '\0') {
            co_return text;
        }
        if (text.size() >= 255) {
            throw std::runtime_error("SOCKS field too long");
        }
        text += c;
    }
}

awaitable<void> socks4(Proxy& proxy, tcp::socket client)
{
    std::array<unsigned char, 8> request{};
    co_await asio::async_read(client, asio::buffer(request), use_awaitable);
    // Version 4 and command 1 (connect) are served; anything else is closed without a reply.
    if (request[0] != 4 || request[1] != 1) {
        co_return;
    }
    // Network byte order: 0x1F and 0x90 give 0x1F90, port 8080.
    const auto port = static_cast<std::uint16_t>(request[2] << 8 | request[3]);
    co_await readUntilNul(client); // user id
    std::string host;
    // An address 0.0.0.x with x not zero is the SOCKS4a mark for a name sent after the user id,
    // which is why the user id is read first.
    if (request[4] == 0 && request[5] == 0 && request[6] == 0 && request[7] != 0) {
        host = co_await readUntilNul(client); // SOCKS4a: the name follows
    } else {
        host = asio::ip::address_v4({request[4], request[5], request[6], request[7]}).to_string();
    }
    co_await sleepFor(proxy.options.delay);
    // The reply starts as a refusal (0x5B) and turns into a grant (0x5A) once the connect has
    // succeeded; port and address are echoed from the request.
    std::array<unsigned char, 8> reply{0,          0x5B,       request[2], request[3],
                                       request[4], request[5], request[6], request[7]};
    tcp::socket server(client.get_executor());
    try {
        server = co_await connectFrom(asio::ip::make_address(proxy.address),
                                      co_await resolve(host, port));
        reply[1] = 0x5A;
    } catch (const std::exception&) {
    }
    // Sent after the try block because C++ does not allow co_await inside a catch handler.
    co_await asio::async_write(client, asio::buffer(reply), use_awaitable);
    if (reply[1] == 0x5A) {
        co_await tunnel(std::move(client), std::move(server), {});
    }
}

awaitable<void> socks5(Proxy& proxy, tcp::socket client)
{
    std::array<unsigned char, 2> greeting{};
    co_await asio::async_read(client, asio::buffer(greeting), use_awaitable);
    std::vector<unsigned char> methods(greeting[1]);
    co_await asio::async_read(client, asio::buffer(methods), use_awaitable);
    const bool noAuth = std::find(methods.begin(), methods.end(), 0) != methods.end();
    std::array<unsigned char, 2> choice{5, static_cast<unsigned char>(noAuth ? 0x00 : 0xFF)};
    co_await asio::async_write(client, asio::buffer(choice), use_awaitable);
    // The choice has been sent by now, so a client that did not offer the no-authentication method
    // hears 0xFF before the close.
    if (greeting[0] != 5 || !noAuth) {
        co_return;
    }
    std::array<unsigned char, 4> request{};
    co_await asio::async_read(client, asio::buffer(request), use_awaitable);
    std::string host;
    if (request[3] == 1) {
        std::array<unsigned char, 4> ip{};
        co_await asio::async_read(client, asio::buffer(ip), use_awaitable);
        host = asio::ip::address_v4(ip).to_string();
    } else if (request[3] == 3) {
        unsigned char length = 0;
        co_await asio::async_read(client, asio::buffer(&length, 1), use_awaitable);
        host.resize(length);
        co_await asio::async_read(client, asio::buffer(host), use_awaitable);
    } else {
        // Any type but 1 and 3 is read as a 16-byte IPv6 address. connectFrom() opens IPv4
        // sockets, so such a request ends in the failure reply.
        std::array<unsigned char, 16> ip{};
        co_await asio::async_read(client, asio::buffer(ip), use_awaitable);
        host = asio::ip::address_v6(ip).to_string();
    }
    std::array<unsigned char, 2> portBytes{};
    co_await asio::async_read(client, asio::buffer(portBytes), use_awaitable);
    const auto port = static_cast<std::uint16_t>(portBytes[0] << 8 | portBytes[1]);
    co_await sleepFor(proxy.options.delay);

    // Version, result, reserved byte, address type 1, four address bytes, two port bytes. The
    // result starts as a general failure and becomes 0 last, after the connect has succeeded and
    // the bound address is filled in.
    std::array<unsigned char, 10> reply{5, 0x01, 0, 1, 0, 0, 0, 0, 0, 0};
    tcp::socket server(client.get_executor());
    if (request[1] != 1) {
        reply[1] = 0x07; // only CONNECT
    } else {
        try {
            server = co_await connectFrom(asio::ip::make_address(proxy.address),
                                          co_await resolve(host, port));
            const tcp::endpoint bound = server.local_endpoint();
            const auto ip = bound.address().to_v4().to_bytes();
            std::copy(ip.begin(), ip.end(), reply.begin() + 4);
            reply[8] = static_cast<unsigned char>(bound.port() >> 8);
            reply[9] = static_cast<unsigned char>(bound.port() & 0xFF);
            reply[1] = 0x00;
        } catch (const std::exception&) {
            reply[1] = 0x05; // connection refused
        }
    }
    co_await asio::async_write(client, asio::buffer(reply), use_awaitable);
    if (reply[1] == 0x00) {
        // The exact-length reads left later bytes in the socket, so pending is empty and a
        // tampering proxy can peek for a handshake.
        co_await tunnelOrIntercept(proxy, std::move(client), std::move(server), {});
    }
}

// A tunnel that seems to open, then a page of the proxy's own for whatever the client sends.
awaitable<void> forgeTunnel(tcp::socket client)
{
    unsigned char first = 0;
    co_await client.async_receive(asio::buffer(&first, 1), tcp::socket::message_peek,
                                  use_awaitable);
    // The peeked byte tells the protocols apart: 5 opens a SOCKS5 greeting, anything else is read
    // as an HTTP request head.
    if (first == 5) {
        std::array<unsigned char, 2> greeting{};
        co_await asio::async_read(client, asio::buffer(greeting), use_awaitable);
        std::vector<unsigned char> methods(greeting[1]);
        co_await asio::async_read(client, asio::buffer(methods), use_awaitable);
        co_await asio::async_write(client, asio::buffer(std::string_view("\x05\x00", 2)),
                                   use_awaitable);
        std::string buffer;
        co_await asio::async_read(client, asio::dynamic_buffer(buffer), asio::transfer_exactly(5),
                                  use_awaitable);
        // Five bytes are in: four of header and the first of the address. IPv4 has 4 + 2 - 1 = 5
        // left and IPv6 17; for a name that fifth byte is its length, so 11 characters leave 13.
        // The cast keeps lengths above 127 from turning negative.
        const std::size_t rest = buffer[3] == 1   ? 4 + 2 - 1
                                 : buffer[3] == 4 ? 16 + 2 - 1
                                                  : static_cast<unsigned char>(buffer[4]) + 2;
        co_await asio::async_read(client, asio::dynamic_buffer(buffer),
                                  asio::transfer_exactly(rest), use_awaitable);
        co_await asio::async_write(
            client, asio::buffer(std::string_view("\x05\x00\x00\x01\0\0\0\0\0\0", 10)),
            use_awaitable);
    } else {
        std::string buffer;
        co_await readHead(client, buffer);
        co_await asio::async_write(
            client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")),
            use_awaitable);
    }
    std::array<char, 4096> sink;
    // Waits for the client's first bytes before answering. The page is plain HTTP, so a client
    // that began TLS gets bytes that are no TLS record.
    co_await client.async_read_some(asio::buffer(sink), use_awaitable);
    co_await answer(client, "200 OK", "<html>forged by the proxy</html>\n");
}

awaitable<void> session(Proxy& proxy, tcp::socket client)
{
    try {
        client.set_option(tcp::no_delay(true));
        // The turn is looked at once, when the session starts, so connections already being served
        // keep their old behaviour. The initial -1 matches no case and leaves the choice to the
        // kind below.
        switch (static_cast<FakeProxyTurn>(proxy.turned.load())) {
        case FakeProxyTurn::Refusing:
            co_return;
        case FakeProxyTurn::Stalling: {
            std::array<char, 4096> sink;
            for (;;) {
                // The read is how the session notices the client leaving: it throws then, and the
                // loop ends without anything having been sent.
                co_await client.async_read_some(asio::buffer(sink), use_awaitable);
            }
        }
        case FakeProxyTurn::ForgingTunnel:
            co_await forgeTunnel(std::move(client));
            co_return;
        }
        switch (proxy.options.kind) {
        case FakeProxyKind::Closing:
        case FakeProxyKind::Refusing:
            co_return;
        case FakeProxyKind::Stalling: {
            std::array<char, 4096> sink;
            for (;;) {
                co_await client.async_read_some(asio::buffer(sink), use_awaitable);
            }
        }
        case FakeProxyKind::Socks4:
            co_await socks4(proxy, std::move(client));
            co_return;
        case FakeProxyKind::Socks5:
        case FakeProxyKind::TamperingSocks5:
            co_await socks5(proxy, std::move(client));
            co_return;
        // These speak HTTP and are told apart after the head is read. Naming them instead of using
        // default lets the compiler warn when a new kind is left out.
        case FakeProxyKind::Forwarding:
        case FakeProxyKind::ConnectOnly:
        case FakeProxyKind::Lying:
        case FakeProxyKind::ForwardingAndConnect:
        case FakeProxyKind::SelfAnswering:
        case FakeProxyKind::Tampering:
        case FakeProxyKind::SelfAnsweringTunnel:
            break;
        }

        std::string buffer;
        const std::string head = co_await readHead(client, buffer);
        const bool isConnect = startsWithNoCase(head, "CONNECT ");
        const FakeProxyKind kind = proxy.options.kind;
        const bool selfAnswering =
            kind == FakeProxyKind::SelfAnswering || kind == FakeProxyKind::SelfAnsweringTunnel;
        // SelfAnsweringTunnel is in both sets: it opens real tunnels for CONNECT and answers plain
        // requests itself. ConnectOnly is in this one alone, so its plain requests end in the 405
        // below.
        const bool tunnels =
            kind == FakeProxyKind::ForwardingAndConnect || kind == FakeProxyKind::Tampering ||
            kind == FakeProxyKind::SelfAnsweringTunnel || kind == FakeProxyKind::ConnectOnly;
        if (selfAnswering && !isConnect) {
            co_await sleepFor(proxy.options.delay);
            // The body has the shape of the judge's Echo format, an address line and then the
            // received headers, but with the claimed address and without contacting the target.
            std::string body = proxy.options.claimedAddress + "\n";
            const auto lines = headLines(head);
            for (std::size_t i = 1; i < lines.size(); ++i) {
                body += lines[i];
                body += '\n';
            }
            co_await answer(client, "200 OK", body);
        } else if (tunnels && isConnect) {
            co_await connectTunnel(proxy, std::move(client), std::move(buffer), head);
        } else if ((kind == FakeProxyKind::ForwardingAndConnect ||
                    kind == FakeProxyKind::Tampering) &&
                   !isConnect) {
            co_await forwardHttp(proxy, std::move(client), std::move(buffer), head);
        } else if (kind == FakeProxyKind::Lying) {
            // This kind answers CONNECT as well, with a page instead of a tunnel, and the target
            // is not contacted.
            co_await sleepFor(proxy.options.delay);
            // Its own page, shaped like a judge's answer but never carrying the caller's headers.
            co_await answer(client, "200 OK",
                            proxy.address + "\nUser-Agent: cached\nAccept: */*\n");
        } else if (proxy.options.kind == FakeProxyKind::Forwarding && !isConnect) {
            co_await forwardHttp(proxy, std::move(client), std::move(buffer), head);
        } else {
            // Reached by Forwarding and SelfAnswering for CONNECT and by ConnectOnly for a plain
            // request.
            co_await answer(client, "405 Method Not Allowed", "not supported here\n");
        }
    } catch (const std::exception&) {
        // The client went away or the target could not be reached: drop the connection.
    }
}

awaitable<void> acceptLoop(Proxy& proxy, std::atomic<int>& total,
                           std::shared_ptr<tcp::acceptor> acceptor)
{
    for (;;) {
        // A strand per connection keeps a session's handlers from running at the same time on two
        // threads; the two pumps of a tunnel share both sockets and depend on that.
        auto strand = asio::make_strand(acceptor->get_executor());
        asio::error_code ec;
        tcp::socket client(strand);
        co_await acceptor->async_accept(client, asio::redirect_error(use_awaitable, ec));
        // turn() closes the acceptor to end this loop; returning releases the loop's shared_ptr,
        // and the proxy's weak_ptr then finds nothing.
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) {
            co_return;
        }
        if (ec) {
            // Out of descriptors and the like: let the backlog wait a moment.
            co_await sleepFor(std::chrono::milliseconds(10));
            continue;
        }
        // Counted before the session runs, so connections that are dropped or stalled count too.
        proxy.accepts.fetch_add(1, std::memory_order_relaxed);
        total.fetch_add(1, std::memory_order_relaxed);
        asio::co_spawn(strand, session(proxy, std::move(client)), asio::detached);
    }
}

} // namespace

ProxyWorld::ProxyWorld(std::size_t threads) : m_impl(std::make_shared<Impl>())
{
    // Zero threads is raised to one, or nothing would run. Each thread holds the Impl through its
    // own shared_ptr.
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
        m_threads.emplace_back([impl = m_impl] { impl->io.run(); });
    }
}

ProxyWorld::~ProxyWorld()
{
    m_impl->work.reset();
    // Makes run() return without waiting for open sessions; their coroutines are destroyed with
    // the io_context, after the threads have been joined.
    m_impl->io.stop();
    for (std::thread& thread : m_threads) {
        thread.join();
    }
}

std::size_t ProxyWorld::add(const std::string& address, FakeProxyOptions options)
{
    const auto ip = asio::ip::make_address_v4(address);
    if (!ip.is_loopback()) {
        throw std::invalid_argument("fake proxies live on 127.0.0.0/8 only: " + address);
    }
    std::lock_guard lock(m_impl->mutex);
    // Filled in place: the atomics make a Proxy impossible to move or copy. The index returned
    // stays valid, because proxies are added and not removed.
    Proxy& proxy = m_impl->proxies.emplace_back();
    proxy.address = address;
    proxy.options = std::move(options);

    if (proxy.options.kind == FakeProxyKind::Refusing) {
        // Bound but not listening: the port stays ours and every connect to it is refused.
        tcp::socket held(m_impl->io);
        held.open(tcp::v4());
        held.bind(tcp::endpoint(ip, 0));
        proxy.port = held.local_endpoint().port();
        // release() takes the descriptor out of held, whose destructor would otherwise close it
        // and free the port.
        proxy.heldSocket = held.release();
        return m_impl->proxies.size() - 1;
    }
    if (proxy.options.kind == FakeProxyKind::Tampering ||
        proxy.options.kind == FakeProxyKind::TamperingSocks5) {
        proxy.tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
        proxy.tls->use_certificate_chain_file(proxy.options.certificateFile);
        proxy.tls->use_private_key_file(proxy.options.keyFile, asio::ssl::context::pem);
    }
    auto acceptor = std::make_shared<tcp::acceptor>(m_impl->io);
    acceptor->open(tcp::v4());
    acceptor->bind(tcp::endpoint(ip, 0));
    acceptor->listen(asio::socket_base::max_listen_connections);
    proxy.port = acceptor->local_endpoint().port();
    proxy.acceptor = acceptor;
    asio::co_spawn(m_impl->io, acceptLoop(proxy, m_impl->totalAccepts, acceptor), asio::detached);
    return m_impl->proxies.size() - 1;
}

void ProxyWorld::turn(std::size_t proxy, FakeProxyTurn turn)
{
    std::lock_guard lock(m_impl->mutex);
    Proxy& p = m_impl->proxies.at(proxy);
    // Set before the acceptor closes, so a connection accepted in between is dropped by its
    // session. After Refusing the listening socket is gone, and another turn does not bring it
    // back.
    p.turned = static_cast<int>(turn);
    if (const auto acceptor = p.acceptor.lock(); turn == FakeProxyTurn::Refusing && acceptor) {
        // Closed on the world's threads; the port is refused once the close has run, so the
        // caller waits for it.
        std::promise<void> closed;
        // The mutex stays held during this wait; the accept loops and sessions do not take it, so
        // they cannot block the close.
        asio::post(acceptor->get_executor(), [acceptor, &closed] {
            asio::error_code ignored;
            acceptor->close(ignored);
            closed.set_value();
        });
        closed.get_future().wait();
    }
}

std::string ProxyWorld::address(std::size_t proxy) const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->proxies.at(proxy).address;
}

unsigned short ProxyWorld::port(std::size_t proxy) const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->proxies.at(proxy).port;
}

std::string ProxyWorld::endpoint(std::size_t proxy) const
{
    // Takes no lock itself: both calls lock the mutex, which is not recursive.
    return address(proxy) + ":" + std::to_string(port(proxy));
}

int ProxyWorld::accepts(std::size_t proxy) const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->proxies.at(proxy).accepts.load();
}

int ProxyWorld::totalAccepts() const
{
    return m_impl->totalAccepts.load();
}

std::size_t ProxyWorld::size() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->proxies.size();
}

// --- The judge ---

struct FakeJudge::Impl
{
    FakeJudgeOptions options;
    std::atomic<int> requests{0};
    // One thread runs the judge, so its sessions do not overlap; the mutex is for the test's
    // thread reading byCaller meanwhile.
    mutable std::mutex mutex;
    std::map<std::string, int> byCaller;
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
};

namespace {

std::string htmlEscaped(std::string_view text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// The answer's body in the judge's format; `lines` are the request head's lines.
std::string judgeBody(FakeJudgeFormat format, const std::string& caller,
                      const std::vector<std::string_view>& lines)
{
    std::vector<std::pair<std::string, std::string>> headers;
    // Index 0 is the request line. A line without a colon is skipped, and spaces after the colon
    // are dropped: "Via: 1.1 x" becomes Via and "1.1 x".
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        std::string_view value = lines[i].substr(colon + 1);
        while (!value.empty() && value.front() == ' ') {
            value.remove_prefix(1);
        }
        headers.emplace_back(std::string(lines[i].substr(0, colon)), std::string(value));
    }
    switch (format) {
    case FakeJudgeFormat::Echo: {
        std::string body = caller + "\n";
        for (std::size_t i = 1; i < lines.size(); ++i) {
            body += lines[i];
            body += '\n';
        }
        return body;
    }
    case FakeJudgeFormat::AddressOnly:
        return caller + "\n";
    case FakeJudgeFormat::EnvironmentHtml: {
        std::string body = "<!DOCTYPE html>\n<html><head><title>Environment</title></head>"
                           "<body><h1>Environment</h1><pre>\n";
        for (const auto& [name, value] : headers) {
            // "X-Forwarded-For: v" is shown as "HTTP_X_FORWARDED_FOR = v", the way CGI names
            // request headers.
            std::string variable = "HTTP_";
            for (char c : name) {
                variable +=
                    c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
            body += variable + " = " + htmlEscaped(value) + "\n";
        }
        body += "REMOTE_ADDR = " + caller +
                "\nREMOTE_PORT = 40000\nREQUEST_METHOD = GET\n"
                "</pre></body></html>\n";
        return body;
    }
    case FakeJudgeFormat::Json: {
        nlohmann::json document;
        document["args"] = nlohmann::json::object();
        document["headers"] = nlohmann::json::object();
        std::string origin = caller;
        for (const auto& [name, value] : headers) {
            document["headers"][name] = value;
            // As the widely used echo services do: a forwarded chain shows in the origin.
            if (startsWithNoCase(name, "x-forwarded-for")) {
                // A header value A from caller B gives the origin "A, B".
                origin = value + ", " + caller;
            }
        }
        document["origin"] = origin;
        return document.dump(2) + "\n";
    }
    }
    return caller + "\n";
}

awaitable<void> judgeSession(FakeJudge::Impl& judge, tcp::socket socket)
{
    try {
        socket.set_option(tcp::no_delay(true));
        const std::string caller = socket.remote_endpoint().address().to_string();
        std::string buffer;
        // The loop serves several requests on one connection; buffer lives outside it because a
        // read may already hold the start of the next head.
        for (;;) {
            const std::string head = co_await readHead(socket, buffer);
            // fetch_add returns the old count, so the first request is number 1. The count runs
            // across connections and callers.
            const int number = judge.requests.fetch_add(1, std::memory_order_relaxed) + 1;
            {
                // The inner block drops the lock before the next co_await, as a suspended
                // coroutine would keep the mutex.
                std::lock_guard lock(judge.mutex);
                ++judge.byCaller[caller];
            }
            const auto lines = headLines(head);
            bool close = lines.empty() || lines.front().ends_with("HTTP/1.0");
            for (std::size_t i = 1; i < lines.size(); ++i) {
                if (startsWithNoCase(lines[i], "connection:") &&
                    lines[i].find("close") != std::string_view::npos) {
                    close = true;
                }
            }
            // With a limit of 5, requests 1 to 5 are answered and the 6th gets the 429; 0 refuses
            // from the first on and a negative limit switches this off.
            const bool tooMany =
                judge.options.tooManyAfter >= 0 && number > judge.options.tooManyAfter;
            const std::string body = tooMany ? std::string("slow down\n")
                                             : judgeBody(judge.options.format, caller, lines);
            std::string response = tooMany
                                       ? "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 3600\r\n"
                                       : std::string("HTTP/1.1 200 OK\r\n");
            response += judge.options.format == FakeJudgeFormat::EnvironmentHtml
                            ? "Content-Type: text/html\r\n"
                        : judge.options.format == FakeJudgeFormat::Json
                            ? "Content-Type: application/json\r\n"
                            : "Content-Type: text/plain\r\n";
            response += "Content-Length: " + std::to_string(body.size()) + "\r\n";
            if (close) {
                response += "Connection: close\r\n";
            }
            response += "\r\n";
            response += body;
            co_await asio::async_write(socket, asio::buffer(response), use_awaitable);
            if (close) {
                asio::error_code ignored;
                socket.shutdown(tcp::socket::shutdown_send, ignored);
                co_return;
            }
        }
    } catch (const std::exception&) {
    }
}

awaitable<void> judgeAccept(FakeJudge::Impl& judge)
{
    for (;;) {
        asio::error_code ec;
        tcp::socket socket =
            co_await judge.acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
        if (ec == asio::error::operation_aborted) {
            co_return;
        }
        if (ec) {
            co_await sleepFor(std::chrono::milliseconds(10));
            continue;
        }
        asio::co_spawn(judge.io, judgeSession(judge, std::move(socket)), asio::detached);
    }
}

} // namespace

FakeJudge::FakeJudge(const std::string& address, FakeJudgeOptions options)
    : m_impl(std::make_shared<Impl>())
{
    m_impl->options = options;
    // Listening is set up before the thread starts, so port() and url() work once the constructor
    // returns and a failed bind throws with no thread to join.
    m_impl->acceptor.open(tcp::v4());
    m_impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
    m_impl->acceptor.bind(tcp::endpoint(asio::ip::make_address_v4(address), 0));
    m_impl->acceptor.listen(asio::socket_base::max_listen_connections);
    asio::co_spawn(m_impl->io, judgeAccept(*m_impl), asio::detached);
    m_thread = std::thread([impl = m_impl] { impl->io.run(); });
}

FakeJudge::~FakeJudge()
{
    m_impl->io.stop();
    m_thread.join();
}

unsigned short FakeJudge::port() const
{
    return m_impl->acceptor.local_endpoint().port();
}

std::string FakeJudge::url() const
{
    const tcp::endpoint local = m_impl->acceptor.local_endpoint();
    return "http://" + local.address().to_string() + ":" + std::to_string(local.port()) + "/judge";
}

int FakeJudge::requests() const
{
    return m_impl->requests.load();
}

int FakeJudge::requestsFrom(const std::string& caller) const
{
    std::lock_guard lock(m_impl->mutex);
    const auto it = m_impl->byCaller.find(caller);
    // An unknown caller gives 0 without being added.
    return it == m_impl->byCaller.end() ? 0 : it->second;
}

// --- The echo server ---

struct EchoServer::Impl
{
    std::string address;
    std::atomic<int> accepts{0};
    asio::io_context io{1};
    tcp::acceptor http{io};
    tcp::acceptor raw{io};
};

namespace {

awaitable<void> echoHttp(tcp::socket socket)
{
    try {
        const std::string caller = socket.remote_endpoint().address().to_string();
        std::string buffer;
        const std::string head = co_await readHead(socket, buffer);
        const auto lines = headLines(head);
        const std::string_view line = lines.empty() ? std::string_view{} : lines.front();
        const std::size_t first = line.find(' ');
        // "GET /bytes/100 HTTP/1.1" has spaces at 3 and 14, so the ten characters from index 4 are
        // the path.
        const std::string_view path = line.substr(first + 1, line.rfind(' ') - first - 1);
        std::string body = caller + "\n";
        if (path.starts_with("/bytes/")) {
            // A size that is no number makes stoul throw, and the client is dropped unanswered.
            // Other paths get the caller's address as body.
            body = EchoServer::pattern(std::stoul(std::string(path.substr(7))));
        }
        const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream"
                                     "\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
        const std::array<asio::const_buffer, 2> buffers{asio::buffer(response), asio::buffer(body)};
        co_await asio::async_write(socket, buffers, use_awaitable);
        asio::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        // Until the client has read it all and gone.
        std::array<char, 1024> sink;
        // Closing a socket with unread input can reset the connection and lose the end of the
        // body, so the session reads until the client's end arrives as an exception.
        for (;;) {
            co_await socket.async_read_some(asio::buffer(sink), use_awaitable);
        }
    } catch (const std::exception&) {
    }
}

awaitable<void> echoRaw(tcp::socket socket)
{
    try {
        const std::string caller = socket.remote_endpoint().address().to_string();
        std::array<char, 16384> chunk;
        for (;;) {
            // The error goes to ec because the two cases differ: the client's end of sending is
            // followed by the "seen" line, a broken connection by nothing.
            asio::error_code ec;
            const std::size_t n = co_await socket.async_read_some(
                asio::buffer(chunk), asio::redirect_error(use_awaitable, ec));
            if (ec == asio::error::eof) {
                break;
            }
            if (ec) {
                co_return;
            }
            co_await asio::async_write(socket, asio::buffer(chunk.data(), n), use_awaitable);
        }
        const std::string seen = "seen " + caller + "\n";
        co_await asio::async_write(socket, asio::buffer(seen), use_awaitable);
        socket.shutdown(tcp::socket::shutdown_send);
    } catch (const std::exception&) {
    }
}

awaitable<void> echoAccept(EchoServer::Impl& impl, tcp::acceptor& acceptor, bool raw)
{
    for (;;) {
        tcp::socket socket = co_await acceptor.async_accept(use_awaitable);
        impl.accepts.fetch_add(1);
        socket.set_option(tcp::no_delay(true));
        asio::co_spawn(impl.io, raw ? echoRaw(std::move(socket)) : echoHttp(std::move(socket)),
                       asio::detached);
    }
}

} // namespace

EchoServer::EchoServer(const std::string& address) : m_impl(std::make_shared<Impl>())
{
    m_impl->address = address;
    for (tcp::acceptor* acceptor : {&m_impl->http, &m_impl->raw}) {
        acceptor->open(tcp::v4());
        acceptor->bind(tcp::endpoint(asio::ip::make_address_v4(address), 0));
        acceptor->listen(asio::socket_base::max_listen_connections);
    }
    asio::co_spawn(m_impl->io, echoAccept(*m_impl, m_impl->http, false), asio::detached);
    asio::co_spawn(m_impl->io, echoAccept(*m_impl, m_impl->raw, true), asio::detached);
    m_thread = std::thread([impl = m_impl] { impl->io.run(); });
}

EchoServer::~EchoServer()
{
    m_impl->io.stop();
    m_thread.join();
}

std::string EchoServer::address() const
{
    return m_impl->address;
}

unsigned short EchoServer::httpPort() const
{
    return m_impl->http.local_endpoint().port();
}

unsigned short EchoServer::rawPort() const
{
    return m_impl->raw.local_endpoint().port();
}

std::string EchoServer::url(const std::string& path) const
{
    return "http://" + m_impl->address + ":" + std::to_string(httpPort()) + path;
}

int EchoServer::accepts() const
{
    return m_impl->accepts.load();
}

// Makes the bytes behind /bytes/N with a xorshift generator from a fixed start, so a test can
// compute the same bytes and compare. A shorter pattern is the beginning of a longer one.
std::string EchoServer::pattern(std::size_t size)
{
    std::string bytes(size, '\0');
    // Must not be 0: shifts and exclusive ors would keep it 0 and yield zero bytes.
    std::uint32_t state = 2463534242u;
    for (char& c : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        c = static_cast<char>(state & 0xFF);
    }
    return bytes;
}

} // namespace tessivar::test
