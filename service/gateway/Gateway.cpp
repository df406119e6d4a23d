/*
 * Runs a local proxy gateway: it listens on the configured ports, speaks HTTP, SOCKS4 and SOCKS5
 * to clients, and carries each connection through one of the proxies the picker offers. The accept
 * loops and connections are coroutines on one io_context that a single thread runs, so the
 * connection counts need no lock. What other threads read or replace, such as the picker, the
 * counters and the failure callback, lies under one mutex, which is released before a coroutine
 * suspends. A connection passes from accepting to recognising its protocol, then to the handshake
 * and checks, then to tries through the planned exits until one answers, and last to a relay in
 * both directions. Failed tries are fed back to the picker and to the callback.
 */
#include "Gateway.h"

#include "ExitPicker.h"
#include "GatewayRequest.h"
#include "PeerOwner.h"

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace tessivar::service {

using asio::awaitable;
using asio::redirect_error;
using asio::use_awaitable;
using asio::ip::tcp;
using gateway::Carry;
using gateway::Exit;
using gateway::ExitChoice;
using gateway::NoExit;
using gateway::ProxyRequest;
using gateway::SteadyTime;
using namespace asio::experimental::awaitable_operators;

namespace {

SteadyTime now()
{
    // The steady clock does not jump when the system time is set, so rests, budgets and idle times
    // computed from it stay right.
    return std::chrono::steady_clock::now();
}

// Closes the sockets it was armed with unless disarmed first: a deadline over a series of steps.
class Deadline final
{
public:
    explicit Deadline(const asio::any_io_executor& executor) : m_timer(executor) {}
    // The timer's handler shares the state and can run after this object is gone; with the list
    // emptied it finds no socket to close.
    ~Deadline() { m_state->sockets.clear(); }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    // Starts the time afresh, replacing an earlier deadline. The sockets are held as raw pointers,
    // so each must stay where it is until disarm(), the next arm() or the destructor.
    void arm(std::chrono::milliseconds after, std::vector<tcp::socket*> sockets)
    {
        m_state->sockets = std::move(sockets);
        m_state->fired = false;
        // Cancelling a timer does not recall a handler that is already queued with success. The
        // number does: armed as 1 and disarmed to 2, a late handler still carrying 1 sees the
        // mismatch and returns.
        const unsigned generation = ++m_state->generation;
        m_timer.expires_after(after);
        m_timer.async_wait([state = m_state, generation](const asio::error_code& ec) {
            if (ec || generation != state->generation)
                return;
            state->fired = true;
            for (tcp::socket* socket : state->sockets) {
                asio::error_code ignored;
                // Closing is what ends the pending operation: it completes with an error, and the
                // coroutine waiting on it asks fired() to tell a timeout from a failure.
                socket->close(ignored);
            }
            state->sockets.clear();
        });
    }
    // Leaves the fired flag as it is, so callers can disarm first and still ask afterwards whether
    // the time had run out. Only arm() resets it.
    void disarm()
    {
        ++m_state->generation;
        m_state->sockets.clear();
        m_timer.cancel();
    }
    bool fired() const { return m_state->fired; }

private:
    // Shared between this object and the handlers it has started, because a handler may outlive
    // the object.
    struct State
    {
        std::vector<tcp::socket*> sockets;
        unsigned generation = 0;
        bool fired = false;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
    asio::steady_timer m_timer;
};

// Builds a whole answer that closes the connection. Each line in extraHeaders must end with its
// own CRLF, since the Connection header follows directly.
std::string httpAnswer(int code, std::string_view reason, const std::string& text,
                       std::string_view extraHeaders = {})
{
    // The newline is added before the length is taken, so a text of 5 bytes is announced as 6.
    const std::string body = text + "\n";
    return "HTTP/1.1 " + std::to_string(code) + ' ' + std::string(reason) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + std::string(extraHeaders) +
           "Connection: close\r\n\r\n" + body;
}

constexpr std::string_view AskPassword = "Proxy-Authenticate: Basic realm=\"tessivar\"\r\n";

// Gathers the differences of all characters instead of returning at the first, so the time taken
// does not show how long a matching beginning was. Unequal lengths set a bit at the start that
// nothing later clears.
bool samePassword(std::string_view given, std::string_view expected)
{
    unsigned char difference = given.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < given.size(); ++i)
        difference |= static_cast<unsigned char>(given[i] ^ expected[i % (expected.size() + 1)]);
    return difference == 0;
}

// Words the refusal for HTTP clients. An empty country stands for any country; tunnel picks the
// wording for HTTPS and SOCKS over the general one.
std::string noExitText(NoExit why, const std::string& country, bool tunnel)
{
    const std::string which = country.empty() ? "任何国家" : country + " ";
    switch (why) {
    case NoExit::Starting:
        return "服务刚启动，代理还在检查中；请过一会儿再试";
    case NoExit::Checking:
        return which + "还没有验证可用的代理，正在检查；请过一会儿再试";
    case NoExit::NoneVerified:
        return which +
               (tunnel ? "目前没有验证可用于 HTTPS 和 SOCKS 的代理" : "目前没有验证可用的代理") +
               "；请换一个国家，或稍后再试";
    case NoExit::AllResting:
        // Leaves the switch for the text below it, so the function returns a string on every path.
        break;
    }
    return which + "验证过的代理刚才都连不上，已安排重新检查；请稍后再试，或换一个国家";
}

// How the client asked: what its answers look like.
enum class Front
{
    Http,
    Socks5,
    Socks4
};

struct Destination
{
    std::string host; // a name or a literal address, IPv6 without brackets
    std::uint16_t port = 0;
};

// An open connection to a destination through a proxy, and what the proxy sent past its answer.
struct Upstream
{
    tcp::socket socket;
    std::string early;
};

// A try through one proxy that did not give a connection.
struct TryFailed
{
    std::string why;
    // The proxy answered, saying the destination cannot be reached: no fault of the proxy's.
    bool destination = false;
};

// A host with a colon can only be an IPv6 literal here, as the port is kept apart. It needs
// brackets so that its colons are not taken for the one before the port: ::1 with port 443 becomes
// [::1]:443.
std::string hostForRequest(const std::string& host)
{
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Byte strings built outside the coroutines: GCC cannot keep a braced list's array across a
// suspension.
std::string twoBytes(int a, int b)
{
    return {static_cast<char>(a), static_cast<char>(b)};
}

// RFC 1928: a reply with `code` and an empty IPv4 address.
std::string socks5Reply(int code)
{
    // Ten bytes are the 4 of the header, 4 of an IPv4 address and 2 of the port. Those not set
    // below stay zero: the reserved byte, the address and the port.
    std::string reply(10, '\0');
    reply[0] = 5;
    reply[1] = static_cast<char>(code);
    reply[3] = 1;
    return reply;
}

std::string socks4Reply(bool granted)
{
    // A SOCKS4 reply is always 8 bytes and begins with a zero, not with the version. The port and
    // address after the code are left zero.
    std::string reply(8, '\0');
    reply[1] = static_cast<char>(granted ? 0x5A : 0x5B);
    return reply;
}

// The relay reads and writes with the synchronous calls, which must report would_block rather than
// hold up the one thread that serves all connections. no_delay sends small pieces such as
// handshake records at once.
void makeNonBlocking(tcp::socket& socket)
{
    asio::error_code ignored;
    socket.non_blocking(true, ignored);
    socket.set_option(tcp::no_delay(true), ignored);
}

} // namespace

struct Gateway::Impl
{
    // settings must be declared before picker, as members are built in that order and picker is
    // built from the moved-in settings.
    explicit Impl(GatewaySettings s)
        : settings(std::move(s)), picker(settings.sticky, settings.failedRest, settings.mostTries)
    {
    }

    // Fixed after construction except for the failed callback, which reportFailuresTo() replaces
    // under the mutex.
    GatewaySettings settings;
    // Written only by the constructor before the thread starts, so it is read without the lock.
    std::vector<std::string> addresses;

    // Under mutex: what status() reads and setExits() writes.
    mutable std::mutex mutex;
    gateway::ExitPicker picker;
    // Keyed by the country the client chose, which is empty when any will do. An entry is erased
    // when its count falls to zero, so the map lists only countries in use.
    std::map<std::string, std::size_t, std::less<>> openByCountry;
    // The running totals. The per-country counts and the proxies' figures are filled into a copy
    // by status().
    GatewayStatus counters;

    // The gateway's thread alone.
    std::unordered_map<std::string, unsigned> perClient;
    unsigned openCount = 0;

    // Declared after the counts on purpose of order: it is destroyed first, and with it the
    // coroutines still suspended, whose cleanup lowers openCount and perClient. Moved above them,
    // that cleanup would touch destroyed members.
    asio::io_context io{1};

    awaitable<void> acceptLoop(tcp::acceptor acceptor, std::string country);
    awaitable<void> serve(tcp::socket client, std::string country);
    awaitable<void> serveHttp(tcp::socket& client, const std::string& portCountry,
                              const std::string& clientId);
    awaitable<void> serveSocks5(tcp::socket& client, const std::string& portCountry,
                                const std::string& clientId);
    awaitable<void> serveSocks4(tcp::socket& client, const std::string& portCountry,
                                const std::string& clientId);
    awaitable<void> carryTunnel(tcp::socket& client, Front front, const ExitChoice& choice,
                                const Destination& destination, const std::string& clientId);
    awaitable<void> carryPlain(tcp::socket& client, const ProxyRequest& request, std::string early,
                               const ExitChoice& choice, const std::string& clientId);
    awaitable<std::variant<Upstream, TryFailed>> open(const Exit& exit, const Destination& to,
                                                      Carry carry);
    awaitable<void> relay(tcp::socket& client, tcp::socket& upstream);
    awaitable<void> pump(tcp::socket& from, tcp::socket& to, bool toClient, SteadyTime& last);
    awaitable<void> refuse(tcp::socket& client, Front front, NoExit why, const std::string& country,
                           bool tunnel);

    // Records a try that gave no connection. Every such try counts as a failover, but one the
    // proxy blamed on the destination neither rests the proxy nor reaches the callback.
    void failed(const Exit& exit, const TryFailed& failure)
    {
        {
            std::lock_guard lock(mutex);
            ++counters.failovers;
            if (!failure.destination)
                picker.failed(exit, failure.why, now());
        }
        std::function<void(const GatewayFailure&)> report;
        {
            std::lock_guard lock(mutex);
            // The callback is copied under the lock and called without it. The mutex is not
            // recursive, so a callback that asked for status() or set new exits would otherwise
            // deadlock. It runs on the gateway's thread, so connections wait while it does.
            report = settings.failed;
        }
        if (!failure.destination && report) {
            Candidate proxy{exit.proxy.address, exit.proxy.port, exit.proxy.type};
            report(GatewayFailure{std::move(proxy), failure.why});
        }
    }
    // Resolves a client's user name and password into the exit it chooses. Nothing, with the
    // reason, when refused; wrongPassword tells the two refusals apart.
    std::variant<ExitChoice, std::string> choose(const std::string& portCountry,
                                                 const std::optional<std::string>& user,
                                                 const std::optional<std::string>& password,
                                                 bool& wrongPassword) const
    {
        wrongPassword = false;
        // The password is checked before the country, so a client without it learns nothing about
        // whether its user name was a valid choice.
        if (settings.password && (!password || !samePassword(*password, *settings.password))) {
            wrongPassword = true;
            return std::string("需要网关密码：把它写在代理的密码处（用户名为国家代码）");
        }
        // A port bound to a country decides alone; the user name is then not even parsed.
        if (!portCountry.empty())
            return ExitChoice{portCountry, false};
        return gateway::parseExitChoice(user.value_or(std::string()));
    }
};

namespace {

// Reads until `size` bytes are in buffer (keeping what came past them), or fails.
awaitable<bool> readAtLeast(tcp::socket& socket, std::string& buffer, std::size_t size)
{
    asio::error_code ec;
    // size is the total wanted in the buffer, not the number of bytes to add. With 10 bytes held
    // and 5 asked for, it succeeds without reading, which lets callers ask step by step for a
    // growing message.
    while (buffer.size() < size) {
        std::array<char, 4096> chunk;
        const std::size_t n =
            co_await socket.async_read_some(asio::buffer(chunk), redirect_error(use_awaitable, ec));
        if (ec)
            co_return false;
        buffer.append(chunk.data(), n);
    }
    co_return true;
}

// Only a view is held while the write is under way, so the bytes must live until it has finished.
// True means the system took all of them, not that the other side has read them.
awaitable<bool> writeAll(tcp::socket& socket, std::string_view bytes)
{
    asio::error_code ec;
    co_await asio::async_write(socket, asio::buffer(bytes), redirect_error(use_awaitable, ec));
    co_return !ec;
}

// Waits until one of the sockets has something to read, or the time is up. 0: the first, 1: the
// second, 2: neither.
awaitable<int> firstReadable(tcp::socket& a, tcp::socket& b, std::chrono::milliseconds within)
{
    asio::steady_timer timer(a.get_executor(), within);
    try {
        // The alternatives are numbered in the order written, which gives the 0, 1 and 2 of the
        // result. The first to succeed cancels the others. Waiting consumes no bytes, and a socket
        // the other side closed also counts as readable.
        const auto which = co_await (a.async_wait(tcp::socket::wait_read, use_awaitable) ||
                                     b.async_wait(tcp::socket::wait_read, use_awaitable) ||
                                     timer.async_wait(use_awaitable));
        co_return static_cast<int>(which.index());
    } catch (const std::exception&) {
        co_return 2;
    }
}

// Whether bytes (the first a tunnel brought back) open a TLS record an honest server sends first:
// a handshake, or an alert refusing the client's.
bool opensTlsAnswer(std::string_view bytes)
{
    if (bytes.empty())
        return false;
    const auto type = static_cast<unsigned char>(bytes[0]);
    // 0x16 is a TLS handshake record and 0x15 an alert; the next byte is the major version, 3. If
    // only one byte has come, the type alone must do, since more may follow.
    return (type == 0x16 || type == 0x15) &&
           (bytes.size() < 2 || static_cast<unsigned char>(bytes[1]) == 0x03);
}

// Stricter than the test of the answer: both bytes must be there. A first read of a single byte is
// passed on as ordinary data, without the check and the retry that a ClientHello gets.
bool opensClientHello(std::string_view bytes)
{
    return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x16 &&
           static_cast<unsigned char>(bytes[1]) == 0x03;
}

} // namespace

// Connects to the proxy and does the handshake its type calls for. On success the socket stands
// ready for the destination's traffic, and early holds what the proxy sent behind its answer;
// otherwise the reason comes back as a TryFailed. It reports to nobody: the caller passes the
// failure to failed().
awaitable<std::variant<Upstream, TryFailed>> Gateway::Impl::open(const Exit& exit,
                                                                 const Destination& to, Carry carry)
{
    const auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    // One budget for the connect and the handshake after it.
    const SteadyTime giveUp = now() + settings.connectBudget;
    Deadline deadline(executor);
    deadline.arm(settings.connectBudget, {&socket});
    const auto timedOut = [&](std::string what) {
        return TryFailed{deadline.fired() ? what + "超时" : what + "失败"};
    };
    asio::error_code ec;
    // Proxies are reached by IPv4 literals only. An address that does not parse ends the try here,
    // before anything is sent.
    tcp::endpoint endpoint(asio::ip::make_address_v4(exit.proxy.address, ec), exit.proxy.port);
    if (ec)
        co_return TryFailed{"代理地址无效"};
    co_await socket.async_connect(endpoint, redirect_error(use_awaitable, ec));
    // The deadline ends a connect by closing the socket, so ec alone would show only an aborted
    // operation; fired() tells that it was the time.
    if (ec)
        co_return deadline.fired()
            ? TryFailed{"连接代理超时"}
            : TryFailed{ec == asio::error::connection_refused ? "代理拒绝连接" : "无法连接代理"};
    // The socket now lives in another object, while the deadline still points to the old one, so
    // it is armed again for the new place. It gets only what is left: of a budget of 5000 ms with
    // 1200 ms spent connecting, 3800 ms. An overspent budget becomes 1 ms, not a negative time.
    Upstream up{std::move(socket), {}};
    tcp::socket& s = up.socket;
    deadline.arm(std::max(std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - now()),
                          std::chrono::milliseconds(1)),
                 {&s});

    const std::string host = to.host;
    const auto portBytes = [&] { return twoBytes(to.port >> 8, to.port & 0xFF); };
    std::string buffer;
    switch (exit.proxy.type) {
    case ProxyType::Http:
        // A plain request needs no handshake with an HTTP proxy: the caller sends it straight to
        // the proxy. For a tunnel the same proxy must take a CONNECT, so the case runs on into the
        // next.
        if (carry == Carry::Plain)
            break;
        [[fallthrough]];
    case ProxyType::ConnectTunnel: {
        const std::string authority = hostForRequest(host) + ':' + std::to_string(to.port);
        const std::string connect =
            "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
        if (!co_await writeAll(s, connect))
            co_return timedOut("发送 CONNECT ");
        std::size_t headEnd = std::string::npos;
        while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
            // Tested before each read, so a proxy that sends without ever ending its head is cut
            // off. The buffer can pass the limit by less than one chunk of 4096 bytes.
            if (buffer.size() >= limits::GatewayProxyHeadBytes)
                co_return TryFailed{"CONNECT 的应答过长"};
            std::array<char, 4096> chunk;
            const std::size_t n =
                co_await s.async_read_some(asio::buffer(chunk), redirect_error(use_awaitable, ec));
            if (ec)
                co_return timedOut("等待 CONNECT 应答");
            buffer.append(chunk.data(), n);
        }
        int status = 0;
        // In "HTTP/1.1 200 OK" the code starts at offset 9 and is three digits long. An answer
        // that is not HTTP/1.x or is too short leaves 0, which the next test refuses.
        if (buffer.starts_with("HTTP/1.") && buffer.size() > 12)
            status = std::atoi(buffer.substr(9, 3).c_str());
        // Any 2xx opens the tunnel. 502 and 504 say that the proxy could not reach the
        // destination, so the proxy itself is not blamed for them.
        if (status < 200 || status > 299)
            co_return TryFailed{"CONNECT 的应答是 " + buffer.substr(0, buffer.find('\r')),
                                status == 502 || status == 504};
        // The 4 skips the blank line that ends the head. What follows already belongs to the
        // tunnel and would be lost to the client if it were dropped.
        up.early = buffer.substr(headEnd + 4);
        break;
    }
    case ProxyType::Socks5: {
        // Version 5, one method offered, method 0 for no authentication. The length is given
        // because the last byte is a zero, at which a plain literal would end.
        if (!co_await writeAll(s, std::string_view("\x05\x01\x00", 3)))
            co_return timedOut("SOCKS5 握手");
        if (!co_await readAtLeast(s, buffer, 2))
            co_return timedOut("SOCKS5 握手");
        if (buffer[0] != 5 || buffer[1] != 0)
            co_return TryFailed{"SOCKS5 代理不接受无认证连接"};
        // Removes only the two bytes of the method answer, so that the offsets below count from
        // the start of the next reply.
        buffer.erase(0, 2);
        std::string request(3, '\0');
        request[0] = 5;
        request[1] = 1;
        // Sorts the host into an IPv4 literal, an IPv6 literal or a name. Names are sent as they
        // are for the proxy to look up, so no DNS query leaves this machine.
        asio::ip::address literal = asio::ip::make_address(host, ec);
        if (!ec && literal.is_v4()) {
            const auto bytes = literal.to_v4().to_bytes();
            request += '\x01';
            request.append(bytes.begin(), bytes.end());
        } else if (!ec) {
            const auto bytes = literal.to_v6().to_bytes();
            request += '\x04';
            request.append(bytes.begin(), bytes.end());
        } else {
            request += '\x03';
            // The name's length travels in a single byte, so 255 bytes is the most it can tell.
            request += static_cast<char>(host.size());
            request += host;
        }
        request += portBytes();
        // Five bytes reach the address type and, for a name, its length byte, from which the full
        // length of the reply is worked out.
        if (!co_await writeAll(s, request) || !co_await readAtLeast(s, buffer, 5))
            co_return timedOut("SOCKS5 请求");
        // Codes 3 to 6 mean network unreachable, host unreachable, connection refused and TTL
        // expired. They speak about the destination; the others count against the proxy.
        const auto reply = static_cast<unsigned char>(buffer[1]);
        if (buffer[0] != 5 || reply != 0)
            co_return TryFailed{"SOCKS5 代理答复 " + std::to_string(reply),
                                reply >= 3 && reply <= 6};
        const auto type = static_cast<unsigned char>(buffer[3]);
        // The whole reply: 4 bytes of header, the address and 2 of port, so 10 for IPv4 and 22 for
        // IPv6. A name of 11 bytes gives 5 + 11 + 2 = 18. An unknown type gives 0. The address
        // itself is not used, but must be skipped to find where the tunnel's bytes begin.
        const std::size_t length = type == 1   ? 4 + 6
                                   : type == 4 ? 16 + 6
                                   : type == 3 ? 5 + static_cast<unsigned char>(buffer[4]) + 2
                                               : 0;
        if (length == 0)
            co_return TryFailed{"SOCKS5 应答格式不对"};
        if (!co_await readAtLeast(s, buffer, length))
            co_return timedOut("SOCKS5 应答");
        up.early = buffer.substr(length);
        break;
    }
    case ProxyType::Socks4: {
        // Version 4 and command 1, connect. In SOCKS4 the port comes before the address, the other
        // way round from SOCKS5.
        std::string request = twoBytes(4, 1) + portBytes();
        asio::ip::address literal = asio::ip::make_address(host, ec);
        if (!ec && literal.is_v4()) {
            const auto bytes = literal.to_v4().to_bytes();
            request.append(bytes.begin(), bytes.end());
            // Ends an empty user id, which the proxy waits for even when there is none.
            request += '\0';
        } else {
            // SOCKS4a: the proxy looks the name up.
            request += std::string_view("\0\0\0\x01", 4);
            request += '\0';
            request += host;
            request += '\0';
        }
        if (!co_await writeAll(s, request) || !co_await readAtLeast(s, buffer, 8))
            co_return timedOut("SOCKS4 请求");
        // 0x5A is the one code for granted. The refusals do not say whether the destination was at
        // fault, so each counts against the proxy.
        if (static_cast<unsigned char>(buffer[1]) != 0x5A)
            co_return TryFailed{"SOCKS4 代理拒绝了请求"};
        up.early = buffer.substr(8);
        break;
    }
    }
    // Must come before the return: the result is moved out of this frame, and the deadline still
    // points to the socket in it.
    deadline.disarm();
    makeNonBlocking(s);
    co_return up;
}

