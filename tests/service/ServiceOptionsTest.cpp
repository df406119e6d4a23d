#include "ServiceOptions.h"

#include "CoreTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace tessivar::service {
namespace {

using namespace std::chrono_literals;

class ServiceOptionsTest : public ::testing::Test
{
protected:
    ServiceOptionsTest()
    {
        env.home = (dir.path() / "home").string();
        env.executableDir = "/opt/tessivar/bin";
    }

    void writeConfig(const std::string& text)
    {
        const auto file = configFilePath(env);
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }

    ServiceOptions parse(const std::vector<std::string>& args)
    {
        return parseServiceOptions(args, env).options;
    }

    std::string error(const std::vector<std::string>& args)
    {
        try {
            parseServiceOptions(args, env);
        } catch (const OptionsError& e) {
            return e.what();
        }
        return "(accepted)";
    }

    testing::TempDir dir;
    OptionEnvironment env;
};

// The README's table of the service's options: each option's default as the table writes it,
// by option name. A row naming two options ("`--a N` / `--b N`", "5 / 10") gives each its half;
// where the default is written with a value in backquotes, the last of them is the value.
std::map<std::string, std::string> readmeDefaults()
{
    std::ifstream in(TESSIVAR_README);
    const auto cells = [](const std::string& line) {
        std::vector<std::string> result;
        std::size_t at = 1;
        while (at < line.size()) {
            const std::size_t bar = line.find('|', at);
            if (bar == std::string::npos)
                break;
            std::string cell = line.substr(at, bar - at);
            cell.erase(0, cell.find_first_not_of(' '));
            cell.erase(cell.find_last_not_of(' ') + 1);
            result.push_back(cell);
            at = bar + 1;
        }
        return result;
    };
    const auto halves = [](const std::string& text) {
        std::vector<std::string> parts;
        std::size_t at = 0;
        for (std::size_t slash; (slash = text.find(" / ", at)) != std::string::npos; at = slash + 3)
            parts.push_back(text.substr(at, slash - at));
        parts.push_back(text.substr(at));
        return parts;
    };
    const auto value = [](const std::string& text) {
        const std::size_t close = text.rfind('`');
        if (close == std::string::npos || close == 0)
            return text;
        const std::size_t open = text.rfind('`', close - 1);
        return open == std::string::npos ? text : text.substr(open + 1, close - open - 1);
    };

    std::map<std::string, std::string> defaults;
    bool inTable = false;
    for (std::string line; std::getline(in, line);) {
        if (line == "| option | default | meaning |") {
            inTable = true;
            continue;
        }
        if (!inTable || line.starts_with("|---"))
            continue;
        if (!line.starts_with("|"))
            break;
        const std::vector<std::string> row = cells(line);
        if (row.size() < 2)
            continue;
        const std::vector<std::string> names = halves(row[0]);
        const std::vector<std::string> values =
            names.size() > 1 ? halves(row[1]) : std::vector<std::string>{row[1]};
        for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
            const std::string name = value(names[i]);
            defaults[name.substr(0, name.find(' '))] = value(values[i]);
        }
    }
    return defaults;
}

