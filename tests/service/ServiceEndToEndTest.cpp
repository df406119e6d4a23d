// tessivar-service end to end: the built program in a loopback world of fake proxies, a source
// server and a test country database; its lists read from files, from its HTTP side, through
// tessivar-search, and through nginx serving its list files.

#include "ChildProcess.h"
#include "CurlGet.h"
#include "MadeUpHost.h"
#include "ProxyWorld.h"
#include "ScriptedServer.h"
#include "SourceServer.h"
#include "TlsFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tessivar::test::ChildProcess;
using tessivar::test::curlGet;
using tessivar::test::CurlGetOptions;
using tessivar::test::EchoServer;
using tessivar::test::FakeJudge;
using tessivar::test::FakeProxyKind;
using tessivar::test::FakeProxyOptions;
using tessivar::test::FakeProxyTurn;
using tessivar::test::Fetched;
using tessivar::test::ProxyWorld;
using tessivar::test::SourceServer;

std::string readFile(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& file, const std::string& text)
{
    std::ofstream(file, std::ios::binary) << text;
}

// The entries of a list (every line but the comment lines), in order.
std::vector<std::string> entriesOf(const std::string& list)
{
    std::vector<std::string> entries;
    std::istringstream lines(list);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.starts_with("#")) {
            entries.push_back(line);
        }
    }
    return entries;
}

std::set<std::string> asSet(const std::vector<std::string>& entries)
{
    return {entries.begin(), entries.end()};
}

// Waits until `done` holds, polling; false after the timeout.
template <typename Condition> bool eventually(Condition done, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A port on `host` that was free a moment ago, for programs that cannot be told to pick one.
unsigned short freePort(const char* host)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, host, &address.sin_addr);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// The world: German proxies on 127.10.0.0/16 of every kind, French ones on 127.20.0.0/16, slow
// Polish ones on 127.30.0.0/16, and one source per type listing them. The service itself and the
// judge sit on 127.0.0.2, so the service's own address (127.0.0.1, where its requests come from)
// never shows up in the Host line of a check.
struct World
{
    fs::path dir;
    std::unique_ptr<ProxyWorld> proxies = std::make_unique<ProxyWorld>();
    std::unique_ptr<SourceServer> sources = std::make_unique<SourceServer>();
    fs::path sourcesFile;
    fs::path countryDatabase;

    std::size_t elite, slowElite, via, transparent, tunnel, socks4, socks5, frenchSocks5,
        frenchHttp, polishSlow1, polishSlow2, selfAnswering;
    std::vector<std::size_t> italianGood; // four good Italian proxies and one that stalls
    std::size_t italianStalling;
    std::vector<std::size_t> broken; // lying, refusing, closing, stalling
    std::string httpList;            // what /http.txt serves
    std::size_t httpCandidates = 0;  // how many it lists

    explicit World(fs::path directory) : dir(std::move(directory))
    {
        fs::create_directories(dir);
        using K = FakeProxyKind;
        elite = proxies->add("127.10.0.1", {K::Forwarding, 0ms, {}});
        slowElite = proxies->add("127.10.0.2", {K::Forwarding, 400ms, {}});
        via = proxies->add("127.10.0.3", {K::Forwarding, 0ms, {"Via: 1.1 cache.example"}});
        transparent =
            proxies->add("127.10.0.4", {K::Forwarding, 0ms, {"X-Forwarded-For: {client}"}});
        tunnel = proxies->add("127.10.0.5", {K::ConnectOnly, 0ms, {}});
        socks4 = proxies->add("127.10.0.6", {K::Socks4, 0ms, {}});
        socks5 = proxies->add("127.10.0.7", {K::Socks5, 0ms, {}});
        broken.push_back(proxies->add("127.10.0.8", {K::Lying, 0ms, {}}));
        broken.push_back(proxies->add("127.10.0.9", {K::Refusing, 0ms, {}}));
        broken.push_back(proxies->add("127.10.0.10", {K::Closing, 0ms, {}}));
        broken.push_back(proxies->add("127.10.0.11", {K::Stalling, 0ms, {}}));
        frenchSocks5 = proxies->add("127.20.0.1", {K::Socks5, 0ms, {}});
        frenchHttp = proxies->add("127.20.0.2", {K::Forwarding, 0ms, {}});
        // Every check of a Polish proxy takes a while: time for a request to arrive before any.
        polishSlow1 = proxies->add("127.30.0.1", {K::Forwarding, 700ms, {}});
        polishSlow2 = proxies->add("127.30.0.2", {K::Forwarding, 700ms, {}});
        // Answers the check itself, claiming a French address.
        FakeProxyOptions liar{K::SelfAnswering, 0ms, {}};
        liar.claimedAddress = "127.20.0.66";
        selfAnswering = proxies->add("127.10.0.12", liar);
        for (int i = 1; i <= 4; ++i) {
            italianGood.push_back(
                proxies->add("127.50.0." + std::to_string(i), {K::Forwarding, 0ms, {}}));
        }
        italianStalling = proxies->add("127.50.0.5", {K::Stalling, 0ms, {}});

        const auto list = [&](std::vector<std::size_t> members) {
            std::string text = "# fresh proxies\n<tr><td>ip</td><td>port</td></tr>\n";
            for (std::size_t proxy : members) {
                text += endpoint(proxy) + "\n";
            }
            return text;
        };
        const std::size_t lying = broken[0], refusing = broken[1], closing = broken[2],
                          stalling = broken[3];
        std::vector<std::size_t> http{
            slowElite,  elite,       via,         transparent,   lying,          refusing,
            frenchHttp, polishSlow1, polishSlow2, selfAnswering, italianStalling};
        http.insert(http.end(), italianGood.begin(), italianGood.end());
        httpList = list(http);
        httpCandidates = http.size();
        sources->setBody("/http.txt", httpList);
        sources->setBody("/https.txt", list({tunnel, closing}));
        sources->setBody("/socks4.txt", list({socks4}));
        sources->setBody("/socks5.txt", list({socks5, stalling, frenchSocks5}));
        sourcesFile = dir / "sources.txt";
        writeFile(sourcesFile, "# the test world\n" + sources->url("/http.txt") + " http\n" +
                                   sources->url("/https.txt") + " https\n" +
                                   sources->url("/socks4.txt") + " socks4\n" +
                                   sources->url("/socks5.txt") + " socks5\n");
        for (std::size_t proxy = 0; proxy < proxies->size(); ++proxy) {
            endpoints.push_back(proxies->endpoint(proxy));
        }
        countryDatabase = dir / "country.mmdb";
        tessivar::test::writeCountryDatabase(countryDatabase,
                                             {{"127.10.0.0/16", "DE"},
                                              {"127.20.0.0/16", "FR"},
                                              {"127.30.0.0/16", "PL"},
                                              {"127.50.0.0/16", "IT"},
                                              {"127.60.0.0/16", "NL"}},
                                             dir / "logs");
    }

