// The checker against the loopback world's judges of every format, a chain of them with one
// that starts refusing, an HTTPS target with a certificate from a CA made for the test (or one
// it cannot vouch with), and proxies that tamper with TLS or answer the check themselves.

#include "CoreTestSupport.h"
#include "HttpFrontEnd.h"
#include "LoopDeadline.h"
#include "ProxyChecker.h"
#include "ProxyWorld.h"
#include "ScriptedServer.h"
#include "ServiceLimits.h"
#include "TlsFixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace tessivar::service {
namespace {

using namespace std::chrono_literals;
using test::FakeJudge;
using test::FakeJudgeFormat;
using test::FakeJudgeOptions;
using test::FakeProxyKind;
using test::FakeProxyOptions;
using test::ProxyWorld;

// The service's own address is 127.0.0.1 (where its requests come from); judges sit on
// 127.0.0.2, the TLS target on 127.0.0.3 and proxies on 127.40.0.0/16.
class JudgeChainTest : public ::testing::Test
{
protected:
    CheckSettings settings(std::vector<std::string> judges, std::string tls = {}) const
    {
        CheckSettings s;
        s.judgeUrls = std::move(judges);
        s.tlsUrl = std::move(tls);
        s.connectTimeout = 2s;
        s.timeout = 5s;
        // The secret is read when settings() is called, so a test that replaces the member changes
        // the settings made afterwards and leaves earlier ones as they were.
        s.secret = secret;
        return s;
    }

    // A checker that has profiled its judges, as every round starts.
    std::unique_ptr<ProxyChecker> checker(CheckSettings s)
    {
        // Built on the fixture's loop. Checkers held in a test body are destroyed before the
        // fixture, so the loop outlives them.
        auto c = std::make_unique<ProxyChecker>(loop, std::move(s));
        // Shared with the callback, which may still run after a missed deadline.
        auto p = std::make_shared<std::optional<TargetProfile>>();
        // The callback owns a copy of the pointer, not a reference to this stack frame.
        c->profileTarget([p](TargetProfile profile) { *p = std::move(profile); });
        // EXPECT rather than ASSERT: a fatal assertion returns without a value, which a function
        // returning a pointer cannot do.
        EXPECT_TRUE(testing::runUntil(loop, [&] { return p->has_value(); }))
            << "the profile did not end";
        // The first dereference reaches the optional, the second its value. The checker gets a
        // copy first, so the original can still be moved into the fixture for the test to inspect.
        // After a missed deadline both steps are skipped and the checker comes back without a
        // profile.
        if (*p) {
            c->setProfile(**p);
            profile = **p;
        }
        return c;
    }

    // Starts every check before running the loop, so they overlap. Outcomes come back in the order
    // of the candidates, whatever order the checks end in.
    std::vector<CheckOutcome> checkAll(ProxyChecker& c, const std::vector<Candidate>& candidates)
    {
        // Held by shared ownership, as each callback may outlive this call when the deadline is
        // missed.
        struct Results
        {
            std::vector<CheckOutcome> outcomes;
            std::size_t ended = 0;
        };
        auto results = std::make_shared<Results>();
        // Sized before the first check starts, so slot i exists whenever callback i runs and
        // nothing is reallocated in between.
        results->outcomes.resize(candidates.size());
        for (std::size_t i = 0; i < candidates.size(); ++i)
            c.check(candidates[i], [results, i](const CheckOutcome& o) {
                results->outcomes[i] = o;
                ++results->ended;
            });
        // Ends at once for an empty list, since 0 equals 0. On a missed deadline the slots of
        // unfinished checks keep a default CheckOutcome, so later expectations may fail as well as
        // this one.
        EXPECT_TRUE(testing::runUntil(loop, [&] { return results->ended == candidates.size(); }))
            << results->ended << " of " << candidates.size() << " checks ended";
        // Returned by copy: a callback that comes late writes to the shared vector, not to what
        // the test is reading.
        return results->outcomes;
    }

    CheckOutcome checkOne(ProxyChecker& c, const Candidate& candidate)
    {
        // One candidate gives exactly one slot, so front() is valid even if the check did not end.
        return checkAll(c, {candidate}).front();
    }

    // The proxy is the index that world.add() returned. The type is what the checker is told to
    // try, which need not match what the fake proxy really does.
    Candidate candidate(std::size_t proxy, ProxyType type) const
    {
        return {world.address(proxy), world.port(proxy), type};
    }

