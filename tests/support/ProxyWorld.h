#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tessivar::test {

// How a fake proxy behaves towards whoever connects to it.
enum class FakeProxyKind
{
    Forwarding,  // plain HTTP proxy: GET with an absolute URI, forwarded with Connection: close
    ConnectOnly, // answers CONNECT only and tunnels; refuses forwarding with 405
    Socks4,      // SOCKS4 and SOCKS4a, CONNECT command
    Socks5,      // SOCKS5 without authentication, CONNECT command
    Refusing,    // the port is held but nobody listens: every connect is refused
    Closing,     // accepts and closes at once
    Stalling,    // accepts and reads, never answers
    Lying,       // answers every request with 200 and a page of its own, never forwards
    // An ordinary HTTP proxy: forwards plain HTTP like Forwarding and tunnels CONNECT.
    ForwardingAndConnect,
    // Answers every plain request itself, never forwarding: line 1 `claimedAddress`, then the
    // request's own header lines (the check's token included), as a judge would.
    SelfAnswering,
    // Forwards plain HTTP and tunnels CONNECT, as an intercepting proxy does: what enters a
    // tunnel as TLS it ends itself, with the certificate in `certificateFile` / `keyFile`, and
    // answers every request inside with `claimedAddress`; anything else passes through.
    Tampering,
    // SOCKS5 as Socks5 does, intercepting TLS as Tampering does.
    TamperingSocks5,
    // Answers plain requests itself as SelfAnswering does, and tunnels CONNECT honestly.
    SelfAnsweringTunnel
};

// What a fake proxy turns into after it passed its check (ProxyWorld::turn).
enum class FakeProxyTurn
{
    Refusing, // stops listening: every connect is refused
    Stalling, // accepts and reads, never answers
    // Opens every tunnel (CONNECT or SOCKS) as if it worked, then answers the client's first
    // bytes in it with a page of its own, as a captive portal or a cache does.
    ForgingTunnel
};

struct FakeProxyOptions
{
    FakeProxyKind kind = FakeProxyKind::Forwarding;
    // Waited after the client's request before anything is answered (a slow proxy).
    std::chrono::milliseconds delay{0};
    // Header lines a forwarding proxy adds to the forwarded request, without the line end.
    // "{client}" in one becomes the address the client connected from.
    std::vector<std::string> addedHeaders;
    // The address a self-answering or tampering proxy puts forward as the caller's.
    std::string claimedAddress = "203.0.113.66";
    // A tampering proxy's own certificate and key (PEM).
    std::string certificateFile{};
    std::string keyFile{};
    // Waited, on top of `delay`, before a CONNECT tunnel is opened.
    std::chrono::milliseconds tunnelDelay{0};
    // Names only this proxy knows, each to the loopback "address:port" it goes to instead, as a
    // user's proxy reaches hosts the user's own network cannot.
    std::map<std::string, std::string> hosts{};
};

// A world of fake proxies on loopback for the service's tests and benchmarks. Each proxy listens
// on its own address in 127.0.0.0/8 on a port the system picks, and opens its onward connection
// FROM that same address, so a judge sees the proxy's address as the caller. One io_context
// serves every proxy, so thousands of them cost a few threads and one socket each.
//
// add() may be called at any time from any thread; counters are safe to read from any thread.
class ProxyWorld
{
public:
    explicit ProxyWorld(std::size_t threads = 1);
    ~ProxyWorld();
    ProxyWorld(const ProxyWorld&) = delete;
    ProxyWorld& operator=(const ProxyWorld&) = delete;

    // Starts a proxy on `address` (dotted IPv4 in 127.0.0.0/8); returns its index.
    std::size_t add(const std::string& address, FakeProxyOptions options);

    std::string address(std::size_t proxy) const;
    unsigned short port(std::size_t proxy) const;
    // "address:port"
    std::string endpoint(std::size_t proxy) const;
    // From now on the proxy behaves as `turn` says. Any thread.
    void turn(std::size_t proxy, FakeProxyTurn turn);
    // Connections the proxy accepted so far (always 0 for a Refusing one).
    int accepts(std::size_t proxy) const;
    int totalAccepts() const;
    std::size_t size() const;

    struct Impl;

private:
    std::shared_ptr<Impl> m_impl;
    std::vector<std::thread> m_threads;
};

// The answer formats of judges found in the wild.
enum class FakeJudgeFormat
{
    Echo,            // line 1 the caller's address, then the request's header lines as received
    EnvironmentHtml, // an HTML page with `NAME = value` lines in a <pre>: REMOTE_ADDR, HTTP_<NAME>
    Json,            // {"origin": "...", "headers": {...}}, pretty-printed
    AddressOnly      // the caller's address alone
};

struct FakeJudgeOptions
{
    FakeJudgeFormat format = FakeJudgeFormat::Echo;
    // Requests answered as the format says; every later one gets 429 Too Many Requests.
    // Negative: no limit.
    int tooManyAfter = -1;
};

// A check target that answers GET with the caller's address and the request's header lines in
// one of the judges' formats, keep-alive allowed. Listens on `address` (in 127.0.0.0/8) on a
// port the system picks.
class FakeJudge
{
public:
    explicit FakeJudge(const std::string& address = "127.0.0.1", FakeJudgeOptions options = {});
    ~FakeJudge();
    FakeJudge(const FakeJudge&) = delete;
    FakeJudge& operator=(const FakeJudge&) = delete;

    unsigned short port() const;
    // "http://<address>:<port>/judge"
    std::string url() const;
    int requests() const;
    // Requests that came from `caller` (an address).
    int requestsFrom(const std::string& caller) const;

    struct Impl;

private:
    std::shared_ptr<Impl> m_impl;
    std::thread m_thread;
};

// A destination on loopback that says which address it saw, for the gateway's tests. Its HTTP
// port answers GET /bytes/N with N bytes of pattern(), any other GET with the caller's address
// and a line end. Its raw port sends back every byte it receives; once the client has ended its
// side, it adds "seen ADDRESS\n" and ends its own.
class EchoServer
{
public:
    explicit EchoServer(const std::string& address = "127.0.0.1");
    ~EchoServer();
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;

    std::string address() const;
    unsigned short httpPort() const;
    unsigned short rawPort() const;
    // "http://ADDRESS:PORT" + path
    std::string url(const std::string& path) const;
    // Connections either port accepted so far.
    int accepts() const;
    // The bytes of /bytes/N: a fixed pseudo-random pattern.
    static std::string pattern(std::size_t size);

    struct Impl;

private:
    std::shared_ptr<Impl> m_impl;
    std::thread m_thread;
};

} // namespace tessivar::test
