// The status page and status.json with texts from outside: a source's URL and its last error
// come from whoever runs the source, and must land as text, never as markup or broken JSON.

#include "StatusPage.h"

#include "ListSnapshot.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

namespace tessivar::service {
namespace {

struct HostileCase
{
    const char* name;
    std::string url;
    std::string error;
};

void PrintTo(const HostileCase& c, std::ostream* os)
{
    *os << c.name;
}

class StatusPageHostileTexts : public ::testing::TestWithParam<HostileCase>
{
};

TEST_P(StatusPageHostileTexts, LandAsTextInThePageAndTheJson)
{
    const HostileCase& c = GetParam();
    ServiceStatus status;
    SourceRecord source;
    source.id = 1;
    source.url = c.url;
    source.lastError = c.error;
    status.sources.push_back(source);
    const ListSnapshot snapshot({}, Clock::TimePoint(std::chrono::seconds(1'800'000'000)), status);

    const std::string& page = renderStatusPage(snapshot);
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("<img"), std::string::npos);
    for (const std::string& text : {c.url, c.error}) {
        if (text.find_first_of("<>\"&") != std::string::npos) {
            EXPECT_EQ(page.find(text), std::string::npos) << "unescaped in the page: " << text;
        }
    }

    nlohmann::json json;
    ASSERT_NO_THROW(json = nlohmann::json::parse(renderStatusJson(snapshot)))
        << renderStatusJson(snapshot);
    ASSERT_EQ(json["sources"].size(), 1u);
    EXPECT_EQ(json["sources"][0]["error"], c.error);
    EXPECT_TRUE(json["sources"][0]["url"].is_string());
}

const HostileCase HostileCases[] = {
    {"MarkupInTheError", "http://127.0.0.1:1/list.txt", "<script>alert(1)</script> & more"},
    {"AttributeBreakoutInTheUrl", "http://127.0.0.1:1/\"><img src=x onerror=alert(1)>.txt",
     "refused"},
    {"BackslashesAndQuotesInTheError", "http://127.0.0.1:1/a\\b.txt",
     "C:\\lists\\new \"quoted\" \\u0041"},
    {"ControlCharactersInTheError", "http://127.0.0.1:1/list.txt", "line\nbreak\ttab\x01\x1f end"},
};

INSTANTIATE_TEST_SUITE_P(Table, StatusPageHostileTexts, ::testing::ValuesIn(HostileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each source's own facts, and why it is fetched only once a day when it is.
struct StaleSourceCase
{
    const char* name;
    std::chrono::hours unchangedFor;
    unsigned roundsWithoutWorking;
    std::string said; // empty: not stale, and nothing said
};

void PrintTo(const StaleSourceCase& c, std::ostream* os)
{
    *os << c.name;
}

class StatusPageStaleSources : public ::testing::TestWithParam<StaleSourceCase>
{
};

TEST_P(StatusPageStaleSources, SayWhyInBothForms)
{
    const StaleSourceCase& c = GetParam();
    const Clock::TimePoint now(std::chrono::seconds(1'800'000'000));
    ServiceStatus status;
    SourceRecord source;
    source.id = 1;
    source.url = "http://127.0.0.1:1/list.txt";
    source.lastSuccess = now;
    source.contentChanged = now - c.unchangedFor;
    source.candidateCount = 12;
    source.roundWorking = 3;
    source.roundsWithoutWorking = c.roundsWithoutWorking;
    status.sources.push_back(source);
    const ListSnapshot snapshot({}, now, status);

    const nlohmann::json json = nlohmann::json::parse(renderStatusJson(snapshot));
    const auto& shown = json["sources"][0];
    EXPECT_EQ(shown["candidates"], 12);
    EXPECT_EQ(shown["roundWorking"], 3);
    EXPECT_EQ(shown["roundsWithoutWorking"], c.roundsWithoutWorking);
    EXPECT_TRUE(shown["contentChanged"].is_string()) << shown.dump();
    if (c.said.empty()) {
        EXPECT_TRUE(shown["stale"].is_null()) << shown.dump();
        EXPECT_EQ(renderStatusPage(snapshot).find("已过时"), std::string::npos);
    } else {
        EXPECT_EQ(shown["stale"], c.said);
        EXPECT_NE(renderStatusPage(snapshot).find(c.said), std::string::npos);
    }
}

const StaleSourceCase StaleSourceCases[] = {
    {"Fresh", std::chrono::hours(7 * 24 - 1), 9, ""},
    {"Unchanged", std::chrono::hours(7 * 24), 0,
     "已过时：候选 7 天以上没有变化，改为每 24 小时获取一次"},
    {"Unproductive", std::chrono::hours(1), 12,
     "已过时：连续 12 轮没有一个候选可用，改为每 24 小时获取一次"},
};

INSTANTIATE_TEST_SUITE_P(Table, StatusPageStaleSources, ::testing::ValuesIn(StaleSourceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The round's progress: its parts add up to its total, whatever the state's count of due
// candidates (taken beside the loop, a second old, holding the checks in flight) says.

struct ProgressCase
{
    const char* name;
    bool sourceRead;
    bool roundStarted;
    std::size_t checked, total, inFlight, due;
    const char* said;
};

void PrintTo(const ProgressCase& c, std::ostream* os)
{
    *os << c.name;
}

class StatusPageProgress : public ::testing::TestWithParam<ProgressCase>
{
};

TEST_P(StatusPageProgress, AddsUpAndSaysWhenNoSourceWasRead)
{
    const ProgressCase& c = GetParam();
    const Clock::TimePoint now(std::chrono::seconds(1'800'000'000));
    ServiceStatus status;
    SourceRecord source;
    source.id = 1;
    source.url = "http://127.0.0.1:1/list.txt";
    if (c.sourceRead)
        source.lastFetch = now;
    status.sources.push_back(source);
    if (c.roundStarted)
        status.roundStarted = now;
    status.checkedThisRound = c.checked;
    status.roundTotal = c.total;
    status.inFlight = c.inFlight;
    status.due = c.due;
    const std::string page = renderStatusPage(ListSnapshot({}, now, status));
    EXPECT_NE(page.find(c.said), std::string::npos) << page;
    EXPECT_EQ(page.find("来源尚未读取") != std::string::npos, !c.sourceRead) << page;
}

const ProgressCase ProgressCases[] = {
    {"BeforeAnySourceIsRead", false, false, 0, 0, 0, 0, "来源尚未读取。尚未开始检查。"},
    {"MidRound", true, true, 10, 30, 4, 25, "已检查 10 / 30，进行中 4，待检查 16。"},
    {"RoundDoneWhileTheCountLags", true, true, 49, 49, 0, 6,
     "已检查 49 / 49，进行中 0，待检查 0。"},
    {"HeldChecksBeyondTheRound", true, true, 20, 20, 3, 3,
     "已检查 20 / 20，进行中 0，待检查 0，另有 3 个检查为等待中的搜索进行。"},
};

INSTANTIATE_TEST_SUITE_P(Table, StatusPageProgress, ::testing::ValuesIn(ProgressCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Which proxy the fetches go to, and who named it: never its password.

struct FetchProxyCase
{
    const char* name;
    std::string configured; // from service.conf
    std::map<std::string, std::string> environment;
    std::string shown; // in the page
    const char* https; // status.json's fetchProxy.https.proxy, or nullptr for null
    const char* httpsFrom;
    const char* noProxy;
};

void PrintTo(const FetchProxyCase& c, std::ostream* os)
{
    *os << c.name;
}

class StatusPageFetchProxy : public ::testing::TestWithParam<FetchProxyCase>
{
};

TEST_P(StatusPageFetchProxy, IsShownWithWhereItCameFrom)
{
    const FetchProxyCase& c = GetParam();
    ServiceStatus status;
    status.fetchProxy =
        fetchProxyInUse(c.configured, "service.conf", [&](const char* name) -> const char* {
            const auto found = c.environment.find(name);
            return found == c.environment.end() ? nullptr : found->second.c_str();
        });
    const ListSnapshot snapshot({}, Clock::TimePoint(std::chrono::seconds(1'800'000'000)), status);

    const std::string& page = renderStatusPage(snapshot);
    EXPECT_NE(page.find(c.shown), std::string::npos) << page;
    EXPECT_EQ(page.find("secret"), std::string::npos);
    EXPECT_EQ(renderStatusJson(snapshot).find("secret"), std::string::npos);
    const nlohmann::json proxy = nlohmann::json::parse(renderStatusJson(snapshot))["fetchProxy"];
    if (c.https) {
        EXPECT_EQ(proxy["https"]["proxy"], c.https);
        EXPECT_EQ(proxy["https"]["from"], c.httpsFrom);
    } else {
        EXPECT_TRUE(proxy["https"].is_null()) << proxy;
    }
    if (c.noProxy)
        EXPECT_EQ(proxy["noProxy"], c.noProxy);
    else
        EXPECT_TRUE(proxy["noProxy"].is_null()) << proxy;
}

const FetchProxyCase FetchProxyCases[] = {
    {"None", "", {}, "直接连接，未设置代理", nullptr, nullptr, nullptr},
    {"FromServiceConf",
     "http://user:secret@127.0.0.1:3128",
     {{"https_proxy", "http://127.0.0.9:1"}, {"no_proxy", "*"}},
     "经由代理 <code>http://127.0.0.1:3128</code>（来自 service.conf），https 和 http "
     "地址都一样，不理会 no_proxy",
     "http://127.0.0.1:3128",
     "service.conf",
     nullptr},
    {"FromTheEnvironment",
     "",
     {{"HTTPS_PROXY", "socks5h://user:secret@127.0.0.1:1080"}, {"no_proxy", "intranet.test"}},
     "https 地址经由代理 <code>socks5h://127.0.0.1:1080</code>（来自环境变量 HTTPS_PROXY）；http "
     "地址直接连接；环境变量 no_proxy 中的主机直接连接：<code>intranet.test</code>",
     "socks5h://127.0.0.1:1080",
     "HTTPS_PROXY",
     "intranet.test"},
};

INSTANTIATE_TEST_SUITE_P(Table, StatusPageFetchProxy, ::testing::ValuesIn(FetchProxyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each check target says whether it was reached directly or only through the fetch proxy.
TEST(StatusPageTargets, SayHowEachWasReached)
{
    ServiceStatus status;
    TargetProfile judges;
    judges.fetchProxyTried = true;
    JudgeProfile direct;
    direct.url = "http://127.0.0.1:1/direct";
    direct.answered = true;
    JudgeProfile proxied = direct;
    proxied.url = "http://judge.example.test/proxied";
    proxied.throughFetchProxy = true;
    judges.judges = {direct, proxied};
    status.judges = judges;
    const ListSnapshot snapshot({}, Clock::TimePoint(std::chrono::seconds(1'800'000'000)), status);
    const std::string& page = renderStatusPage(snapshot);
    EXPECT_NE(page.find("/direct</td><td>直接</td>"), std::string::npos) << page;
    EXPECT_NE(page.find("/proxied</td><td>经获取代理</td>"), std::string::npos) << page;
}

// The gateway's part: shown only when it runs, its failure texts escaped like any other.
TEST(StatusPageGateway, ShowsItsFiguresInBothFormsWhenItRuns)
{
    ServiceStatus status;
    const Clock::TimePoint at(std::chrono::seconds(1'800'000'000));
    EXPECT_EQ(nlohmann::json::parse(renderStatusJson(ListSnapshot({}, at, status)))["gateway"],
              nullptr);
    EXPECT_EQ(renderStatusPage(ListSnapshot({}, at, status)).find("<h2>网关</h2>"),
              std::string::npos);

    GatewayStatus gateway;
    gateway.addresses = {"127.0.0.1:8643", "127.0.0.1:8650 (DE)"};
    gateway.openByCountry = {{"", 1}, {"DE", 2}};
    gateway.connections = 7;
    gateway.failovers = 3;
    gateway.bytesToClients = 3 * 1024 * 1024;
    gateway.proxies.push_back({"203.0.113.5:3128", ProxyType::ConnectTunnel, "DE", 2, 1,
                               "<b>CONNECT</b> 的应答是 HTTP/1.1 403", true});
    status.gateway = gateway;
    const ListSnapshot snapshot({}, at, status);

    const std::string page = renderStatusPage(snapshot);
    EXPECT_NE(page.find("<code>127.0.0.1:8650 (DE)</code>"), std::string::npos) << page;
    EXPECT_NE(page.find("<b>3</b>打开的连接"), std::string::npos) << page;
    EXPECT_NE(page.find("3.0 MiB"), std::string::npos) << page;
    EXPECT_EQ(page.find("<b>CONNECT</b>"), std::string::npos) << "unescaped";
    EXPECT_NE(page.find("暂停使用"), std::string::npos) << page;

    const nlohmann::json json = nlohmann::json::parse(renderStatusJson(snapshot))["gateway"];
    EXPECT_EQ(json["addresses"].size(), 2u);
    EXPECT_EQ(json["openByCountry"]["any"], 1);
    EXPECT_EQ(json["openByCountry"]["DE"], 2);
    EXPECT_EQ(json["failovers"], 3);
    EXPECT_EQ(json["bytesToClients"], 3 * 1024 * 1024);
    EXPECT_EQ(json["proxies"][0]["type"], "https");
    EXPECT_EQ(json["proxies"][0]["lastFailure"], "<b>CONNECT</b> 的应答是 HTTP/1.1 403");
    EXPECT_EQ(json["proxies"][0]["resting"], true);
}

} // namespace
} // namespace tessivar::service