// Copies one direction until the sender ends or something fails. Two of these run side by side in
// relay(), sharing last, so traffic either way keeps the connection from counting as idle.
awaitable<void> Gateway::Impl::pump(tcp::socket& from, tcp::socket& to, bool toClient,
                                    SteadyTime& last)
{
    // One buffer for every relay on this thread: it holds bytes only between a read and the
    // write that follows it at once; what the receiver cannot take yet is copied aside.
    static thread_local std::array<char, 65536> chunk;
    asio::error_code ec;
    bool ended = false; // the sender closed its side (rather than failed)
    for (;;) {
        // Waits for readiness only, without handing over a buffer, so an idle connection does not
        // occupy the shared chunk.
        co_await from.async_wait(tcp::socket::wait_read, redirect_error(use_awaitable, ec));
        if (ec)
            break;
        const std::size_t n = from.read_some(asio::buffer(chunk), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again)
            continue;
        if (ec) {
            ended = ec == asio::error::eof;
            break;
        }
        // Only arriving bytes renew the time. They are also counted here, before it is known
        // whether the receiver takes them.
        last = now();
        {
            std::lock_guard lock(mutex);
            (toClient ? counters.bytesToClients : counters.bytesFromClients) += n;
        }
        // Between the read above and this write nothing suspends, so no other relay can overwrite
        // the chunk. Most often the receiver takes everything at once and no copy is needed.
        std::size_t written = to.write_some(asio::buffer(chunk.data(), n), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            // A full send buffer is no failure: nothing was written, and the whole piece goes the
            // slower way below.
            written = 0;
            ec = {};
        }
        if (ec)
            break;
        if (written < n) {
            // The write below suspends, and another relay may then refill the shared chunk, so the
            // remainder needs memory of its own. Of 65536 bytes read with 20000 taken, 45536 are
            // copied. Nothing more is read from the sender until they are gone, which slows it to
            // the receiver's pace.
            const std::string rest(chunk.data() + written, n - written);
            co_await asio::async_write(to, asio::buffer(rest), redirect_error(use_awaitable, ec));
            if (ec)
                break;
        }
    }
    asio::error_code ignored;
    // The end of one way is passed on and the other way goes on; a failure ends both.
    to.shutdown(ended ? tcp::socket::shutdown_send : tcp::socket::shutdown_both, ignored);
    if (!ended)
        from.shutdown(tcp::socket::shutdown_both, ignored);
}

