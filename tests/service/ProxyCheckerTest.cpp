#include "ProxyChecker.h"

#include "LoopDeadline.h"
#include "MadeUpHost.h"
#include "ProxyWorld.h"
#include "ScriptedServer.h"
#include "ServiceLimits.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace tessivar::service {
namespace {

using namespace std::chrono_literals;
using test::FakeJudge;
using test::FakeProxyKind;
using test::FakeProxyOptions;
using test::okResponse;
using test::ProxyWorld;
using test::Script;
using test::ScriptedServer;

// A judge on 127.0.0.1 and a checker pointed at it. Proxies each get their own 127.0.0.x, so
// the address the judge reports tells which proxy the request left from.
class ProxyCheckerTest : public ::testing::Test
{
protected:
    // The connect wait also bounds a handshake that a proxy of the wrong kind never answers.
    CheckSettings settings(std::chrono::milliseconds timeout = 10s) const
    {
        return targetSettings("http://127.0.0.1:" + std::to_string(judge.port()) + "/judge",
                              timeout);
    }

    static CheckSettings targetSettings(const std::string& url,
                                        std::chrono::milliseconds timeout = 10s)
    {
        CheckSettings s;
        s.judgeUrls = {url};
        s.connectTimeout = 2s;
        s.timeout = timeout;
        return s;
    }

    // The profile of the one judge; nothing when it did not answer.
    std::optional<TargetProfile> profile(ProxyChecker& checker)
    {
        // Shared with the callback, which may still run after a missed deadline.
        auto result = std::make_shared<std::optional<TargetProfile>>();
        checker.profileTarget([result](TargetProfile p) { *result = std::move(p); });
        EXPECT_TRUE(testing::runUntil(loop, [&] { return result->has_value(); }))
            << "the profile did not end";
        if (*result && ((*result)->judges.empty() || !(*result)->judges.front().answered))
            return std::nullopt;
        return *result;
    }

    CheckOutcome check(ProxyChecker& checker, const Candidate& candidate)
    {
        auto outcome = std::make_shared<std::optional<CheckOutcome>>();
        checker.check(candidate, [outcome](const CheckOutcome& o) { *outcome = o; });
        EXPECT_TRUE(testing::runUntil(loop, [&] { return outcome->has_value(); }))
            << "the check did not end";
        return outcome->value_or(CheckOutcome{});
    }

    // A checker that has asked the judge directly, as every round does first.
    std::unique_ptr<ProxyChecker> profiledChecker(std::chrono::milliseconds timeout = 10s)
    {
        auto checker = std::make_unique<ProxyChecker>(loop, settings(timeout));
        const std::optional<TargetProfile> p = profile(*checker);
        EXPECT_TRUE(p.has_value());
        if (p)
            checker->setProfile(*p);
        return checker;
    }

    FakeJudge judge{"127.0.0.1"};
    TransferLoop loop{16};
};

TEST_F(ProxyCheckerTest, ProfileOfTheJudgeIsOurAddressAndAnEcho)
{
    ProxyChecker checker(loop, settings());
    const std::optional<TargetProfile> p = profile(checker);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->judges.front().ownAddress, "127.0.0.1");
    EXPECT_TRUE(p->judges.front().echoesHeaders);
}

TEST_F(ProxyCheckerTest, ProfileOfOtherTargets)
{
    ScriptedServer addressOnly;
    addressOnly.serveForever(okResponse("198.51.100.4\r\n"));
    ScriptedServer page;
    page.serveForever(okResponse("<html>hello</html>"));

    ProxyChecker plain(loop, targetSettings(addressOnly.baseUrl() + "/"));
    const std::optional<TargetProfile> p = profile(plain);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->judges.front().ownAddress, "198.51.100.4");
    EXPECT_FALSE(p->judges.front().echoesHeaders);

    ProxyChecker notAnAddress(loop, targetSettings(page.baseUrl() + "/"));
    EXPECT_FALSE(profile(notAnAddress).has_value());

    ProxyChecker unreachable(
        loop,
        targetSettings("http://127.0.0.1:" + std::to_string(test::unusedLoopbackPort()) + "/"));
    EXPECT_FALSE(profile(unreachable).has_value());
}

