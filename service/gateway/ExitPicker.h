#pragma once

#include "GatewayExits.h"
#include "GatewayRequest.h"

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

// Which verified proxies carry a gateway connection, in the order they are tried. The fastest few
// of a country share its connections by how many each carries now; a client keeps the exit it had
// for the same destination host while its stickiness lasts; a proxy that failed in use rests out
// of the rotation for a while. Not thread-safe: the gateway calls it under its lock.
namespace tessivar::service::gateway {

using SteadyTime = std::chrono::steady_clock::time_point;

// A proxy and the country it exits in.
struct Exit
{
    GatewayExit proxy;
    std::string country;

    std::string endpoint() const { return proxy.address + ':' + std::to_string(proxy.port); }
};

enum class Carry
{
    Tunnel, // CONNECT and SOCKS: a tunnel through https (verified CONNECT), socks4 or socks5
    Plain   // a plain HTTP request: any proxy, a tunnel's too
};

// Why no proxy could be tried for a country.
enum class NoExit
{
    Starting,     // the service has only just started: nothing checked yet
    Checking,     // none verified yet, checks of the country under way
    NoneVerified, // none verified within the maximum age
    AllResting    // those verified all failed in use just now
};

class ExitPicker final
{
public:
    ExitPicker(std::chrono::minutes sticky, std::chrono::milliseconds failedRest,
               std::size_t mostTries);

    void setExits(std::shared_ptr<const GatewayExits> exits);

    // The proxies to try, best first, at most mostTries. host: the destination's host as the
    // client named it; an IPv6 literal leaves out socks4 proxies, which cannot carry one.
    std::vector<Exit> choose(const std::string& client, const ExitChoice& choice,
                             const std::string& host, Carry carry, SteadyTime now);
    // Why choose() gave nothing for a connection of that kind.
    NoExit whyNone(const std::string& country, Carry carry) const;

    // A connection through exit began to carry bytes: it counts towards the exit's load until
    // closed(), and the client keeps it for the host.
    void opened(const std::string& client, const ExitChoice& choice, const std::string& host,
                const Exit& exit, SteadyTime now);
    void closed(const Exit& exit);
    // The exit failed in use: it rests (every type of it) until now + the rest.
    void failed(const Exit& exit, const std::string& why, SteadyTime now);

    // The proxies that carried or failed a connection, with their figures.
    std::vector<GatewayStatus::InUse> inUse(SteadyTime now) const;

private:
    struct Record
    {
        std::size_t open = 0;
        std::uint64_t failures = 0;
        std::string lastFailure;
        std::optional<SteadyTime> restUntil;
        Exit exit;
    };
    struct Sticky
    {
        std::string endpoint;
        ProxyType type = ProxyType::Http;
        SteadyTime until;
        std::list<std::string>::iterator age;
    };

    bool resting(const std::string& endpoint, SteadyTime now) const;
    std::vector<Exit> eligible(const std::string& country, const std::string& host, Carry carry,
                               SteadyTime now) const;
    static std::string stickyKey(const std::string& client, const ExitChoice& choice,
                                 const std::string& host);

    const std::chrono::minutes m_sticky;
    const std::chrono::milliseconds m_failedRest;
    const std::size_t m_mostTries;
    std::shared_ptr<const GatewayExits> m_exits;
    std::map<std::string, Record, std::less<>> m_records; // by endpoint
    std::unordered_map<std::string, Sticky> m_stickies;
    std::list<std::string> m_stickyAge; // keys, oldest first
    std::uint64_t m_turn = 0;           // turns the ties and the rotation
};

} // namespace tessivar::service::gateway