// Carries bytes both ways until both directions have ended or no byte has come for the idle time.
// The sockets stay the caller's, which must keep them until this returns.
awaitable<void> Gateway::Impl::relay(tcp::socket& client, tcp::socket& upstream)
{
    makeNonBlocking(client);
    makeNonBlocking(upstream);
    SteadyTime last = now();
    const auto idle = settings.idleTimeout;
    // Sleeps until the time as last known, then looks again, so passing bytes need not touch the
    // timer. With an idle time of 60 s and the last byte at 50 s, it wakes at 60 s, finds the
    // limit moved to 110 s and sleeps on.
    const auto watch = [&last, idle]() -> awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            timer.expires_at(last + idle);
            asio::error_code ec;
            co_await timer.async_wait(redirect_error(use_awaitable, ec));
            if (ec || now() >= last + idle)
                co_return;
        }
    };
    // The pumps are joined so that a client that has finished sending can still receive its
    // answer. Whichever side of the alternative ends first cancels the other: the timer after a
    // finished transfer, or both pumps after an idle one.
    co_await ((pump(client, upstream, false, last) && pump(upstream, client, true, last)) ||
              watch());
}

// Counts and answers a connection for which no exit worked. Only HTTP clients get the reason in
// words; SOCKS replies have room for no more than a code.
awaitable<void> Gateway::Impl::refuse(tcp::socket& client, Front front, NoExit why,
                                      const std::string& country, bool tunnel)
{
    {
        std::lock_guard lock(mutex);
        ++counters.refused;
    }
    std::string answer;
    switch (front) {
    case Front::Http:
        answer = httpAnswer(503, "Service Unavailable", noExitText(why, country, tunnel));
        break;
    case Front::Socks5:
        // Code 1 is the general failure of a SOCKS server.
        answer = socks5Reply(1);
        break;
    case Front::Socks4:
        answer = socks4Reply(false);
        break;
    }
    co_await writeAll(client, answer);
}

