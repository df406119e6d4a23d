#include "ServiceEngine.h"

#include "CoreTestSupport.h"
#include "FullDisk.h"
#include "ServiceLimits.h"
#include "StoreWrites.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/resource.h>

namespace tessivar::service {
namespace {

using namespace std::chrono_literals;
using testing::FakeNetwork;
using testing::ManualClock;
using testing::storeFetched;
using testing::TempDir;

constexpr const char* ListA = "http://127.0.0.1:1/a.txt";
constexpr const char* ListB = "http://127.0.0.1:1/b.txt";

SourceResult fetched(std::string body, std::string etag = "")
{
    SourceResult r;
    r.status = SourceResult::Status::Fetched;
    r.httpStatus = 200;
    r.body = std::move(body);
    r.etag = std::move(etag);
    return r;
}

// A proven exit address by default: only such an address moves a proxy to its country.
CheckOutcome working(const Candidate& c, int totalMs, std::string exit,
                     Anonymity anonymity = Anonymity::Elite, bool verified = true)
{
    return CheckOutcome{c,
                        true,
                        std::chrono::milliseconds(totalMs / 2),
                        std::chrono::milliseconds(totalMs),
                        std::move(exit),
                        anonymity,
                        {},
                        verified};
}

class ServiceEngineTest : public ::testing::Test
{
protected:
    ServiceEngineTest()
    {
        settings.sources = {{ListA, ProxyType::Http}, {ListB, std::nullopt}};
        settings.allowPrivateAddresses = true;
        settings.concurrency = 4;
        settings.version = "test";
        hooks.countryOf = [this](std::string_view address) {
            const auto it = countries.find(std::string(address));
            return it == countries.end() ? std::string() : it->second;
        };
        hooks.publish = [this](std::shared_ptr<const ListSnapshot> s) {
            std::lock_guard lock(mutex);
            published = std::move(s);
            ++publications;
        };
        hooks.holdEnded = [this](const std::string& country) {
            std::lock_guard lock(mutex);
            ended.push_back(country);
            const TypeList* list = published ? published->find(country, ProxyType::Http) : nullptr;
            endedWithEntries.push_back(list ? list->entries.size() : 0);
        };
    }

    std::shared_ptr<const ListSnapshot> latest()
    {
        std::lock_guard lock(mutex);
        return published;
    }

    // Whether the engine has ended a hold yet.
    bool anyHoldEnded()
    {
        std::lock_guard lock(mutex);
        return !ended.empty();
    }

    void runOnce()
    {
        settings.once = true;
        ServiceEngine engine(settings, network, store, clock, hooks);
        engine.run();
    }

    // Before the store, which then writes through it.
    testing::FullDisk disk;
    TempDir dir;
    Store store{dir.path() / "state.sqlite3"};
    ManualClock clock;
    FakeNetwork network;
    EngineSettings settings;
    EngineHooks hooks;
    std::map<std::string, std::string> countries;

