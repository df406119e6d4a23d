// The country database's renewal, downloading over libcurl from a loopback server: which
// downloads are taken and which refused (among them databases built to fool the checks, judged on
// a real state of stored candidates), that lookups never stop while one is swapped in, when the
// next look is due, and which database a start takes, the same one at every start.

#include "CountryDatabaseUpdater.h"

#include "ChildProcess.h"
#include "CoreTestSupport.h"
#include "EngineNetwork.h"
#include "ReadFile.h"
#include "ServiceLimits.h"
#include "SourceServer.h"
#include "Store.h"
#include "StoreWrites.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <thread>

namespace tessivar::service {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;
using testing::readFile;
using testing::TempDir;
namespace fs = std::filesystem;

constexpr long long Start = 1'800'000'000; // the manual clock's wall time at the start
constexpr long long Day = 24 * 60 * 60;

// The candidates' addresses a download is tried on: 5 in 127.10/16, 75 in 127.11/16 and 20 in
// 127.12/16.
std::vector<std::string> candidateSample()
{
    std::vector<std::string> sample;
    for (const auto& [prefix, count] :
         {std::pair{"127.10.0.", 5}, {"127.11.0.", 75}, {"127.12.0.", 20}})
        for (int i = 1; i <= count; ++i)
            sample.push_back(prefix + std::to_string(i));
    return sample;
}

using Networks = std::vector<std::pair<std::string, std::string>>;

// The databases every case draws on, written once, when a test first asks. The one in use knows
// 127.10/16 as German and 127.11/16 as Austrian: 80% of the sample. Every later one knows
// 127.10/16 as French, so that a lookup tells which one answered.
class Databases
{
public:
    Databases()
    {
        const fs::path d = m_dir.path();
        const auto write = [&](const char* name, const Networks& networks, long long builtAgo,
                               const char* type = "Tessivar-Test-Country") {
            test::writeCountryDatabase(d / name, networks, d / "logs", {Start - builtAgo, type});
        };
        const Networks good{
            {"127.10.0.0/16", "FR"}, {"127.11.0.0/16", "AT"}, {"127.12.0.0/16", "IT"}};
        write("in-use.mmdb", {{"127.10.0.0/16", "DE"}, {"127.11.0.0/16", "AT"}}, 10 * Day);
        write("newer.mmdb", good, 1 * Day);
        write("older.mmdb", good, 20 * Day);
        write("half-a-day-ahead.mmdb", good, -Day / 2);
        write("future.mmdb", good, -2 * Day);
        write("not-country.mmdb", {{"127.10.0.0/16", "FR"}}, 1 * Day, "Tessivar-Test-ASN");
        write("empty.mmdb", {}, 1 * Day);
        write("wrongly-keyed.mmdb",
              {{"127.10.0.0/16", "country.name:France"},
               {"127.11.0.0/16", "country.name:Austria"},
               {"127.12.0.0/16", "country.name:Italy"}},
              1 * Day);
        // Each country keeps half its addresses or more, yet only half of all agree: 35 of
        // 127.11/16's 75 moved to CH, and the five of 127.10/16 to FR.
        write("disagreeing.mmdb",
              {{"127.10.0.0/16", "FR"},
               {"127.11.0.0/16", "AT"},
               {"127.11.0.0/27", "CH"},
               {"127.11.0.32/30", "CH"},
               {"127.12.0.0/16", "IT"}},
              1 * Day);
        // 64 of the 80 both resolve agree: 80%, just enough.
        write("eighty-percent-agree.mmdb",
              {{"127.10.0.0/16", "FR"},
               {"127.11.0.0/16", "AT"},
               {"127.11.0.0/29", "CH"},
               {"127.11.0.8/30", "CH"}},
              1 * Day);
        // 68%: 12 points fewer than the one in use.
        write("resolves-fewer.mmdb", {{"127.10.0.0/16", "FR"}, {"127.11.0.0/26", "AT"}}, 1 * Day);
        // 75%: 5 points fewer, just within bounds.
        write("resolves-five-points-fewer.mmdb",
              {{"127.10.0.0/16", "FR"},
               {"127.11.0.0/26", "AT"},
               {"127.11.0.64/30", "AT"},
               {"127.11.0.68/31", "AT"},
               {"127.11.0.70/32", "AT"}},
              1 * Day);
        // The world of the state-backed cases: the one in use places 32 of the address-space
        // sample's 127.x/16 blocks in JP, 32 in DE, 64 in US and 128 in CN.
        const Networks world{{"127.0.0.0/11", "JP"},
                             {"127.32.0.0/11", "DE"},
                             {"127.64.0.0/10", "US"},
                             {"127.128.0.0/9", "CN"}};
        const auto worldWith = [&](const Networks& changes) {
            Networks networks = world;
            networks.insert(networks.end(), changes.begin(), changes.end());
            return networks;
        };
        write("world-in-use.mmdb", world, 10 * Day);
        write("world-newer.mmdb", world, 1 * Day);
        write("japan-moved-to-china.mmdb", worldWith({{"127.0.0.0/11", "CN"}}), 1 * Day);
        // Right where the one stored candidate is, and nowhere else.
        write("right-on-one-address.mmdb", {{"127.0.0.0/8", "US"}, {"127.40.0.0/16", "DE"}},
              1 * Day);
        // One /16 of DE's 32 moved: what the honest sources list in it.
        write("honest-candidates-moved.mmdb", worldWith({{"127.40.0.0/16", "RU"}}), 1 * Day);
        // Of the addresses 127.50.k.1 to .100 and 127.51.k.1 to .100, .16 to .35 go to AT: 80%
        // of them agree, right on the bound.
        Networks borderline;
        for (const char* block : {"127.50.", "127.51."})
            for (int k = 0; k < 20; ++k) {
                const std::string net = block + std::to_string(k) + ".";
                borderline.emplace_back(net + "16/28", "AT");
                borderline.emplace_back(net + "32/30", "AT");
            }
        write("borderline.mmdb", worldWith(borderline), 1 * Day);
        std::ofstream(d / "corrupt.mmdb", std::ios::binary)
            << readFile(d / "newer.mmdb").substr(0, 600) << "\xab\xcd not a database";
    }
    fs::path file(const std::string& name) const { return m_dir.path() / name; }

private:
    TempDir m_dir;
};

fs::path database(const std::string& name)
{
    static const Databases databases;
    return databases.file(name);
}

class UpdaterTest : public ::testing::Test
{
protected:
    UpdaterTest() : clock(Clock::TimePoint(std::chrono::seconds(Start))) {}

