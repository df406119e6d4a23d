#pragma once

#include "GatewayExits.h"
#include "ServiceLimits.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// The gateway: local ports that speak HTTP proxy (absolute-form requests and CONNECT), SOCKS5 and
// SOCKS4a on one port, told apart by the first byte, and carry each connection through one of
// the verified proxies of the country the client names (by its proxy user name, or by the port).
// A proxy that refuses, stalls, fails its handshake or forges a tunnel's answer is passed over
// for the next before a byte of its reaches the client; it rests out of the rotation and is
// reported for a check. Bytes are relayed exactly, both ways, each way ended on its own.
//
// It runs on a thread of its own; setExits() and status() may be called from any thread.
namespace tessivar::service {

// A gateway port that cannot be opened, or settings that must not run: one line in Chinese.
class GatewayError final : public std::runtime_error
{
public:
    explicit GatewayError(const std::string& what, bool inUse = false)
        : std::runtime_error(what), m_inUse(inUse)
    {
    }
    // Another program holds the address.
    bool inUse() const { return m_inUse; }

private:
    bool m_inUse;
};

struct GatewayPort
{
    std::string host = limits::DefaultGatewayHost;   // a numeric address
    std::uint16_t port = limits::DefaultGatewayPort; // 0: one the system picks
    std::string country;                             // empty: the client's user name chooses
};

struct GatewaySettings
{
    std::vector<GatewayPort> ports;
    // Required of every client when set; required to listen anywhere but on loopback.
    std::optional<std::string> password;
    bool allowPrivateAddresses = false;
    unsigned connectionsPerClient = limits::DefaultConnectionsPerClient;
    unsigned maxConnections = limits::GatewayMaxConnections;
    std::chrono::milliseconds connectBudget = limits::GatewayConnectBudget;
    unsigned mostTries = limits::GatewayMostTries;
    std::chrono::milliseconds handshakeTimeout = limits::GatewayHandshakeTimeout;
    std::chrono::milliseconds idleTimeout = limits::GatewayIdleTimeout;
    std::chrono::minutes sticky = limits::DefaultGatewaySticky;
    std::chrono::milliseconds failedRest = limits::GatewayFailedRest;
    // A proxy failed in use, to be checked again soon. Called on the gateway's thread.
    std::function<void(const GatewayFailure&)> failed;
};

class Gateway final
{
public:
    // Opens every port and starts serving. Throws GatewayError: a port that cannot be opened, or
    // one off loopback without a password.
    explicit Gateway(GatewaySettings settings);
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // Replaces settings.failed: the gateway may start before whoever checks proxies is there.
    void reportFailuresTo(std::function<void(const GatewayFailure&)> failed);
    // The verified proxies as they are now; until the first call, none.
    void setExits(std::shared_ptr<const GatewayExits> exits);
    // "HOST:PORT" of each port as bound, in the order given.
    std::vector<std::string> addresses() const;
    GatewayStatus status() const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
    std::thread m_thread; // runs every connection; joined before m_impl goes
};

} // namespace tessivar::service