TEST_F(ServiceOptionsTest, DefaultsFollowTheTable)
{
    const std::map<std::string, std::string> table = readmeDefaults();
    const ServiceOptions o = parse({});
    const auto none = [](const auto& given) {
        return given ? std::string("given") : std::string("none");
    };
    const auto onOff = [](bool on) { return std::string(on ? "on" : "off"); };
    const std::string home = env.home;
    const std::pair<std::string, std::string> defaults[] = {
        {"--listen", o.listenHost + ":" + std::to_string(o.listenPort)},
        {"--country-database", o.countryDatabase.string()},
        {"--country-database-url", o.countryDatabaseUrl},
        {"--country-database-max-age", std::to_string(o.countryDatabaseMaxAge / 24h)},
        {"--state-dir", "~/" + o.stateDir.lexically_relative(home).string()},
        {"--lists-dir", none(o.listsDir)},
        {"--check-tls-url", o.checkTlsUrl},
        {"--check-ca-file", none(o.checkCaFile)},
        {"--judge-secret-file", none(o.judgeSecretFile)},
        {"--concurrency", std::to_string(o.concurrency)},
        {"--connections-per-client", std::to_string(o.connectionsPerClient)},
        {"--held-per-client", std::to_string(o.heldPerClient)},
        {"--connect-timeout", std::to_string(o.connectTimeout / 1s)},
        {"--timeout", std::to_string(o.timeout / 1s)},
        {"--max-age", std::to_string(o.maxAge / 1min)},
        {"--refresh", std::to_string(o.refresh / 1min)},
        {"--allow-private-addresses", onOff(o.allowPrivateAddresses)},
        {"--once", onOff(o.once)},
        {"--gateway", o.gateway->first + ":" + std::to_string(o.gateway->second)},
        {"--gateway-country", o.gatewayCountries.empty() ? "none" : "given"},
        {"--gateway-password-file", none(o.gatewayPasswordFile)},
        {"--gateway-sticky", std::to_string(o.gatewaySticky / 1min)},
    };
    for (const auto& [option, parsed] : defaults) {
        SCOPED_TRACE(option);
        ASSERT_TRUE(table.count(option)) << "the README's table of options has no row for it";
        std::string written = table.at(option);
        if (option == "--country-database") // relative to the program's folder
            written = (env.executableDir /
                       std::filesystem::path(written).lexically_relative("<program dir>"))
                          .lexically_normal()
                          .string();
        EXPECT_EQ(written, parsed);
    }
    // What the table says in words rather than as a value.
    EXPECT_FALSE(o.sources) << "the built-in list";
    EXPECT_EQ(o.checkUrls, DefaultCheckUrls) << "the public judges";
    EXPECT_FALSE(o.judgeSecret) << "random for each start";
    EXPECT_EQ(configFilePath(env), dir.path() / "home/.config/tessivar/service.conf");
}

TEST_F(ServiceOptionsTest, XdgDirectoriesMoveConfigAndState)
{
    env.xdgConfigHome = (dir.path() / "cfg").string();
    env.xdgStateHome = (dir.path() / "st").string();
    EXPECT_EQ(configFilePath(env), dir.path() / "cfg/tessivar/service.conf");
    EXPECT_EQ(parse({}).stateDir, dir.path() / "st/tessivar");
    env.xdgStateHome = "relative/is/ignored";
    EXPECT_EQ(parse({}).stateDir, dir.path() / "home/.local/state/tessivar");
}

TEST_F(ServiceOptionsTest, CommandLineWinsOverConfigFileWhichWinsOverDefaults)
{
    writeConfig("# service settings\n"
                "listen = 127.0.0.1:9000\n"
                "concurrency = 64   # fewer\n"
                "max-age = 5\n"
                "once = true\n"
                "\n"
                "lists-dir = /srv/lists\n");
    const ServiceOptions o =
        parse({"--concurrency", "8", "--listen=127.0.0.2:0", "--timeout", "0.5",
               "--allow-private-addresses", "--once=false", "--held-per-client", "0"});
    EXPECT_EQ(o.concurrency, 8u); // both: the command line
    EXPECT_EQ(o.listenHost, "127.0.0.2");
    EXPECT_EQ(o.listenPort, 0);
    EXPECT_FALSE(o.once);
    EXPECT_EQ(o.maxAge, 5min); // the file only
    EXPECT_EQ(o.listsDir, "/srv/lists");
    EXPECT_EQ(o.timeout, 500ms); // the command line only
    EXPECT_TRUE(o.allowPrivateAddresses);
    EXPECT_EQ(o.refresh, 30min); // neither
    EXPECT_EQ(o.heldPerClient, 0u);
}

// Country ports add up within one place; the command line's replace the file's.
TEST_F(ServiceOptionsTest, GatewayPortsComeFromTheFileOrTheCommandLine)
{
    writeConfig("gateway = off\ngateway-country = de=127.0.0.1:8650\n"
                "gateway-country = FR=[::1]:8651\ngateway-sticky = 0\n");
    const ServiceOptions file = parse({});
    EXPECT_FALSE(file.gateway);
    ASSERT_EQ(file.gatewayCountries.size(), 2u);
    EXPECT_EQ(file.gatewayCountries[0].country, "DE");
    EXPECT_EQ(file.gatewayCountries[1].host, "::1");
    EXPECT_EQ(file.gatewayCountries[1].port, 8651);
    EXPECT_EQ(file.gatewaySticky, 0min);

    const ServiceOptions both =
        parse({"--gateway", "127.0.0.2:0", "--gateway-country", "jp=127.0.0.1:8652"});
    EXPECT_EQ(both.gateway, (std::pair<std::string, std::uint16_t>{"127.0.0.2", 0}));
    ASSERT_EQ(both.gatewayCountries.size(), 1u);
    EXPECT_EQ(both.gatewayCountries[0].country, "JP");
}