    std::vector<std::string> endpoints;

    std::string endpoint(std::size_t proxy) const
    {
        return proxy < endpoints.size() ? endpoints[proxy] : proxies->endpoint(proxy);
    }

    // Takes the sources and every proxy away: nothing the service knew can be reached.
    void shutDown()
    {
        sources.reset();
        proxies.reset();
    }

    // Arguments every run shares; short timeouts keep a round to a second or two.
    std::vector<std::string> serviceArgs(const std::string& stateDir) const
    {
        return {"--sources",          sourcesFile.string(),
                "--country-database", countryDatabase.string(),
                "--state-dir",        stateDir,
                "--connect-timeout",  "1",
                "--timeout",          "1.5",
                "--check-tls-url",    "none"};
    }

    std::map<std::string, std::string> environment() const
    {
        return {{"HOME", (dir / "home").string()},
                {"XDG_CONFIG_HOME", (dir / "config").string()},
                {"XDG_STATE_HOME", (dir / "state-home").string()},
                {"http_proxy", ""},
                {"HTTP_PROXY", ""}};
    }
};

fs::path freshDirectory(const std::string& name)
{
    const fs::path dir = fs::path(TESSIVAR_TEST_WORK_DIR) / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// --- One `--once` round in the world, shared by the tests that read what it wrote ---

class OnceRound : public testing::Test
{
protected:
    // Run once for every suite built on this fixture; the world stays up to the end of the run.
    static void SetUpTestSuite()
    {
        if (s_world) {
            return;
        }
        testing::AddGlobalTestEnvironment(new Cleanup);
        s_world = new World(freshDirectory("once"));
        s_judge = new FakeJudge("127.0.0.2");
        // HTTPS through the proxies, verified against a test CA: without it, nothing is https.
        s_certificates = new tessivar::test::TestCertificates(s_world->dir / "tls", "127.0.0.3");
        s_target = new tessivar::test::FakeTlsTarget("127.0.0.3", s_certificates->targetCertificate,
                                                     s_certificates->targetKey);
        s_lists = s_world->dir / "lists";
        std::vector<std::string> args = s_world->serviceArgs((s_world->dir / "state").string());
        // Port 0: the round must not depend on the built-in port being free.
        args.insert(args.end(), {"--once", "--listen", "127.0.0.1:0", "--allow-private-addresses",
                                 "--lists-dir", s_lists.string(), "--check-url", s_judge->url(),
                                 "--check-tls-url", s_target->url(), "--check-ca-file",
                                 s_certificates->caFile.string()});
        const auto result = tessivar::test::runProgram(
            TESSIVAR_SERVICE_PROGRAM, args, s_world->dir / "logs", 60s, s_world->environment());
        s_exitStatus = result.exitStatus;
        s_err = result.err;
    }

    void SetUp() override { ASSERT_EQ(s_exitStatus, 0) << s_err; }

    static std::string list(const std::string& type, const std::string& country)
    {
        return readFile(s_lists / type / (country + ".txt"));
    }

    struct Cleanup : testing::Environment
    {
        void TearDown() override
        {
            delete s_target;
            delete s_certificates;
            delete s_judge;
            delete s_world;
            s_judge = nullptr;
            s_world = nullptr;
        }
    };

    static inline World* s_world = nullptr;
    static inline FakeJudge* s_judge = nullptr;
    static inline tessivar::test::TestCertificates* s_certificates = nullptr;
    static inline tessivar::test::FakeTlsTarget* s_target = nullptr;
    static inline fs::path s_lists;
    static inline int s_exitStatus = -1;
    static inline std::string s_err;
};

TEST_F(OnceRound, ListsExactlyTheWorkingProxiesPerCountryAndType)
{
    const World& w = *s_world;
    const std::vector<std::string> http = entriesOf(list("http", "DE"));
    // The proxy answering itself passes a judge that proves nothing, but its claimed French
    // address is not believed: it stays in Germany.
    EXPECT_EQ(asSet(http), (std::set<std::string>{w.endpoint(w.elite), w.endpoint(w.slowElite),
                                                  w.endpoint(w.via), w.endpoint(w.transparent),
                                                  w.endpoint(w.selfAnswering)}));
    ASSERT_FALSE(http.empty());
    EXPECT_EQ(http.back(), w.endpoint(w.slowElite)) << "fastest first";
    EXPECT_EQ(entriesOf(list("https", "DE")), std::vector<std::string>{w.endpoint(w.tunnel)});
    EXPECT_EQ(entriesOf(list("socks4", "DE")), std::vector<std::string>{w.endpoint(w.socks4)});
    EXPECT_EQ(entriesOf(list("socks5", "DE")), std::vector<std::string>{w.endpoint(w.socks5)});
    EXPECT_EQ(entriesOf(list("socks5", "FR")),
              std::vector<std::string>{w.endpoint(w.frenchSocks5)});
    EXPECT_EQ(entriesOf(list("http", "FR")), std::vector<std::string>{w.endpoint(w.frenchHttp)});
}

TEST_F(OnceRound, TriedTheBrokenProxiesAndListedNoneOfThem)
{
    const World& w = *s_world;
    std::string everything;
    for (const auto& file : fs::recursive_directory_iterator(s_lists)) {
        if (file.is_regular_file()) {
            everything += readFile(file.path());
        }
    }
    for (std::size_t proxy : w.broken) {
        EXPECT_EQ(everything.find(w.endpoint(proxy) + "\n"), std::string::npos)
            << w.endpoint(proxy);
    }
    EXPECT_GE(w.proxies->accepts(w.broken[0]), 1) << "the liar was never asked";
    EXPECT_GE(w.proxies->accepts(w.broken[2]), 1) << "the closing proxy was never asked";
    EXPECT_GE(w.proxies->accepts(w.broken[3]), 1) << "the stalling proxy was never asked";
}

TEST_F(OnceRound, WritesACommentLineForEveryTableCountryWithoutEntries)
{
    for (const char* type : {"http", "https", "socks4", "socks5"}) {
        for (const char* country : {"CN", "US", "GB"}) {
            const std::string body = list(type, country);
            ASSERT_FALSE(body.empty()) << type << "/" << country;
            EXPECT_EQ(body.front(), '#') << type << "/" << country;
            EXPECT_TRUE(entriesOf(body).empty()) << type << "/" << country;
        }
    }
}

// --- nginx serving the list files with the configuration the README shows ---

class NginxServesTheListFiles : public OnceRound
{
protected:
    void SetUp() override
    {
        OnceRound::SetUp();
        const fs::path prefix = s_world->dir / "nginx";
        fs::create_directories(prefix / "temp");
        std::string site = readFile(TESSIVAR_NGINX_LISTS_CONF);
        const std::string listen = "listen 127.0.0.1:8642;";
        const std::string root = "root /var/lib/tessivar/lists;";
        ASSERT_NE(site.find(listen), std::string::npos);
        ASSERT_NE(site.find(root), std::string::npos);
        site.replace(site.find(root), root.size(), "root " + s_lists.string() + ";");
        const std::size_t listenAt = site.find(listen);

        // The port is picked before nginx binds it; another program may take it in between.
        for (int attempt = 0; attempt < 5 && !m_nginx; ++attempt) {
            m_port = freePort("127.0.0.1");
            std::string thisSite = site;
            thisSite.replace(listenAt, listen.size(),
                             "listen 127.0.0.1:" + std::to_string(m_port) + ";");
            const fs::path t = prefix / "temp";
            writeFile(prefix / "nginx.conf",
                      std::string(getuid() == 0 ? "user root;\n" : "") +
                          "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                          "pid " +
                          (prefix / "nginx.pid").string() +
                          ";\n"
                          "error_log " +
                          (prefix / "error.log").string() +
                          ";\n"
                          "events { worker_connections 64; }\n"
                          "http {\n  access_log off;\n"
                          "  client_body_temp_path " +
                          (t / "body").string() +
                          ";\n"
                          "  proxy_temp_path " +
                          (t / "proxy").string() +
                          ";\n"
                          "  fastcgi_temp_path " +
                          (t / "fastcgi").string() +
                          ";\n"
                          "  uwsgi_temp_path " +
                          (t / "uwsgi").string() +
                          ";\n"
                          "  scgi_temp_path " +
                          (t / "scgi").string() + ";\n" + thisSite + "\n}\n");
            auto nginx = std::make_unique<ChildProcess>(
                TESSIVAR_NGINX_PROGRAM,
                std::vector<std::string>{"-p", prefix.string(), "-c",
                                         (prefix / "nginx.conf").string()},
                s_world->dir / "logs");
            const bool up = eventually(
                [&] {
                    return !nginx->running() || curlGet(url("country=DE"), 1s).result == CURLE_OK;
                },
                10s);
            if (up && nginx->running()) {
                m_nginx = std::move(nginx);
            }
        }
        ASSERT_TRUE(m_nginx) << readFile(prefix / "error.log");
    }

    std::string base() const
    {
        return "http://127.0.0.1:" + std::to_string(m_port) + "/proxy_list.txt";
    }
    std::string url(const std::string& query) const { return base() + "?" + query; }

    unsigned short m_port = 0;
    std::unique_ptr<ChildProcess> m_nginx;
};

struct NginxCase
{
    const char* name;
    const char* query;
    long status;
    const char* file; // the list file whose bytes the answer carries, when 200
};

void PrintTo(const NginxCase& c, std::ostream* out)
{
    *out << c.name;
}

class NginxQueries : public NginxServesTheListFiles, public testing::WithParamInterface<NginxCase>
{
};

TEST_P(NginxQueries, MapTheQueryOntoTheListFile)
{
    const NginxCase& c = GetParam();
    const Fetched fetched = curlGet(url(c.query), 5s);
    ASSERT_EQ(fetched.result, CURLE_OK);
    EXPECT_EQ(fetched.status, c.status) << fetched.body;
    if (c.status == 200) {
        EXPECT_EQ(fetched.body, readFile(s_lists / c.file));
        EXPECT_EQ(fetched.contentType, "text/plain; charset=utf-8");
    } else {
        EXPECT_EQ(std::count(fetched.body.begin(), fetched.body.end(), '\n'), 1) << fetched.body;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Queries, NginxQueries,
    testing::Values(NginxCase{"DefaultTypeIsHttp", "country=DE", 200, "http/DE.txt"},
                    NginxCase{"LowerCaseAndType", "country=de&type=socks5", 200, "socks5/DE.txt"},
                    NginxCase{"MixedCaseTypeFirst", "type=https&country=dE", 200, "https/DE.txt"},
                    NginxCase{"TableCountryWithoutEntries", "country=cn", 200, "http/CN.txt"},
                    NginxCase{"LongerCode", "country=DEU", 400, nullptr},
                    NginxCase{"PathInCode", "country=../http/DE", 400, nullptr},
                    NginxCase{"NoCountry", "type=http", 400, nullptr},
                    NginxCase{"UnknownType", "country=DE&type=ftp", 400, nullptr}),
    [](const testing::TestParamInfo<NginxCase>& info) { return std::string(info.param.name); });

TEST_F(NginxServesTheListFiles, CountryWithoutAFileGetsTheCommentLineAlone)
{
    const Fetched fetched = curlGet(url("country=zz&type=socks4"), 5s);
    ASSERT_EQ(fetched.result, CURLE_OK);
    EXPECT_EQ(fetched.status, 200);
    ASSERT_FALSE(fetched.body.empty());
    EXPECT_EQ(fetched.body.front(), '#');
    EXPECT_EQ(std::count(fetched.body.begin(), fetched.body.end(), '\n'), 1) << fetched.body;
    EXPECT_NE(fetched.body.find("ZZ"), std::string::npos) << fetched.body;
}

TEST_F(NginxServesTheListFiles, TessivarSearchReadsTheEntries)
{
    const auto result = tessivar::test::runProgram(
        TESSIVAR_SEARCH_PROGRAM, {"--proxy-list-address", base() + "?type=socks5&country=", "de"},
        s_world->dir / "logs", 30s, s_world->environment());
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out, s_world->endpoint(s_world->socks5) + "\n");
}

TEST(NginxConfiguration, IsTheOneTheReadmeShows)
{
    const std::string readme = readFile(TESSIVAR_README);
    const std::string conf = readFile(TESSIVAR_NGINX_LISTS_CONF);
    ASSERT_FALSE(conf.empty());
    EXPECT_NE(readme.find("```nginx\n" + conf + "```\n"), std::string::npos)
        << "README.md must show service/nginx-lists.conf as it is";
}

// --- The private-address guard ---

TEST(ServiceGuard, WithoutAllowPrivateAddressesNoFakeProxyIsContacted)
{
    World world(freshDirectory("guard"));
    FakeJudge judge("127.0.0.2");
    std::vector<std::string> args = world.serviceArgs((world.dir / "state").string());
    args.insert(args.end(), {"--once", "--listen", "127.0.0.1:0", "--lists-dir",
                             (world.dir / "lists").string(), "--check-url", judge.url()});
    const auto result = tessivar::test::runProgram(TESSIVAR_SERVICE_PROGRAM, args,
                                                   world.dir / "logs", 60s, world.environment());
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(world.proxies->totalAccepts(), 0);
    EXPECT_TRUE(entriesOf(readFile(world.dir / "lists" / "http" / "DE.txt")).empty());
}

// --- The running service ---

class RunningService : public testing::Test
{
protected:
    void SetUp() override { m_world = std::make_unique<World>(freshDirectory(name())); }

    static std::string name()
    {
        return std::string("running-") +
               testing::UnitTest::GetInstance()->current_test_info()->name();
    }

    // Starts the service on 127.0.0.2 with its own /judge as the check target; the port is
    // picked first because the check URL has to name it.
    // judge: the check target instead of the service's own /judge.
    void start(const std::vector<std::string>& extraArgs = {},
               const std::map<std::string, std::string>& extraEnvironment = {},
               const std::string& judge = {})
    {
        for (int attempt = 0; attempt < 5; ++attempt) {
            const unsigned short port = freePort("127.0.0.2");
            m_base = "http://127.0.0.2:" + std::to_string(port);
            std::vector<std::string> args = m_world->serviceArgs((m_world->dir / "state").string());
            args.insert(args.end(), {"--allow-private-addresses", "--listen",
                                     "127.0.0.2:" + std::to_string(port), "--check-url",
                                     judge.empty() ? m_base + "/judge" : judge});
            args.insert(args.end(), extraArgs.begin(), extraArgs.end());
            std::map<std::string, std::string> environment = m_world->environment();
            for (const auto& [name, value] : extraEnvironment) {
                environment[name] = value;
            }
            m_service = std::make_unique<ChildProcess>(TESSIVAR_SERVICE_PROGRAM, args,
                                                       m_world->dir / "logs", environment);
            if (m_service->waitForErrLine("tessivar-service: 正在监听 ", 10s)) {
                return;
            }
            const std::optional<int> status = m_service->wait(1s);
            ASSERT_EQ(status, 2) << "neither listening nor refused: " << m_service->err();
        }
        FAIL() << "no free port on 127.0.0.2";
    }

    // The candidates the service knows of, from its status figures.
    std::size_t candidatesHeld() const
    {
        static const std::regex checker(R"("checker":\{"candidates":([0-9]+))");
        const std::string status = curlGet(m_base + "/status.json", 5s).body;
        std::smatch match;
        return std::regex_search(status, match, checker) ? std::stoul(match[1]) : 0;
    }

    nlohmann::json statusJson() const
    {
        const Fetched status = curlGet(m_base + "/status.json", 5s);
        return status.result == CURLE_OK ? nlohmann::json::parse(status.body, nullptr, false)
                                         : nlohmann::json();
    }

    Fetched list(const std::string& query, std::chrono::milliseconds timeout = 30s) const
    {
        return curlGet(m_base + "/proxy_list.txt?" + query, timeout);
    }

    std::unique_ptr<World> m_world;
    std::unique_ptr<ChildProcess> m_service;
    std::string m_base;
};

TEST_F(RunningService, HoldsTheFirstAnswerWhileTheCountryIsChecked)
{
    start();
    // A country can only be checked first once its candidates are known: wait for the sources,
    // then ask before the first (slow) Polish check can have ended.
    ASSERT_TRUE(eventually([&] { return candidatesHeld() >= m_world->endpoints.size(); }, 20s))
        << curlGet(m_base + "/status.json").body;
    const Fetched first = list("country=pl");
    ASSERT_EQ(first.result, CURLE_OK);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.contentType, "text/plain; charset=utf-8");
    const World& w = *m_world;
    EXPECT_EQ(asSet(entriesOf(first.body)),
              (std::set<std::string>{w.endpoint(w.polishSlow1), w.endpoint(w.polishSlow2)}))
        << first.body;
}

