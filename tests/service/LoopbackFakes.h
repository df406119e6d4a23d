#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Small loopback servers for the checker's tests: a judge that echoes what it received, and
// proxies of each kind. Each listens on its own 127.0.0.x address on a port the system picks and
// connects onward from that same address, so the judge sees which proxy a request came through.
namespace tessivar::test {

// A listener running one handler thread per accepted connection. Destroying it shuts down every
// socket the handlers registered, which ends their blocking reads, and joins them.
class FakeServer
{
public:
    using Handler = std::function<void(FakeServer& server, int client)>;

    FakeServer(std::string address, Handler handler);
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    const std::string& address() const { return m_address; }
    std::uint16_t port() const { return m_port; }
    // "127.0.0.x:port"
    std::string hostPort() const;
    int connections() const { return m_connections.load(); }

    // A TCP connection from this server's address to address:port; -1 when it fails. The socket
    // is shut down with the server.
    int connectOnward(const std::string& address, std::uint16_t port);

private:
    void acceptLoop();
    void track(int fd);

    std::string m_address;
    std::uint16_t m_port = 0;
    Handler m_handler;
    int m_listener = -1;
    std::atomic<int> m_connections{0};
    std::atomic<bool> m_stopping{false};
    std::mutex m_mutex;
    std::vector<int> m_sockets;
    std::vector<std::thread> m_workers;
    std::thread m_acceptor;
};

// Answers every request with the caller's address on line 1, then the request's header lines.
FakeServer::Handler judgeHandler();

// A forwarding proxy for plain HTTP that adds `extraHeaders` ("Name: value\r\n" lines) to each
// request it passes on.
FakeServer::Handler forwardingProxy(std::string extraHeaders = {});
// Tunnels with CONNECT and nothing else.
FakeServer::Handler connectProxy();
FakeServer::Handler socks4Proxy();
FakeServer::Handler socks5Proxy();
// Accepts and reads, never answers.
FakeServer::Handler stallingServer();

} // namespace tessivar::test