// geoipupdate's database is the base only where it is, and only while no database is named.
TEST_F(ServiceOptionsTest, TheSystemCountryDatabaseIsTriedOnlyWhereItIsAndNoneIsGiven)
{
    const auto system = dir.path() / "GeoLite2-Country.mmdb";
    env.systemCountryDatabase = system;
    EXPECT_FALSE(parse({}).systemCountryDatabase) << "not there";
    std::ofstream(system) << "database";
    EXPECT_EQ(parse({}).systemCountryDatabase, system);
    EXPECT_FALSE(parse({"--country-database", "/srv/own.mmdb"}).systemCountryDatabase);
    writeConfig("country-database = /srv/own.mmdb\n");
    EXPECT_FALSE(parse({}).systemCountryDatabase);
    env.systemCountryDatabase.clear();
    std::filesystem::remove(configFilePath(env));
    EXPECT_FALSE(parse({}).systemCountryDatabase);
}

TEST_F(ServiceOptionsTest, ConfigFileMayStartWithAByteOrderMarkAndHoldHashesInValues)
{
    writeConfig("\xEF\xBB\xBFstate-dir = /srv/cfg#state\n"
                "  # an indented comment\n"
                "lists-dir = /srv/lists # where nginx looks\n"
                "check-url = http://127.0.0.1:9000/judge#frag\t# tab before the comment\n");
    const ServiceOptions o = parse({});
    EXPECT_EQ(o.stateDir, "/srv/cfg#state");
    EXPECT_EQ(o.listsDir, "/srv/lists");
    EXPECT_EQ(o.checkUrls, std::vector<std::string>{"http://127.0.0.1:9000/judge#frag"});
}

TEST_F(ServiceOptionsTest, UrlCheckAcceptsWhatATransferCanUse)
{
    for (const char* url : {"http://127.0.0.1/", "HTTP://Example.org", "http://[::1]:8080/judge",
                            "http://user:secret@judge.example:80/x?y=1#z", "http://a_b.example"})
        EXPECT_EQ(checkedUrlOption("check-url", url, {"http"}), url);
    EXPECT_EQ(checkedUrlOption("fetch-proxy", "socks5://127.0.0.1:1080", {"http", "socks5"}),
              "socks5://127.0.0.1:1080");
}

// The file names the whole chain on one line; the command line's judges replace it.
TEST_F(ServiceOptionsTest, JudgesFormAChain)
{
    writeConfig("check-url = http://127.0.0.2/a   http://127.0.0.3/b\n");
    EXPECT_EQ(parse({}).checkUrls,
              (std::vector<std::string>{"http://127.0.0.2/a", "http://127.0.0.3/b"}));
    EXPECT_EQ(
        parse({"--check-url", "http://127.0.0.4/c", "--check-url=http://127.0.0.5/d"}).checkUrls,
        (std::vector<std::string>{"http://127.0.0.4/c", "http://127.0.0.5/d"}));
    EXPECT_EQ(parse({"--check-tls-url", "none"}).checkTlsUrl, "");
    EXPECT_EQ(parse({"--check-tls-url", "https://127.0.0.3:8443/"}).checkTlsUrl,
              "https://127.0.0.3:8443/");
}

TEST_F(ServiceOptionsTest, HelpAndVersionAnswerBeforeABadConfigFile)
{
    writeConfig("no equals sign here\n");
    EXPECT_EQ(parseServiceOptions({"--help"}, env).action, ParsedOptions::Action::Help);
    EXPECT_EQ(parseServiceOptions({"--once", "--version"}, env).action,
              ParsedOptions::Action::Version);
    EXPECT_NE(serviceUsage().find("--allow-private-addresses"), std::string::npos);
}

struct BadCase
{
    const char* name;
    std::vector<std::string> args;
    const char* config; // written when not null
    const char* mentions;
};

void PrintTo(const BadCase& c, std::ostream* os)
{
    *os << c.name;
}

class BadOptionsTest : public ServiceOptionsTest, public ::testing::WithParamInterface<BadCase>
{
};