    std::mutex mutex;
    std::shared_ptr<const ListSnapshot> published;
    std::size_t publications = 0;
    std::vector<std::string> ended;
    std::vector<std::size_t> endedWithEntries; // the country's http entries published by then
};

// A proxy may answer the check itself and claim any address: unless its exit was proven, it stays
// in its own address's country, behind every proven entry however fast it answers.
TEST_F(ServiceEngineTest, AnUnprovenExitKeepsItsCountryAndComesAfterTheProvenOnes)
{
    network.sources[ListA] = fetched("127.0.0.2:8080\n127.0.0.3:3128\n");
    countries = {{"127.0.0.2", "DE"}, {"127.0.0.3", "DE"}, {"127.0.0.12", "FR"}};
    network.outcome = [](const Candidate& c) {
        if (c.address == "127.0.0.2")
            return working(c, 4, "127.0.0.12", Anonymity::Elite, false);
        CheckOutcome proven = working(c, 300, "127.0.0.3");
        proven.tls = TlsResult::Passed; // and it tunnelled a verified TLS connection
        return proven;
    };
    runOnce();

    const auto snapshot = latest();
    ASSERT_TRUE(snapshot);
    const auto now = clock.now();
    EXPECT_EQ(snapshot->find("FR", ProxyType::Http), nullptr);
    EXPECT_EQ(snapshot->answer({"DE", ProxyType::Http, {}, {}}),
              listCommentLine("DE", ProxyType::Http, 2, now) + "127.0.0.3:3128\n127.0.0.2:8080\n");
    EXPECT_EQ(snapshot->answer({"DE", ProxyType::ConnectTunnel, {}, {}}),
              listCommentLine("DE", ProxyType::ConnectTunnel, 1, now) + "127.0.0.3:3128\n");
    EXPECT_EQ(snapshot->verifiedCount(), 2u);
    EXPECT_EQ(snapshot->body("DE", ProxyType::Http),
              listCommentLine("DE", ProxyType::Http, 2, now) +
                  "# verified=1\n127.0.0.3:3128\n127.0.0.2:8080\n");
}

// Honest proxies beside ones that tamper with TLS under each type, one whose tampering shows
// under another type than the one that works, and one that makes up its plain answers.
TEST_F(ServiceEngineTest, TamperersAreInNoListAndMadeUpPlainAnswersInNoHttpList)
{
    network.sources[ListB] = fetched("http://127.0.0.2:8080\n"   // honest, tunnels too
                                     "http://127.0.0.3:8080\n"   // tampers in its tunnel
                                     "socks5://127.0.0.3:8080\n" // ... and works as SOCKS
                                     "socks5://127.0.0.4:1080\n" // honest
                                     "socks5://127.0.0.5:1080\n" // tampers
                                     "https://127.0.0.6:3128\n"  // honest
                                     "https://127.0.0.7:3128\n"  // tampers
                                     "http://127.0.0.8:8080\n"); // plain answers made up
    for (int i = 2; i <= 8; ++i)
        countries["127.0.0." + std::to_string(i)] = "DE";
    countries["127.0.0.66"] = "FR";
    network.outcome = [](const Candidate& c) {
        const std::string& a = c.address;
        if (a == "127.0.0.3" && c.type == ProxyType::Socks5)
            return working(c, 10, a, Anonymity::Elite, false);
        CheckOutcome o = working(c, a == "127.0.0.8" ? 500 : 100, a);
        o.tls = TlsResult::Passed;
        if (a == "127.0.0.3" || a == "127.0.0.5" || a == "127.0.0.7") {
            o = CheckOutcome{c, false, {}, {}, {}, Anonymity::Elite, "TLS tampered with"};
            o.tls = TlsResult::Tampered;
        }
        o.plainForged = a == "127.0.0.8";
        return o;
    };
    runOnce();

    const auto snapshot = latest();
    ASSERT_TRUE(snapshot);
    struct Row
    {
        ProxyType type;
        std::vector<std::string> entries;
    };
    const Row rows[] = {
        {ProxyType::Http, {"127.0.0.2:8080"}},
        {ProxyType::ConnectTunnel, {"127.0.0.2:8080", "127.0.0.6:3128", "127.0.0.8:8080"}},
        {ProxyType::Socks4, {}},
        {ProxyType::Socks5, {"127.0.0.4:1080"}},
    };
    for (const Row& row : rows) {
        const TypeList* list = snapshot->find("DE", row.type);
        std::vector<std::string> entries;
        for (const auto& e : list ? list->entries : std::vector<ListEntry>{})
            entries.push_back(e.endpoint);
        EXPECT_EQ(entries, row.entries) << proxyTypeName(row.type);
    }
    EXPECT_EQ(snapshot->countries().size(), 1u) << "the made-up exit moved nothing";
    EXPECT_EQ(snapshot->entryCount(), 5u);
    EXPECT_EQ(snapshot->verifiedCount(), 5u);
    EXPECT_EQ(store.counts(clock.now()).tlsTampered, 3u) << "proxies, not candidates";
}

// A --once round renews its country database between its reads and its checks: the download is
// judged on the candidates just read, no check starts while it is under way, and every check
// places its candidate by the database the renewal left.
TEST_F(ServiceEngineTest, OnceRenewsTheDatabaseAfterItsReadsAndBeforeItsChecks)
{
    network.sources[ListA] = fetched("127.0.0.2:8080\n127.0.0.3:3128\n");
    network.outcome = [](const Candidate& c) { return working(c, 100, c.address); };
    std::vector<std::size_t> storedWhenAsked;
    std::vector<std::size_t> checksWhenAsked;
    hooks.beforeChecks = [&](EngineNetwork&) {
        storedWhenAsked.push_back(store.sampleAddresses(10).size());
        checksWhenAsked.push_back(network.checks);
        if (storedWhenAsked.size() < 3)
            return true; // the download under way
        countries = {{"127.0.0.2", "DE"}, {"127.0.0.3", "DE"}};
        return false;
    };
    runOnce();

    EXPECT_EQ(storedWhenAsked, (std::vector<std::size_t>{2, 2, 2}));
    EXPECT_EQ(checksWhenAsked, (std::vector<std::size_t>{0, 0, 0}));
    EXPECT_EQ(network.checks, 2u);
    const auto snapshot = latest();
    ASSERT_TRUE(snapshot);
    const TypeList* german = snapshot->find("DE", ProxyType::Http);
    ASSERT_TRUE(german);
    EXPECT_EQ(german->entries.size(), 2u);
}

TEST_F(ServiceEngineTest, OnceFetchesChecksEveryCandidateAndWritesTheLists)
{
    network.sources[ListA] =
        fetched("<b>fresh</b> 127.0.0.2:8080\n127.0.0.3:3128 DE\nnot 127.0.0.300:80");
    network.sources[ListB] = fetched("socks5://127.0.0.4:1080\n");
    countries = {
        {"127.0.0.2", "DE"}, {"127.0.0.3", "DE"}, {"127.0.0.4", "DE"}, {"127.0.0.12", "FR"}};
    network.outcome = [](const Candidate& c) {
        if (c.address == "127.0.0.2")
            return working(c, 300, "127.0.0.12"); // leaves the network in France
        if (c.address == "127.0.0.3")
            return working(c, 100, "127.0.0.3", Anonymity::Anonymous);
        return CheckOutcome{c, false, {}, {}, {}, Anonymity::Elite, "refused"};
    };
    settings.listsDir = dir.path() / "lists";
    runOnce();

    std::vector<Candidate> checked = network.checked;
    std::sort(checked.begin(), checked.end());
    EXPECT_EQ(checked, (std::vector<Candidate>{{"127.0.0.2", 8080, ProxyType::Http},
                                               {"127.0.0.3", 3128, ProxyType::Http},
                                               {"127.0.0.4", 1080, ProxyType::Socks5}}));
    EXPECT_EQ(network.profiles, 1u);
    ASSERT_TRUE(network.profileInUse);
    ASSERT_EQ(network.profileInUse->judges.size(), network.profile.judges.size());
    EXPECT_EQ(network.profileInUse->judges[0].ownAddress, network.profile.judges[0].ownAddress);
    EXPECT_EQ(network.profileInUse->judges[0].echoesHeaders,
              network.profile.judges[0].echoesHeaders);

    const auto snapshot = latest();
    ASSERT_TRUE(snapshot);
    const auto now = clock.now();
    EXPECT_EQ(snapshot->answer({"DE", ProxyType::Http, {}, {}}),
              listCommentLine("DE", ProxyType::Http, 1, now) + "127.0.0.3:3128\n");
    EXPECT_EQ(snapshot->answer({"FR", ProxyType::Http, {}, {}}),
              listCommentLine("FR", ProxyType::Http, 1, now) + "127.0.0.2:8080\n");
    std::ifstream file(dir.path() / "lists" / "http" / "FR.txt");
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_EQ(text.str(), snapshot->body("FR", ProxyType::Http));
    // A file without entries tells how the round ended for its country.
    const auto firstLine = [&](const char* type, const char* country) {
        std::ifstream list(dir.path() / "lists" / type / (std::string(country) + ".txt"));
        std::string line;
        std::getline(list, line);
        return line;
    };
    EXPECT_NE(firstLine("socks4", "DE").find(" note=none-found"), std::string::npos)
        << firstLine("socks4", "DE");
    EXPECT_NE(firstLine("socks5", "CN").find(" note=no-candidates"), std::string::npos)
        << firstLine("socks5", "CN");
}

TEST_F(ServiceEngineTest, WithoutAllowPrivateAddressesNoLoopbackCandidateIsContacted)
{
    network.sources[ListA] = fetched("127.0.0.2:8080\n127.10.0.1:80\n");
    network.sources[ListB] = fetched("127.0.0.3:1080\n");
    settings.allowPrivateAddresses = false;
    runOnce();
    EXPECT_TRUE(network.checked.empty());
    EXPECT_EQ(store.counts(clock.now()).candidates, 0u);
}

TEST_F(ServiceEngineTest, CandidatesStoredByAnAllowingRunAreForgottenNotContacted)
{
    network.sources[ListA] = fetched("127.0.0.2:8080\n");
    runOnce();
    ASSERT_EQ(network.checked.size(), 1u);
    network.checked.clear();
    network.sources[ListA].status = SourceResult::Status::Failed;
    settings.allowPrivateAddresses = false;
    runOnce();
    EXPECT_TRUE(network.checked.empty());
    EXPECT_EQ(store.counts(clock.now()).candidates, 0u);
}

TEST_F(ServiceEngineTest, SourcesAreAskedWithValidatorsAndWaitAsRetryAfterSays)
{
    network.sources[ListA] = fetched("127.0.0.2:8080\n", "\"v1\"");
    SourceResult busy;
    busy.status = SourceResult::Status::RetryLater;
    busy.httpStatus = 429;
    busy.retryAfter = 3600s;
    busy.failure = "HTTP 429";
    network.sources[ListB] = busy;
    runOnce();
    EXPECT_EQ(network.fetched.size(), 2u);

    // The next run asks A conditionally and leaves B alone until its hour is up; A failing now
    // keeps its candidate, which is checked again.
    network.fetched.clear();
    network.checked.clear();
    network.sources[ListA] = SourceResult{};
    clock.advance(30min);
    runOnce();
    EXPECT_EQ(network.fetched, std::vector<std::string>{ListA});
    EXPECT_EQ(network.lastRequest[ListA].etag, "\"v1\"");
    EXPECT_EQ(network.checked.size(), 1u);

    network.fetched.clear();
    clock.advance(31min);
    runOnce();
    EXPECT_EQ(network.fetched.size(), 2u);
}

TEST_F(ServiceEngineTest, AHostileSourceIsBoundedInCandidatesAndInItsWait)
{
    // More distinct addresses than one source may bring, and a wait of ten years.
    std::string many;
    for (int i = 0; many.size() < 2'000'000; ++i)
        many += "127." + std::to_string(i >> 16 & 255) + '.' + std::to_string(i >> 8 & 255) + '.' +
                std::to_string(i & 255) + ":80\n";
    network.sources[ListA] = fetched(many);
    SourceResult busy;
    busy.status = SourceResult::Status::RetryLater;
    busy.httpStatus = 503;
    busy.retryAfter = std::chrono::hours(24 * 365 * 10);
    network.sources[ListB] = busy;
    runOnce();
    EXPECT_EQ(store.counts(clock.now()).candidates, limits::MaxCandidatesPerSource);

    network.fetched.clear();
    network.sources[ListA] = SourceResult{};
    clock.advance(limits::MaxRetryAfter + 1min);
    runOnce();
    EXPECT_NE(std::find(network.fetched.begin(), network.fetched.end(), ListB),
              network.fetched.end());
}

class RunningEngine
{
public:
    RunningEngine(EngineSettings settings, EngineNetwork& network, Store& store, const Clock& clock,
                  EngineHooks hooks)
        : engine(std::move(settings), network, store, clock, std::move(hooks))
    {
    }
    void start()
    {
        thread = std::thread([this] { engine.run(); });
    }
    ~RunningEngine()
    {
        engine.stop();
        if (thread.joinable())
            thread.join();
    }
    ServiceEngine engine;
    std::thread thread;
};

TEST_F(ServiceEngineTest, AHeldCountryIsCheckedFirstAndItsHoldEndsWithResults)
{
    // Ten German and ten Japanese candidates in the store from an earlier run.
    std::vector<FoundCandidate> found;
    for (int i = 0; i < 20; ++i)
        found.push_back({Candidate{"127.0.1." + std::to_string(i + 1), 8080, ProxyType::Http},
                         i % 2 ? "JP" : "DE"});
    const auto sources = store.syncSources(settings.sources);
    storeFetched(store, sources[0].id, found, "", "", clock.now());
    network.sources[ListA].status = SourceResult::Status::NotModified;
    network.sources[ListB].status = SourceResult::Status::NotModified;
    network.outcome = [](const Candidate& c) { return working(c, 50, c.address); };

    settings.concurrency = 2;
    RunningEngine running(settings, network, store, clock, hooks);
    running.engine.checkHeldCountry("JP");
    running.start();
    ASSERT_TRUE(testing::eventually([&] { return anyHoldEnded(); }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(ended, std::vector<std::string>{"JP"});
        // Every one of the country's results, not just those an earlier rebuild happened to hold.
        EXPECT_EQ(endedWithEntries.at(0), 10u) << "the lists are published before the hold ends";
    }
    ASSERT_TRUE(testing::eventually([&] { return network.checks >= 20; }));
    running.engine.stop();
    running.thread.join();
    for (std::size_t i = 0; i < 10; ++i)
        EXPECT_EQ(std::stoi(network.checked[i].address.substr(8)) % 2, 0) << i;
}

// A country asked for on a fresh start waits for the sources, but a source that lists it does not
// wait for the others: its candidates are checked as soon as it is stored, and whoever waits is
// answered once one of them works. When none works, they wait on for the other sources, which may
// list more of the country.
struct FirstSourceCase
{
    const char* name;
    bool firstWorks;             // the country's candidate in the source that answers first
    std::size_t entriesWhenTold; // the country's entries when its hold ends
};

class AskedCountryBeforeOtherSources : public ServiceEngineTest,
                                       public ::testing::WithParamInterface<FirstSourceCase>
{
};

TEST_P(AskedCountryBeforeOtherSources, IsCheckedOnceItsSourceIsStored)
{
    const FirstSourceCase& c = GetParam();
    network.sources[ListA] = fetched("127.0.0.2:8080\n");
    network.sources[ListB] = fetched("127.0.0.3:8080\n");
    countries = {{"127.0.0.2", "DE"}, {"127.0.0.3", "DE"}};
    network.outcome = [&c](const Candidate& candidate) {
        if (candidate.address == "127.0.0.2" && !c.firstWorks)
            return CheckOutcome{candidate, false, {}, {}, {}, Anonymity::Elite, "refused"};
        return working(candidate, 50, candidate.address);
    };
    network.holdSource(ListB, true);
    RunningEngine running(settings, network, store, clock, hooks);
    running.engine.checkHeldCountry("DE");
    running.start();

    const auto told = [&] { return anyHoldEnded(); };
    if (c.firstWorks) {
        ASSERT_TRUE(testing::eventually(told)) << "told while another source is still fetched";
    } else {
        ASSERT_TRUE(testing::eventually([&] { return network.checks >= 1; }));
    }
    network.holdSource(ListB, false);
    ASSERT_TRUE(testing::eventually(told));
    std::lock_guard lock(mutex);
    EXPECT_EQ(ended, std::vector<std::string>{"DE"});
    EXPECT_EQ(endedWithEntries, std::vector<std::size_t>{c.entriesWhenTold});
}

INSTANTIATE_TEST_SUITE_P(Rows, AskedCountryBeforeOtherSources,
                         ::testing::Values(FirstSourceCase{"OneOfItsFirstCandidatesWorks", true, 1},
                                           FirstSourceCase{"NoneOfItsFirstCandidatesWorks", false,
                                                           1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceEngineTest, AHeldCountryWithNothingToCheckEndsAtOnce)
{
    RunningEngine running(settings, network, store, clock, hooks);
    running.engine.checkHeldCountry("BR");
    running.start();
    EXPECT_TRUE(testing::eventually([&] {
        std::lock_guard lock(mutex);
        return ended == std::vector<std::string>{"BR"};
    }));
}

TEST_F(ServiceEngineTest, WorkingProxiesAreRecheckedAfterTenMinutesFailingOnesAtTheNextRefresh)
{
    network.sources[ListA] = fetched("127.0.0.2:8080\n127.0.0.3:8080\n");
    network.sources[ListB].status = SourceResult::Status::NotModified;
    network.outcome = [](const Candidate& c) {
        if (c.address == "127.0.0.2")
            return working(c, 50, c.address);
        return CheckOutcome{c, false, {}, {}, {}, Anonymity::Elite, "refused"};
    };
    settings.refresh = 30min;
    RunningEngine running(settings, network, store, clock, hooks);
    running.start();
    ASSERT_TRUE(testing::eventually([&] { return network.checks == 2; }));

    clock.advance(10min);
    ASSERT_TRUE(testing::eventually([&] { return network.checks == 3; }));
    clock.advance(20min); // the next refresh: both again
    ASSERT_TRUE(testing::eventually([&] { return network.checks == 5; }));
    running.engine.stop();
    running.thread.join();
    EXPECT_EQ(network.checked[2].address, "127.0.0.2");
    EXPECT_EQ(network.fetched.size(), 4u) << "two rounds of two sources";
}

TEST_F(ServiceEngineTest, SettingTheWallClockMovesNeitherTheRoundsNorTheAges)
{
    network.sources[ListA] = fetched("127.0.0.2:8080\n");
    network.sources[ListB].status = SourceResult::Status::NotModified;
    countries = {{"127.0.0.2", "DE"}};
    network.outcome = [](const Candidate& c) { return working(c, 50, c.address); };
    settings.refresh = 30min;
    settings.maxAge = 30min;
    RunningEngine running(settings, network, store, clock, hooks);
    running.start();
    ASSERT_TRUE(testing::eventually([&] { return network.checks == 1; }));

    // A hold for a country with nothing stale ends within the loop turn that takes
    // it, without a check: two in a row prove that a whole turn saw the clock as it is now.
    const auto askForGermany = [&] {
        const std::size_t before = [&] {
            std::lock_guard lock(mutex);
            return ended.size();
        }();
        running.engine.checkHeldCountry("DE");
        return testing::eventually([&] {
            std::lock_guard lock(mutex);
            return ended.size() > before;
        });
    };
    for (const auto step : {24h, -48h}) {
        clock.stepWall(step);
        ASSERT_TRUE(askForGermany()) << step.count();
        ASSERT_TRUE(askForGermany()) << step.count();
        EXPECT_EQ(network.fetched.size(), 2u) << "no round early after a step of " << step.count();
        EXPECT_EQ(network.checks, 1u)
            << "the entry is still fresh after a step of " << step.count();
    }

    // A day behind, the next round still comes after the refresh.
    clock.advance(30min);
    EXPECT_TRUE(testing::eventually([&] { return network.fetched.size() == 4; }));
    EXPECT_TRUE(testing::eventually([&] { return network.checks == 2; }));
}

// A restarted service keeps to the refresh: the sources the last run fetched wait for their turn
// rather than being fetched again at once.
TEST_F(ServiceEngineTest, ARestartKeepsTheRefreshOfSourcesFetchedBefore)
{
    network.sources[ListA] = fetched("127.0.0.2:8080\n");
    network.sources[ListB] = fetched("127.0.0.3:8080\n");
    settings.refresh = 30min;
    runOnce();
    ASSERT_EQ(network.fetched.size(), 2u);
    settings.once = false;

    // The round starts with its fetches and the target's profile, in one go.
    const auto restart = [&] {
        network.fetched.clear();
        const std::size_t profiles = network.profiles;
        RunningEngine running(settings, network, store, clock, hooks);
        running.start();
        ASSERT_TRUE(testing::eventually([&] { return network.profiles > profiles; }));
    };
    clock.advance(10min);
    restart();
    EXPECT_TRUE(network.fetched.empty()) << "fetched again ten minutes after";
    clock.advance(21min);
    restart();
    EXPECT_EQ(network.fetched.size(), 2u) << "not fetched once the refresh was up";
}

// --- sources that fail: alternatives in order, then retries on a doubling wait ---

class FailingSources : public ServiceEngineTest
{
protected:
    static constexpr const char* MirrorA = "http://127.0.0.2:1/a.txt";

    FailingSources()
    {
        settings.sources = {{ListA, ProxyType::Http, {MirrorA}}, {ListB, std::nullopt}};
        settings.refresh = 30min;
    }

    // How long until source A is tried again, as the latest published status says.
    std::optional<std::chrono::seconds> retryOfA()
    {
        const auto snapshot = latest();
        if (!snapshot)
            return std::nullopt;
        for (const auto& [id, places] : snapshot->status().places)
            if (places.urls.front() == ListA && places.nextAttempt)
                return *places.nextAttempt - clock.now();
        return std::nullopt;
    }

    std::size_t fetchesOf(const std::string& url)
    {
        return static_cast<std::size_t>(
            std::count(network.fetched.begin(), network.fetched.end(), url));
    }
};

TEST_F(FailingSources, AreRetriedAfterOneTwoFourEightMinutesTryingEveryPlaceInOrder)
{
    network.sources[ListB] = fetched("127.0.0.9:80\n");
    RunningEngine running(settings, network, store, clock, hooks);
    running.start();
    for (const std::chrono::minutes wait : {1min, 2min, 4min, 8min}) {
        ASSERT_TRUE(testing::eventually([&] { return retryOfA() == wait; }))
            << "waiting " << wait.count() << " min";
        const std::size_t before = fetchesOf(MirrorA);
        clock.advance(wait);
        ASSERT_TRUE(testing::eventually([&] { return fetchesOf(MirrorA) == before + 1; }));
    }
    running.engine.stop();
    running.thread.join();
    ASSERT_GE(network.fetched.size(), 2u);
    EXPECT_EQ(network.fetched[0], ListA);
    EXPECT_EQ(fetchesOf(ListA), fetchesOf(MirrorA)) << "each attempt tries both places";
    EXPECT_EQ(fetchesOf(ListB), 1u) << "an answering source waits for its refresh";
}

// A site that says it is busy without saying for how long is left alone until the next refresh,
// not asked again on the doubling wait of a failure.
TEST_F(FailingSources, BusyWithoutRetryAfterWaitForTheRefresh)
{
    for (const long status : {429L, 503L}) {
        SourceResult busy;
        busy.status = SourceResult::Status::RetryLater;
        busy.httpStatus = status;
        busy.failure = "HTTP 状态 " + std::to_string(status);
        network.sources[ListA] = busy;
        network.sources[MirrorA] = busy;
        network.sources[ListB] = fetched("127.0.0.9:80\n");
        network.fetched.clear();
        RunningEngine running(settings, network, store, clock, hooks);
        running.start();
        ASSERT_TRUE(testing::eventually([&] { return retryOfA() == settings.refresh; }))
            << status << ": " << retryOfA().value_or(-1s).count() << " s";
        running.engine.stop();
        running.thread.join();
        EXPECT_EQ(fetchesOf(ListA), 1u) << status;
        EXPECT_EQ(fetchesOf(MirrorA), 1u) << status;
        clock.advance(settings.refresh);
    }
}

TEST_F(FailingSources, AreRetriedEveryMinuteWhileNothingWasEverFetched)
{
    RunningEngine running(settings, network, store, clock, hooks);
    running.start();
    for (int attempt = 1; attempt <= 3; ++attempt) {
        ASSERT_TRUE(testing::eventually([&] { return retryOfA() == 1min; })) << attempt;
        clock.advance(1min);
        ASSERT_TRUE(testing::eventually([&] {
            return fetchesOf(ListB) == static_cast<std::size_t>(attempt + 1);
        })) << attempt;
    }
}

TEST_F(FailingSources, ASearchWhileAllFailStartsAnAttemptAtMostOnceAMinute)
{
    RunningEngine running(settings, network, store, clock, hooks);
    running.start();
    ASSERT_TRUE(testing::eventually([&] { return retryOfA().has_value(); }));
    const auto endedCount = [&] {
        std::lock_guard lock(mutex);
        return ended.size();
    };
    running.engine.checkHeldCountry("DE");
    ASSERT_TRUE(testing::eventually([&] { return endedCount() == 1; }));
    EXPECT_EQ(fetchesOf(ListB), 2u) << "the search started an attempt at once";
    running.engine.checkHeldCountry("DE");
    ASSERT_TRUE(testing::eventually([&] { return endedCount() == 2; }));
    EXPECT_EQ(fetchesOf(ListB), 2u) << "a second search within the minute starts none";
    clock.advance(61s);
    ASSERT_TRUE(testing::eventually([&] { return fetchesOf(ListB) == 3u; }));
}

// --- an answer without entries: one reason, from what the engine knows when it answers ---

SourceResult failedWith(std::string failure)
{
    SourceResult r;
    r.failure = std::move(failure);
    return r;
}

CheckOutcome dead(const Candidate& c)
{
    return CheckOutcome{c, false, {}, {}, {}, Anonymity::Elite, "dead"};
}

struct StateCase
{
    const char* name;
    std::function<void(FakeNetwork&)> world;
    EmptyReason reason;
};

void PrintTo(const StateCase& c, std::ostream* os)
{
    *os << c.name;
}

class EmptyAnswerStates : public ServiceEngineTest, public ::testing::WithParamInterface<StateCase>
{
};

// A search for DE on a fresh start is answered once the state can tell, with the state's reason
// and with the lists published before the hold ends.
TEST_P(EmptyAnswerStates, TellTheOneThatHolds)
{
    countries = {{"127.0.0.2", "DE"}, {"127.0.0.3", "DE"}, {"127.0.0.4", "FR"}};
    GetParam().world(network);
    RunningEngine running(settings, network, store, clock, hooks);
    running.engine.checkHeldCountry("DE");
    running.start();
    ASSERT_TRUE(testing::eventually([&] { return anyHoldEnded(); }));
    const auto snapshot = latest();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->find("DE", ProxyType::Http), nullptr);
    EXPECT_EQ(emptyReasonWord(snapshot->emptyReason("DE")), emptyReasonWord(GetParam().reason))
        << snapshot->answer({"DE", ProxyType::Http, {}, {}});
}

INSTANTIATE_TEST_SUITE_P(
    Table, EmptyAnswerStates,
    ::testing::Values(StateCase{"EverySourceFailed",
                                [](FakeNetwork& n) {
                                    n.sources[ListA] = failedWith("无法连接");
                                    n.sources[ListB] = failedWith("超时");
                                },
                                EmptyReason::SourcesUnreachable},
                      StateCase{"NoCandidateInTheCountry",
                                [](FakeNetwork& n) {
                                    n.sources[ListA] = fetched("127.0.0.4:8080\n");
                                    n.sources[ListB] = fetched("127.0.0.4:8081\n");
                                },
                                EmptyReason::NoCandidates},
                      // ListB was never read: the country may well be in it.
                      StateCase{"NoCandidateInTheSourcesRead",
                                [](FakeNetwork& n) {
                                    n.sources[ListA] = fetched("127.0.0.4:8080\n");
                                    n.sources[ListB] = failedWith("超时");
                                },
                                EmptyReason::SourcesUnreachable},
                      StateCase{"NoCheckTargetAnswers",
                                [](FakeNetwork& n) {
                                    n.sources[ListA] = fetched("127.0.0.2:8080\n");
                                    n.sources[ListB] = fetched("");
                                    n.profile.judges.front().answered = false;
                                    n.profile.judges.front().failure = "无法连接";
                                    n.outcome = [](const Candidate& c) {
                                        CheckOutcome o = dead(c);
                                        o.inconclusive = true;
                                        return o;
                                    };
                                },
                                EmptyReason::CannotCheck},
                      // Put off to the next refresh, as nothing could judge them: not due, so
                      // not still being checked either.
                      StateCase{"EveryCheckPutOff",
                                [](FakeNetwork& n) {
                                    n.sources[ListA] = fetched("127.0.0.2:8080\n");
                                    n.sources[ListB] = fetched("");
                                    n.outcome = [](const Candidate& c) {
                                        CheckOutcome o = dead(c);
                                        o.inconclusive = true;
                                        return o;
                                    };
                                },
                                EmptyReason::NoneFound},
                      StateCase{"EveryCandidateCheckedNoneWorks",
                                [](FakeNetwork& n) {
                                    n.sources[ListA] = fetched("127.0.0.2:8080\n127.0.0.3:8080\n");
                                    n.sources[ListB] = fetched("");
                                    n.outcome = dead;
                                },
                                EmptyReason::NoneFound}),
    [](const auto& info) { return std::string(info.param.name); });

// While a source is still being fetched the search waits, and the lists say which place is asked.
TEST_F(ServiceEngineTest, ASearchWaitsWhileTheSourcesAreFetched)
{
    network.sources[ListA] = fetched("127.0.0.2:8080\n");
    network.sources[ListB] = fetched("");
    network.outcome = dead;
    countries = {{"127.0.0.2", "DE"}};
    network.fetchesHeld = true;
    RunningEngine running(settings, network, store, clock, hooks);
    running.engine.checkHeldCountry("DE");
    running.start();
    ASSERT_TRUE(testing::eventually([&] {
        const auto snapshot = latest();
        return snapshot && snapshot->emptyReason("DE") == EmptyReason::Fetching &&
               snapshot->answer({"DE", ProxyType::Http, {}, {}}).find("127.0.0.1") !=
                   std::string::npos;
    }));
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(ended.empty()) << "answered while the sources could still bring candidates";
    }
    network.fetchesHeld = false;
    ASSERT_TRUE(testing::eventually([&] { return anyHoldEnded(); }));
    EXPECT_EQ(latest()->emptyReason("DE"), EmptyReason::NoneFound);
}

// A check that ended in the normal turn is stored and published before a search that comes
// right after it is answered: never an older list that lacks it.
TEST_F(ServiceEngineTest, ASearchRightAfterACheckSeesItsResult)
{
    network.sources[ListA] = fetched("127.0.0.2:8080\n");
    // A slow French proxy keeps the round going, so that nothing but the search rebuilds the
    // lists soon after the Chinese check.
    network.sources[ListB] = fetched("127.0.0.3:8080\n");
    network.slowProxy = Candidate{"127.0.0.3", 8080, ProxyType::Http};
    network.answersAfter = 5s;
    network.timeout = 10s;
    network.outcome = [](const Candidate& c) { return working(c, 50, c.address); };
    countries = {{"127.0.0.2", "CN"}, {"127.0.0.3", "FR"}};
    settings.sources = {{ListA, ProxyType::Http}, {ListB, ProxyType::Http}};
    RunningEngine running(settings, network, store, clock, hooks);
    running.start();
    ASSERT_TRUE(testing::eventually([&] { return network.checks >= 1; }));
    running.engine.checkHeldCountry("CN");
    ASSERT_TRUE(testing::eventually([&] { return anyHoldEnded(); }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(endedWithEntries, std::vector<std::size_t>{1});
}

// What one run learned about failing places, the next one started within the retry knows: it
// answers at once, asks no place before its time, and goes on then.
TEST_F(FailingSources, AServiceStartedAgainGoesOnFromWhatTheLastOneLearned)
{
    network.sources[ListA] = failedWith("无法连接");
    network.sources[MirrorA] = failedWith("无法解析主机名");
    network.sources[ListB] = failedWith("超时");
    {
        RunningEngine first(settings, network, store, clock, hooks);
        first.start();
        ASSERT_TRUE(testing::eventually([&] {
            const auto snapshot = latest();
            return snapshot && snapshot->emptyReason("DE") == EmptyReason::SourcesUnreachable;
        }));
    }
    const std::size_t fetchesBefore = network.fetched.size();
    clock.advance(20s);
    published.reset();
    RunningEngine second(settings, network, store, clock, hooks);
    second.engine.checkHeldCountry("DE");
    second.start();
    ASSERT_TRUE(testing::eventually([&] { return anyHoldEnded(); }));
    const auto snapshot = latest();
    ASSERT_TRUE(snapshot);
    const std::string answer = snapshot->answer({"DE", ProxyType::Http, {}, {}});
    EXPECT_NE(answer.find("note=sources-unreachable\n# 无法获取代理来源（127.0.0.1：无法连接），"
                          "下次尝试 " +
                          shownClock(clock.now() + 40s)),
              std::string::npos)
        << answer;
    EXPECT_EQ(network.fetched.size(), fetchesBefore) << "no place was asked before its time";
    clock.advance(40s);
    ASSERT_TRUE(testing::eventually([&] { return fetchesOf(ListB) == 2u; }));
}

// A failure the last run stored under another situation (the network, the fetch proxy, the
// settings) tells nothing of this one: the sources are asked again at once, and a search waits for
// that attempt instead of repeating the old reason. Under the same one, the failure stands
// until its retry.
struct StoredFailureCase
{
    const char* name;
    const char* secondSituation;
    std::size_t fetchesOfBAtOnce; // by the second run, before any retry is due
    EmptyReason reason;
};

void PrintTo(const StoredFailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class StoredFailures : public FailingSources,
                       public ::testing::WithParamInterface<StoredFailureCase>
{
};

TEST_P(StoredFailures, AreAHintOnlyWhereTheyWereSeen)
{
    const StoredFailureCase& c = GetParam();
    settings.fetchSituation = "network:1 proxy:none";
    network.sources[ListA] = failedWith("无法连接");
    network.sources[MirrorA] = failedWith("无法解析主机名");
    network.sources[ListB] = failedWith("超时");
    {
        RunningEngine first(settings, network, store, clock, hooks);
        first.start();
        ASSERT_TRUE(testing::eventually([&] {
            const auto snapshot = latest();
            return snapshot && snapshot->emptyReason("DE") == EmptyReason::SourcesUnreachable;
        }));
    }
    // The lists can be read now.
    countries = {{"127.0.0.2", "DE"}};
    network.sources[ListA] = fetched("127.0.0.2:8080\n");
    network.sources[ListB] = fetched("127.0.0.3:8080\n");
    network.outcome = dead;
    clock.advance(20s);
    published.reset();
    settings.fetchSituation = c.secondSituation;
    RunningEngine second(settings, network, store, clock, hooks);
    second.engine.checkHeldCountry("DE");
    second.start();
    ASSERT_TRUE(testing::eventually([&] { return anyHoldEnded(); }));
    EXPECT_EQ(fetchesOf(ListB), 1 + c.fetchesOfBAtOnce);
    const auto snapshot = latest();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(emptyReasonWord(snapshot->emptyReason("DE")), emptyReasonWord(c.reason))
        << snapshot->answer({"DE", ProxyType::Http, {}, {}});
}

INSTANTIATE_TEST_SUITE_P(
    Table, StoredFailures,
    ::testing::Values(
        StoredFailureCase{"UnderTheSameSituation", "network:1 proxy:none", 0,
                          EmptyReason::SourcesUnreachable},
        StoredFailureCase{"UnderAnotherNetwork", "network:2 proxy:none", 1, EmptyReason::NoneFound},
        StoredFailureCase{"BeforeAFetchProxyWasAdded", "network:1 proxy:http://127.0.0.9:3128", 1,
                          EmptyReason::NoneFound}),
    [](const auto& info) { return std::string(info.param.name); });

// A try a stop cut off after its first place failed goes on with the next place, and once a
// place answers, what was kept of the failures goes.
TEST_F(FailingSources, AStartAfterATryCutOffGoesOnWithTheNextPlace)
{
    const auto records = store.syncSources(settings.sources);
    store.recordPlaceFailed(records.at(0).id, 0, ListA, "超时", clock.now());
    network.sources[MirrorA] = fetched("127.0.0.2:8080\n");
    network.sources[ListB] = fetched("127.0.0.3:8080\n");
    {
        RunningEngine running(settings, network, store, clock, hooks);
        running.start();
        ASSERT_TRUE(testing::eventually([&] {
            const auto snapshot = latest();
            return fetchesOf(MirrorA) == 1 && snapshot &&
                   snapshot->emptyReason("DE") != EmptyReason::Fetching;
        }));
    }
    EXPECT_EQ(fetchesOf(ListA), 0u);
    EXPECT_TRUE(store.placeFailures().empty());
}

// --- sources that stopped being worth fetching every refresh ---

struct StaleCase
{
    const char* name;
    bool itsCandidateWorks;
    std::size_t staleAfterRound;   // the round whose end first finds the source stale
    std::size_t fetchedAgainRound; // the next round that fetches it, a day after its last fetch
    SourceStaleness why;
};

void PrintTo(const StaleCase& c, std::ostream* os)
{
    *os << c.name;
}

class StaleSources : public FailingSources, public ::testing::WithParamInterface<StaleCase>
{
};

// Source A lists the same candidate every round; source B's candidate always works (B's list
// never changes either, so it goes stale beside A when that is what the row is about). Rounds come
// every six hours of the test's clock.
TEST_P(StaleSources, AreMarkedAndFetchedOnceADay)
{
    const StaleCase& c = GetParam();
    settings.sources = {{ListA, ProxyType::Http}, {ListB, ProxyType::Http}};
    settings.refresh = 6h;
    network.sources[ListA] = fetched("127.0.0.2:8080\n");
    network.sources[ListB] = fetched("127.0.0.3:8080\n");
    network.outcome = [works = c.itsCandidateWorks](const Candidate& candidate) {
        if (candidate.address == "127.0.0.3" || works)
            return working(candidate, 50, candidate.address);
        return dead(candidate);
    };
    std::atomic<std::size_t> roundsEnded{0};
    hooks.log = [&](const std::string& line) {
        if (line.starts_with("第 "))
            ++roundsEnded;
    };
    const auto sourceA = [&] {
        for (const SourceRecord& source : latest()->status().sources)
            if (source.url == ListA)
                return source;
        return SourceRecord{};
    };
    RunningEngine running(settings, network, store, clock, hooks);
    running.start();
    for (std::size_t round = 1; round <= c.fetchedAgainRound; ++round) {
        if (round > 1) {
            clock.advance(settings.refresh);
            network.wakeup();
        }
        ASSERT_TRUE(testing::eventually([&] { return roundsEnded == round; })) << round;
        ASSERT_EQ(fetchesOf(ListA),
                  std::min(round, c.staleAfterRound) + (round >= c.fetchedAgainRound ? 1 : 0))
            << "round " << round;
        EXPECT_EQ(stalenessOf(sourceA()),
                  round >= c.staleAfterRound ? c.why : SourceStaleness::Fresh)
            << "after round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, StaleSources,
    ::testing::Values(
        // Fetched at 0 h and every six hours after: the fetch at 7 days still finds the same list.
        StaleCase{"ItsListNeverChanges", true, 7 * 4 + 1, 8 * 4 + 1, SourceStaleness::Unchanged},
        // Ten rounds (54 h) in which B's candidate worked and A's did not; fetched again at 78 h.
        StaleCase{"NoneOfItsCandidatesWorks", false, limits::StaleRounds, limits::StaleRounds + 4,
                  SourceStaleness::Unproductive}),
    [](const auto& info) { return std::string(info.param.name); });

std::string addresses(int first, int count)
{
    std::string list;
    for (int i = first; i < first + count; ++i)
        list += "127." + std::to_string(i >> 16 & 255) + '.' + std::to_string(i >> 8 & 255) + '.' +
                std::to_string(i & 255) + ":3128\n";
    return list;
}

TEST_F(ServiceEngineTest, StoringALongFetchKeepsNoSlowButGoodProxyFromPassing)
{
#if defined(__SANITIZE_ADDRESS__)
    // Extracting 200,000 candidates in an unoptimised, instrumented build takes longer than the
    // proxy's whole timeout by itself, so the stall this guards against cannot be told apart.
    GTEST_SKIP() << "timing of the loop is not meaningful under the sanitizers";
#endif
    // 200,000 candidates come in while a proxy that answers after half a second, well within
    // its timeout, is checked.
    const Candidate slow{"127.0.0.2", 8080, ProxyType::Http};
    const auto sources = store.syncSources(settings.sources);
    storeFetched(store, sources[1].id, {{slow, "DE"}}, "", "", clock.now());
    network.sources[ListA] = fetched(addresses(0x10000, 100'000));
    network.sources[ListB] = fetched(addresses(0x30000, 100'000));
    network.fetchDelay = 200ms;
    network.slowProxy = slow;
    network.answersAfter = 500ms;
    network.timeout = 1500ms;
    network.outcome = [&](const Candidate& c) {
        return c == slow ? working(c, 500, c.address)
                         : CheckOutcome{c, false, {}, {}, {}, Anonymity::Elite, "dead"};
    };
    {
        RunningEngine running(settings, network, store, clock, hooks);
        running.start();
        ASSERT_TRUE(testing::eventually([&] { return network.slowProxyEnded.load(); }, 60s));
    }
    const auto at = std::find(network.checked.begin(), network.checked.end(), slow);
    ASSERT_NE(at, network.checked.end());
    const auto& outcome = network.outcomes[static_cast<std::size_t>(at - network.checked.begin())];
    EXPECT_TRUE(outcome.works) << outcome.failure;
}

// A long list is written a part per turn of the loop, and still as one write: between turns,
// another connection sees each list stored whole or not at all.
TEST_F(ServiceEngineTest, ALongListWrittenAcrossTurnsIsSeenWholeOrNotAtAll)
{
    constexpr std::size_t Long = 20'000;
    network.sources[ListA] = fetched(addresses(0x10000, Long));
    // No label: each address is a candidate of all four kinds.
    network.sources[ListB] = fetched("127.0.0.2:8080\n");
    const std::set<std::size_t> whole = {0, Long, 4, Long + 4};
    StoreReader reader(store.file());
    std::set<std::size_t> seen; // on the engine's thread until it stops
    hooks.everyTurn = [&](EngineNetwork&) { seen.insert(reader.counts(clock.now()).candidates); };
    {
        RunningEngine running(settings, network, store, clock, hooks);
        running.start();
        ASSERT_TRUE(testing::eventually(
            [&] { return StoreReader(store.file()).counts(clock.now()).candidates == Long + 4; },
            60s));
    }
    for (const std::size_t count : seen)
        EXPECT_TRUE(whole.contains(count)) << count << " candidates: a list stored in part";
}

// A long list of other countries that came first waits while the short list of the country someone
// waits for is stored and checked. Both lists are read while the store takes no writes, so that the
// long one is first in line when it does.
TEST_F(ServiceEngineTest, TheAskedCountrysListIsStoredBeforeALongerOneThatCameFirst)
{
    network.sources[ListA] = fetched(addresses(0x10000, 20'000));
    network.sources[ListB] = fetched("127.0.0.2:8080\n127.0.0.3:8080\n");
    network.outcome = [](const Candidate& c) { return working(c, 50, c.address); };
    std::atomic<int> askedRead{0};
    hooks.countryOf = [&askedRead](std::string_view address) {
        if (address == "127.0.0.2" || address == "127.0.0.3") {
            ++askedRead;
            return std::string("DE");
        }
        return std::string("FR");
    };
    std::optional<std::size_t> storedWhenTold;
    hooks.holdEnded = [&](const std::string&) {
        std::lock_guard lock(mutex);
        // What another connection sees: only what was committed.
        storedWhenTold = StoreReader(store.file()).counts(clock.now()).candidates;
    };

    RunningEngine running(settings, network, store, clock, hooks);
    disk.fill();
    running.engine.checkHeldCountry("DE");
    running.start();
    ASSERT_TRUE(testing::eventually([&] { return askedRead >= 2; }));
    disk.makeRoom();
    clock.advance(2s);
    ASSERT_TRUE(testing::eventually([&] {
        std::lock_guard lock(mutex);
        return storedWhenTold.has_value();
    }));
    std::lock_guard lock(mutex);
    // The short list's two addresses, each a candidate of all four kinds, as its source has no
    // label; nothing of the long list.
    EXPECT_EQ(*storedWhenTold, 8u) << "the hold ended after the long list was stored";
}

TEST_F(ServiceEngineTest, TheRoundSummaryCountsChecksMadeWhileTheSourcesWereFetched)
{
    std::vector<FoundCandidate> found;
    for (int i = 0; i < 5; ++i)
        found.push_back({Candidate{"127.0.2." + std::to_string(i + 1), 80, ProxyType::Http}, ""});
    const auto sources = store.syncSources(settings.sources);
    storeFetched(store, sources[0].id, found, "", "", clock.now());
    network.sources[ListA].status = SourceResult::Status::NotModified;
    network.sources[ListB].status = SourceResult::Status::NotModified;
    std::vector<std::string> lines;
    hooks.log = [&](const std::string& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    };
    network.fetchesHeld = true;
    RunningEngine running(settings, network, store, clock, hooks);
    running.start();
    ASSERT_TRUE(testing::eventually([&] { return network.checks == 5; }));
    network.fetchesHeld = false;
    network.wakeup();
    ASSERT_TRUE(testing::eventually([&] {
        std::lock_guard lock(mutex);
        return !lines.empty();
    }));
    std::lock_guard lock(mutex);
    EXPECT_NE(lines[0].find("检查 5 个"), std::string::npos) << lines[0];
}

TEST_F(ServiceEngineTest, AFullDiskKeepsServingFromMemoryAndLosesNothingOnceThereIsRoom)
{
    // What an earlier run stored: one working German proxy.
    const Candidate good{"127.0.0.2", 8080, ProxyType::Http};
    const auto sources = store.syncSources(settings.sources);
    storeFetched(store, sources[1].id, {{good, "DE"}}, "", "", clock.now());
    store.recordChecks({CheckRecord{store.takeDue(clock.now(), 1, {})[0].id,
                                    working(good, 50, good.address), "DE", clock.now()}},
                       CheckPolicy{});
    network.sources[ListA] = fetched(addresses(0x10000, 300));
    network.sources[ListB].status = SourceResult::Status::NotModified;
    std::vector<std::string> lines;
    hooks.log = [&](const std::string& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    };
    const auto problemShown = [&] {
        std::lock_guard lock(mutex);
        return published && !published->status().storeProblem.empty() &&
               published->find("DE", ProxyType::Http);
    };
    const auto linesWith = [&](const std::string& text) {
        std::lock_guard lock(mutex);
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(text) != std::string::npos;
        });
    };

    RunningEngine running(settings, network, store, clock, hooks);
    disk.fill();
    running.start();
    ASSERT_TRUE(testing::eventually(problemShown));
    const std::size_t before = [&] {
        std::lock_guard lock(mutex);
        return publications;
    }();
    clock.advance(1s); // a retry, still full: shown again, not logged again
    ASSERT_TRUE(testing::eventually([&] {
        std::lock_guard lock(mutex);
        return publications > before;
    }));
    EXPECT_EQ(linesWith("无法写入状态数据库"), 1);

    disk.makeRoom();
    clock.advance(2s);
    EXPECT_TRUE(testing::eventually([&] { return linesWith("又可以写入") == 1; }));
    EXPECT_TRUE(testing::eventually([&] {
        std::lock_guard lock(mutex);
        return published && published->status().storeProblem.empty() &&
               published->status().candidates == 301;
    }));
    running.engine.stop();
    running.thread.join();
    EXPECT_EQ(store.working(clock.now() - 30min, 2).size(), 1u) << "the stored proxy is kept";
}

// Check results written while a source's answer is being written share its transaction. The
// answer's commit fails on a full disk and takes them along: they must be written again, not
// checked again, and the trouble is said once, and over only when everything is in.
TEST_F(ServiceEngineTest, ResultsInsideAnAnswerThatRollsBackAreKeptNotCheckedAgain)
{
    settings.sources = {{ListA, ProxyType::Http}};
    // A whole batch of results at once, so that they are written in the turn they end.
    constexpr int Failing = static_cast<int>(limits::ResultBatch);
    settings.concurrency = Failing;
    network.sources[ListA] = fetched(addresses(0x10000, Failing));
    std::map<Candidate, int> checks;
    network.outcome = [&](const Candidate& c) {
        ++checks[c];
        return CheckOutcome{c, false, {}, {}, {}, Anonymity::Elite, "dead"};
    };
    std::vector<std::string> lines;
    hooks.log = [&](const std::string& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    };
    const auto linesWith = [&](const std::string& text) {
        std::lock_guard lock(mutex);
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(text) != std::string::npos;
        });
    };
    // Once shown, the problem stays in every list published while the disk is full.
    bool problemShown = false;
    bool problemCleared = false;
    std::atomic<bool> diskFull{false};
    hooks.publish = [&](std::shared_ptr<const ListSnapshot> s) {
        std::lock_guard lock(mutex);
        if (diskFull && !s->status().storeProblem.empty())
            problemShown = true;
        else if (diskFull && problemShown)
            problemCleared = true;
        published = std::move(s);
        ++publications;
    };
    const auto story = [&] {
        std::lock_guard lock(mutex);
        std::string text = "refused writes " + std::to_string(disk.refused()) + "; log:\n";
        for (const auto& line : lines)
            text += line + "\n";
        return text;
    };
    RunningEngine running(settings, network, store, clock, hooks);
    running.start();
    ASSERT_TRUE(testing::eventually([&] { return linesWith("第 1 轮") == 1; }));

    // The next round: the failing candidates are due again, and their checks are under way
    // when a new list comes in. Its first part written, they end; the disk fills before its
    // commit.
    network.sources[ListA] = fetched(addresses(0x20000, 2000));
    network.holdChecks(true);
    network.holdSource(ListA, true);
    clock.advance(settings.refresh);
    ASSERT_TRUE(testing::eventually([&] { return network.checksHeld() == Failing; }));
    disk.whenLogWritten([&] {
        network.outcome = [&, filled = false](const Candidate& c) mutable {
            if (!std::exchange(filled, true)) {
                disk.fill();
                diskFull = true;
            }
            ++checks[c];
            return CheckOutcome{c, false, {}, {}, {}, Anonymity::Elite, "dead"};
        };
        network.holdChecks(false);
    });
    network.holdSource(ListA, false);
    ASSERT_TRUE(testing::eventually([&] { return linesWith("无法写入状态数据库") == 1; }));
    ASSERT_TRUE(testing::eventually([&] {
        std::lock_guard lock(mutex);
        return problemShown;
    }));

    // Retries while the disk stays full, each shown (a write that fails after another may fail
    // before it reaches the disk).
    for (int i = 0; i < 4; ++i) {
        const std::size_t before = [&] {
            std::lock_guard lock(mutex);
            return publications;
        }();
        clock.advance(limits::StoreRetryMost);
        ASSERT_TRUE(testing::eventually([&] {
            std::lock_guard lock(mutex);
            return publications > before;
        })) << story();
    }
    disk.makeRoom();
    diskFull = false;
    clock.advance(limits::StoreRetryMost);
    ASSERT_TRUE(testing::eventually([&] {
        // A retry put off by a write that failed after the last step comes as time goes on.
        clock.advance(100ms);
        std::lock_guard lock(mutex);
        return published && published->status().storeProblem.empty() &&
               published->status().candidates == 3000;
    })) << story();
    running.engine.stop();
    running.thread.join();

    EXPECT_EQ(linesWith("无法写入状态数据库"), 1);
    EXPECT_EQ(linesWith("又可以写入"), 1);
    EXPECT_FALSE(problemCleared) << "the problem was shown as gone while the disk was full";
    int checkedAgain = 0;
    for (const auto& [candidate, times] : checks)
        checkedAgain += candidate.address.starts_with("127.1.") && times > 2;
    EXPECT_EQ(checkedAgain, 0) << "failing candidates checked again within their wait";
    for (const DueCandidate& due : store.takeDue(clock.now(), 5000, {}))
        EXPECT_FALSE(due.candidate.address.starts_with("127.1.")) << "its result was lost";
}

// No file of this process may grow while it lives: writes fail as on a full disk.
class NoRoomForFiles
{
public:
    NoRoomForFiles()
    {
        ::getrlimit(RLIMIT_FSIZE, &m_limit);
        m_signal = std::signal(SIGXFSZ, SIG_IGN);
        rlimit none = m_limit;
        none.rlim_cur = 0;
        ::setrlimit(RLIMIT_FSIZE, &none);
    }
    ~NoRoomForFiles()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_limit);
        std::signal(SIGXFSZ, m_signal);
    }
    NoRoomForFiles(const NoRoomForFiles&) = delete;
    NoRoomForFiles& operator=(const NoRoomForFiles&) = delete;

private:
    rlimit m_limit{};
    void (*m_signal)(int) = nullptr;
};

std::string contentOf(const std::filesystem::path& file)
{
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(ServiceEngineTest, ListFilesThatCannotBeWrittenStayAsTheyWereAndAreTriedAgain)
{
    const Candidate good{"127.0.0.2", 8080, ProxyType::Http};
    const auto sources = store.syncSources(settings.sources);
    storeFetched(store, sources[1].id, {{good, "DE"}}, "", "", clock.now());
    store.recordChecks({CheckRecord{store.takeDue(clock.now(), 1, {})[0].id,
                                    working(good, 50, good.address), "DE", clock.now()}},
                       CheckPolicy{});
    network.sources[ListA].status = SourceResult::Status::NotModified;
    network.sources[ListB].status = SourceResult::Status::NotModified;
    network.outcome = [](const Candidate& c) {
        return CheckOutcome{c, false, {}, {}, {}, Anonymity::Elite, "refused"};
    };
    settings.listsDir = dir.path() / "lists";
    std::vector<std::string> lines;
    hooks.log = [&](const std::string& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    };
    const auto linesWith = [&](const std::string& text) {
        std::lock_guard lock(mutex);
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(text) != std::string::npos;
        });
    };
    const auto listsProblem = [&] {
        std::lock_guard lock(mutex);
        return published ? published->status().listsProblem : std::string("none published");
    };
    const auto germany = settings.listsDir.value() / "http" / "DE.txt";

    RunningEngine running(settings, network, store, clock, hooks);
    running.start();
    ASSERT_TRUE(testing::eventually(
        [&] { return contentOf(germany).find("127.0.0.2:8080") != std::string::npos; }));
    const std::string written = contentOf(germany);
    {
        NoRoomForFiles full;
        // The German proxy grows too old to serve: its list changes, and cannot be written.
        clock.advance(settings.maxAge + settings.refresh);
        ASSERT_TRUE(testing::eventually([&] { return !listsProblem().empty(); }));
        EXPECT_EQ(contentOf(germany), written) << "a list file written before was lost";
        EXPECT_EQ(linesWith("无法写出列表文件"), 1);
        clock.advance(limits::StoreRetryFirst); // a retry, still no room: not logged again
        clock.advance(limits::StoreRetryFirst * 2);
        ASSERT_TRUE(testing::eventually([&] { return !listsProblem().empty(); }));
        EXPECT_EQ(linesWith("无法写出列表文件"), 1);
    }
    clock.advance(limits::StoreRetryMost);
    EXPECT_TRUE(testing::eventually([&] { return listsProblem().empty(); })) << listsProblem();
    EXPECT_EQ(linesWith("列表文件又可以写出了"), 1);
    EXPECT_EQ(contentOf(germany).find("127.0.0.2:8080"), std::string::npos);
}

} // namespace
} // namespace tessivar::service