TEST_F(RunningService, FiltersByTypeAndAnonymity)
{
    // The slow elite proxy must pass even on a busy machine: a check that times out is not tried
    // again for the rest of the test.
    start({"--timeout", "5"});
    const World& w = *m_world;
    ASSERT_TRUE(eventually([&] { return entriesOf(list("country=DE").body).size() == 4; }, 30s))
        << list("country=DE").body << curlGet(m_base + "/status.json").body;
    struct Row
    {
        const char* query;
        std::set<std::string> entries;
    };
    const std::vector<Row> rows{
        {"country=DE&anonymity=elite", {w.endpoint(w.elite), w.endpoint(w.slowElite)}},
        {"country=DE&anonymity=anonymous",
         {w.endpoint(w.elite), w.endpoint(w.slowElite), w.endpoint(w.via)}},
        {"country=De&type=socks5&anonymity=elite", {w.endpoint(w.socks5)}},
        {"country=fr&type=socks5", {w.endpoint(w.frenchSocks5)}},
    };
    for (const Row& row : rows) {
        const Fetched fetched = list(row.query);
        EXPECT_EQ(fetched.status, 200) << row.query;
        EXPECT_EQ(asSet(entriesOf(fetched.body)), row.entries) << row.query;
    }
    EXPECT_EQ(entriesOf(list("country=DE&limit=1").body),
              std::vector<std::string>{entriesOf(list("country=DE").body).front()});
    EXPECT_EQ(list("country=DEU").status, 400);
    // Against the service's own judge, whose answers carry a proof, the proxy answering the
    // check itself fails outright; the others' exits are proven.
    const std::string everything = list("country=DE").body + list("country=FR").body;
    EXPECT_EQ(everything.find(w.endpoint(w.selfAnswering)), std::string::npos) << everything;
    const std::string status = curlGet(m_base + "/status.json").body;
    static const std::regex counts(R"("working":([0-9]+),"verified":([0-9]+))");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(status, match, counts)) << status;
    EXPECT_GE(std::stoul(match[2]), 4u) << status;
    EXPECT_EQ(match[1], match[2]) << status;
}

