// The country database's renewal, downloading over libcurl from a loopback server: which
// downloads are taken and which refused, that lookups never stop while one is swapped in, when
// the next look is due, and which database a start takes.

#include "CountryDatabaseUpdater.h"

#include "ChildProcess.h"
#include "CoreTestSupport.h"
#include "EngineNetwork.h"
#include "SourceServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

namespace tessivar::service {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;
using testing::TempDir;
namespace fs = std::filesystem;

constexpr long long Start = 1'800'000'000; // the manual clock's wall time at the start
constexpr long long Day = 24 * 60 * 60;

std::string readFile(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The databases every case draws on, written once, when a test first asks: the one in use
// knows 127.10.0.0/16 as German; every later one knows it as French.
class Databases
{
public:
    Databases()
    {
        const fs::path d = m_dir.path();
        const auto write = [&](const char* name, const char* country, long long builtAgo,
                               const char* type = "Tessivar-Test-Country") {
            test::writeCountryDatabase(d / name, {{"127.10.0.0/16", country}}, d / "logs",
                                       {Start - builtAgo, type});
        };
        write("in-use.mmdb", "DE", 10 * Day);
        write("newer.mmdb", "FR", 1 * Day);
        write("older.mmdb", "FR", 20 * Day);
        write("not-country.mmdb", "FR", 1 * Day, "Tessivar-Test-ASN");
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
    CountryDatabaseUpdater makeUpdater(std::string url, std::chrono::hours maxAge = 7 * 24h)
    {
        return CountryDatabaseUpdater(
            {std::move(url), maxAge, state.path() / "country.mmdb"},
            std::make_shared<const CountryDatabase>(database("in-use.mmdb")), "bundled", clock,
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
        updater.poll(network);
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

TEST_P(Renewal, TakesOnlyALaterCountryDatabaseWithoutStoppingLookups)
{
    const RenewalCase& c = GetParam();
    if (c.served)
        serve(c.served);
    else
        server.setTooManyRequests("/country.mmdb", 60);
    CountryDatabaseUpdater updater =
        makeUpdater(c.emptyUrl ? std::string() : url(), std::chrono::hours(24 * c.maxAgeDays));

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
    const fs::path kept = state.path() / "country.mmdb";
    const DatabaseStatus status = updater.status();
    EXPECT_EQ(updater.current()->countryOf("127.10.0.1"), c.taken ? "FR" : "DE");
    if (c.taken) {
        EXPECT_EQ(readFile(kept), readFile(database(c.served)));
        EXPECT_EQ(status.origin, url());
        EXPECT_EQ(status.built, Clock::TimePoint(std::chrono::seconds(Start - Day)));
    } else {
        EXPECT_EQ(seen, std::vector<std::string>{"DE"});
        EXPECT_FALSE(fs::exists(kept));
        EXPECT_EQ(status.origin, "bundled");
    }
    ASSERT_LE(seen.size(), 2u);
    if (seen.size() == 2) {
        EXPECT_EQ(seen, (std::vector<std::string>{"DE", "FR"}));
    }
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(state.path()))
        ++files;
    EXPECT_EQ(files, c.taken ? 1u : 0u) << "a temporary file was left behind";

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

// ---- Which database a start takes: the download kept in the state folder when it is later.

struct StartCase
{
    const char* name;
    const char* kept; // in the state folder; nullptr: none, or renewal off
    const char* used;
};

void PrintTo(const StartCase& c, std::ostream* out)
{
    *out << c.name;
}

class StartTakes : public ::testing::TestWithParam<StartCase>
{
};

TEST_P(StartTakes, TheKeptDownloadOnlyWhenItIsALaterCountryDatabase)
{
    const StartCase& c = GetParam();
    TempDir state;
    std::optional<fs::path> kept;
    if (c.kept) {
        kept = state.path() / "country.mmdb";
        fs::copy_file(database(c.kept), *kept);
    }
    const auto [opened, origin] = CountryDatabaseUpdater::openNewest(database("in-use.mmdb"), kept);
    const fs::path used = std::string(c.used) == "kept" ? *kept : database("in-use.mmdb");
    EXPECT_EQ(origin, used.string());
    EXPECT_EQ(opened->countryOf("127.10.0.1"), std::string(c.used) == "kept" ? "FR" : "DE");
}

const StartCase StartCases[] = {
    {"LaterKeptDownload", "newer.mmdb", "kept"},
    {"EarlierKeptDownload", "older.mmdb", "bundled"},
    {"CorruptKeptDownload", "corrupt.mmdb", "bundled"},
    {"RenewalOff", nullptr, "bundled"},
};

INSTANTIATE_TEST_SUITE_P(Table, StartTakes, ::testing::ValuesIn(StartCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tessivar::service