// A no_proxy covering the target must not send the check around the proxy (where a dead proxy
// would pass), and an http_proxy must not come between the service and the target when it asks
// directly.
TEST_F(ProxyCheckerTest, ProxySettingsOfTheEnvironmentAreIgnored)
{
    const std::string dead = "127.0.0.1:" + std::to_string(test::unusedLoopbackPort());
    ::setenv("no_proxy", "*", 1);
    ::setenv("http_proxy", ("http://" + dead).c_str(), 1);
    auto checker = profiledChecker();
    const CheckOutcome outcome =
        check(*checker, {"127.0.0.1", test::unusedLoopbackPort(), ProxyType::Http});
    ::unsetenv("no_proxy");
    ::unsetenv("http_proxy");
    EXPECT_FALSE(outcome.works);
    EXPECT_EQ(judge.requests(), 1); // the profile's request only
}

// ---- A judge the service cannot reach itself, as behind a company's proxy: its name is known
// only to the fetch proxy and to the candidates (forwarding proxies that resolve it). Profiled
// through the fetch proxy, it is then used as usual, the checks going through the candidate.

struct FetchProxyCase
{
    const char* name;
    bool judgeByName;       // else by its address, which the service reaches directly
    bool fetchProxyKnowsIt; // the fetch proxy reaches the judge by its name
    bool answered;
    bool throughFetchProxy;
};

void PrintTo(const FetchProxyCase& c, std::ostream* out)
{
    *out << c.name;
}

class ProfileWithAFetchProxy : public ProxyCheckerTest,
                               public ::testing::WithParamInterface<FetchProxyCase>
{
};

TEST_P(ProfileWithAFetchProxy, ReachesTheJudgeOnlyThroughItWhenItMust)
{
    const FetchProxyCase& c = GetParam();
    // Known to the proxies alone: asked directly, it resolves nowhere.
    const std::string judgeName = test::madeUpHost("judge");
    const std::map<std::string, std::string> names = {
        {judgeName, "127.0.0.1:" + std::to_string(judge.port())}};
    ProxyWorld world;
    FakeProxyOptions fetching;
    // A proxy that does not know the name gets nowhere with it either.
    fetching.hosts =
        c.fetchProxyKnowsIt
            ? names
            : std::map<std::string, std::string>{
                  {judgeName, "127.0.0.1:" + std::to_string(test::unusedLoopbackPort())}};
    const std::size_t fetchProxy = world.add("127.0.0.20", fetching);
    FakeProxyOptions candidateOptions;
    candidateOptions.hosts = names;
    const std::size_t candidate = world.add("127.0.0.21", candidateOptions);

    CheckSettings s = c.judgeByName ? targetSettings("http://" + judgeName + "/judge") : settings();
    s.fetchProxy = "http://user:secret@" + world.endpoint(fetchProxy);
    ProxyChecker checker(loop, s);
    auto result = std::make_shared<std::optional<TargetProfile>>();
    checker.profileTarget([result](TargetProfile p) { *result = std::move(p); });
    ASSERT_TRUE(testing::runUntil(loop, [&] { return result->has_value(); }));
    const TargetProfile& p = **result;
    EXPECT_TRUE(p.fetchProxyTried);
    ASSERT_EQ(p.judges.size(), 1u);
    const JudgeProfile& j = p.judges.front();
    ASSERT_EQ(j.answered, c.answered) << j.failure;
    EXPECT_EQ(j.throughFetchProxy, c.throughFetchProxy);
    EXPECT_EQ(world.accepts(fetchProxy), c.judgeByName ? 1 : 0);
    if (!c.answered) {
        EXPECT_TRUE(j.failure.starts_with("直接访问：无法解析主机名；经获取代理：")) << j.failure;
        return;
    }
    EXPECT_TRUE(j.echoesHeaders);
    EXPECT_EQ(j.ownAddress, c.throughFetchProxy ? "127.0.0.20" : "127.0.0.1");

    checker.setProfile(p);
    const CheckOutcome outcome =
        check(checker, {"127.0.0.21", world.port(candidate), ProxyType::Http});
    EXPECT_TRUE(outcome.works) << outcome.failure;
    EXPECT_EQ(outcome.exitAddress, "127.0.0.21");
    EXPECT_EQ(judge.requestsFrom("127.0.0.21"), 1);
    EXPECT_EQ(world.accepts(fetchProxy), c.judgeByName ? 1 : 0) << "never used for a check";
}

