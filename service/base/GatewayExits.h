#pragma once

#include "ProxyTypes.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

// What the gateway and the rest of the service exchange: the proxies it may send traffic through,
// handed over each time the lists change, and the figures its status shows. Plain data, so that
// neither side needs the other's code.
namespace tessivar::service {

struct GatewayExit
{
    std::string address; // dotted IPv4
    std::uint16_t port = 0;
    // Http forwards plain requests; ConnectTunnel (a CONNECT that carried verified TLS), Socks4
    // and Socks5 carry a tunnel to anywhere, plain requests included.
    ProxyType type = ProxyType::Http;
    std::chrono::milliseconds time{0}; // its last check, the smaller the sooner it is chosen

    friend bool operator==(const GatewayExit&, const GatewayExit&) = default;
};

struct GatewayExits
{
    // By country code (upper case): every fresh exit, fastest first.
    std::map<std::string, std::vector<GatewayExit>, std::less<>> countries;
    // Countries whose checks are queued or running now: an empty one may soon have exits.
    std::set<std::string, std::less<>> checking;
    // No source answered yet and no check ended: every country may soon have exits.
    bool starting = false;
};

// A proxy that failed while carrying a connection, as the gateway reports it to be checked again.
struct GatewayFailure
{
    Candidate proxy;
    std::string why;
};

// The gateway's figures for the status page.
struct GatewayStatus
{
    std::vector<std::string> addresses; // "HOST:PORT", with " (CC)" for a port bound to a country
    std::map<std::string, std::size_t, std::less<>> openByCountry; // "" for any country
    std::uint64_t bytesToClients = 0;
    std::uint64_t bytesFromClients = 0;
    std::uint64_t connections = 0; // carried since the start
    std::uint64_t failovers = 0;   // proxies passed over for the next within a connection
    std::uint64_t refused = 0;     // connections answered with a refusal or 503

    struct InUse
    {
        std::string endpoint; // ip:port
        ProxyType type = ProxyType::Http;
        std::string country;
        std::size_t open = 0;
        std::uint64_t failures = 0; // in use since the start
        std::string lastFailure;    // empty when none
        bool resting = false;       // out of the rotation after a failure
    };
    std::vector<InUse> proxies; // those that carried or failed a connection
};

} // namespace tessivar::service
