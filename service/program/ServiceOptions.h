#pragma once

#include "ServiceLimits.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The service's settings: the command line over `name = value` lines of
// $XDG_CONFIG_HOME/tessivar/service.conf over the defaults. Parsing only checks the form of each
// value; whether files can be opened is found out later, in the order the program starts.
namespace tessivar::service {

// Public judges, best first: two environment dumps, a JSON echo, and a service that only tells
// the caller's address, for when none of the others answers.
inline const std::vector<std::string> DefaultCheckUrls{
    "http://azenv.net/", "http://www.proxy-listen.de/azenv.php",
    "http://httpbin.org/get?show_env=1", "http://api.ipify.org/"};
// A public HTTPS service that answers the caller's address. "none" turns the HTTPS check off.
inline constexpr const char* DefaultCheckTlsUrl = "https://api.ipify.org/";
// The bundled database's own npm package, through jsDelivr's npm mirror.
inline constexpr const char* DefaultCountryDatabaseUrl =
    "https://cdn.jsdelivr.net/npm/@ip-location-db/geo-whois-asn-country-mmdb/"
    "geo-whois-asn-country.mmdb";

// Where Debian's geoipupdate keeps the GeoLite2 Country database it renews with the user's own
// free account. When it is there and --country-database is not given, it is used in place of the
// bundled database.
inline constexpr const char* SystemCountryDatabase = "/var/lib/GeoIP/GeoLite2-Country.mmdb";

// A gateway port bound to one country: --gateway-country CC=HOST:PORT.
struct GatewayCountryPort
{
    std::string country; // upper case
    std::string host;
    std::uint16_t port = 0;
};

struct ServiceOptions
{
    std::string listenHost = limits::DefaultListenHost; // a numeric IPv4 or IPv6 address
    std::uint16_t listenPort = limits::DefaultListenPort;
    std::optional<std::filesystem::path> sources; // nothing: the built-in sources
    std::filesystem::path countryDatabase;        // the bundled one unless given
    bool countryDatabaseGiven = false;
    // The system's database (SystemCountryDatabase) when it exists and none was given: tried
    // before countryDatabase.
    std::optional<std::filesystem::path> systemCountryDatabase;
    std::string countryDatabaseUrl = DefaultCountryDatabaseUrl; // empty: never downloaded
    std::chrono::hours countryDatabaseMaxAge = limits::DefaultCountryDatabaseMaxAge;
    std::string fetchProxy;           // empty: the proxy the environment names
    std::string fetchProxyFrom;       // "--fetch-proxy" or "service.conf", for the status page
    std::filesystem::path configFile; // service.conf, read or not
    std::filesystem::path stateDir;
    std::optional<std::filesystem::path> listsDir;
    std::vector<std::string> checkUrls = DefaultCheckUrls; // judges, best first
    std::string checkTlsUrl = DefaultCheckTlsUrl;          // empty: no HTTPS check
    std::optional<std::filesystem::path> checkCaFile;
    std::optional<std::string> judgeSecret; // nothing: a random one for this process
    // Holds the secret instead, out of sight of other local users; read at start.
    std::optional<std::filesystem::path> judgeSecretFile;
    unsigned concurrency = limits::DefaultConcurrency;
    unsigned connectionsPerClient = limits::DefaultConnectionsPerClient;
    unsigned heldPerClient = limits::DefaultHeldPerClient;
    std::chrono::milliseconds connectTimeout = limits::DefaultConnectTimeout;
    std::chrono::milliseconds timeout = limits::DefaultCheckTimeout;
    std::chrono::minutes maxAge = limits::DefaultMaxAge;
    std::chrono::minutes refresh = limits::DefaultRefresh;
    bool allowPrivateAddresses = false;
    // The gateway's port for clients that choose the country by their user name; nothing: off.
    std::optional<std::pair<std::string, std::uint16_t>> gateway{
        std::pair<std::string, std::uint16_t>{limits::DefaultGatewayHost,
                                              limits::DefaultGatewayPort}};
    bool gatewayGiven = false; // --gateway given, on the command line or in service.conf
    std::vector<GatewayCountryPort> gatewayCountries;
    // Holds the password every gateway client must give; required off loopback.
    std::optional<std::filesystem::path> gatewayPasswordFile;
    std::chrono::minutes gatewaySticky = limits::DefaultGatewaySticky; // 0: always rotate
    bool once = false;
    // --listen on the command line: a --once run serves only then.
    bool listenGiven = false;
};

// Where the defaults come from; the program fills it from its environment, tests by hand.
struct OptionEnvironment
{
    std::string home;          // $HOME
    std::string xdgConfigHome; // empty when unset
    std::string xdgStateHome;  // empty when unset
    std::filesystem::path executableDir;
    std::filesystem::path systemCountryDatabase; // SystemCountryDatabase; empty: none
};

struct ParsedOptions
{
    enum class Action
    {
        Run,
        Help,
        Version
    };
    Action action = Action::Run;
    ServiceOptions options;
    // Lines to print on start: secrets that other local users can read where they were given.
    std::vector<std::string> warnings;
};

// A bad option or configuration line; what() is the one line the user sees (exit status 2).
class OptionsError final : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The one check every URL-valued option goes through: one of `schemes` (lower case, matched in
// any case), a host (a name, an IPv4 address or a bracketed IPv6 one), an optional port 1..65535,
// and no spaces or control characters anywhere. A URL that fails would only make every transfer
// fail later, so it is refused at start. Returns the value; throws OptionsError naming --option.
std::string checkedUrlOption(std::string_view option, const std::string& value,
                             std::initializer_list<std::string_view> schemes);

// args excludes the program name.
ParsedOptions parseServiceOptions(const std::vector<std::string>& args,
                                  const OptionEnvironment& environment);

std::filesystem::path configFilePath(const OptionEnvironment& environment);

std::string serviceUsage();

} // namespace tessivar::service