// Opens a tunnel through the planned exits in turn and relays once one has passed the first
// exchange. The client hears of success once, at the first exit that opens. Later exits can
// replace a failed one unnoticed until bytes from the far side have reached the client.
awaitable<void> Gateway::Impl::carryTunnel(tcp::socket& client, Front front,
                                           const ExitChoice& choice, const Destination& destination,
                                           const std::string& clientId)
{
    const auto executor = co_await asio::this_coro::executor;
    // A copy of the choice, made under the lock and tried without it. Holding the mutex over a
    // co_await would let another connection on this same thread try to take it and block for good.
    // New exits set meanwhile apply to the next connection.
    std::vector<Exit> plan;
    {
        std::lock_guard lock(mutex);
        plan = picker.choose(clientId, choice, destination.host, Carry::Tunnel, now());
    }
    bool replied = false;
    // The client's first TLS record, sent again through the next proxy when one fails it.
    std::string hello;
    // Counts the proxies that blamed the destination, so that a dead host ends the tries early
    // instead of using up the plan.
    unsigned unreachable = 0;
    for (const Exit& exit : plan) {
        auto opened = co_await open(exit, destination, Carry::Tunnel);
        if (auto* failure = std::get_if<TryFailed>(&opened)) {
            failed(exit, *failure);
            // Two proxies that both say the destination cannot be reached are believed.
            if (failure->destination && ++unreachable >= 2)
                break;
            continue;
        }
        Upstream& up = std::get<Upstream>(opened);
        // Sent before the far side has been heard, because a client sends nothing through the
        // tunnel until it has this answer. On a later exit it is skipped, as a second one would
        // land in the client's data.
        if (!replied) {
            replied = true;
            const std::string ok = front == Front::Http
                                       ? std::string("HTTP/1.1 200 Connection established\r\n\r\n")
                                   : front == Front::Socks5 ? socks5Reply(0)
                                                            : socks4Reply(true);
            if (!co_await writeAll(client, ok))
                co_return;
        }

        // The first exchange decides whether the proxy carries the tunnel honestly, as far as
        // can be seen: a page of its own before the client said anything, or an answer to a
        // TLS ClientHello that is no TLS, is the proxy's forgery.
        if (hello.empty()) {
            // Bytes that came together with the proxy's answer already settle who spoke first, so
            // there is nothing to wait for.
            int which = up.early.empty()
                            ? co_await firstReadable(client, up.socket, settings.idleTimeout)
                            : 1;
            if (which == 2)
                co_return;
            if (which == 1) {
                // The socket is readable but may only have been closed. Then the read fails and
                // early stays empty, which the next test treats as a failed exit.
                if (up.early.empty()) {
                    std::array<char, 4096> chunk;
                    asio::error_code ec;
                    const std::size_t n = up.socket.read_some(asio::buffer(chunk), ec);
                    if (!ec)
                        up.early.assign(chunk.data(), n);
                }
                if (up.early.empty() || up.early.starts_with("HTTP/")) {
                    failed(exit, {up.early.empty() ? "隧道建立后代理关闭了连接"
                                                   : "隧道建立后代理发来了自己的网页"});
                    continue;
                }
                // Protocols in which the server greets first come this way. After this the tunnel
                // goes straight to the relay, since hello is still empty.
                if (!co_await writeAll(client, up.early))
                    co_return;
            } else {
                std::string first;
                std::array<char, 4096> chunk;
                asio::error_code ec;
                const std::size_t n = client.read_some(asio::buffer(chunk), ec);
                if (ec)
                    co_return;
                first.assign(chunk.data(), n);
                if (opensClientHello(first)) {
                    // The whole record, so that the server can answer it.
                    Deadline deadline(executor);
                    deadline.arm(settings.handshakeTimeout, {&client});
                    if (first.size() >= 5) {
                        // A TLS record has a header of 5 bytes, the last two giving the length of
                        // the rest, high byte first. With 0x02 and 0x00 there, the rest is 512
                        // bytes and the record 517.
                        const std::size_t length =
                            5 +
                            (static_cast<std::size_t>(static_cast<unsigned char>(first[3])) << 8 |
                             static_cast<unsigned char>(first[4]));
                        if (!co_await readAtLeast(client, first, length))
                            co_return;
                    }
                    deadline.disarm();
                    // Kept for the rest of the loop. On the next exit it is no longer empty, so
                    // the client, which will not send it again, is not asked for it.
                    hello = std::move(first);
                } else {
                    if (!co_await writeAll(up.socket, first))
                        continue;
                }
            }
        }
        if (!hello.empty()) {
            if (!co_await writeAll(up.socket, hello)) {
                failed(exit, {"向代理发送 TLS 握手失败"});
                continue;
            }
            Deadline deadline(executor);
            // A proxy that opened the tunnel but passes nothing on is given up after the connect
            // budget. The time covers only the wait for the first bytes, not the rest of the
            // handshake.
            deadline.arm(settings.connectBudget, {&up.socket});
            std::array<char, 4096> chunk;
            asio::error_code ec;
            const std::size_t n = co_await up.socket.async_read_some(
                asio::buffer(chunk), redirect_error(use_awaitable, ec));
            deadline.disarm();
            // An error becomes an empty view, so closing, timing out and answering with something
            // else all fail the same test below. The reason is sorted out only for the message.
            const std::string_view answer(chunk.data(), ec ? 0 : n);
            if (!opensTlsAnswer(answer)) {
                failed(exit, {ec ? (deadline.fired() ? "TLS 握手在隧道中无应答"
                                                     : "TLS 握手时代理断开了连接")
                                 : "隧道中的应答不是 TLS，代理伪造了目标"});
                continue;
            }
            // From here on the client holds bytes of this server's handshake, and no other exit
            // could continue it.
            if (!co_await writeAll(client, answer))
                co_return;
        }

        {
            std::lock_guard lock(mutex);
            // Only now does the exit count as the one this client uses for the host. Had this been
            // done when the tunnel opened, an exit that then failed the first exchange would have
            // been remembered too.
            picker.opened(clientId, choice, destination.host, exit, now());
            ++counters.connections;
            ++openByCountry[choice.country];
        }
        co_await relay(client, up.socket);
        {
            std::lock_guard lock(mutex);
            // Takes back what opened() added, so that the exit's load falls again when the relay
            // is over.
            picker.closed(exit);
            if (--openByCountry[choice.country] == 0)
                openByCountry.erase(choice.country);
        }
        co_return;
    }
    if (replied)
        co_return; // the client saw a tunnel open; it sees it close
    if (unreachable >= 2) {
        std::lock_guard lock(mutex);
        ++counters.refused;
    }
    if (unreachable >= 2) {
        const std::string text = "目标 " + destination.host + ':' +
                                 std::to_string(destination.port) + " 无法连接（代理答复）";
        // 502 for HTTP and code 4, host unreachable, for SOCKS5 place the fault with the
        // destination. SOCKS4 knows only a general refusal.
        const std::string answer = front == Front::Http     ? httpAnswer(502, "Bad Gateway", text)
                                   : front == Front::Socks5 ? socks5Reply(4)
                                                            : socks4Reply(false);
        co_await writeAll(client, answer);
        co_return;
    }
    // If there were exits to try, they have all just failed. Only an empty plan leaves the
    // question to the picker.
    NoExit why = NoExit::AllResting;
    if (plan.empty()) {
        std::lock_guard lock(mutex);
        why = picker.whyNone(choice.country, Carry::Tunnel);
    }
    co_await refuse(client, front, why, choice.country, true);
}