TEST_P(BadOptionsTest, RefusedWithOneLineNamingTheProblem)
{
    const BadCase& c = GetParam();
    if (c.config)
        writeConfig(c.config);
    const std::string message = error(c.args);
    EXPECT_NE(message, "(accepted)");
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    EXPECT_NE(message.find(c.mentions), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(
    Options, BadOptionsTest,
    ::testing::Values(
        BadCase{"UnknownOption", {"--colour"}, nullptr, "--colour"},
        BadCase{"StrayWord", {"extra"}, nullptr, "extra"},
        BadCase{"MissingValue", {"--sources"}, nullptr, "--sources"},
        BadCase{"ListenWithoutPort", {"--listen", "127.0.0.1"}, nullptr, "127.0.0.1"},
        BadCase{"ListenPortTooBig", {"--listen", "127.0.0.1:65536"}, nullptr, "65536"},
        BadCase{"ListenHostName", {"--listen", "localhost:80"}, nullptr, "localhost"},
        BadCase{"ConcurrencyZero", {"--concurrency", "0"}, nullptr, "--concurrency"},
        BadCase{"ConcurrencyWord", {"--concurrency", "many"}, nullptr, "many"},
        BadCase{"NoConnectionsPerClient",
                {"--connections-per-client", "0"},
                nullptr,
                "--connections-per-client"},
        BadCase{"TimeoutNegative", {"--timeout", "-1"}, nullptr, "--timeout"},
        BadCase{"ConnectTimeoutJunk", {"--connect-timeout", "5s"}, nullptr, "5s"},
        BadCase{"MaxAgeZero", {"--max-age", "0"}, nullptr, "--max-age"},
        BadCase{"RefreshFraction", {"--refresh", "1.5"}, nullptr, "--refresh"},
        BadCase{"CheckUrlHttps", {"--check-url", "https://127.0.0.1/"}, nullptr, "https://"},
        BadCase{"CheckUrlNoHost", {"--check-url", "http:///x"}, nullptr, "--check-url"},
        BadCase{"CheckUrlUserButNoHost", {"--check-url", "http://u@:80/"}, nullptr, "--check-url"},
        BadCase{"CheckUrlCrLf", {"--check-url=http://127.0.0.1/\r\nX: y"}, nullptr, "\\x0d"},
        BadCase{"CheckUrlSpace", {"--check-url", "http://127.0.0.1/a b"}, nullptr, "--check-url"},
        BadCase{"CheckUrlTab", {"--check-url", "http://127.0.0.1/\t"}, nullptr, "--check-url"},
        BadCase{"CheckUrlNoScheme", {"--check-url", "127.0.0.1/judge"}, nullptr, "--check-url"},
        BadCase{"CheckUrlHostJunk", {"--check-url", "http://a%2f/"}, nullptr, "--check-url"},
        BadCase{"CheckUrlPortZero", {"--check-url", "http://127.0.0.1:0/"}, nullptr, "--check-url"},
        BadCase{"CheckUrlPortWord", {"--check-url", "http://h:http/"}, nullptr, "--check-url"},
        BadCase{"CheckUrlBadIpv6", {"--check-url", "http://[::g]/"}, nullptr, "--check-url"},
        BadCase{"ConfigCheckUrlNoHost", {}, "check-url = http://\n", "--check-url"},
        BadCase{"ConfigChainWithHttps",
                {},
                "check-url = http://127.0.0.2/ https://127.0.0.3/\n",
                "service.conf:1"},
        BadCase{"CheckTlsUrlPlainHttp",
                {"--check-tls-url", "http://127.0.0.3/"},
                nullptr,
                "http://127.0.0.3/"},
        BadCase{"JudgeSecretShort", {"--judge-secret", "short"}, nullptr, "--judge-secret"},
        BadCase{"FlagWithJunkValue", {"--once=maybe"}, nullptr, "maybe"},
        BadCase{"ConfigUnknownName", {}, "colour = blue\n", "service.conf:1"},
        BadCase{"ConfigBadValue", {}, "\nconcurrency = lots\n", "service.conf:2"},
        BadCase{"ConfigNoEquals", {}, "once\n", "service.conf:1"},
        BadCase{"ConfigFlagNotBoolean", {}, "allow-private-addresses = sure\n", "sure"},
        BadCase{"GatewayHostName", {"--gateway", "localhost:8643"}, nullptr, "--gateway"},
        BadCase{"GatewayCountryUnknown",
                {"--gateway-country", "XX=127.0.0.1:8650"},
                nullptr,
                "XX=127.0.0.1:8650"},
        BadCase{"GatewayCountryWithoutPort",
                {"--gateway-country", "DE=127.0.0.1"},
                nullptr,
                "--gateway-country"},
        BadCase{"GatewayStickyNegative", {"--gateway-sticky", "-1"}, nullptr, "--gateway-sticky"}),
    [](const auto& info) { return std::string(info.param.name); });

// Where a secret was given decides whether other local users can read it, and so the warning.
struct SecretCase
{
    const char* name;
    std::vector<std::string> args;
    const char* config; // written, with mode, when not null
    std::filesystem::perms mode;
    std::vector<const char*> warnings; // each warning line mentions one of these, in order
};

void PrintTo(const SecretCase& c, std::ostream* os)
{
    *os << c.name;
}

class SecretWarnings : public ServiceOptionsTest, public ::testing::WithParamInterface<SecretCase>
{
};

TEST_P(SecretWarnings, SayWhereOthersCanReadThem)
{
    const SecretCase& c = GetParam();
    if (c.config) {
        writeConfig(c.config);
        std::filesystem::permissions(configFilePath(env), c.mode);
    }
    const auto parsed = parseServiceOptions(c.args, env);
    ASSERT_EQ(parsed.warnings.size(), c.warnings.size())
        << ::testing::PrintToString(parsed.warnings);
    for (std::size_t i = 0; i < c.warnings.size(); ++i) {
        EXPECT_NE(parsed.warnings[i].find(c.warnings[i]), std::string::npos) << parsed.warnings[i];
        EXPECT_EQ(parsed.warnings[i].find('\n'), std::string::npos) << parsed.warnings[i];
    }
}

using std::filesystem::perms;
constexpr perms OwnerOnly = perms::owner_read | perms::owner_write;
constexpr perms GroupToo = OwnerOnly | perms::group_read;
constexpr perms Everyone = GroupToo | perms::others_read;

INSTANTIATE_TEST_SUITE_P(
    Options, SecretWarnings,
    ::testing::Values(
        SecretCase{"JudgeSecretOnTheCommandLine",
                   {"--judge-secret", "0123456789abcdef"},
                   nullptr,
                   {},
                   {"--judge-secret-file"}},
        SecretCase{"ProxyPasswordOnTheCommandLine",
                   {"--fetch-proxy", "http://me:pw@127.0.0.1:3128/"},
                   nullptr,
                   {},
                   {"fetch-proxy = URL"}},
        SecretCase{"ProxyUserWithoutPassword",
                   {"--fetch-proxy", "http://me@127.0.0.1:3128/"},
                   nullptr,
                   {},
                   {}},
        SecretCase{"SecretFileNamedOnTheCommandLine",
                   {"--judge-secret-file", "/etc/tessivar-secret"},
                   nullptr,
                   {},
                   {}},
        SecretCase{"PrivateConfigFile",
                   {},
                   "judge-secret = 0123456789abcdef\nfetch-proxy = socks5://a:b@127.0.0.1:1080\n",
                   OwnerOnly,
                   {}},
        SecretCase{"ConfigFileReadByTheGroup",
                   {},
                   "fetch-proxy = socks5://a:b@127.0.0.1:1080\n",
                   GroupToo,
                   {"chmod 600"}},
        SecretCase{"ConfigFileReadByEveryone",
                   {},
                   "judge-secret = 0123456789abcdef\n",
                   Everyone,
                   {"judge-secret"}},
        SecretCase{"ConfigFileReadByEveryoneWithoutASecret",
                   {},
                   "concurrency = 10\nfetch-proxy = http://127.0.0.1:3128/\n",
                   Everyone,
                   {}},
        SecretCase{"BothPlaces",
                   {"--judge-secret", "0123456789abcdef"},
                   "fetch-proxy = http://a:b@127.0.0.1:3128/\n",
                   Everyone,
                   {"--judge-secret", "fetch-proxy"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceOptionsTest, TheLastGivenJudgeSecretWins)
{
    const auto file = dir.path() / "secret";
    writeConfig("judge-secret = 0123456789abcdef\n");
    std::filesystem::permissions(configFilePath(env), OwnerOnly);
    ServiceOptions o = parse({"--judge-secret-file", file.string()});
    EXPECT_EQ(o.judgeSecretFile, file);
    EXPECT_FALSE(o.judgeSecret);
    writeConfig("judge-secret-file = " + file.string() + "\n");
    o = parse({"--judge-secret", "fedcba9876543210"});
    EXPECT_FALSE(o.judgeSecretFile);
    EXPECT_EQ(o.judgeSecret, "fedcba9876543210");
}

} // namespace
} // namespace tessivar::service