TEST_F(RunningService, AnswersAHeldRequestBeforeAStallingCandidateTimesOut)
{
    // The stalling Italian proxy holds its check for the whole 10 s timeout.
    start({"--connect-timeout", "10", "--timeout", "10"});
    ASSERT_TRUE(eventually([&] { return candidatesHeld() >= m_world->endpoints.size(); }, 20s))
        << curlGet(m_base + "/status.json").body;
    const auto asked = std::chrono::steady_clock::now();
    const Fetched first = list("country=it");
    const auto waited = std::chrono::steady_clock::now() - asked;
    ASSERT_EQ(first.result, CURLE_OK);
    std::set<std::string> good;
    for (std::size_t proxy : m_world->italianGood) {
        good.insert(m_world->endpoint(proxy));
    }
    EXPECT_EQ(asSet(entriesOf(first.body)), good) << first.body;
    // Answered a while after the first good entry, not when the stalling check ends.
    EXPECT_LT(waited, 9s);
}

TEST_F(RunningService, WithOnlyAPlainAddressJudgeAnonymityIsNotClaimed)
{
    FakeJudge plain("127.0.0.4", tessivar::test::FakeJudgeOptions{
                                     tessivar::test::FakeJudgeFormat::AddressOnly, -1});
    start({}, {}, plain.url());
    ASSERT_TRUE(eventually([&] { return entriesOf(list("country=DE").body).size() >= 4; }, 30s))
        << list("country=DE").body << curlGet(m_base + "/status.json").body;
    EXPECT_TRUE(entriesOf(list("country=DE&anonymity=anonymous").body).empty());
    EXPECT_TRUE(entriesOf(list("country=DE&anonymity=elite").body).empty());
    // Proxies that answer the check themselves do not pass for working ones.
    const std::string everything = list("country=DE").body + list("country=FR").body;
    for (std::size_t liar : {m_world->broken[0], m_world->selfAnswering})
        EXPECT_EQ(everything.find(m_world->endpoint(liar) + "\n"), std::string::npos) << everything;
    EXPECT_EQ(entriesOf(list("country=DE&type=socks5&anonymity=elite").body),
              std::vector<std::string>{m_world->endpoint(m_world->socks5)});
    const std::string page = curlGet(m_base + "/").body;
    EXPECT_NE(page.find("当前不判断匿名程度"), std::string::npos) << page;
    EXPECT_NE(curlGet(m_base + "/status.json").body.find("\"anonymityJudged\":false"),
              std::string::npos);
}