// Sends a plain HTTP request through the planned exits in turn. A repeatable request is held to
// one exit only after the first bytes of its answer; any other is committed as soon as sending
// begins, since the proxy may already have passed part of it on.
awaitable<void> Gateway::Impl::carryPlain(tcp::socket& client, const ProxyRequest& request,
                                          std::string early, const ExitChoice& choice,
                                          const std::string& clientId)
{
    const auto executor = co_await asio::this_coro::executor;
    const Destination destination{request.host, request.port};
    std::vector<Exit> plan;
    {
        std::lock_guard lock(mutex);
        plan = picker.choose(clientId, choice, destination.host, Carry::Plain, now());
    }
    // Sent again through the next proxy only while no byte of the answer came, and only when
    // sending it twice does no harm.
    const bool again = gateway::isIdempotent(request.method) && !request.hasBody &&
                       early.size() <= limits::GatewayRetryBytes;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const Exit& exit = plan[i];
        auto opened = co_await open(exit, destination, Carry::Plain);
        if (auto* failure = std::get_if<TryFailed>(&opened)) {
            failed(exit, *failure);
            continue;
        }
        Upstream& up = std::get<Upstream>(opened);
        // Built anew for each exit, because the head depends on whether the proxy is a plain HTTP
        // one or a tunnel that leads to the server itself.
        const std::string head = gateway::requestHead(request, exit.proxy.type == ProxyType::Http);
        const std::string request = head + early;
        // For a request that must not be repeated, a failed write ends the connection without an
        // answer: some of it may have arrived, and a second exit could carry it out twice.
        if (!co_await writeAll(up.socket, request)) {
            failed(exit, {"向代理发送请求失败"});
            if (again)
                continue;
            co_return;
        }
        if (again) {
            // A proxy that took the request and stays silent is passed over as one that never
            // answered the connect; the last one tried gets the time a slow server may need.
            Deadline deadline(executor);
            // With three exits, the first and second get the connect budget and the third the idle
            // timeout.
            deadline.arm(i + 1 < plan.size() ? settings.connectBudget : settings.idleTimeout,
                         {&up.socket});
            asio::error_code ec;
            co_await up.socket.async_wait(tcp::socket::wait_read,
                                          redirect_error(use_awaitable, ec));
            deadline.disarm();
            std::array<char, 4096> chunk;
            const std::size_t n = ec ? 0 : up.socket.read_some(asio::buffer(chunk), ec);
            if (ec || n == 0) {
                failed(exit, {deadline.fired() ? "代理没有应答请求" : "代理未应答就断开了连接"});
                continue;
            }
            {
                std::lock_guard lock(mutex);
                // Counted here because the relay adds only the bytes it reads itself.
                counters.bytesToClients += n;
            }
            if (!co_await writeAll(client, std::string_view(chunk.data(), n)))
                co_return;
        }
        {
            std::lock_guard lock(mutex);
            picker.opened(clientId, choice, destination.host, exit, now());
            ++counters.connections;
            ++openByCountry[choice.country];
        }
        // Carries the rest of the answer and, for a request with a body, what the client has still
        // to send.
        co_await relay(client, up.socket);
        {
            std::lock_guard lock(mutex);
            picker.closed(exit);
            if (--openByCountry[choice.country] == 0)
                openByCountry.erase(choice.country);
        }
        co_return;
    }
    NoExit why = NoExit::AllResting;
    if (plan.empty()) {
        std::lock_guard lock(mutex);
        why = picker.whyNone(choice.country, Carry::Plain);
    }
    co_await refuse(client, Front::Http, why, choice.country, false);
}