    // An updater holding the database in use, downloading from the server's /country.mmdb.
    CountryDatabaseUpdater makeUpdater(std::string url, std::chrono::hours maxAge = 7 * 24h,
                                       const std::string& inUse = "in-use.mmdb")
    {
        return CountryDatabaseUpdater(
            {std::move(url), maxAge, state.path() / "country.mmdb", [this] { return sample; }},
            std::make_shared<const CountryDatabase>(database(inUse)), "bundled", clock,
            [this](const std::string& line) { logged.push_back(line); });
    }

    std::string url() const { return server.url("/country.mmdb"); }
    void serve(const std::string& name)
    {
        server.setBody("/country.mmdb", readFile(database(name)));
    }
    int downloads() const { return server.requests("/country.mmdb"); }

    // Polls once, then, when that started a download, drives the network until it has ended.
    void pollAndWait(CountryDatabaseUpdater& updater)
    {
        const auto attempt = updater.status().lastAttempt;
        updater.poll(network.fetcher());
        if (updater.status().lastAttempt == attempt)
            return;
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (updater.status().lastResult.empty()) {
            if (std::chrono::steady_clock::now() > end) {
                ADD_FAILURE() << "the download did not end";
                return;
            }
            network.runOnce(20ms);
        }
    }

    TempDir state;
    std::vector<std::string> sample = candidateSample();
    ManualClock clock;
    test::SourceServer server;
    CurlNetwork network{4, testing::oneJudge("http://127.0.0.1:1/", 1s, 2s),
                        FetchSettings{1s, 10s, "", true, {}}};
    std::vector<std::string> logged;
};

struct RenewalCase
{
    const char* name;
    const char* served;    // the file the server has; nullptr: it answers 429, come back later
    bool emptyUrl;         // renewal turned off
    int maxAgeDays;        // the database in use is 10 days old
    bool downloads;        // the server was asked
    bool taken;            // the download is in use and kept in the state folder
    const char* resultHas; // in the status's last result and the one line logged
};

void PrintTo(const RenewalCase& c, std::ostream* out)
{
    *out << c.name;
}

class Renewal : public UpdaterTest, public ::testing::WithParamInterface<RenewalCase>
{
};

TEST_P(Renewal, TakesOnlyALaterCountryDatabaseThatDoesAsWellWithoutStoppingLookups)
{
    const RenewalCase& c = GetParam();
    if (c.served)
        serve(c.served);
    else
        server.setTooManyRequests("/country.mmdb", 60);
    CountryDatabaseUpdater updater =
        makeUpdater(c.emptyUrl ? std::string() : url(), std::chrono::hours(24 * c.maxAgeDays));
    // A download kept earlier, still open in a reader elsewhere (the hard link), readable by all
    // as an earlier version left it.
    const fs::path kept = state.path() / "country.mmdb";
    std::ofstream(kept, std::ios::binary) << "kept earlier";
    fs::permissions(kept, fs::perms(0644));
    const TempDir elsewhere;
    fs::create_hard_link(kept, elsewhere.path() / "reader");

    // Lookups go on throughout; each answers from the old data or the new, never from neither,
    // and never from the old once the new was seen.
    std::atomic<bool> done{false};
    std::vector<std::string> seen;
    std::thread reader([&] {
        do {
            std::string country = updater.current()->countryOf("127.10.0.1").value_or("none");
            if (seen.empty() || seen.back() != country)
                seen.push_back(std::move(country));
        } while (!done);
    });
    pollAndWait(updater);
    done = true;
    reader.join();

    EXPECT_EQ(downloads(), c.downloads ? 1 : 0);
    const DatabaseStatus status = updater.status();
    EXPECT_EQ(updater.current()->countryOf("127.10.0.1"), c.taken ? "FR" : "DE");
    EXPECT_EQ(readFile(elsewhere.path() / "reader"), "kept earlier");
    if (c.taken) {
        EXPECT_EQ(readFile(kept), readFile(database(c.served)));
        struct stat st
        {
        };
        ASSERT_EQ(::stat(kept.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << "the state folder's files are the owner's alone";
        EXPECT_EQ(status.origin, url());
        EXPECT_EQ(status.built, CountryDatabase(database(c.served)).buildTime());
    } else {
        EXPECT_EQ(seen, std::vector<std::string>{"DE"});
        EXPECT_EQ(readFile(kept), "kept earlier");
        EXPECT_EQ(status.origin, "bundled");
    }
    ASSERT_LE(seen.size(), 2u);
    if (seen.size() == 2) {
        EXPECT_EQ(seen, (std::vector<std::string>{"DE", "FR"}));
    }
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(state.path()))
        ++files;
    EXPECT_EQ(files, 1u) << "a temporary file was left behind";

    if (!c.downloads) {
        EXPECT_FALSE(status.lastAttempt);
        EXPECT_TRUE(logged.empty());
        return;
    }
    EXPECT_EQ(status.lastAttempt, clock.now());
    EXPECT_NE(status.lastResult.find(c.resultHas), std::string::npos) << status.lastResult;
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find(c.resultHas), std::string::npos) << logged[0];
}

const RenewalCase RenewalCases[] = {
    {"ALaterDatabaseIsTaken", "newer.mmdb", false, 7, true, true, "已更新为构建于"},
    {"AnEarlierOneIsRefused", "older.mmdb", false, 7, true, false, "不比正在使用的新"},
    {"ACorruptFileIsRefused", "corrupt.mmdb", false, 7, true, false, "不是可读的 MMDB"},
    {"ANonCountryDatabaseIsRefused", "not-country.mmdb", false, 7, true, false, "不是国家数据库"},
    {"AnEmptyDatabaseIsRefused", "empty.mmdb", false, 7, true, false,
     "下载的数据库查不出任何抽样地址的国家（按每个 /16 一个地址抽查了 65536 个地址）"},
    {"AWronglyKeyedDatabaseIsRefused", "wrongly-keyed.mmdb", false, 7, true, false,
     "查不出任何抽样地址的国家"},
    {"ADatabaseDatedTwoDaysAheadIsRefused", "future.mmdb", false, 7, true, false,
     "比本机时钟晚超过 1 天"},
    {"HalfADayAheadIsTaken", "half-a-day-ahead.mmdb", false, 7, true, true, "已更新为构建于"},
    {"ADisagreeingDatabaseIsRefused", "disagreeing.mmdb", false, 7, true, false,
     "在两个数据库都查得出国家的 80 个候选地址中，下载的数据库只有 50.0% 与正在使用的一致，低于 "
     "80%"},
    {"EightyPercentAgreementIsTaken", "eighty-percent-agree.mmdb", false, 7, true, true,
     "已更新为构建于"},
    {"ResolvingTwelvePointsFewerIsRefused", "resolves-fewer.mmdb", false, 7, true, false,
     "下载的数据库只查得出 68.0% 的候选地址的国家，比正在使用的 80.0% 低了超过 5 个百分点"},
    {"ResolvingFivePointsFewerIsTaken", "resolves-five-points-fewer.mmdb", false, 7, true, true,
     "已更新为构建于"},
    {"AFailedDownloadKeepsTheOld", nullptr, false, 7, true, false, "下载失败"},
    {"YoungerThanTheMaxAgeIsNotRenewed", "newer.mmdb", false, 30, false, false, ""},
    {"AnEmptyUrlTurnsRenewalOff", "newer.mmdb", true, 7, false, false, ""},
};

INSTANTIATE_TEST_SUITE_P(Table, Renewal, ::testing::ValuesIn(RenewalCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdaterTest, LooksAgainADayLaterByTheMonotonicClockNotTheWallClock)
{
    serve("older.mmdb");
    CountryDatabaseUpdater updater = makeUpdater(url());
    pollAndWait(updater);
    ASSERT_EQ(downloads(), 1);

    // Someone sets the wall clock two days ahead: no day has passed for the schedule.
    clock.stepWall(48h);
    pollAndWait(updater);
    EXPECT_EQ(downloads(), 1) << "setting the wall clock made it download again";

    clock.advance(23h);
    pollAndWait(updater);
    EXPECT_EQ(downloads(), 1);

    // A day after the refused download the next one is taken.
    serve("newer.mmdb");
    clock.advance(1h);
    pollAndWait(updater);
    EXPECT_EQ(downloads(), 2);
    EXPECT_EQ(updater.current()->countryOf("127.10.0.1"), "FR");
}

// ---- Databases built to fool the renewal, each against a state of stored candidates, as the
// service would sample it.

// Candidates at 127.<block>.<k>.<1..perK> for k in [firstK, firstK + ks), listed by one source.
struct Listed
{
    int block;
    int firstK;
    int ks;
    int perK;
};

std::vector<FoundCandidate> candidatesOf(const Listed& listed)
{
    std::vector<FoundCandidate> found;
    for (int k = listed.firstK; k < listed.firstK + listed.ks; ++k)
        for (int i = 1; i <= listed.perK; ++i)
            found.push_back({Candidate{"127." + std::to_string(listed.block) + "." +
                                           std::to_string(k) + "." + std::to_string(i),
                                       8080, ProxyType::Http},
                             "DE"});
    return found;
}

// A state whose sources list the given candidates, in that order of sources.
class StoredCandidates
{
public:
    explicit StoredCandidates(const std::vector<Listed>& sources)
    {
        Store store(file());
        std::vector<SourceSpec> specs;
        for (std::size_t i = 0; i < sources.size(); ++i)
            specs.push_back({"http://127.0.0.1/" + std::to_string(i) + ".txt", ProxyType::Http});
        const auto records = store.syncSources(specs);
        for (std::size_t i = 0; i < sources.size(); ++i)
            testing::storeFetched(store, records[i].id, candidatesOf(sources[i]), "", "",
                                  Clock::TimePoint(std::chrono::seconds(Start)));
    }
    fs::path file() const { return m_dir.path() / "state.sqlite3"; }
    // What a service started on this state tries a download on.
    std::vector<std::string> sample() const
    {
        return Store(file()).sampleAddresses(limits::DatabaseSampleSize);
    }

private:
    TempDir m_dir;
};

// Three sources of 100 candidates each, all in 127.40/16.
const std::vector<Listed> Honest{{40, 0, 1, 100}, {40, 1, 1, 100}, {40, 2, 1, 100}};

struct FoolCase
{
    const char* name;
    std::vector<Listed> stored;
    const char* served;
    bool taken;
    const char* resultHas;
};

void PrintTo(const FoolCase& c, std::ostream* out)
{
    *out << c.name;
}

class Fooling : public UpdaterTest, public ::testing::WithParamInterface<FoolCase>
{
};

TEST_P(Fooling, AWrongDatabaseIsRefusedWhateverTheStateHolds)
{
    const FoolCase& c = GetParam();
    const StoredCandidates stored(c.stored);
    sample = stored.sample();
    serve(c.served);
    CountryDatabaseUpdater updater = makeUpdater(url(), 7 * 24h, "world-in-use.mmdb");
    pollAndWait(updater);

    EXPECT_EQ(downloads(), 1) << "a first start downloads without waiting for candidates";
    EXPECT_EQ(updater.status().origin, c.taken ? url() : "bundled");
    EXPECT_NE(updater.status().lastResult.find(c.resultHas), std::string::npos)
        << updater.status().lastResult;
}

const FoolCase FoolCases[] = {
    {"AnHonestRenewalIsTaken", Honest, "world-newer.mmdb", true, "已更新为构建于"},
    {"OnAFreshStateTheAddressSpaceAloneDecidesToTake",
     {},
     "world-newer.mmdb",
     true,
     "已更新为构建于"},
    // Nothing stored is in JP: the address space sees it.
    {"MovingAllOfJapanToChinaIsRefused", Honest, "japan-moved-to-china.mmdb", false,
     "正在使用的数据库查为 JP 的 32 个抽样地址中，下载的数据库只有 0 个仍查为 JP（其余多数查为 "
     "CN），少于 50%（按每个 /16 一个地址抽查了 65536 个地址）"},
    {"OnAFreshStateMovingJapanIsRefused",
     {},
     "japan-moved-to-china.mmdb",
     false,
     "查为 JP 的 32 个抽样地址中"},
    // The one stored address is too few to judge on.
    {"OneRightOnTheOneStoredAddressIsRefused",
     {{40, 0, 1, 1}},
     "right-on-one-address.mmdb",
     false,
     "正在使用的数据库查为 CN 的 128 个抽样地址中，下载的数据库只有 0 个仍查为 CN（其余多数查为 "
     "US）"},
    // The address space barely notices one /16; the honest sources' candidates all moved. A
    // planted source listed first with 5,000 candidates where nothing moved counts for no more
    // than any other source: 250 of the 550 sampled DE addresses.
    {"HonestCandidatesMovedIsRefused", Honest, "honest-candidates-moved.mmdb", false,
     "正在使用的数据库查为 DE 的 300 个候选地址中，下载的数据库只有 0 个仍查为 DE（其余多数查为 "
     "RU）"},
    {"FiveThousandPlantedCandidatesDoNotOutvoteTheOtherSources",
     {{41, 0, 50, 100}, {40, 0, 1, 100}, {40, 1, 1, 100}, {40, 2, 1, 100}},
     "honest-candidates-moved.mmdb",
     false,
     "正在使用的数据库查为 DE 的 550 个候选地址中，下载的数据库只有 250 个仍查为 DE（其余多数查为 "
     "RU），少于 50%（按来源分摊抽查了 550 个候选地址）"},
};

INSTANTIATE_TEST_SUITE_P(Table, Fooling, ::testing::ValuesIn(FoolCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A download right on the agreement bound, kept in the state folder, and the service started on
// the same state again and again: it is taken every time or never, not by the luck of a draw.
TEST(BorderlineDatabase, GetsTheSameAnswerAtEveryStart)
{
    const StoredCandidates stored({{50, 0, 20, 100}, {51, 0, 20, 100}});
    TempDir state;
    const fs::path kept = state.path() / "country.mmdb";
    fs::copy_file(database("borderline.mmdb"), kept);
    std::vector<std::string> origins;
    for (int start = 0; start < 6; ++start)
        origins.push_back(
            CountryDatabaseUpdater::openNewest(
                std::make_shared<const CountryDatabase>(database("world-in-use.mmdb")), "bundled",
                kept, Clock::TimePoint(std::chrono::seconds(Start)), stored.sample())
                .origin);
    EXPECT_EQ(origins, std::vector<std::string>(6, origins.front()));
}

// ---- Which database a start takes: the download kept in the state folder when a download would
// be taken over the base database.

struct StartCase
{
    const char* name;
    const char* kept; // in the state folder; nullptr: none, or renewal off
    const char* used;
    const char* passedOverHas; // why the kept one was not used, said at start; "": nothing said
};

void PrintTo(const StartCase& c, std::ostream* out)
{
    *out << c.name;
}

class StartTakes : public ::testing::TestWithParam<StartCase>
{
};

TEST_P(StartTakes, TheKeptDownloadOnlyWhenItWouldBeTakenNow)
{
    const StartCase& c = GetParam();
    TempDir state;
    std::optional<fs::path> kept;
    if (c.kept) {
        kept = state.path() / "country.mmdb";
        fs::copy_file(database(c.kept), *kept);
    }
    const auto opened = CountryDatabaseUpdater::openNewest(
        std::make_shared<const CountryDatabase>(database("in-use.mmdb")), "bundled", kept,
        Clock::TimePoint(std::chrono::seconds(Start)), candidateSample());
    const bool usedKept = std::string(c.used) == "kept";
    EXPECT_EQ(opened.origin, usedKept ? kept->string() : "bundled");
    EXPECT_EQ(opened.database->countryOf("127.10.0.1"), usedKept ? "FR" : "DE");
    if (*c.passedOverHas == '\0')
        EXPECT_EQ(opened.passedOver, "");
    else
        EXPECT_NE(opened.passedOver.find(c.passedOverHas), std::string::npos) << opened.passedOver;
}

const StartCase StartCases[] = {
    {"LaterKeptDownload", "newer.mmdb", "kept", ""},
    {"EarlierKeptDownload", "older.mmdb", "bundled", ""},
    {"CorruptKeptDownload", "corrupt.mmdb", "bundled", "不是可读的 MMDB"},
    {"EmptyKeptDownload", "empty.mmdb", "bundled", "查不出任何抽样地址的国家"},
    {"FutureDatedKeptDownload", "future.mmdb", "bundled", "比本机时钟晚超过"},
    {"RenewalOff", nullptr, "bundled", ""},
};

INSTANTIATE_TEST_SUITE_P(Table, StartTakes, ::testing::ValuesIn(StartCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tessivar::service