// --- HTTPS through the proxies, against a TLS target with a test CA's certificate ---

class RunningWithTls : public RunningService
{
protected:
    void SetUp() override
    {
        RunningService::SetUp();
        m_certificates =
            std::make_unique<tessivar::test::TestCertificates>(m_world->dir / "tls", "127.0.0.3");
    }

    // The service with the TLS target on 127.0.0.3 and a judge that proves nothing.
    void startWithTarget(const fs::path& certificate, const fs::path& key)
    {
        m_target = std::make_unique<tessivar::test::FakeTlsTarget>("127.0.0.3", certificate, key);
        start({"--check-tls-url", m_target->url(), "--check-ca-file",
               m_certificates->caFile.string()},
              {}, m_judge.url());
    }

    std::set<std::string> entries(const std::string& query) const
    {
        return asSet(entriesOf(list(query).body));
    }

    std::unique_ptr<tessivar::test::TestCertificates> m_certificates;
    std::unique_ptr<tessivar::test::FakeTlsTarget> m_target;
    FakeJudge m_judge{"127.0.0.4"};
};

// Dutch proxies on 127.60.0.0/16: honest ones beside ones that intercept TLS (in their CONNECT
// tunnels or as SOCKS5, while plain HTTP passes through them), and one that answers plain HTTP
// itself, claiming a French exit, while it tunnels honestly.
TEST_F(RunningWithTls, TamperersAreInNoListAndMadeUpPlainAnswersInNoHttpList)
{
    using K = FakeProxyKind;
    ProxyWorld& proxies = *m_world->proxies;
    const auto tampering = [&](K kind) {
        FakeProxyOptions options{kind, 0ms, {}};
        options.certificateFile = m_certificates->untrustedCertificate.string();
        options.keyFile = m_certificates->untrustedKey.string();
        return options;
    };
    FakeProxyOptions splitOptions{K::SelfAnsweringTunnel, 0ms, {}};
    splitOptions.claimedAddress = "127.20.0.66";
    const std::size_t honestHttp = proxies.add("127.60.0.1", {K::ForwardingAndConnect, 0ms, {}}),
                      tamperingHttp = proxies.add("127.60.0.2", tampering(K::Tampering)),
                      honestTunnel = proxies.add("127.60.0.3", {K::ConnectOnly, 0ms, {}}),
                      tamperingTunnel = proxies.add("127.60.0.4", tampering(K::Tampering)),
                      honestSocks = proxies.add("127.60.0.5", {K::Socks5, 0ms, {}}),
                      tamperingSocks = proxies.add("127.60.0.6", tampering(K::TamperingSocks5)),
                      split = proxies.add("127.60.0.7", splitOptions);
    const auto at = [&](std::size_t proxy) { return proxies.endpoint(proxy); };
    m_world->sources->setBody("/nl.txt", "http://" + at(honestHttp) + "\nhttp://" +
                                             at(tamperingHttp) + "\nhttps://" + at(honestTunnel) +
                                             "\nhttps://" + at(tamperingTunnel) + "\nsocks5://" +
                                             at(honestSocks) + "\nsocks5://" + at(tamperingSocks) +
                                             "\nhttp://" + at(split) + "\n");
    std::ofstream(m_world->sourcesFile, std::ios::app) << m_world->sources->url("/nl.txt") << "\n";
    startWithTarget(m_certificates->targetCertificate, m_certificates->targetKey);

    const auto tampered = [&] {
        const nlohmann::json status = statusJson();
        return status.is_object() ? status.value("tlsTampered", -1) : -1;
    };
    ASSERT_TRUE(eventually(
        [&] { return tampered() == 3 && entries("country=NL&type=https").size() == 3; }, 30s))
        << curlGet(m_base + "/status.json").body;
    struct Row
    {
        const char* query;
        std::set<std::string> entries;
    };
    const Row rows[] = {
        {"country=NL", {at(honestHttp)}},
        {"country=NL&type=https", {at(honestHttp), at(honestTunnel), at(split)}},
        {"country=NL&type=socks5", {at(honestSocks)}},
        {"country=NL&type=socks4", {}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(entries(row.query), row.entries) << row.query;
    }
    EXPECT_EQ(list("country=FR").body.find(at(split)), std::string::npos);
    // The tunnels and the SOCKS proxy that tampered never carried a check to the judge.
    EXPECT_EQ(m_judge.requestsFrom("127.60.0.4") + m_judge.requestsFrom("127.60.0.6"), 0);
}

TEST_F(RunningWithTls, AnUntrustedTargetListsNoProxyAsHttpsAndTheStatusSaysWhy)
{
    startWithTarget(m_certificates->untrustedCertificate, m_certificates->untrustedKey);
    ASSERT_TRUE(eventually([&] { return entries("country=DE").size() >= 4; }, 30s))
        << list("country=DE").body << curlGet(m_base + "/status.json").body;
    EXPECT_TRUE(entries("country=DE&type=https").empty());
    const std::string page = curlGet(m_base + "/").body;
    EXPECT_NE(page.find("本轮 HTTPS 检查已关闭：直接访问 TLS 检查目标未通过（证书不受信任）"),
              std::string::npos)
        << page;
    EXPECT_EQ(m_world->proxies->accepts(m_world->tunnel), 0) << "a CONNECT proxy was tried";
}

// The gateway carries a request through one of the country's verified proxies; one that then
// stalls is passed over, and the service checks it again at once instead of in ten minutes.
TEST_F(RunningService, TheGatewayLeavesThroughTheCountrysVerifiedProxies)
{
    start({"--gateway", "127.0.0.1:0"});
    const auto address = m_service->waitForErrLine("tessivar-service: 网关正在监听 ", 10s);
    ASSERT_TRUE(address) << m_service->err();
    const World& w = *m_world;
    ASSERT_TRUE(eventually([&] { return entriesOf(list("country=it").body).size() == 4; }, 30s));
    EchoServer echo("127.0.0.1");
    CurlGetOptions options;
    options.proxy = "http://it:@" + *address;
    options.timeout = 10s;
    const Fetched first = curlGet(echo.url("/"), options);
    ASSERT_EQ(first.status, 200) << first.body;
    std::size_t carried = w.italianGood.size();
    for (std::size_t i = 0; i < w.italianGood.size(); ++i)
        if (first.body == w.proxies->address(w.italianGood[i]) + "\n")
            carried = i;
    ASSERT_LT(carried, w.italianGood.size()) << first.body;

    const std::size_t stalled = w.italianGood[carried];
    w.proxies->turn(stalled, FakeProxyTurn::Stalling);
    const int acceptsBefore = w.proxies->accepts(stalled);
    // The same host keeps its exit: the stalled proxy is tried first, and passed over.
    const Fetched second = curlGet(echo.url("/"), options);
    EXPECT_EQ(second.status, 200) << second.body;
    EXPECT_NE(second.body, first.body);
    EXPECT_TRUE(eventually([&] { return w.proxies->accepts(stalled) >= acceptsBefore + 2; }, 10s))
        << "no check of the stalled proxy followed its failure";
    // The status figures name the failover and the proxy that failed.
    EXPECT_TRUE(eventually(
        [&] {
            const nlohmann::json gateway = statusJson()["gateway"];
            return gateway.is_object() && gateway["failovers"] == 1 &&
                   gateway["addresses"][0] == *address;
        },
        10s))
        << statusJson().dump();
}

TEST_F(RunningService, TessivarSearchGetsTheEntries)
{
    start();
    ASSERT_TRUE(eventually([&] { return entriesOf(list("country=DE").body).size() == 4; }, 30s))
        << list("country=DE").body << curlGet(m_base + "/status.json").body;
    const World& w = *m_world;
    const auto result = tessivar::test::runProgram(
        TESSIVAR_SEARCH_PROGRAM,
        {"--proxy-list-address", m_base + "/proxy_list.txt?country=", "DE", "fr"},
        m_world->dir / "logs", 30s, m_world->environment());
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(
        asSet(entriesOf("#\n" + result.out)),
        (std::set<std::string>{w.endpoint(w.elite), w.endpoint(w.slowElite), w.endpoint(w.via),
                               w.endpoint(w.transparent), w.endpoint(w.frenchHttp)}));
}

TEST_F(RunningService, AfterKillNineAnswersAtOnceWithWhatItHad)
{
    start();
    ASSERT_TRUE(eventually(
        [&] {
            return entriesOf(list("country=DE").body).size() == 4 &&
                   entriesOf(list("country=DE&type=socks5").body).size() == 1;
        },
        30s));
    const std::vector<std::string> before = entriesOf(list("country=DE").body);
    m_service->kill();

    // No source and no proxy can be reached any more: what it serves now comes from its state.
    m_world->shutDown();
    start();
    const Fetched after = list("country=DE", 5s);
    ASSERT_EQ(after.result, CURLE_OK) << "the answer was held instead of served from the state";
    EXPECT_EQ(asSet(entriesOf(after.body)), asSet(before));
    EXPECT_EQ(entriesOf(list("country=DE&type=socks5", 5s).body),
              std::vector<std::string>{m_world->endpoint(m_world->socks5)});
}

// --- Sources far away: places that fail before a mirror, a proxy that alone knows the host ---

// A loopback port whose listen queue is full: a connect to it is never answered, as with a host
// that drops everything, and the fetch waits out its connect timeout.
class NeverConnecting
{
public:
    NeverConnecting()
    {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.4", &address.sin_addr);
        socklen_t length = sizeof address;
        bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(m_listener, 0);
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        for (int& filler : m_fillers) {
            filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
    }
    ~NeverConnecting()
    {
        for (int filler : m_fillers) {
            close(filler);
        }
        close(m_listener);
    }
    NeverConnecting(const NeverConnecting&) = delete;
    NeverConnecting& operator=(const NeverConnecting&) = delete;

    std::string url(const std::string& path) const
    {
        return "http://127.0.0.4:" + std::to_string(m_port) + path;
    }

private:
    int m_listener = -1;
    int m_fillers[2] = {-1, -1};
    unsigned short m_port = 0;
};

struct ReachCase
{
    const char* name;
    bool failingPlaces; // a refusing and a never-connecting place come before the list
    enum class Proxy
    {
        None,
        Environment, // http_proxy names the forward proxy
        Option       // --fetch-proxy names it; http_proxy a dead port
    } proxy;
};

void PrintTo(const ReachCase& c, std::ostream* out)
{
    *out << c.name;
}

class SourcesFarAway : public RunningService, public testing::WithParamInterface<ReachCase>
{
};

TEST_P(SourcesFarAway, TheListIsFoundAndTheStatusSaysWhereFrom)
{
    const ReachCase& c = GetParam();
    const std::string body = m_world->httpList;
    tessivar::test::ScriptedServer forwardProxy;
    forwardProxy.serveForever(tessivar::test::okResponse(body));
    NeverConnecting stalling;
    const std::string dead =
        "http://127.0.0.1:" + std::to_string(tessivar::test::unusedLoopbackPort());

    std::vector<std::string> places;
    if (c.failingPlaces) {
        places = {dead + "/http.txt", stalling.url("/http.txt")};
    }
    // A name nothing resolves but the proxy: fetched directly, it would fail.
    places.push_back(c.proxy == ReachCase::Proxy::None ? m_world->sources->url("/http.txt")
                                                       : "http://lists.example/http.txt");
    std::string line;
    for (const std::string& place : places) {
        line += place + " ";
    }
    writeFile(m_world->sourcesFile, line + "http\n");
    std::vector<std::string> args;
    std::map<std::string, std::string> environment;
    if (c.proxy == ReachCase::Proxy::Environment) {
        environment["http_proxy"] = forwardProxy.baseUrl();
    } else if (c.proxy == ReachCase::Proxy::Option) {
        environment["http_proxy"] = dead;
        args = {"--fetch-proxy", forwardProxy.baseUrl()};
    }
    start(args, environment);

    nlohmann::json source;
    ASSERT_TRUE(eventually(
        [&] {
            const nlohmann::json status = statusJson();
            if (!status.is_object() || status["sources"].empty()) {
                return false;
            }
            source = status["sources"][0];
            return source.contains("answered") && !source["answered"].is_null();
        },
        40s))
        << curlGet(m_base + "/status.json").body;
    EXPECT_EQ(source["answered"], places.size() - 1) << source.dump();
    ASSERT_EQ(source["places"].size(), places.size()) << source.dump();
    for (std::size_t place = 0; place < places.size(); ++place) {
        EXPECT_EQ(source["places"][place]["error"].is_null(), place + 1 == places.size())
            << source.dump();
    }
    EXPECT_TRUE(eventually([&] { return candidatesHeld() == m_world->httpCandidates; }, 10s))
        << candidatesHeld();
    if (c.proxy != ReachCase::Proxy::None) {
        const std::vector<std::string> carried = forwardProxy.requests();
        ASSERT_FALSE(carried.empty());
        EXPECT_TRUE(carried[0].starts_with("GET http://lists.example/http.txt HTTP/1.1\r\n"))
            << carried[0];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SourcesFarAway,
    testing::Values(
        ReachCase{"RefusingAndNeverConnectingPlacesBeforeTheList", true, ReachCase::Proxy::None},
        ReachCase{"ForwardProxyFromTheEnvironment", false, ReachCase::Proxy::Environment},
        ReachCase{"FetchProxyOverTheEnvironment", false, ReachCase::Proxy::Option}),
    [](const testing::TestParamInfo<ReachCase>& info) { return std::string(info.param.name); });

// Behind a company's proxy: the check target's name is known only to the fetch proxy and to the
// candidates (forwarding proxies that resolve it), so the service cannot ask it directly. It is
// profiled through the fetch proxy, the status page says so and which proxy that is, and the
// German candidate is still checked through itself.
TEST_F(RunningService, ACheckTargetOnlyTheFetchProxyReachesIsUsed)
{
    FakeJudge judge("127.0.0.3");
    FakeProxyOptions knowing;
    knowing.hosts = {
        {tessivar::test::madeUpHost("judge"), "127.0.0.3:" + std::to_string(judge.port())}};
    const std::size_t fetchProxy = m_world->proxies->add("127.0.0.4", knowing);
    const std::size_t german = m_world->proxies->add("127.10.0.40", knowing);
    // Only the one candidate: the others do not know the name.
    m_world->sources->setBody("/http.txt", m_world->proxies->endpoint(german) + "\n");
    for (const char* path : {"/https.txt", "/socks4.txt", "/socks5.txt"}) {
        m_world->sources->setBody(path, "# none today\n");
    }
    start({"--fetch-proxy", "http://user:secret@" + m_world->proxies->endpoint(fetchProxy)}, {},
          "http://" + tessivar::test::madeUpHost("judge") + "/judge");

    ASSERT_TRUE(eventually(
        [&] {
            return entriesOf(list("country=DE").body) ==
                   std::vector<std::string>{m_world->proxies->endpoint(german)};
        },
        30s))
        << list("country=DE").body;
    EXPECT_GE(judge.requestsFrom("127.0.0.4"), 1) << "the profile";
    EXPECT_GE(judge.requestsFrom("127.10.0.40"), 1) << "the check";
    const std::string page = curlGet(m_base + "/", 5s).body;
    EXPECT_NE(page.find(tessivar::test::madeUpHost("judge") + "/judge</td><td>经获取代理</td>"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("经由代理 <code>http://" + m_world->proxies->endpoint(fetchProxy) +
                        "</code>（来自 --fetch-proxy 选项）"),
              std::string::npos)
        << page;
    const nlohmann::json status = statusJson();
    EXPECT_EQ(status["fetchProxy"]["http"]["proxy"],
              "http://" + m_world->proxies->endpoint(fetchProxy));
    EXPECT_EQ(page.find("secret"), std::string::npos);
    EXPECT_EQ(status.dump().find("secret"), std::string::npos);
}

// --- Answers that follow the state: what the network allows, and what changed ---

// The line of a list that is not an entry and not line 1: the reason for a person.
std::string reasonOf(const std::string& list)
{
    const std::size_t second = list.find("\n# ");
    return second == std::string::npos
               ? std::string()
               : list.substr(second + 3, list.find('\n', second + 1) - second - 3);
}

// With the HTTPS check off no check can ever list an https proxy: such an answer says so at once,
// from the running service and in a --once round's list file alike, never that one is coming.
TEST_F(RunningService, WithTheTlsCheckOffHttpsSaysSoAtOnce)
{
    start();
    ASSERT_TRUE(eventually([&] { return candidatesHeld() >= m_world->endpoints.size(); }, 20s));
    // Well within the hold, which would end at 20 s.
    const Fetched https = list("country=de&type=https", 10s);
    ASSERT_EQ(https.result, CURLE_OK);
    EXPECT_NE(https.body.find(" note=cannot-check-https\n# HTTPS 检查已关闭"), std::string::npos)
        << https.body;
    m_service.reset();

    const fs::path lists = m_world->dir / "lists";
    std::vector<std::string> args = m_world->serviceArgs((m_world->dir / "state").string());
    args.insert(args.end(), {"--once", "--allow-private-addresses", "--lists-dir", lists.string(),
                             "--check-url", "http://127.0.0.1:1/judge"});
    const auto once = tessivar::test::runProgram(
        TESSIVAR_SERVICE_PROGRAM, args, m_world->dir / "logs", 60s, m_world->environment());
    EXPECT_NE(readFile(lists / "https" / "DE.txt").find(" note=cannot-check-https\n"),
              std::string::npos)
        << once.err;
}

// Every candidate of a country refuses the connection, as a network that allows no direct
// connection out makes them all do: the round ends, the answer says so rather than that the
// checks go on, and it names the network as the likely cause.
TEST_F(RunningService, CandidatesUnreachableDirectlyAreNamedAsSuch)
{
    std::string dutch;
    for (int i = 1; i <= 3; ++i) {
        dutch += "127.60.0." + std::to_string(i) + ":" +
                 std::to_string(tessivar::test::unusedLoopbackPort()) + "\n";
    }
    m_world->sources->setBody("/http.txt", dutch);
    for (const char* path : {"/https.txt", "/socks4.txt", "/socks5.txt"}) {
        m_world->sources->setBody(path, "# none today\n127.60.0.9:1\n");
    }
    start();
    ASSERT_TRUE(eventually([&] { return candidatesHeld() >= 6; }, 20s));
    const Fetched first = list("country=nl");
    EXPECT_NE(first.body.find(" note=none-found\n"), std::string::npos) << first.body;
    EXPECT_NE(reasonOf(first.body).find("很可能是所在网络不允许直接连接这些代理"),
              std::string::npos)
        << first.body;
    // Asked again once nothing is in flight: the same, never that the checks go on.
    ASSERT_TRUE(eventually([&] { return statusJson()["checker"]["inFlight"] == 0; }, 10s));
    EXPECT_NE(list("country=nl").body.find(" note=none-found\n"), std::string::npos);
}

// Sources abroad dropped, as in a network that cannot reach them: the one source that can be read
// has German proxies only. An American search must not hear that there are none: the lists that
// could carry them were never read, and a fetch proxy would help.
TEST_F(RunningService, ACountryMissingFromTheSourcesReadIsNotSaidToHaveNone)
{
    const std::string dead =
        "http://127.0.0.1:" + std::to_string(tessivar::test::unusedLoopbackPort());
    writeFile(m_world->sourcesFile, m_world->sources->url("/http.txt") + " http\n" + dead +
                                        "/abroad-1.txt http\n" + dead + "/abroad-2.txt socks5\n");
    start();
    ASSERT_TRUE(eventually([&] { return candidatesHeld() >= m_world->httpCandidates; }, 20s));
    const Fetched american = list("country=us");
    EXPECT_NE(american.body.find(" note=sources-unreachable\n"), std::string::npos)
        << american.body;
    EXPECT_TRUE(
        reasonOf(american.body).starts_with("有 2 个代理来源一直无法读取（如 127.0.0.1：无法连接"))
        << american.body;
    EXPECT_NE(reasonOf(american.body).find("fetch-proxy = 代理地址"), std::string::npos);
}

// The lists can only be read through a proxy; a first service without one stored its failure.
// The user adds the fetch proxy the message asked for and searches at once: the new service asks
// the sources again instead of repeating the old failure, and the search waits for that.
TEST_F(RunningService, AFetchProxyAddedIsTriedAtOnceBeforeAnyOldFailureIsRepeated)
{
    tessivar::test::ScriptedServer forwardProxy;
    forwardProxy.serveForever(tessivar::test::okResponse(m_world->httpList));
    // A name nothing resolves but the proxy: fetched directly, it fails.
    writeFile(m_world->sourcesFile,
              "http://" + tessivar::test::madeUpHost("lists") + "/http.txt http\n");
    start();
    ASSERT_TRUE(eventually(
        [&] {
            return list("country=DE").body.find("note=sources-unreachable") != std::string::npos;
        },
        20s));
    m_service.reset();

    const fs::path config = m_world->dir / "config" / "tessivar";
    fs::create_directories(config);
    writeFile(config / "service.conf", "fetch-proxy = " + forwardProxy.baseUrl() + "\n");
    start();
    const auto result = tessivar::test::runProgram(
        TESSIVAR_SEARCH_PROGRAM,
        {"--proxy-list-address", m_base + "/proxy_list.txt?country=", "DE"}, m_world->dir / "logs",
        30s, m_world->environment());
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_NE(result.out.find(m_world->endpoint(m_world->elite)), std::string::npos)
        << result.out << result.err;
}

// --- The country database renewing itself ---

// A list generator's first run: nothing stored yet, and a database too old. The round reads its
// sources, renews the database, and only then checks, so that the Polish proxies, which only the
// download places, are written to the Polish list.
TEST_F(RunningService, AOnceRoundOnAFreshStateRenewsTheDatabaseBeforeItChecks)
{
    const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    constexpr long long Day = 24 * 60 * 60;
    std::vector<std::pair<std::string, std::string>> world{{"127.10.0.0/16", "DE"},
                                                           {"127.20.0.0/16", "FR"},
                                                           {"127.50.0.0/16", "IT"},
                                                           {"127.60.0.0/16", "NL"}};
    tessivar::test::writeCountryDatabase(m_world->countryDatabase, world, m_world->dir / "logs",
                                         {now - 2 * Day});
    world.emplace_back("127.30.0.0/16", "PL");
    const fs::path later = m_world->dir / "later.mmdb";
    tessivar::test::writeCountryDatabase(later, world, m_world->dir / "logs", {now - 60});
    SourceServer databases;
    databases.setBody("/country.mmdb", readFile(later));
    const fs::path lists = m_world->dir / "lists";

    start({"--country-database-url", databases.url("/country.mmdb"), "--country-database-max-age",
           "1", "--once", "--lists-dir", lists.string()});
    ASSERT_EQ(m_service->wait(60s), 0) << m_service->err();
    EXPECT_EQ(databases.requests("/country.mmdb"), 1);
    EXPECT_NE(m_service->err().find("国家数据库已更新为构建于"), std::string::npos)
        << m_service->err();
    const World& w = *m_world;
    EXPECT_EQ(asSet(entriesOf(readFile(lists / "http" / "PL.txt"))),
              (std::set<std::string>{w.endpoint(w.polishSlow1), w.endpoint(w.polishSlow2)}));
}

TEST_F(RunningService, ALaterDatabaseIsTakenKeptPreferredAndRenewedByAOnceRound)
{
    // The world's database made two days old, so that with a maximum age of one day it is
    // renewed at start; the later ones on the download server place the world's candidates as it
    // does, and one more network.
    const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    constexpr long long Day = 24 * 60 * 60;
    const std::vector<std::pair<std::string, std::string>> world{{"127.10.0.0/16", "DE"},
                                                                 {"127.20.0.0/16", "FR"}};
    tessivar::test::writeCountryDatabase(m_world->countryDatabase, world, m_world->dir / "logs",
                                         {now - 2 * Day});
    auto more = world;
    more.emplace_back("127.30.0.0/16", "PL");
    const fs::path later = m_world->dir / "later.mmdb";
    const fs::path latest = m_world->dir / "latest.mmdb";
    tessivar::test::writeCountryDatabase(later, more, m_world->dir / "logs",
                                         {now - 2 * Day + 3600});
    tessivar::test::writeCountryDatabase(latest, more, m_world->dir / "logs", {now - 60});
    SourceServer databases;
    databases.setBody("/country.mmdb", readFile(later));
    const std::string url = databases.url("/country.mmdb");
    const fs::path kept = m_world->dir / "state" / "country.mmdb";
    const auto database = [&] {
        const nlohmann::json status = statusJson();
        return status.is_object() ? status["countryDatabase"] : nlohmann::json();
    };

    // A download is tried on the candidates' addresses: a first run gathers them.
    start({"--country-database-url", ""});
    ASSERT_TRUE(eventually([&] { return candidatesHeld() > 0; }, 20s));
    m_service->kill();

    start({"--country-database-url", url, "--country-database-max-age", "1"});
    ASSERT_TRUE(eventually([&] { return database()["file"] == url; }, 20s)) << database().dump();
    EXPECT_EQ(database()["lastResult"].get<std::string>().rfind("已更新为构建于", 0), 0u)
        << database().dump();
    EXPECT_EQ(readFile(kept), readFile(later));
    EXPECT_EQ(databases.requests("/country.mmdb"), 1);
    m_service->kill();

    // A --once round renews the kept database, now more than a day old, before it checks.
    databases.setBody("/country.mmdb", readFile(latest));
    start({"--country-database-url", url, "--country-database-max-age", "1", "--once"});
    ASSERT_EQ(m_service->wait(60s), 0) << m_service->err();
    EXPECT_EQ(databases.requests("/country.mmdb"), 2);
    EXPECT_EQ(readFile(kept), readFile(latest));
    EXPECT_NE(m_service->err().find("国家数据库已更新为构建于"), std::string::npos)
        << m_service->err();

    // Next start: the kept file is later than --country-database, so it is the one used.
    start({"--country-database-url", url});
    EXPECT_EQ(database()["file"], kept.string());
    // With renewal off, the file the options name.
    m_service->kill();
    start({"--country-database-url", ""});
    EXPECT_EQ(database()["file"], m_world->countryDatabase.string());
    EXPECT_EQ(databases.requests("/country.mmdb"), 2);
}

} // namespace