// Reads one request head, checks credentials and destination in that order, and hands over to the
// tunnel or the plain path. Each refusal is answered with its own status; a client that is too
// slow or goes away gets no answer.
awaitable<void> Gateway::Impl::serveHttp(tcp::socket& client, const std::string& portCountry,
                                         const std::string& clientId)
{
    const auto executor = co_await asio::this_coro::executor;
    std::string buffer;
    {
        Deadline deadline(executor);
        deadline.arm(settings.handshakeTimeout, {&client});
        asio::error_code ec;
        co_await asio::async_read_until(client,
                                        asio::dynamic_buffer(buffer, limits::MaxRequestHeadBytes),
                                        "\r\n\r\n", redirect_error(use_awaitable, ec));
        deadline.disarm();
        if (ec) {
            if (ec == asio::error::not_found) {
                const std::string answer =
                    httpAnswer(431, "Request Header Fields Too Large", "请求头过长");
                co_await writeAll(client, answer);
            }
            co_return;
        }
    }
    // The read succeeded, so the blank line is there and find() cannot miss. The buffer may
    // already hold bytes past it, which are kept out of the parse.
    const std::size_t headEnd = buffer.find("\r\n\r\n") + 4;
    auto parsed = gateway::parseProxyRequest(std::string_view(buffer).substr(0, headEnd));
    if (auto* reason = std::get_if<std::string>(&parsed)) {
        const std::string answer = httpAnswer(400, "Bad Request", *reason);
        co_await writeAll(client, answer);
        co_return;
    }
    const ProxyRequest& request = std::get<ProxyRequest>(parsed);
    bool wrongPassword = false;
    auto choice = choose(portCountry, request.user, request.password, wrongPassword);
    // Both refusals, a wrong password and a user name that names no valid choice, get 407, as both
    // are mended by entering other credentials.
    if (auto* reason = std::get_if<std::string>(&choice)) {
        {
            std::lock_guard lock(mutex);
            ++counters.refused;
        }
        const std::string answer =
            httpAnswer(407, "Proxy Authentication Required", *reason, AskPassword);
        co_await writeAll(client, answer);
        co_return;
    }
    // Decided before a proxy is chosen, so a forbidden destination is not passed on to one.
    if (const auto refusal = gateway::destinationRefusal(request.host, request.port,
                                                         settings.allowPrivateAddresses)) {
        {
            std::lock_guard lock(mutex);
            ++counters.refused;
        }
        const std::string answer = httpAnswer(403, "Forbidden", *refusal);
        co_await writeAll(client, answer);
        co_return;
    }
    if (request.connect) {
        // A client does not send before the tunnel is open; what it did send goes first.
        if (headEnd < buffer.size())
            co_return;
        const Destination destination{request.host, request.port};
        co_await carryTunnel(client, Front::Http, std::get<ExitChoice>(choice), destination,
                             clientId);
    } else {
        // Whatever came with the head goes out right behind it, before anything more is read from
        // the client.
        std::string early = buffer.substr(headEnd);
        co_await carryPlain(client, request, std::move(early), std::get<ExitChoice>(choice),
                            clientId);
    }
}