    // Replaced as a whole, not changed in place, so a front end or settings made earlier go on
    // using the secret they were given.
    std::shared_ptr<const JudgeSecret> secret =
        std::make_shared<const JudgeSecret>(JudgeSecret::random());
    // Declared before the loop and so destroyed after it: the proxies are still there while the
    // loop shuts down.
    ProxyWorld world;
    TransferLoop loop{64};
    // What the latest successful checker() call learned. Each such call overwrites it, so read it
    // before making another checker.
    TargetProfile profile;
};

// ---- Proxy kinds × judge formats: the type's anonymity as each format lets it be judged.

struct KindFormatCase
{
    const char* name;
    FakeProxyKind kind;
    std::vector<std::string> addedHeaders;
    // Separate from kind: kind sets what the fake proxy does, triedAs what the checker takes it
    // for.
    ProxyType triedAs;
    FakeJudgeFormat format;
    Anonymity anonymity;
};

// GoogleTest finds this through the parameter's namespace and prints the row's name in failures
// instead of the raw bytes of the struct.
void PrintTo(const KindFormatCase& c, std::ostream* out)
{
    *out << c.name;
}

class KindsAndFormats : public JudgeChainTest, public ::testing::WithParamInterface<KindFormatCase>
{
};

TEST_P(KindsAndFormats, GiveTheAnonymityTheEchoShows)
{
    const KindFormatCase& c = GetParam();
    // The second option is how many requests the judge answers before it refuses; -1 is for judges
    // that must answer throughout.
    FakeJudge judge("127.0.0.2", FakeJudgeOptions{c.format, -1});
    const std::size_t proxy = world.add("127.40.0.1", {c.kind, 0ms, c.addedHeaders});
    // The this-> is needed: the new local is already in scope in its own initializer and hides the
    // member function of the same name.
    auto checker = this->checker(settings({judge.url()}));
    ASSERT_TRUE(profile.judges.front().answered) << profile.judges.front().failure;
    // A judge that returns just an address cannot show what a proxy added, which is why the plain
    // HTTP rows for that format expect Unknown.
    EXPECT_EQ(profile.judges.front().echoesHeaders, c.format != FakeJudgeFormat::AddressOnly);

    const CheckOutcome outcome = checkOne(*checker, candidate(proxy, c.triedAs));
    ASSERT_TRUE(outcome.works) << outcome.failure;
    EXPECT_EQ(outcome.exitAddress, "127.40.0.1");
    EXPECT_EQ(outcome.anonymity, c.anonymity);
    EXPECT_FALSE(outcome.exitVerified) << "no proof and no TLS: nothing was proven";
}

// These lists must stay above the tables that copy them: globals in one source file are
// initialized in the order of their definitions.
const std::vector<std::string> NoHeaders{};
const std::vector<std::string> Via{"Via: 1.1 cache.test"};
// Rows with this header expect Transparent from each format that shows headers, and Unknown from
// the one that does not.
const std::vector<std::string> Revealing{"X-Forwarded-For: {client}"};
using K = FakeProxyKind;
using F = FakeJudgeFormat;

// Read the rows in groups: the same proxy with a Via header is Anonymous to the Json judge but
// Unknown to the AddressOnly one, so the format alone changes the verdict.
const KindFormatCase KindFormatCases[] = {
    {"EliteEcho", K::Forwarding, NoHeaders, ProxyType::Http, F::Echo, Anonymity::Elite},
    {"EliteEnvironment", K::Forwarding, NoHeaders, ProxyType::Http, F::EnvironmentHtml,
     Anonymity::Elite},
    {"EliteJson", K::Forwarding, NoHeaders, ProxyType::Http, F::Json, Anonymity::Elite},
    {"EliteAddressOnly", K::Forwarding, NoHeaders, ProxyType::Http, F::AddressOnly,
     Anonymity::Unknown},
    {"ViaEnvironment", K::Forwarding, Via, ProxyType::Http, F::EnvironmentHtml,
     Anonymity::Anonymous},
    {"ViaJson", K::Forwarding, Via, ProxyType::Http, F::Json, Anonymity::Anonymous},
    {"ViaAddressOnly", K::Forwarding, Via, ProxyType::Http, F::AddressOnly, Anonymity::Unknown},
    {"TransparentEcho", K::Forwarding, Revealing, ProxyType::Http, F::Echo, Anonymity::Transparent},
    {"TransparentEnvironment", K::Forwarding, Revealing, ProxyType::Http, F::EnvironmentHtml,
     Anonymity::Transparent},
    {"TransparentJson", K::Forwarding, Revealing, ProxyType::Http, F::Json, Anonymity::Transparent},
    {"TransparentAddressOnly", K::Forwarding, Revealing, ProxyType::Http, F::AddressOnly,
     Anonymity::Unknown},
    // A tunnel cannot add headers, whatever the judge can show.
    {"Socks4AddressOnly", K::Socks4, NoHeaders, ProxyType::Socks4, F::AddressOnly,
     Anonymity::Elite},
    {"Socks5Json", K::Socks5, NoHeaders, ProxyType::Socks5, F::Json, Anonymity::Elite},
};

// The row's name becomes part of the test's name, so it must be unique in the table and hold just
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Table, KindsAndFormats, ::testing::ValuesIn(KindFormatCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The chain.

TEST_F(JudgeChainTest, ChecksAreSpreadOverTheHealthyJudgesOfTheBestKind)
{
    FakeJudge json("127.0.0.2", FakeJudgeOptions{F::Json, -1});
    FakeJudge environment("127.0.0.4", FakeJudgeOptions{F::EnvironmentHtml, -1});
    FakeJudge plain("127.0.0.5", FakeJudgeOptions{F::AddressOnly, -1});
    std::vector<Candidate> candidates;
    for (int i = 1; i <= 10; ++i)
        candidates.push_back(
            candidate(world.add("127.40.1." + std::to_string(i), {}), ProxyType::Http));
    // The plain judge is listed first on purpose: being first in the settings must not win over
    // being able to judge anonymity.
    auto checker = this->checker(settings({plain.url(), json.url(), environment.url()}));
    for (const CheckOutcome& o : checkAll(*checker, candidates)) {
        EXPECT_TRUE(o.works) << o.failure;
        EXPECT_EQ(o.anonymity, Anonymity::Elite);
    }
    // One profile request each; the plain judge, unable to judge anonymity, gets no checks.
    EXPECT_EQ(plain.requests(), 1);
    // Ten checks and one profile request for each of the two judges: 10 + 2 = 12. A check sent
    // twice would raise the sum.
    EXPECT_EQ(json.requests() + environment.requests(), 12);
    // Four means the profile request and at least three checks. With the sum fixed at 12, splits
    // of the ten checks from 3 and 7 to 7 and 3 pass, so the spread need not be exact.
    EXPECT_GE(json.requests(), 4);
    EXPECT_GE(environment.requests(), 4);
}

TEST_F(JudgeChainTest, AJudgeThatStartsRefusingIsDroppedAndItsChecksGoElsewhere)
{
    // Its profile and three checks, then 429 for everyone.
    FakeJudge tiring("127.0.0.2", FakeJudgeOptions{F::Echo, 4});
    // Never refuses, so it can take over the checks that the other judge turns away.
    FakeJudge steady("127.0.0.4", FakeJudgeOptions{F::Json, -1});
    std::vector<Candidate> candidates;
    for (int i = 1; i <= 16; ++i)
        candidates.push_back(
            candidate(world.add("127.40.2." + std::to_string(i), {}), ProxyType::Http));
    auto checker = this->checker(settings({tiring.url(), steady.url()}));
    for (const CheckOutcome& o : checkAll(*checker, candidates)) {
        // All 16 must pass although the tiring judge answers at most three of them: a refusal from
        // a judge sends the check on to the next judge and is not held against the proxy.
        EXPECT_TRUE(o.works) << o.candidate.address << ": " << o.failure;
        EXPECT_FALSE(o.inconclusive);
    }
    // Once dropped, nothing more was sent its way: the checks that met a 429 and the one
    // direct question at most.
    const int afterDrop = tiring.requests();
    // One more check through a proxy that already worked. Its outcome is not needed, just whether
    // the dropped judge hears of it.
    checkAll(*checker, {candidates.front()});
    EXPECT_EQ(tiring.requests(), afterDrop);
}

TEST_F(JudgeChainTest, WithoutAHealthyJudgeACheckIsInconclusiveNotAFailure)
{
    FakeJudge tiring("127.0.0.2", FakeJudgeOptions{F::Echo, 1}); // its profile only
    const std::size_t proxy = world.add("127.40.3.1", {});
    auto checker = this->checker(settings({tiring.url()}));
    // The proxy is honest and the refusal comes from the judge. With no other judge to turn to,
    // the check can say nothing about the proxy.
    const CheckOutcome outcome = checkOne(*checker, candidate(proxy, ProxyType::Http));
    EXPECT_FALSE(outcome.works);
    EXPECT_TRUE(outcome.inconclusive) << outcome.failure;
}

TEST_F(JudgeChainTest, AFailingProxyFailsWhileItsJudgeIsHealthy)
{
    FakeJudge judge("127.0.0.2");
    const std::size_t closing = world.add("127.40.4.1", {K::Closing, 0ms, {}});
    auto checker = this->checker(settings({judge.url()}));
    const CheckOutcome outcome = checkOne(*checker, candidate(closing, ProxyType::Http));
    EXPECT_FALSE(outcome.works);
    // The counterpart of the test above: here the judge is still healthy, so the failure counts
    // against the proxy.
    EXPECT_FALSE(outcome.inconclusive);
}

TEST_F(JudgeChainTest, OneHealthyProbeOfAJudgeStandsForTheChecksOfItsInterval)
{
    FakeJudge judge("127.0.0.2");
    // Declared before the checker, which gets a pointer to it through the settings, so the clock
    // is destroyed later. Time stands still until the test advances it, so a slow machine cannot
    // run out the probe interval.
    testing::ManualClock clock;
    std::vector<Candidate> closing;
    for (int i = 1; i <= 3; ++i)
        closing.push_back(
            candidate(world.add("127.40.4." + std::to_string(10 + i), {K::Closing, 0ms, {}}),
                      ProxyType::Http));
    CheckSettings s = settings({judge.url()});
    s.clock = &clock;
    auto checker = this->checker(s);
    // Counts direct requests by their source, 127.0.0.1. Requests relayed by a proxy would arrive
    // from its own 127.40.x.x address.
    ASSERT_EQ(judge.requestsFrom("127.0.0.1"), 1) << "the profile";

    // Each failure asks whether the judge is still healthy; one after another, within one
    // probe interval, only the first asks it directly.
    for (std::size_t i = 0; i < 2; ++i) {
        // checkOne() waits for the outcome, so the second failure starts after the first has had
        // its answer about the judge. Started together, they would test something else.
        const CheckOutcome failed = checkOne(*checker, closing[i]);
        EXPECT_FALSE(failed.works);
        EXPECT_FALSE(failed.inconclusive) << failed.failure;
    }
    // One for the profile and one probe for the first failure. The second failure relied on that
    // probe and added nothing.
    EXPECT_EQ(judge.requestsFrom("127.0.0.1"), 2);
    // One millisecond beyond the interval, so the result does not hang on whether the limit itself
    // still counts as inside.
    clock.advance(limits::JudgeProbeInterval + 1ms);
    EXPECT_FALSE(checkOne(*checker, closing[2]).inconclusive);
    // The third failure found the last probe too old and asked again: 2 + 1 = 3.
    EXPECT_EQ(judge.requestsFrom("127.0.0.1"), 3);
}

// ---- A proxy answering the check itself: a made-up address, the request's token echoed.

TEST_F(JudgeChainTest, AgainstAnAddressOnlyJudgeOnlyAnAnswerOfItsShapePasses)
{
    FakeJudge plain("127.0.0.2", FakeJudgeOptions{F::AddressOnly, -1});
    // The temporary checker lives until the end of this full statement, so it is still there while
    // checkAll() runs. The braced list is evaluated from left to right: indexes 0 and 1 are the
    // liars, 2 is the honest proxy.
    const auto outcomes =
        checkAll(*checker(settings({plain.url()})),
                 {candidate(world.add("127.40.8.1", {K::Lying, 0ms, {}}), ProxyType::Http),
                  candidate(world.add("127.40.8.2", {K::SelfAnswering, 0ms, {}}), ProxyType::Http),
                  candidate(world.add("127.40.8.3", {}), ProxyType::Http)});
    for (std::size_t liar : {0, 1}) {
        EXPECT_FALSE(outcomes[liar].works) << outcomes[liar].candidate.address;
        EXPECT_FALSE(outcomes[liar].inconclusive) << outcomes[liar].failure;
    }
    ASSERT_TRUE(outcomes[2].works) << outcomes[2].failure;
    // Passing proves the address came back in the right shape. Without headers to look at, the
    // anonymity stays open.
    EXPECT_EQ(outcomes[2].anonymity, Anonymity::Unknown);
}

TEST_F(JudgeChainTest, SelfAnsweringProxyFailsAgainstAProvingJudge)
{
    const std::size_t liar = world.add("127.40.5.1", {K::SelfAnswering, 0ms, {}});
    const std::size_t honest = world.add("127.40.5.2", {});

    // Against a judge without proof, its echo passes, but nothing about it is proven.
    FakeJudge echo("127.0.0.2");
    auto unproven = this->checker(settings({echo.url()}));
    const CheckOutcome passes = checkOne(*unproven, candidate(liar, ProxyType::Http));
    ASSERT_TRUE(passes.works) << passes.failure;
    // The made-up address is recorded as the exit, since an echo judge gives no means to refute
    // it. This is why exitVerified must stay false, and callers must not read exitAddress as
    // proven without it.
    EXPECT_EQ(passes.exitAddress, "203.0.113.66");
    EXPECT_FALSE(passes.exitVerified);

    // The service's own /judge proves its answers with the secret the checker shares.
    ListenSocket socket("127.0.0.6", 0);
    const std::string judgeUrl = "http://" + socket.address() + "/judge";
    // Gets the very secret that settings() hands to the checker. The list it serves is empty, as
    // just /judge matters here.
    HttpFrontEnd own(socket,
                     std::make_shared<const ListSnapshot>(std::vector<WorkingProxy>{},
                                                          Clock::TimePoint{}, ServiceStatus{}),
                     nullptr, FrontEndBounds{}, secret);
    // This call also replaces the fixture's profile, so the next line reads the proving judge and
    // not the echo judge from above.
    auto proven = this->checker(settings({judgeUrl}));
    ASSERT_TRUE(profile.judges.front().proves);
    const auto outcomes =
        checkAll(*proven, {candidate(liar, ProxyType::Http), candidate(honest, ProxyType::Http)});
    EXPECT_FALSE(outcomes[0].works);
    EXPECT_FALSE(outcomes[0].inconclusive);
    // Looks for the word for proof inside the message, so the liar must have failed for want of a
    // proof and not through, say, a timeout.
    EXPECT_NE(outcomes[0].failure.find("证明"), std::string::npos) << outcomes[0].failure;
    ASSERT_TRUE(outcomes[1].works) << outcomes[1].failure;
    EXPECT_TRUE(outcomes[1].exitVerified);
    EXPECT_EQ(outcomes[1].exitAddress, "127.40.5.2");

    // Another secret's judge proves nothing to this checker.
    secret = std::make_shared<const JudgeSecret>(JudgeSecret::random());
    // The checker itself is dropped at once; the call is made for the profile it leaves in the
    // fixture.
    this->checker(settings({judgeUrl}));
    EXPECT_FALSE(profile.judges.front().proves);
    // Without proof the judge is still of use as one that shows headers.
    EXPECT_TRUE(profile.judges.front().echoesHeaders);
}

// ---- Checks that start before the judges were asked directly.
//
// A search on a fresh service starts its country's checks beside the round's profile, so a
// check's judge is picked before anyone knows what that judge can prove, or whether it answers
// at all. Whatever comes back must be judged by the profile, whichever comes first: the answer,
// or the profile. Each row runs in both orders, and raced as the service races them.
//
// TESSIVAR_STRESS=N repeats the raced run N times beside busy threads, one per processor: the
// orders a loaded machine makes. CI runs it once, unloaded.

enum class JudgeKind
{
    Proving, // the service's own /judge, with the checker's secret
    Echo,
    Environment,
    Json,
    AddressOnly,
    Refusing // nothing listens there
};

enum class ProfileOrder
{
    AfterTheAnswer,  // the answer (or failure) is in before the profile is set
    BeforeTheAnswer, // set while the check's request is still on its way
    Raced            // asked and set as the engine does, beside the check
};

struct BlindCase
{
    const char* name;
    std::vector<JudgeKind> judges;
    FakeProxyKind kind;
    std::vector<std::string> addedHeaders;
    bool works;
    // Compared only when works is true, so rows that expect a failure leave this and verified at
    // their defaults.
    Anonymity anonymity = Anonymity::Unknown;
    bool verified = false;
};

void PrintTo(const BlindCase& c, std::ostream* out)
{
    *out << c.name;
}

// The proxies here are all tried as plain HTTP. The row with the refusing judge lists it first, so
// the check meets the failure before it reaches the Json judge.
const BlindCase BlindCases[] = {
    {"ProvingJudgeRefusesALiar", {JudgeKind::Proving}, K::SelfAnswering, NoHeaders, false},
    {"ProvingJudgeProvesAnHonestProxy",
     {JudgeKind::Proving},
     K::Forwarding,
     NoHeaders,
     true,
     Anonymity::Elite,
     true},
    {"EchoJudgeShowsATransparentProxy",
     {JudgeKind::Echo},
     K::Forwarding,
     Revealing,
     true,
     Anonymity::Transparent},
    {"EnvironmentJudgeShowsAnAnonymousProxy",
     {JudgeKind::Environment},
     K::Forwarding,
     Via,
     true,
     Anonymity::Anonymous},
    {"JsonJudgeShowsAnAnonymousProxy",
     {JudgeKind::Json},
     K::Forwarding,
     Via,
     true,
     Anonymity::Anonymous},
    {"AddressOnlyJudgeRefusesAPageOfAnotherShape",
     {JudgeKind::AddressOnly},
     K::Lying,
     NoHeaders,
     false},
    {"ChainGoesPastARefusingJudge",
     {JudgeKind::Refusing, JudgeKind::Json},
     K::Forwarding,
     NoHeaders,
     true,
     Anonymity::Elite},
};

std::size_t stressRounds()
{
    const char* n = std::getenv("TESSIVAR_STRESS");
    // Unset gives 1, "25" gives 25, and "0" or text that is no number gives 0, which is raised to
    // 1 so the raced order runs at least once.
    return n ? std::max<std::size_t>(std::strtoul(n, nullptr, 10), 1) : 1;
}

using BlindParam = std::tuple<BlindCase, ProfileOrder, std::size_t>;

class ProfileOrders : public JudgeChainTest, public ::testing::WithParamInterface<BlindParam>
{
protected:
    static void SetUpTestSuite()
    {
        if (!std::getenv("TESSIVAR_STRESS"))
            return;
        // Set before the threads start, or one could read false and leave at once.
        s_spinning = true;
        // hardware_concurrency() may return 0 when the number is unknown, hence at least one
        // thread.
        for (unsigned i = 0; i < std::max(std::thread::hardware_concurrency(), 1u); ++i)
            s_busy.emplace_back([] {
                // Relaxed order is enough: the flag guards no other data, and the threads just
                // have to see the change at some point.
                while (s_spinning.load(std::memory_order_relaxed)) {
                }
            });
    }
    static void TearDownTestSuite()
    {
        // Without TESSIVAR_STRESS no threads were started, and the steps below do nothing. With
        // them, each must be joined before the list is cleared, as destroying a joinable thread
        // ends the program.
        s_spinning = false;
        for (std::thread& t : s_busy)
            t.join();
        s_busy.clear();
    }

    // The judges of the row, each on its own address.
    std::vector<std::string> judgeUrls(const std::vector<JudgeKind>& kinds)
    {
        // Fills the fixture's members as well as the result, since the judges have to go on
        // listening after this returns. A row may hold one Proving judge, because own and ownJudge
        // have room for one.
        std::vector<std::string> urls;
        int next = 2;
        for (JudgeKind kind : kinds) {
            const std::string address = "127.0.0." + std::to_string(next++);
            switch (kind) {
            case JudgeKind::Proving:
                own.emplace(address, 0);
                ownJudge = std::make_unique<HttpFrontEnd>(
                    *own,
                    std::make_shared<const ListSnapshot>(std::vector<WorkingProxy>{},
                                                         Clock::TimePoint{}, ServiceStatus{}),
                    nullptr, FrontEndBounds{}, secret);
                urls.push_back("http://" + own->address() + "/judge");
                break;
            case JudgeKind::Refusing:
                // The URL is well formed but its port has no listener, so the connection is
                // refused rather than answered with an error page.
                urls.push_back("http://127.0.0.1:" + std::to_string(test::unusedLoopbackPort()) +
                               "/judge");
                break;
            default: {
                const F format = kind == JudgeKind::Echo          ? F::Echo
                                 : kind == JudgeKind::Environment ? F::EnvironmentHtml
                                 : kind == JudgeKind::Json        ? F::Json
                                                                  : F::AddressOnly;
                fakes.push_back(std::make_unique<FakeJudge>(address, FakeJudgeOptions{format, -1}));
                urls.push_back(fakes.back()->url());
            }
            }
        }
        return urls;
    }

    // A profile of these judges as another checker found it: the data the round hands over.
    TargetProfile scoutProfile(const CheckSettings& s)
    {
        // A checker of its own, so the one under test has no contact with the judges before its
        // check starts.
        ProxyChecker scout(loop, s);
        auto p = std::make_shared<std::optional<TargetProfile>>();
        scout.profileTarget([p](TargetProfile found) { *p = std::move(found); });
        EXPECT_TRUE(testing::runUntil(loop, [&] { return p->has_value(); }));
        // On a missed deadline an empty profile is returned. The expectation above has failed by
        // then, so the test is already marked.
        return p->value_or(TargetProfile{});
    }

    // Static, as the busy threads run across all rows of the suite and not just for one test.
    static inline std::atomic<bool> s_spinning{false};
    static inline std::vector<std::thread> s_busy;
    std::vector<std::unique_ptr<FakeJudge>> fakes;
    // Declared before ownJudge, which is built from it, so the front end is destroyed before its
    // socket.
    std::optional<ListenSocket> own;
    std::unique_ptr<HttpFrontEnd> ownJudge;
};

// The expected outcome comes from the row alone: the three orders share it, so any difference
// between them is a failure.
TEST_P(ProfileOrders, JudgeWhatCameThroughAJudgeByWhatItCanProve)
{
    const auto& [c, order, round] = GetParam();
    const std::size_t proxy = world.add("127.40.9.1", {c.kind, 0ms, c.addedHeaders});
    const CheckSettings s = settings(judgeUrls(c.judges));
    // The raced order gets no scout: its profile must come from the checker's own questions, asked
    // while the check is running.
    const TargetProfile scouted = order == ProfileOrder::Raced ? TargetProfile{} : scoutProfile(s);

    // Made directly, because the fixture's checker() would set a profile before returning, and
    // this check has to start without one.
    ProxyChecker checker(loop, s);
    auto outcome = std::make_shared<std::optional<CheckOutcome>>();
    checker.check(candidate(proxy, ProxyType::Http),
                  [outcome](const CheckOutcome& o) { *outcome = o; });
    switch (order) {
    case ProfileOrder::AfterTheAnswer:
        // Two ways to arrive here: the check has ended by itself, or its answer is held back until
        // a profile says what the judge can prove. Waiting for the outcome alone could block, as a
        // held answer needs the setProfile() below.
        ASSERT_TRUE(testing::runUntil(
            loop, [&] { return outcome->has_value() || checker.answersAwaitingProfile() == 1; }));
        checker.setProfile(scouted);
        break;
    case ProfileOrder::BeforeTheAnswer:
        checker.setProfile(scouted); // the check's request has not even left
        break;
    case ProfileOrder::Raced:
        // Captures the local checker by reference, which holds because the loop is run below while
        // that checker still exists.
        checker.profileTarget([&checker](TargetProfile p) { checker.setProfile(std::move(p)); });
        break;
    }
    ASSERT_TRUE(testing::runUntil(loop, [&] { return outcome->has_value(); }));
    const CheckOutcome& o = **outcome;
    // Fatal, since anonymity and verification mean nothing once the verdict itself is wrong.
    ASSERT_EQ(o.works, c.works) << o.failure;
    EXPECT_FALSE(o.inconclusive) << o.failure;
    if (c.works) {
        EXPECT_EQ(o.anonymity, c.anonymity);
        EXPECT_EQ(o.exitVerified, c.verified);
    }
}

// Seven rows with two fixed orders and the raced runs: 7 × 3 = 21 tests normally, and 7 × (2 + 10)
// = 84 with TESSIVAR_STRESS=10.
std::vector<BlindParam> blindParams()
{
    std::vector<BlindParam> params;
    for (const BlindCase& c : BlindCases) {
        params.emplace_back(c, ProfileOrder::AfterTheAnswer, 0);
        params.emplace_back(c, ProfileOrder::BeforeTheAnswer, 0);
        for (std::size_t i = 0; i < stressRounds(); ++i)
            params.emplace_back(c, ProfileOrder::Raced, i);
    }
    return params;
}

std::string blindName(const ::testing::TestParamInfo<BlindParam>& info)
{
    const BlindCase& c = std::get<0>(info.param);
    const ProfileOrder order = std::get<1>(info.param);
    const std::size_t round = std::get<2>(info.param);
    std::string name = std::string(c.name) + "_ProfileSet";
    switch (order) {
    case ProfileOrder::AfterTheAnswer:
        return name + "After";
    case ProfileOrder::BeforeTheAnswer:
        return name + "Before";
    case ProfileOrder::Raced:
        break;
    }
    // The first raced run has no number, so its name is the same with or without stress; later
    // ones end in Raced1, Raced2 and so on, which keeps the names unique.
    return name + "Raced" + (round > 0 ? std::to_string(round) : std::string());
}

INSTANTIATE_TEST_SUITE_P(Table, ProfileOrders, ::testing::ValuesIn(blindParams()), blindName);

// ---- HTTPS through the proxy.

std::filesystem::path freshDirectory(const std::string& name)
{
    // The process id keeps test processes running side by side out of each other's files. The
    // directory is cleared but not created here.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("tessivar-tls-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    return dir;
}

class TlsThroughProxies : public JudgeChainTest
{
protected:
    static void SetUpTestSuite()
    {
        // Made once for a suite, before any fixture is constructed. The target member below reads
        // the certificates in its initializer and would otherwise dereference a null pointer.
        s_certificates = new test::TestCertificates(freshDirectory("certificates"), "127.0.0.3");
    }
    static void TearDownTestSuite()
    {
        // The directory goes first, because its path is read from the object deleted on the next
        // line.
        std::filesystem::remove_all(s_certificates->caFile.parent_path());
        delete s_certificates;
    }

    CheckSettings tlsSettings() const
    {
        CheckSettings s = settings({judge.url()}, target.url());
        // Makes the checker trust the test's own CA. Without it, the honest target's certificate
        // would fail like an untrusted one.
        s.caFile = s_certificates->caFile.string();
        return s;
    }

    static inline test::TestCertificates* s_certificates = nullptr;
    FakeJudge judge{"127.0.0.2"};
    test::FakeTlsTarget target{"127.0.0.3", s_certificates->targetCertificate,
                               s_certificates->targetKey};
};

struct TlsCase
{
    const char* name;
    FakeProxyKind kind;
    int certificate; // a tampering proxy's: 0 untrusted, 1 trusted but for another address
    ProxyType triedAs;
    bool works;
    TlsResult tls;
    // An honest tunnel's check to the target runs first, so the tampering proxy is offered a
    // session to resume.
    bool afterAnHonestTunnel = false;
    // Expected when the proxy made up its plain HTTP answer but its tunnel was honest.
    bool plainForged = false;
};

void PrintTo(const TlsCase& c, std::ostream* out)
{
    *out << c.name;
}

class TlsCases : public TlsThroughProxies, public ::testing::WithParamInterface<TlsCase>
{
};

TEST_P(TlsCases, AreJudgedByTheVerifiedTunnel)
{
    const TlsCase& c = GetParam();
    FakeProxyOptions options{c.kind, 0ms, {}};
    // Set for every row, though it matters just for the proxies that tamper: they present this
    // certificate in place of the target's.
    options.certificateFile = (c.certificate == 0 ? s_certificates->untrustedCertificate
                                                  : s_certificates->wrongNameCertificate)
                                  .string();
    options.keyFile =
        (c.certificate == 0 ? s_certificates->untrustedKey : s_certificates->wrongNameKey).string();
    // Its plain answers are instant, its tunnels slow: the speed tells which one was measured.
    options.claimedAddress = "127.40.6.99";
    // Also the lower bound checked on totalTime below: an instant plain answer would stay well
    // under 300 ms, the tunnel cannot.
    options.tunnelDelay = 300ms;
    const std::size_t proxy = world.add("127.40.6.1", options);
    auto checker = this->checker(tlsSettings());
    ASSERT_TRUE(profile.tlsAnswered) << profile.tlsFailure;
    if (c.afterAnHonestTunnel) {
        // A different proxy on the same checker, so a TLS session with the target exists before
        // the tampering proxy is tried. A resumed session must not let it skip the certificate
        // check.
        const std::size_t honest = world.add("127.40.6.2", {K::ConnectOnly, 0ms, {}});
        const CheckOutcome first = checkOne(*checker, candidate(honest, ProxyType::ConnectTunnel));
        ASSERT_EQ(first.tls, TlsResult::Passed) << first.failure;
        // Guards the setup: if sessions were not resumed at all, the row would pass without
        // testing what it is named for.
        ASSERT_GT(target.resumedHandshakes(), 0) << "no session was resumed";
    }

    // Taken after the profile and the honest tunnel, so a difference can come only from the check
    // below.
    const int judgedBefore = judge.requests();
    const CheckOutcome outcome = checkOne(*checker, candidate(proxy, c.triedAs));
    EXPECT_EQ(outcome.works, c.works) << outcome.failure;
    EXPECT_EQ(outcome.tls, c.tls) << outcome.failure;
    EXPECT_FALSE(outcome.inconclusive) << outcome.failure;
    // Holds in both directions: a passed tunnel proves the exit, and no other TLS result does,
    // even when the proxy works.
    EXPECT_EQ(outcome.exitVerified, c.tls == TlsResult::Passed);
    EXPECT_EQ(outcome.plainForged, c.plainForged);
    if (c.tls == TlsResult::Passed) {
        EXPECT_EQ(outcome.exitAddress, "127.40.6.1");
    }
    if (c.plainForged) {
        EXPECT_GE(outcome.totalTime, 300ms) << "the speed of the made-up answer";
    }
    // A tunnel that tampered is never handed to the judge, through which plain HTTP would pass.
    if (c.tls == TlsResult::Tampered && c.triedAs != ProxyType::Http) {
        // HTTP proxies are left out of this rule, as their plain requests may have gone to the
        // judge as well.
        EXPECT_EQ(judge.requests(), judgedBefore);
    }
}

// A proxy that tampers fails whatever it was tried as, though its plain HTTP passes.
const TlsCase TlsCaseRows[] = {
    {"HttpProxyTunnelling", K::ForwardingAndConnect, 0, ProxyType::Http, true, TlsResult::Passed},
    {"HttpProxyWithoutConnect", K::Forwarding, 0, ProxyType::Http, true, TlsResult::Failed},
    {"HttpProxyTamperingUntrusted", K::Tampering, 0, ProxyType::Http, false, TlsResult::Tampered},
    {"HttpProxyTamperingWrongName", K::Tampering, 1, ProxyType::Http, false, TlsResult::Tampered},
    {"ConnectTunnel", K::ConnectOnly, 0, ProxyType::ConnectTunnel, true, TlsResult::Passed},
    {"ConnectTampering", K::Tampering, 0, ProxyType::ConnectTunnel, false, TlsResult::Tampered},
    {"HttpProxyTamperingAfterAnHonestTunnel", K::Tampering, 1, ProxyType::Http, false,
     TlsResult::Tampered, true},
    {"ConnectTamperingAfterAnHonestTunnel", K::Tampering, 0, ProxyType::ConnectTunnel, false,
     TlsResult::Tampered, true},
    {"Socks5", K::Socks5, 0, ProxyType::Socks5, true, TlsResult::Passed},
    {"Socks5Tampering", K::TamperingSocks5, 1, ProxyType::Socks5, false, TlsResult::Tampered},
    // Answers plain HTTP itself, claiming another exit, and tunnels honestly: a tunnel only.
    {"HttpProxyMakingUpPlainAnswers", K::SelfAnsweringTunnel, 0, ProxyType::Http, true,
     TlsResult::Passed, false, true},
};

INSTANTIATE_TEST_SUITE_P(Table, TlsCases, ::testing::ValuesIn(TlsCaseRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TlsThroughProxies, EveryCheckAfterTheFirstHandshakeResumes)
{
    std::vector<Candidate> tunnels;
    // Stops at 250 so that the last part of each address stays within one octet.
    for (int i = 1; i <= 250; ++i) {
        const std::string address = "127.40.10." + std::to_string(i);
        tunnels.push_back(
            candidate(world.add(address, {K::ConnectOnly, 0ms, {}}), ProxyType::ConnectTunnel));
    }
    // The profile's direct handshake leaves the session the tunnels resume. They all start
    // together, so none could count on another tunnel having finished first.
    auto checker = this->checker(tlsSettings());

    for (const CheckOutcome& outcome : checkAll(*checker, tunnels))
        ASSERT_EQ(outcome.tls, TlsResult::Passed) << outcome.failure;
    // Only the profile's direct request met the target without a session to resume.
    EXPECT_EQ(target.handshakes(), 251);
    EXPECT_EQ(target.resumedHandshakes(), 250);
}

TEST_F(TlsThroughProxies, ATunnelThatPassesNeedsNoJudge)
{
    // One proxy of each tunnelling kind, as the rule must not depend on the protocol that opens
    // the tunnel.
    const std::size_t connect = world.add("127.40.8.1", {K::ConnectOnly, 0ms, {}});
    const std::size_t socks4 = world.add("127.40.8.2", {K::Socks4, 0ms, {}});
    const std::size_t socks5 = world.add("127.40.8.3", {K::Socks5, 0ms, {}});
    auto checker = this->checker(tlsSettings());
    const int judgedBefore = judge.requests();

    const auto outcomes = checkAll(*checker, {candidate(connect, ProxyType::ConnectTunnel),
                                              candidate(socks4, ProxyType::Socks4),
                                              candidate(socks5, ProxyType::Socks5)});
    for (const CheckOutcome& outcome : outcomes) {
        EXPECT_TRUE(outcome.works) << outcome.candidate.address << ": " << outcome.failure;
        EXPECT_EQ(outcome.tls, TlsResult::Passed) << outcome.candidate.address;
        // Known without asking a judge: a tunnel carries the encrypted request through unchanged,
        // so the proxy has no place to add a header.
        EXPECT_EQ(outcome.anonymity, Anonymity::Elite) << outcome.candidate.address;
        EXPECT_TRUE(outcome.exitVerified) << outcome.candidate.address;
    }
    EXPECT_EQ(judge.requests(), judgedBefore);
}

TEST_F(TlsThroughProxies, WhenTheTargetFailsMidRoundOnlyTheJudgeSpeaksAndNotForTunnels)
{
    const std::size_t proxy = world.add("127.40.9.1", {K::Socks5, 0ms, {}});
    const std::size_t tunnel = world.add("127.40.9.2", {K::ConnectOnly, 0ms, {}});
    // A target of its own on the heap, so it can be shut down in the middle of the test; the
    // fixture's target lives as long as the test.
    auto gone = std::make_unique<test::FakeTlsTarget>(
        "127.0.0.3", s_certificates->targetCertificate, s_certificates->targetKey);
    CheckSettings s = settings({judge.url()}, gone->url());
    s.caFile = s_certificates->caFile.string();
    auto checker = this->checker(s);
    ASSERT_TRUE(profile.tlsAnswered) << profile.tlsFailure;
    // After the profile, so the checker still believes in the target and finds out through the
    // proxy that it is gone.
    gone.reset();

    const CheckOutcome outcome = checkOne(*checker, candidate(proxy, ProxyType::Socks5));
    EXPECT_TRUE(outcome.works) << outcome.failure;
    // NotChecked and not Failed: the target is at fault, so the proxy gets no mark against its
    // HTTPS.
    EXPECT_EQ(outcome.tls, TlsResult::NotChecked);
    EXPECT_EQ(outcome.exitAddress, "127.40.9.1");
    // The judge reported the right address, but this judge proves nothing, so the exit stays
    // unverified.
    EXPECT_FALSE(outcome.exitVerified);
    // A CONNECT proxy is only ever listed for HTTPS, which nobody could verify.
    const CheckOutcome unjudged = checkOne(*checker, candidate(tunnel, ProxyType::ConnectTunnel));
    EXPECT_FALSE(unjudged.works);
    EXPECT_TRUE(unjudged.inconclusive) << unjudged.failure;
}

// ---- A TLS target that cannot vouch for tunnels: no proxy is claimed for HTTPS or blamed.

struct UnsoundTargetCase
{
    const char* name;
    int certificate; // the target's: 0 untrusted, 1 trusted but for another address, 2 none (gone)
    // The whole message that profile.tlsFailure must equal, so rewording it in the checker means
    // changing the table too.
    const char* why;
};

void PrintTo(const UnsoundTargetCase& c, std::ostream* out)
{
    *out << c.name;
}

class UnsoundTarget : public TlsThroughProxies,
                      public ::testing::WithParamInterface<UnsoundTargetCase>
{
};

TEST_P(UnsoundTarget, MakesNoHttpsClaimAndBlamesNoProxy)
{
    const UnsoundTargetCase& c = GetParam();
    // Also built for the row whose target is gone: the object is needed to obtain a URL, and the
    // reset() below then leaves nothing listening there. The URL must be read before that.
    auto unsound = std::make_unique<test::FakeTlsTarget>(
        "127.0.0.3",
        c.certificate == 1 ? s_certificates->wrongNameCertificate
                           : s_certificates->untrustedCertificate,
        c.certificate == 1 ? s_certificates->wrongNameKey : s_certificates->untrustedKey);
    CheckSettings s = settings({judge.url()}, unsound->url());
    s.caFile = s_certificates->caFile.string();
    if (c.certificate == 2)
        unsound.reset();
    const std::size_t honest = world.add("127.40.7.1", {K::ConnectOnly, 0ms, {}});
    FakeProxyOptions tampering{K::Tampering, 0ms, {}};
    tampering.certificateFile = s_certificates->untrustedCertificate.string();
    tampering.keyFile = s_certificates->untrustedKey.string();
    const std::size_t tamperer = world.add("127.40.7.2", tampering);
    const std::size_t http = world.add("127.40.7.3", {K::ForwardingAndConnect, 0ms, {}});
    const std::size_t socks = world.add("127.40.7.4", {K::Socks5, 0ms, {}});

    // Before any profile the target is used blindly; a certificate that fails is blamed on the
    // proxy only once the target, asked directly, passes.
    if (c.certificate != 2) {
        // Gets no profile from the test, so it has to find out about the target while the check is
        // under way. The unreachable row is left out because no certificate is ever seen there.
        ProxyChecker blind(loop, s);
        const CheckOutcome o = checkOne(blind, candidate(honest, ProxyType::ConnectTunnel));
        EXPECT_FALSE(o.works);
        EXPECT_TRUE(o.inconclusive) << o.failure;
        EXPECT_EQ(o.tls, TlsResult::NotChecked);
    }

    auto checker = this->checker(s);
    // Asked but not passed: the pair tells a target that failed apart from one that was not asked
    // about.
    EXPECT_TRUE(profile.tlsChecked);
    EXPECT_FALSE(profile.tlsAnswered);
    EXPECT_EQ(profile.tlsFailure, c.why);
    // Taken after the blind check, which may already have connected to this proxy; the comparison
    // below must count new connections alone.
    const int honestAccepts = world.accepts(honest);
    const auto outcomes =
        checkAll(*checker, {candidate(honest, ProxyType::ConnectTunnel),
                            candidate(tamperer, ProxyType::ConnectTunnel),
                            candidate(http, ProxyType::Http), candidate(socks, ProxyType::Socks5)});
    // The honest tunnel and the tampering one get the same verdict, since without a sound target
    // nothing can tell them apart.
    for (std::size_t tunnel : {0, 1}) {
        EXPECT_FALSE(outcomes[tunnel].works) << outcomes[tunnel].candidate.address;
        EXPECT_TRUE(outcomes[tunnel].inconclusive) << outcomes[tunnel].failure;
        EXPECT_EQ(outcomes[tunnel].tls, TlsResult::NotChecked);
    }
    EXPECT_EQ(world.accepts(honest), honestAccepts) << "a tunnel was tried for nothing";
    // These two can be judged over plain HTTP, so they still work, without a claim for HTTPS and
    // without a verified exit.
    for (std::size_t judged : {2, 3}) {
        EXPECT_TRUE(outcomes[judged].works) << outcomes[judged].failure;
        EXPECT_EQ(outcomes[judged].tls, TlsResult::NotChecked);
        EXPECT_FALSE(outcomes[judged].exitVerified);
    }
}

// The numbers follow the certificate field: 0 and 1 pick which bad certificate the target
// presents, 2 takes the target away.
const UnsoundTargetCase UnsoundTargetCases[] = {
    {"Untrusted", 0, "证书不受信任"},
    {"WrongName", 1, "证书上的名称与地址不符"},
    {"Unreachable", 2, "无法连接"},
};

INSTANTIATE_TEST_SUITE_P(Table, UnsoundTarget, ::testing::ValuesIn(UnsoundTargetCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tessivar::service