const FetchProxyCase FetchProxyCases[] = {
    {"ReachedDirectly", false, true, true, false},
    {"OnlyThroughTheFetchProxy", true, true, true, true},
    {"NeitherWay", true, false, false, false},
};

INSTANTIATE_TEST_SUITE_P(Table, ProfileWithAFetchProxy, ::testing::ValuesIn(FetchProxyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Proxies of each kind, checked as one type: one row each.

struct KindCase
{
    const char* name;
    FakeProxyKind kind;
    std::vector<std::string> addedHeaders; // by a forwarding proxy; {client} is who connected
    const char* address;
    ProxyType triedAs;
    bool works;
    Anonymity anonymity = Anonymity::Elite;
};

void PrintTo(const KindCase& c, std::ostream* out)
{
    *out << c.name;
}

class ProxyKinds : public ProxyCheckerTest, public ::testing::WithParamInterface<KindCase>
{
};

TEST_P(ProxyKinds, WorkOnlyAsTheirTypeWithTheRightAnonymity)
{
    const KindCase& c = GetParam();
    ProxyWorld world;
    const std::size_t proxy = world.add(c.address, {c.kind, {}, c.addedHeaders});
    auto checker = profiledChecker();
    const Candidate candidate{c.address, world.port(proxy), c.triedAs};
    const CheckOutcome outcome = check(*checker, candidate);

    EXPECT_EQ(outcome.candidate, candidate);
    ASSERT_EQ(outcome.works, c.works) << outcome.failure;
    EXPECT_EQ(world.accepts(proxy), 1);
    if (!c.works) {
        EXPECT_FALSE(outcome.failure.empty());
        return;
    }
    EXPECT_EQ(outcome.exitAddress, c.address);
    EXPECT_EQ(outcome.anonymity, c.anonymity);
    EXPECT_LE(outcome.readyToSendTime, outcome.totalTime);
}

const KindCase KindCases[] = {
    {"Forwarding",
     FakeProxyKind::Forwarding,
     {},
     "127.0.0.2",
     ProxyType::Http,
     true,
     Anonymity::Elite},
    {"ForwardingAddingVia",
     FakeProxyKind::Forwarding,
     {"Via: 1.1 fake"},
     "127.0.0.3",
     ProxyType::Http,
     true,
     Anonymity::Anonymous},
    {"ForwardingAddingForwarded",
     FakeProxyKind::Forwarding,
     {"Forwarded: by=unknown"},
     "127.0.0.13",
     ProxyType::Http,
     true,
     Anonymity::Anonymous},
    {"ForwardingRevealingUs",
     FakeProxyKind::Forwarding,
     {"X-Forwarded-For: 127.0.0.1"},
     "127.0.0.4",
     ProxyType::Http,
     true,
     Anonymity::Transparent},
    // 127.0.0.1 is inside 127.0.0.10 as text, but it is not our address.
    {"ForwardingNamingALongerAddress",
     FakeProxyKind::Forwarding,
     {"X-Forwarded-For: 127.0.0.10"},
     "127.0.0.5",
     ProxyType::Http,
     true,
     Anonymity::Anonymous},
    {"ForwardingAsSocks5", FakeProxyKind::Forwarding, {}, "127.0.0.6", ProxyType::Socks5, false},
    // A CONNECT proxy is judged by a verified TLS answer alone (JudgeChainTest), never here.
    {"ConnectOnlyAsForwarding",
     FakeProxyKind::ConnectOnly,
     {},
     "127.0.0.8",
     ProxyType::Http,
     false},
    {"Socks4", FakeProxyKind::Socks4, {}, "127.0.0.9", ProxyType::Socks4, true, Anonymity::Elite},
    {"Socks5", FakeProxyKind::Socks5, {}, "127.0.0.11", ProxyType::Socks5, true, Anonymity::Elite},
    {"Socks5AsSocks4", FakeProxyKind::Socks5, {}, "127.0.0.12", ProxyType::Socks4, false},
};

INSTANTIATE_TEST_SUITE_P(Table, ProxyKinds, ::testing::ValuesIn(KindCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A check may start before the judge was ever asked directly (the first search of a fresh
// service does not wait for it). Its answer is then judged by the profile once that is there,
// exactly as a check started after it: a proxy's own page never passes for being early.
struct EarlyCase
{
    const char* name;
    std::string proxyAnswer; // what the "proxy" answers every request with; empty: it forwards
    bool judgeDirect;        // the judge can be asked directly
    bool works;
    bool inconclusive;
    Anonymity anonymity;
};

class EarlyAnswers : public ProxyCheckerTest, public ::testing::WithParamInterface<EarlyCase>
{
};

TEST_P(EarlyAnswers, WaitForTheProfileAndAreJudgedByIt)
{
    const EarlyCase& c = GetParam();
    ProxyWorld world;
    ScriptedServer own;
    Candidate candidate{"127.0.0.1", own.port(), ProxyType::Http};
    if (c.proxyAnswer.empty()) {
        const std::size_t forwarding = world.add("127.0.0.31", {FakeProxyKind::Forwarding, {}, {}});
        candidate = {"127.0.0.31", world.port(forwarding), ProxyType::Http};
    } else {
        own.serveForever(okResponse(c.proxyAnswer));
    }
    const std::string judgeUrl =
        c.judgeDirect ? judge.url()
                      : "http://127.0.0.1:" + std::to_string(test::unusedLoopbackPort()) + "/judge";
    ProxyChecker checker(loop, targetSettings(judgeUrl));

    auto outcome = std::make_shared<std::optional<CheckOutcome>>();
    checker.check(candidate, [outcome](const CheckOutcome& o) { *outcome = o; });
    ASSERT_TRUE(testing::runUntil(
        loop, [&] { return outcome->has_value() || checker.answersAwaitingProfile() == 1; }));
    ASSERT_FALSE(outcome->has_value()) << "judged before the profile: " << (*outcome)->failure;

    auto profiled = std::make_shared<std::optional<TargetProfile>>();
    checker.profileTarget([profiled](TargetProfile p) { *profiled = std::move(p); });
    ASSERT_TRUE(testing::runUntil(loop, [&] { return profiled->has_value(); }));
    checker.setProfile(**profiled);
    ASSERT_TRUE(testing::runUntil(loop, [&] { return outcome->has_value(); }));
    EXPECT_EQ((*outcome)->works, c.works) << (*outcome)->failure;
    EXPECT_EQ((*outcome)->inconclusive, c.inconclusive) << (*outcome)->failure;
    if (c.works) {
        EXPECT_EQ((*outcome)->anonymity, c.anonymity);
    }
    EXPECT_EQ(checker.answersAwaitingProfile(), 0u);
}

// The token in these made-up answers is never the one sent; "{token}" is no placeholder.
const EarlyCase EarlyCases[] = {
    {"OwnPageFailsOnTheToken", "203.0.113.9\nX-Tessivar-Check: 00112233445566778899aabbccddeeff\n",
     true, false, false, Anonymity::Unknown},
    {"ForwardingGetsItsAnonymity", "", true, true, false, Anonymity::Elite},
    {"OwnPageUnjudgedWithoutADirectJudge", "203.0.113.9\nUser-Agent: cached\n", false, false, true,
     Anonymity::Unknown},
};

INSTANTIATE_TEST_SUITE_P(Table, EarlyAnswers, ::testing::ValuesIn(EarlyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProxyCheckerTest, EveryCheckHasItsOwnConnectionAndToken)
{
    // This "proxy" would keep one connection open for any number of requests.
    ScriptedServer keepAlive;
    keepAlive.serveForever(okResponse("203.0.113.9\n"));
    auto checker = profiledChecker();
    const Candidate candidate{"127.0.0.1", keepAlive.port(), ProxyType::Http};
    check(*checker, candidate);
    check(*checker, candidate);

    EXPECT_EQ(keepAlive.connectionCount(), 2);
    const std::vector<std::string> requests = keepAlive.requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto tokenOf = [](const std::string& head) {
        const std::string name = "\r\nX-Tessivar-Check: ";
        const std::size_t at = head.find(name);
        return at == std::string::npos
                   ? std::string()
                   : head.substr(at + name.size(), head.find("\r\n", at + 2) - at - name.size());
    };
    const std::string first = tokenOf(requests[0]);
    EXPECT_EQ(first.size(), 32u) << requests[0];
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(first, tokenOf(requests[1]));
}

// The loop kept away from a check (a long write, a busy machine) while its answer waited unread:
// the timeout is the service's, and the check is made again rather than failed.
TEST_F(ProxyCheckerTest, ACheckTheLoopLeftUnreadIsMadeAgainNotFailed)
{
    ProxyWorld world;
    const std::size_t forwarding = world.add("127.0.0.31", {FakeProxyKind::Forwarding, {}, {}});
    auto checker = profiledChecker(500ms);
    auto outcome = std::make_shared<std::optional<CheckOutcome>>();
    checker->check({"127.0.0.31", world.port(forwarding), ProxyType::Http},
                   [outcome](const CheckOutcome& o) { *outcome = o; });
    loop.runOnce(0ms); // under way
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(testing::runUntil(loop, [&] { return outcome->has_value(); }));
    EXPECT_TRUE((*outcome)->works) << (*outcome)->failure;
}

// ---- Answers that are not a working proxy: one row each.

struct FailureCase
{
    const char* name;
    std::string answer; // empty: nothing listens
    bool stall = false;
};

void PrintTo(const FailureCase& c, std::ostream* out)
{
    *out << c.name;
}

class ProxyFailures : public ProxyCheckerTest, public ::testing::WithParamInterface<FailureCase>
{
};

TEST_P(ProxyFailures, AreNotWorking)
{
    const FailureCase& c = GetParam();
    ScriptedServer server;
    if (c.stall)
        server.enqueue(Script().readRequest().pause(30s));
    else if (!c.answer.empty())
        server.enqueue(Script().readRequest().send(c.answer).close());
    const std::uint16_t port =
        c.answer.empty() && !c.stall ? test::unusedLoopbackPort() : server.port();
    auto checker = profiledChecker(c.stall ? 300ms : 10s);
    const CheckOutcome outcome = check(*checker, {"127.0.0.1", port, ProxyType::Http});
    EXPECT_FALSE(outcome.works);
    EXPECT_FALSE(outcome.failure.empty());
    EXPECT_TRUE(outcome.exitAddress.empty());
}

const FailureCase FailureCases[] = {
    {"NothingListening", ""},
    {"Stalling", "", true},
    {"Forbidden", "HTTP/1.1 403 Forbidden\r\nContent-Length: 8\r\n\r\n1.2.3.4\n"},
    {"OwnPage", okResponse("<html><body>Welcome</body></html>")},
    {"AddressNotOnLineOne", okResponse("\n1.2.3.4\n")},
    {"AddressWithJunk", okResponse("1.2.3.4 hello\n")},
    {"OverlongAnswer", okResponse("1.2.3.4\n" + std::string(limits::MaxCheckBodyBytes, 'x'))},
    {"CutShort", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n1.2.3.4\n"},
};

INSTANTIATE_TEST_SUITE_P(Table, ProxyFailures, ::testing::ValuesIn(FailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tessivar::service