// Steps through method choice, optional password, and request, all under a single deadline, so a
// client cannot stretch the time by sending a byte now and then. Each step erases what it has
// used, so offsets start from zero again.
awaitable<void> Gateway::Impl::serveSocks5(tcp::socket& client, const std::string& portCountry,
                                           const std::string& clientId)
{
    const auto executor = co_await asio::this_coro::executor;
    Deadline deadline(executor);
    deadline.arm(settings.handshakeTimeout, {&client});
    std::string buffer;
    // The second byte counts the methods that follow it: with 3 offered, the greeting is 5 bytes.
    // The second read may use it only because the first has succeeded.
    if (!co_await readAtLeast(client, buffer, 2) ||
        !co_await readAtLeast(client, buffer, 2 + static_cast<unsigned char>(buffer[1])))
        co_return;
    const std::string_view methods = std::string_view(buffer).substr(2, buffer[1]);
    const bool offersPassword = methods.find('\x02') != std::string_view::npos;
    const bool offersNone = methods.find('\x00') != std::string_view::npos;
    buffer.erase(0, 2 + methods.size());
    std::optional<std::string> user, password;
    // Taken whenever it is offered, even if the gateway has no password, because the user name is
    // where the client names its country.
    if (offersPassword) {
        const std::string choosePassword = twoBytes(5, 2);
        if (!co_await writeAll(client, choosePassword))
            co_return;
        // RFC 1929: version 1, the name and the password, each after its length.
        if (!co_await readAtLeast(client, buffer, 2))
            co_return;
        const std::size_t userLength = static_cast<unsigned char>(buffer[1]);
        // Reads one byte past the name to reach the password's length. For a name of 2 bytes and a
        // password of 6, this asks for 5 bytes and the next read for 3 + 2 + 6 = 11.
        if (!co_await readAtLeast(client, buffer, 2 + userLength + 1))
            co_return;
        const std::size_t passwordLength = static_cast<unsigned char>(buffer[2 + userLength]);
        if (!co_await readAtLeast(client, buffer, 3 + userLength + passwordLength))
            co_return;
        user = buffer.substr(2, userLength);
        password = buffer.substr(3 + userLength, passwordLength);
        buffer.erase(0, 3 + userLength + passwordLength);
    } else if (!offersNone || settings.password) {
        // 0xFF tells the client that none of its methods will do: it cannot give the password that
        // is required, or offers neither method known here.
        const std::string noMethod = twoBytes(5, 0xFF);
        co_await writeAll(client, noMethod);
        co_return;
    } else {
        const std::string chooseNone = twoBytes(5, 0);
        if (!co_await writeAll(client, chooseNone))
            co_return;
    }
    bool wrongPassword = false;
    auto choice = choose(portCountry, user, password, wrongPassword);
    if (offersPassword) {
        const bool ok = std::holds_alternative<ExitChoice>(choice);
        // Status 0 accepts and anything else refuses. A bad country in the user name is refused
        // here as well, since this is the last step of the protocol that deals with the user.
        const std::string status = twoBytes(1, ok ? 0 : 1);
        if (!co_await writeAll(client, status) || !ok) {
            std::lock_guard lock(mutex);
            ++counters.refused;
            co_return;
        }
    }
    if (!co_await readAtLeast(client, buffer, 5))
        co_return;
    const auto command = static_cast<unsigned char>(buffer[1]);
    const auto type = static_cast<unsigned char>(buffer[3]);
    const std::size_t length = type == 1   ? 4 + 6
                               : type == 4 ? 16 + 6
                               : type == 3 ? 5 + static_cast<unsigned char>(buffer[4]) + 2
                                           : 0;
    if (length == 0) {
        // Code 8 is an address type that is not supported. Its length is unknown, so the rest of
        // the request cannot be read.
        const std::string reply = socks5Reply(8);
        co_await writeAll(client, reply);
        co_return;
    }
    if (!co_await readAtLeast(client, buffer, length))
        co_return;
    deadline.disarm();
    Destination destination;
    if (type == 1) {
        asio::ip::address_v4::bytes_type bytes;
        // The address starts after version, command, reserved byte and type.
        std::copy_n(buffer.begin() + 4, 4, bytes.begin());
        destination.host = asio::ip::address_v4(bytes).to_string();
    } else if (type == 4) {
        asio::ip::address_v6::bytes_type bytes;
        std::copy_n(buffer.begin() + 4, 16, bytes.begin());
        destination.host = asio::ip::address_v6(bytes).to_string();
    } else {
        destination.host = buffer.substr(5, static_cast<unsigned char>(buffer[4]));
    }
    // The port is the last two bytes of the request, high byte first: 0x01 and 0xBB give 256 + 187
    // = 443.
    destination.port =
        static_cast<std::uint16_t>(static_cast<unsigned char>(buffer[length - 2]) << 8 |
                                   static_cast<unsigned char>(buffer[length - 1]));
    if (command != 1) {
        // Code 7 is a command that is not supported. Only connect is served, not bind or UDP
        // association.
        const std::string reply = socks5Reply(7);
        co_await writeAll(client, reply);
        co_return;
    }
    if (buffer.size() > length)
        co_return; // sent before the tunnel was open
    if (gateway::destinationRefusal(destination.host, destination.port,
                                    settings.allowPrivateAddresses)) {
        {
            std::lock_guard lock(mutex);
            ++counters.refused;
        }
        // Code 2 says that the rules of the gateway forbid the connection.
        const std::string reply = socks5Reply(2);
        co_await writeAll(client, reply);
        co_return;
    }
    co_await carryTunnel(client, Front::Socks5, std::get<ExitChoice>(choice), destination,
                         clientId);
}

awaitable<void> Gateway::Impl::serveSocks4(tcp::socket& client, const std::string& portCountry,
                                           const std::string& clientId)
{
    const auto executor = co_await asio::this_coro::executor;
    Deadline deadline(executor);
    deadline.arm(settings.handshakeTimeout, {&client});
    const std::string refused = socks4Reply(false);
    std::string buffer;
    // The shortest request: 8 fixed bytes for version, command, port and address, and the zero
    // that ends an empty user id.
    if (!co_await readAtLeast(client, buffer, 9))
        co_return;
    // The user id, and with SOCKS4a the name after it, each ended by a zero byte.
    const auto field = [&](std::size_t from) -> awaitable<std::optional<std::size_t>> {
        for (;;) {
            if (const auto end = buffer.find('\0', from); end != std::string::npos)
                co_return end;
            if (buffer.size() > 8 + 2 * 256 ||
                !co_await readAtLeast(client, buffer, buffer.size() + 1))
                co_return std::nullopt;
        }
    };
    const auto userEnd = co_await field(8);
    if (!userEnd)
        co_return;
    const auto command = static_cast<unsigned char>(buffer[1]);
    Destination destination;
    destination.port = static_cast<std::uint16_t>(static_cast<unsigned char>(buffer[2]) << 8 |
                                                  static_cast<unsigned char>(buffer[3]));
    asio::ip::address_v4::bytes_type ip;
    std::copy_n(buffer.begin() + 4, 4, ip.begin());
    // Tracks the first position past the request. Bytes beyond it were sent before the tunnel was
    // open, and the test below refuses them.
    std::size_t end = *userEnd + 1;
    // An address of three zeros and a last byte that is not zero marks SOCKS4a: the real
    // destination is the name after the user id. All four zero is taken as an ordinary address.
    if (ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] != 0) {
        const auto nameEnd = co_await field(end);
        if (!nameEnd)
            co_return;
        destination.host = buffer.substr(end, *nameEnd - end);
        end = *nameEnd + 1;
    } else {
        destination.host = asio::ip::address_v4(ip).to_string();
    }
    deadline.disarm();
    // SOCKS4 has no password field, so both the country and the password are taken from the user
    // id.
    auto [user, password] =
        gateway::splitCredential(std::string_view(buffer).substr(8, *userEnd - 8));
    bool wrongPassword = false;
    auto choice = choose(portCountry, user, password, wrongPassword);
    // SOCKS4 has one reply for every refusal, so wrong version, other commands, early bytes, bad
    // credentials and forbidden destinations are handled together.
    if (buffer[0] != 4 || command != 1 || buffer.size() > end ||
        !std::holds_alternative<ExitChoice>(choice) ||
        gateway::destinationRefusal(destination.host, destination.port,
                                    settings.allowPrivateAddresses)) {
        {
            std::lock_guard lock(mutex);
            ++counters.refused;
        }
        co_await writeAll(client, refused);
        co_return;
    }
    co_await carryTunnel(client, Front::Socks4, std::get<ExitChoice>(choice), destination,
                         clientId);
}

// Owns a client's socket from accept to end. It applies the limits, looks at the first byte to
// tell the protocol, and leaves the rest to the matching handler. Returning closes the socket.
awaitable<void> Gateway::Impl::serve(tcp::socket client, std::string country)
{
    // Local programs all come from loopback: the socket's owner tells local users apart.
    std::string clientId;
    asio::error_code ec;
    const auto peer = client.remote_endpoint(ec);
    if (ec)
        co_return;
    if (const auto owner = loopbackPeerOwner(client.native_handle()))
        clientId = "user " + std::to_string(*owner);
    else
        clientId = peer.address().to_string();
    // Checked before this connection is counted, so a limit of 10 admits the tenth and turns away
    // the eleventh. Those over the limit are closed without an answer.
    if (openCount >= settings.maxConnections ||
        perClient[clientId] >= settings.connectionsPerClient) {
        // Looking a client up creates an entry of zero, which is removed again so that clients
        // turned away do not pile up in the map.
        if (perClient[clientId] == 0)
            perClient.erase(clientId);
        co_return;
    }
    ++openCount;
    ++perClient[clientId];
    // Lowers both counts however the coroutine ends, by return, by exception or by being destroyed
    // while suspended. It is created right after they are raised, with no exit between.
    struct Count
    {
        Impl& impl;
        std::string client;
        ~Count()
        {
            --impl.openCount;
            if (--impl.perClient[client] == 0)
                impl.perClient.erase(client);
        }
    } count{*this, clientId};

    client.set_option(tcp::no_delay(true), ec);
    {
        Deadline deadline(co_await asio::this_coro::executor);
        // A client that connects and sends nothing would otherwise hold its place in the limits
        // without end.
        deadline.arm(settings.handshakeTimeout, {&client});
        co_await client.async_wait(tcp::socket::wait_read, redirect_error(use_awaitable, ec));
        deadline.disarm();
        if (ec)
            co_return;
    }
    unsigned char first = 0;
    // Peeks, so the byte stays in the socket and the handler reads its message from the beginning.
    if (client.receive(asio::buffer(&first, 1), tcp::socket::message_peek, ec) != 1 || ec)
        co_return;
    try {
        // Both SOCKS versions begin with their version number, while an HTTP request begins with
        // the letters of its method, so one byte is enough.
        if (first == 5)
            co_await serveSocks5(client, country, clientId);
        else if (first == 4)
            co_await serveSocks4(client, country, clientId);
        else
            co_await serveHttp(client, country, clientId);
    } catch (const std::exception&) {
        // A socket closed by a deadline or the other side: the connection ends here.
    }
}

// Owns its acceptor and runs until it is aborted. The country belongs to the port and goes with
// every client accepted on it.
awaitable<void> Gateway::Impl::acceptLoop(tcp::acceptor acceptor, std::string country)
{
    for (;;) {
        asio::error_code ec;
        tcp::socket client = co_await acceptor.async_accept(redirect_error(use_awaitable, ec));
        if (ec == asio::error::operation_aborted)
            co_return;
        if (ec) {
            // Out of descriptors and the like: let the backlog wait a moment.
            asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
            co_await pause.async_wait(redirect_error(use_awaitable, ec));
            continue;
        }
        // Started as a coroutine of its own, so accepting goes on while the client is served.
        asio::co_spawn(io, serve(std::move(client), country), asio::detached);
    }
}

// Opens every port before any accept loop or the thread starts. If one cannot be used the
// constructor throws, and the ports opened before it are closed again.
Gateway::Gateway(GatewaySettings settings) : m_impl(std::make_unique<Impl>(std::move(settings)))
{
    Impl& impl = *m_impl;
    std::vector<std::pair<tcp::acceptor, std::string>> acceptors;
    for (const GatewayPort& port : impl.settings.ports) {
        asio::error_code ec;
        const auto address = asio::ip::make_address(port.host, ec);
        if (ec)
            throw GatewayError("--gateway 需要数字地址 HOST:PORT，而不是 " + port.host);
        const std::string shown =
            (address.is_v6() ? "[" + port.host + "]" : port.host) + ':' + std::to_string(port.port);
        // An address other machines can reach requires a password; loopback alone may do without.
        if (!address.is_loopback() && !impl.settings.password)
            throw GatewayError(
                "网关地址 " + shown + " 不是回环地址，网络上的其他机器也能经它上网：" +
                "请同时用 --gateway-password-file FILE 设置密码，或只监听 127.0.0.1");
        tcp::acceptor acceptor(impl.io);
        const tcp::endpoint endpoint(address, port.port);
        acceptor.open(endpoint.protocol(), ec);
        // Each step runs only if those before it succeeded, so ec still holds the first error when
        // it is examined below.
        if (!ec)
            acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec)
            acceptor.bind(endpoint, ec);
        if (!ec)
            acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec == asio::error::address_in_use)
            throw GatewayError("无法监听网关地址 " + shown + "：地址已被占用", true);
        if (ec)
            throw GatewayError("无法监听网关地址 " + shown + "：" + ec.message());
        // Asks the socket for its port, because a configured port of 0 lets the system pick one
        // and the real number must be shown.
        const auto bound = acceptor.local_endpoint();
        impl.addresses.push_back((address.is_v6() ? "[" + port.host + "]" : port.host) + ':' +
                                 std::to_string(bound.port()));
        acceptors.emplace_back(std::move(acceptor), port.country);
    }
    {
        std::lock_guard lock(impl.mutex);
        impl.counters.addresses = impl.addresses;
        // One address was added for each port in the same order, so the index fits both. The
        // country is added only to the copy for status(); addresses() returns them bare.
        for (std::size_t i = 0; i < impl.addresses.size(); ++i)
            if (!impl.settings.ports[i].country.empty())
                impl.counters.addresses[i] += " (" + impl.settings.ports[i].country + ")";
    }
    for (auto& [acceptor, country] : acceptors)
        asio::co_spawn(impl.io, impl.acceptLoop(std::move(acceptor), country), asio::detached);
    // Comes last: from here the io_context and the client counts belong to this thread.
    m_thread = std::thread([this] { m_impl->io.run(); });
}

Gateway::~Gateway()
{
    // Does not wait for open connections. The loop returns after the handler it is in, and join()
    // makes sure the thread no longer uses the state when that is destroyed, along with the
    // connections still suspended.
    m_impl->io.stop();
    m_thread.join();
}

// Can be called while connections run: failed() takes its copy under the same lock, so a report
// already under way finishes with the old callback.
void Gateway::reportFailuresTo(std::function<void(const GatewayFailure&)> failed)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->settings.failed = std::move(failed);
}

// Takes effect at the next choice; connections being tried keep the plan they were given.
void Gateway::setExits(std::shared_ptr<const GatewayExits> exits)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->picker.setExits(std::move(exits));
}

std::vector<std::string> Gateway::addresses() const
{
    return m_impl->addresses;
}

GatewayStatus Gateway::status() const
{
    // One lock over all three parts, so the totals, the countries and the proxies' figures belong
    // to the same moment.
    std::lock_guard lock(m_impl->mutex);
    GatewayStatus status = m_impl->counters;
    status.openByCountry = m_impl->openByCountry;
    status.proxies = m_impl->picker.inUse(now());
    return status;
}

} // namespace tessivar::service
