/*
 * Drives the SQLite-backed Store on real files in a temporary directory, from migration and damage
 * on opening through fetched lists, check results and source staleness to killed processes and
 * full disks. The common path is that a source is synced, a list is stored for it, takeDue hands
 * back the stored candidates with their ids, outcomes go in through recordChecks, and working,
 * counts or sources show what came of it. Ids come from the store, so a list has to be written
 * before a check on it can be recorded. Time is a manual clock passed into the calls, which lets
 * the tests probe limits to the second. Where a Store could not show or cause a state by itself, a
 * test opens the same file through plain SQLite, a reader or a forked child.
 */
#include "Store.h"

#include "CoreTestSupport.h"
#include "FullDisk.h"
#include "ServiceLimits.h"
#include "StoreWrites.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <ostream>
#include <set>
#include <sqlite3.h>
#include <sys/wait.h>
#include <thread>

namespace tessivar::service {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;
using testing::storeFetched;
using testing::storeNotModified;
using testing::TempDir;

// The shared default port leaves the address as the one thing that tells these candidates apart,
// so tests can look them up by address.
Candidate http(const std::string& address, std::uint16_t port = 8080)
{
    return Candidate{address, port, ProxyType::Http};
}

// Builds a passing outcome. Half of the total goes in as the time until the request could be sent,
// so 100ms is stored as 50 in ready_to_send_ms, and the proxy's own address is given as its exit
// address. The TLS fields keep their defaults; tests about TLS set them on the returned value.
CheckOutcome works(const Candidate& c, std::chrono::milliseconds total,
                   Anonymity anonymity = Anonymity::Elite)
{
    return CheckOutcome{c, true, total / 2, total, c.address, anonymity, {}};
}

// Builds a failing outcome: no times, no exit address, and an error text. The anonymity is there
// because the aggregate needs a value in that place.
CheckOutcome fails(const Candidate& c)
{
    return CheckOutcome{c, false, {}, {}, {}, Anonymity::Elite, "refused"};
}

// Gives a test its own directory, clock and check policy. Stores are opened by the tests
// themselves, because many of them need to close, damage or reopen the file in between.
class StoreTest : public ::testing::Test
{
protected:
    // Nothing exists at this path until a test opens a Store on it. DamagedStateTest spells the
    // name out again when it says where a damaged file goes.
    std::filesystem::path file() const { return dir.path() / "state.sqlite3"; }

    // syncSources takes the complete list of sources, so a second call with another url replaces
    // the first source instead of adding to it.
    std::int64_t addSource(Store& store, const std::string& url = "http://127.0.0.1/a.txt")
    {
        return store.syncSources({SourceSpec{url, ProxyType::Http}}).front().id;
    }

    // The due candidate's id by address.
    std::int64_t idOf(Store& store, const std::string& address)
    {
        // Looking 10000 hours ahead gets past the back-offs used in these tests, so a candidate
        // checked a moment ago is found too. The empty set means no id is skipped. Asking does not
        // use candidates up; later takeDue calls return them again.
        for (const auto& d : store.takeDue(clock.now() + 10000h, 1000, {}))
            if (d.candidate.address == address)
                return d.id;
        // The ASSERT macros cannot be used in a function that returns a value, so the failure is
        // noted and the test runs on with 0 as the id.
        ADD_FAILURE() << address << " is not stored";
        return 0;
    }

    TempDir dir;
    // Starts at a fixed time, which DamagedStateTest relies on for the time stamp in a file name,
    // and moves only when a test advances it.
    ManualClock clock;
    // A working proxy is due again after 600s. A failing one waits 1800s, doubled with each
    // further failure up to 8 times that, which is 14400s or four hours.
    CheckPolicy policy{600s, 1800s, 8};
};

TEST_F(StoreTest, RunsEveryMigrationOnceAndKeepsDataAcrossReopening)
{
    {
        // The block closes this Store before the next one opens, so what is compared below was
        // read back from the file.
        Store store(file());
        EXPECT_EQ(store.schemaVersion(), Store::latestSchemaVersion());
        const auto id = addSource(store);
        storeFetched(store, id, {{http("127.0.0.2"), "DE"}}, "\"v1\"", "Tue, 01 Dec 2026",
                     clock.now());
    }
    Store reopened(file());
    EXPECT_EQ(reopened.schemaVersion(), Store::latestSchemaVersion());
    const auto sources = reopened.sources();
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0].etag, "\"v1\"");
    EXPECT_EQ(sources[0].lastModified, "Tue, 01 Dec 2026");
    EXPECT_EQ(sources[0].candidateCount, 1u);
    // The clock has not moved since the fetch, so the time has to survive the round trip through
    // the file unchanged.
    EXPECT_EQ(sources[0].lastSuccess, clock.now());
    EXPECT_EQ(reopened.counts(clock.now()).candidates, 1u);
}

// A state the schema before left (version 5, whose candidates kept the time until a check's
// request could be sent as connect_ms) opens with what it held, and checks are recorded on it.
TEST_F(StoreTest, AStateOfTheSchemaBeforeKeepsItsCheckTimes)
{
    // Runs one statement on a connection of its own and returns the first column of the first row,
    // or -1 for a statement that yields no row, such as ALTER or UPDATE. sqlite3_prepare_v2
    // compiles just the first statement of its text, so each step below needs its own call.
    const auto sql = [&](const std::string& statement) {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open(file().c_str(), &db), SQLITE_OK);
        sqlite3_stmt* s = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, statement.c_str(), -1, &s, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        const std::int64_t value = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
        sqlite3_finalize(s);
        sqlite3_close(db);
        return value;
    };
    const Candidate c = http("127.0.0.2");
    {
        Store store(file());
        storeFetched(store, addSource(store), {{c, "DE"}}, "", "", clock.now());
    }
    // These four statements take the closed file back to the older schema. The rename comes before
    // the UPDATE, which uses the old column name, and the lowered user_version is what makes the
    // next Store run the last migration again.
    sql("ALTER TABLE candidates RENAME COLUMN ready_to_send_ms TO connect_ms");
    sql("ALTER TABLE source_places DROP COLUMN situation");
    sql("UPDATE candidates SET connect_ms = 42");
    sql("PRAGMA user_version=5");

    Store store(file());
    EXPECT_EQ(store.schemaVersion(), Store::latestSchemaVersion());
    // The 42 written under the old column name has to turn up under the new one, which shows that
    // the migration carried the value over instead of creating an empty column.
    EXPECT_EQ(sql("SELECT ready_to_send_ms FROM candidates"), 42);
    store.recordChecks({CheckRecord{idOf(store, "127.0.0.2"), works(c, 100ms), "DE", clock.now()}},
                       policy);
    // The check just recorded took 100ms in total and works() puts half of it here, so 50 replaces
    // the migrated 42.
    EXPECT_EQ(sql("SELECT ready_to_send_ms FROM candidates"), 50);
}

// One way to spoil a state file, run as a test of its own. The function pointer takes lambdas
// without captures, so a case gets everything it needs from the path.
struct Damage
{
    // Becomes the last part of the test's name, so it must be unique among the cases and hold
    // nothing but letters, digits and underscores.
    const char* name;
    // Damages the state file, a sound one with a few candidates in it.
    void (*apply)(const std::filesystem::path& file);
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages;
// otherwise it would show the bytes of the struct.
void PrintTo(const Damage& d, std::ostream* os)
{
    *os << d.name;
}

class DamagedStateTest : public StoreTest, public ::testing::WithParamInterface<Damage>
{
};

// Opens the damaged file twice. The plain constructor has to refuse it as Damaged and leave it
// where it is, so that openState still finds it, moves it aside and starts an empty state.
TEST_P(DamagedStateTest, IsMovedAsideAndAFreshStateStarted)
{
    {
        Store store(file());
        std::vector<FoundCandidate> found;
        for (int i = 0; i < 2000; ++i)
            found.push_back(
                {http("127.3." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)),
                 "DE"});
        storeFetched(store, addSource(store), found, "", "", clock.now());
    }
    // The Store is closed by now, so the file is changed while no connection has it open and the
    // next opening has to find the damage by itself.
    GetParam().apply(file());

    try {
        Store store(file());
        FAIL() << "opened a damaged file";
    } catch (const StoreError& e) {
        EXPECT_EQ(e.kind(), StoreError::Kind::Damaged) << e.what();
        EXPECT_NE(std::string(e.what()).find(file().string()), std::string::npos) << e.what();
    }

    // Filled in by openState when it moves a file, and left empty otherwise, which is how a caller
    // learns that the state it got is a new one.
    std::optional<std::filesystem::path> movedTo;
    const auto store = openState(file(), clock.now(), movedTo);
    ASSERT_TRUE(movedTo);
    // The new name is the old one with a suffix holding the manual clock's time in UTC, so the
    // file stays in the same directory.
    EXPECT_EQ(*movedTo, dir.path() / "state.sqlite3.damaged-20270115T080000Z");
    EXPECT_TRUE(std::filesystem::exists(*movedTo));
    EXPECT_EQ(store->schemaVersion(), Store::latestSchemaVersion());
    EXPECT_EQ(store->counts(clock.now()).candidates, 0u);
}

// Replaces bytes in the middle of an existing file. Opening for both reading and writing keeps the
// rest of the content; opening for output alone would empty the file first.
void overwrite(const std::filesystem::path& file, std::streamoff at, const std::string& bytes)
{
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(at);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Damages, DamagedStateTest,
    ::testing::Values(
        Damage{"NotADatabase",
               [](const std::filesystem::path& f) {
                   // The temporary stream closes at the end of the statement, so the text is in
                   // the file before a Store looks at it.
                   std::ofstream(f, std::ios::trunc)
                       << "this is not sqlite, just text long enough to be looked at as a header";
               }},
        Damage{"Truncated",
               [](const std::filesystem::path& f) {
                   // Half of a whole number of 4096-byte pages is a multiple of 2048, so the 100
                   // extra bytes make the cut fall inside a page. The header at the front stays
                   // intact and still describes the longer file.
                   std::filesystem::resize_file(f, std::filesystem::file_size(f) / 2 + 100);
               }},
        Damage{"HeaderBitsFlipped",
               [](const std::filesystem::path& f) { overwrite(f, 0, "SQLitf"); }},
        // The first byte of the third page says what kind of page it is.
        Damage{"PageKindOverwritten",
               [](const std::filesystem::path& f) { overwrite(f, 2 * 4096, "\x07\xff\xff"); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StoreTest, AStateFromANewerVersionIsRefusedAndLeftAlone)
{
    // The temporary Store creates and migrates the file and is gone at the end of the statement,
    // before plain SQLite opens it.
    Store(file()).syncSources({SourceSpec{"http://127.0.0.1/a.txt", ProxyType::Http}});
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file().c_str(), &db), SQLITE_OK);
        // One more than the latest version, taken from the Store itself, so the case stays a newer
        // state when migrations are added.
        const std::string sql =
            "PRAGMA user_version=" + std::to_string(Store::latestSchemaVersion() + 1);
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    std::optional<std::filesystem::path> movedTo;
    try {
        openState(file(), clock.now(), movedTo);
        FAIL() << "opened a newer state";
    } catch (const StoreError& e) {
        // The kind matters here: a state reported as Damaged would be moved aside and replaced by
        // an empty one, while this one has to stay for the newer version to use.
        EXPECT_EQ(e.kind(), StoreError::Kind::Other);
        EXPECT_NE(std::string(e.what()).find(file().string()), std::string::npos) << e.what();
    }
    EXPECT_FALSE(movedTo);
    // Counts the entries of the directory, with a default iterator as its end. A result of 1 also
    // rules out a fresh state beside the old one and a log file left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1)
        << "only state.sqlite3, nothing moved";
}

TEST_F(StoreTest, StoresOpeningAFreshFileTogetherMigrateItOnce)
{
    // Whether the openers really collide is up to the scheduler, so the race is run five times,
    // each on a file that does not exist yet.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const auto fresh = dir.path() / ("fresh-" + std::to_string(attempt) + ".sqlite3");
        std::atomic<int> ready{0};
        std::atomic<int> failed{0};
        std::vector<std::thread> openers;
        for (int i = 0; i < 4; ++i)
            openers.emplace_back([&] {
                // A starting gate: a thread spins until all four have counted themselves in, so
                // that the constructors run at nearly the same moment instead of one after the
                // other.
                ++ready;
                while (ready < 4) {
                }
                try {
                    Store store(fresh);
                } catch (const StoreError& e) {
                    // The exception has to be caught inside the thread, as one that leaves a
                    // thread function ends the process. The counter carries the failure to the
                    // main thread, where ASSERT_EQ can stop the loop.
                    ADD_FAILURE() << e.what();
                    ++failed;
                }
            });
        for (auto& t : openers)
            t.join();
        ASSERT_EQ(failed, 0) << "attempt " << attempt;
        EXPECT_EQ(Store(fresh).schemaVersion(), Store::latestSchemaVersion());
    }
}

TEST_F(StoreTest, RowsThatCannotBeRightAreNeitherServedNorChecked)
{
    Store store(file());
    storeFetched(store, addSource(store), {{http("127.0.0.2"), "DE"}}, "", "", clock.now());
    const auto id = idOf(store, "127.0.0.2");
    // The original row has to be one that is served. Its copies then have a fresh success as well,
    // and the single changed column is the one reason left to hold a copy back.
    store.recordChecks({CheckRecord{id, works(http("127.0.0.2"), 100ms), "", clock.now()}}, policy);
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file().c_str(), &db), SQLITE_OK);
        // Copies of the good row, each with one column no version of the service writes.
        for (const char* change :
             {"type = 4", "type = 255", "type = -1", "port = 0", "port = 70000", "anonymity = 4",
              "country = '../../etc'", "country = 'de'"}) {
            const std::string sql =
                "INSERT INTO candidates(address, port, type, country, first_seen, last_seen, "
                "last_check, last_ok, total_ms, anonymity) SELECT '127.0.9.' || (SELECT count(*) "
                "FROM candidates), port, type, country, first_seen, last_seen, last_check, "
                "last_ok, total_ms, anonymity FROM candidates WHERE id = " +
                std::to_string(id) + "; UPDATE candidates SET " + change +
                " WHERE id = last_insert_rowid()";
            EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
                << change;
        }
        sqlite3_close(db);
    }
    // working takes the oldest success still accepted and the number of failures in a row that
    // puts a proxy out. Nine rows meet both conditions here, and just the unaltered one may come
    // back.
    const auto served = store.working(clock.now() - 30min, 2);
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0].candidate.address, "127.0.0.2");
    for (const auto& due : store.takeDue(clock.now() + 10000h, 100, {})) {
        EXPECT_LT(static_cast<int>(due.candidate.type), 4) << due.candidate.address;
        EXPECT_NE(due.candidate.port, 0) << due.candidate.address;
        // A copy with a bad country may be left out or handed over with the country emptied.
        // Either passes; the bad text itself must not come through.
        EXPECT_TRUE(due.country.empty() || due.country == "DE") << due.candidate.address;
    }
}

TEST_F(StoreTest, ChecksRoundTripIntoServedProxies)
{
    Store store(file());
    const auto source = addSource(store);
    const Candidate slow = http("127.0.0.2"), fast = http("127.0.0.3"), dead = http("127.0.0.4");
    storeFetched(store, source, {{slow, "DE"}, {fast, "DE"}, {dead, "FR"}}, "", "", clock.now());

    // Candidates that were never checked are due at once. Their ids are taken from here, since a
    // check record names its candidate by id.
    const auto due = store.takeDue(clock.now(), 10, {});
    ASSERT_EQ(due.size(), 3u);
    std::vector<CheckRecord> records;
    for (const auto& d : due) {
        const auto& c = d.candidate;
        const auto outcome = c == slow   ? works(c, 900ms, Anonymity::Anonymous)
                             : c == fast ? works(c, 100ms, Anonymity::Unknown) // not judged
                                         : fails(c);
        // The exit address's country overrides the proxy's own.
        records.push_back(CheckRecord{d.id, outcome, c == fast ? "NL" : "", clock.now()});
    }
    store.recordChecks(records, policy);

    // The store keeps no order; the lists put the fastest first.
    auto served = store.working(clock.now() - 30min, 2);
    ASSERT_EQ(served.size(), 2u);
    if (served[0].candidate != slow)
        std::swap(served[0], served[1]);
    EXPECT_EQ(served[0].candidate, slow);
    // The record for this proxy carried an empty country, so the one from the source's list stays.
    // The fast one below was recorded with NL, which replaces its DE.
    EXPECT_EQ(served[0].country, "DE");
    EXPECT_EQ(served[0].anonymity, Anonymity::Anonymous);
    EXPECT_EQ(served[0].totalTime, 900ms);
    EXPECT_EQ(served[1].candidate, fast);
    EXPECT_EQ(served[1].country, "NL");
    EXPECT_EQ(served[1].anonymity, Anonymity::Unknown);
    EXPECT_EQ(served[1].totalTime, 100ms);

    // Nothing is due right after the checks; the working ones come back after ten minutes, the
    // failed one at the next refresh.
    EXPECT_TRUE(store.takeDue(clock.now(), 10, {}).empty());
    // The moment is an argument, so looking ahead leaves the clock alone. The second number
    // includes the first, because the earlier call took nothing away: two working ones at ten
    // minutes, and the failed one with them at thirty.
    EXPECT_EQ(store.takeDue(clock.now() + 10min, 10, {}).size(), 2u);
    EXPECT_EQ(store.takeDue(clock.now() + 30min, 10, {}).size(), 3u);
}

TEST_F(StoreTest, FailingCandidatesBackOffUpToTheLimit)
{
    Store store(file());
    storeFetched(store, addSource(store), {{http("127.0.0.2"), "DE"}}, "", "", clock.now());
    const auto id = idOf(store, "127.0.0.2");
    // Waits after the 1st..5th failure in a row, in refreshes: 1, 2, 4, 8, 8.
    for (const long refreshes : {1, 2, 4, 8, 8}) {
        store.recordChecks({CheckRecord{id, fails(http("127.0.0.2")), "", clock.now()}}, policy);
        const auto wait = std::chrono::seconds(refreshes * 1800);
        // Asks one second early and then at the exact moment, so both a wait that is too short and
        // one that is too long are caught.
        EXPECT_TRUE(store.takeDue(clock.now() + wait - 1s, 10, {}).empty()) << refreshes;
        EXPECT_EQ(store.takeDue(clock.now() + wait, 10, {}).size(), 1u) << refreshes;
        // Moves to the moment the candidate is due, where the next failure is recorded as the next
        // one in the same unbroken run.
        clock.advance(wait);
    }
}

TEST_F(StoreTest, TakeDueSkipsQueuedIdsAndPutsNeverCheckedFirst)
{
    Store store(file());
    const auto source = addSource(store);
    storeFetched(store, source, {{http("127.0.0.2"), "DE"}}, "", "", clock.now());
    const auto old = idOf(store, "127.0.0.2");
    store.recordChecks({CheckRecord{old, fails(http("127.0.0.2")), "", clock.now()}}, policy);
    // The failed check put the candidate off by 30 minutes, so after two hours it has been due for
    // an hour and a half.
    clock.advance(2h);
    // The old address is named again because a list replaces the one before it; leaving it out
    // would drop it from the source.
    storeFetched(store, source, {{http("127.0.0.2"), "DE"}, {http("127.0.0.3"), "DE"}}, "", "",
                 clock.now());

    const auto due = store.takeDue(clock.now(), 10, {});
    ASSERT_EQ(due.size(), 2u);
    // The new candidate goes ahead although the other has been waiting longer, so the order is not
    // simply by due time.
    EXPECT_EQ(due[0].candidate.address, "127.0.0.3");
    // The last argument holds ids the caller already has in its queue. Leaving out the first one
    // must bring up the other and not an empty answer.
    const auto rest = store.takeDue(clock.now(), 10, {due[0].id});
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].id, old);
}

TEST_F(StoreTest, FreshnessAndTheTwoFailuresRuleDecideWhatIsServed)
{
    Store store(file());
    const Candidate c = http("127.0.0.2");
    storeFetched(store, addSource(store), {{c, "DE"}}, "", "", clock.now());
    const auto id = idOf(store, "127.0.0.2");
    // The 30-minute window moves with the clock, so a proxy can drop out with no further write to
    // the store.
    const auto served = [&] { return store.working(clock.now() - 30min, 2).size(); };

    store.recordChecks({CheckRecord{id, works(c, 100ms), "", clock.now()}}, policy);
    EXPECT_EQ(served(), 1u);
    clock.advance(5min);
    store.recordChecks({CheckRecord{id, fails(c), "", clock.now()}}, policy);
    EXPECT_EQ(served(), 1u) << "one failure is forgiven while the success is fresh";
    store.recordChecks({CheckRecord{id, fails(c), "", clock.now()}}, policy);
    EXPECT_EQ(served(), 0u) << "two failures in a row";
    // A success ends the run of failures and starts a new 30-minute window, which the steps below
    // count from.
    store.recordChecks({CheckRecord{id, works(c, 100ms), "", clock.now()}}, policy);
    EXPECT_EQ(served(), 1u);
    // The oldest accepted success is now exactly the moment of the last one, so the comparison has
    // to include its limit. One more second puts the success outside.
    clock.advance(30min);
    EXPECT_EQ(served(), 1u) << "exactly max-age old is still fresh";
    clock.advance(1s);
    EXPECT_EQ(served(), 0u) << "older than max-age";
}

TEST_F(StoreTest, AFailingSourceKeepsItsCandidatesUntilTheyAreSevenDaysUnseen)
{
    Store store(file());
    const auto a = addSource(store, "http://127.0.0.1/a.txt");
    storeFetched(store, a, {{http("127.0.0.2"), "DE"}, {http("127.0.0.3"), "DE"}}, "", "",
                 clock.now());
    clock.advance(1h);
    // A fetch that failed says nothing about the list, so both candidates stay stored and linked,
    // and just the source's error changes.
    store.recordFetchFailed(a, "HTTP 500", std::nullopt, clock.now());
    EXPECT_EQ(store.counts(clock.now()).candidates, 2u);
    EXPECT_EQ(store.sources()[0].lastError, "HTTP 500");

    // A list that no longer names 127.0.0.3 drops it from the source at once.
    storeFetched(store, a, {{http("127.0.0.2"), "DE"}}, "", "", clock.now());
    EXPECT_EQ(store.sources()[0].candidateCount, 1u);
    EXPECT_TRUE(store.sources()[0].lastError.empty());

    // 127.0.0.2 stays seen through "not modified" answers; 127.0.0.3 ages out after 7 days.
    clock.advance(std::chrono::hours(24 * 7));
    storeNotModified(store, a, clock.now());
    EXPECT_EQ(store.forgetUnseenSince(clock.now() - std::chrono::hours(24 * 7),
                                      clock.now() - std::chrono::hours(24 * 7)),
              1u);
    const auto left = store.takeDue(clock.now(), 10, {});
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].candidate.address, "127.0.0.2");
}

// A source whose list changes wholesale leaves behind what it no longer lists: gone within hours
// unless it ever worked, and never while it works, whoever listed it.
TEST_F(StoreTest, WhatNoSourceListsAgesOutByWhatItDid)
{
    Store store(file());
    const auto a = addSource(store);
    const Candidate never = http("127.0.0.2"), working = http("127.0.0.3"),
                    once = http("127.0.0.4"), listed = http("127.0.0.5");
    storeFetched(store, a, {{never, "DE"}, {working, "DE"}, {once, "DE"}, {listed, "DE"}}, "", "",
                 clock.now());
    store.recordChecks(
        {CheckRecord{idOf(store, "127.0.0.2"), fails(never), "", clock.now()},
         CheckRecord{idOf(store, "127.0.0.3"), works(working, 10ms), "", clock.now()},
         CheckRecord{idOf(store, "127.0.0.4"), works(once, 10ms), "", clock.now()}},
        policy);
    // Recorded in a second call so that the failure follows the success. This proxy has worked
    // before, but its latest check failed, which sets it apart from both the never working and the
    // still working one.
    store.recordChecks({CheckRecord{idOf(store, "127.0.0.4"), fails(once), "", clock.now()}},
                       policy);
    clock.advance(1s);
    storeFetched(store, a, {{listed, "DE"}}, "", "", clock.now()); // the rest is unlisted
    const auto left = [&] {
        std::vector<std::string> addresses;
        for (const auto& d : store.takeDue(clock.now() + 10000h, 10, {}))
            addresses.push_back(d.candidate.address);
        std::sort(addresses.begin(), addresses.end());
        return addresses;
    };
    // The first limit is for candidates that worked at some time or are still listed, the second
    // and shorter one for those that no source lists and that never worked.
    const auto forget = [&] {
        return store.forgetUnseenSince(clock.now() - 7 * 24h, clock.now() - 2h);
    };

    // The unlisted ones were last seen one second before the shorter list came. Now the two-hour
    // limit falls exactly on that moment, which does not yet count as too old; the extra second
    // below tips it.
    clock.advance(2h - 1s);
    EXPECT_EQ(forget(), 0u) << "not yet";
    clock.advance(1s);
    EXPECT_EQ(forget(), 1u);
    EXPECT_EQ(left(), (std::vector<std::string>{"127.0.0.3", "127.0.0.4", "127.0.0.5"}));
    clock.advance(7 * 24h);
    EXPECT_EQ(forget(), 2u) << "what worked once goes after a week; a list not fetched too";
    EXPECT_EQ(left(), (std::vector<std::string>{"127.0.0.3"})) << "it works";
}

// Past its allowance a source's new candidates wait for a later round; those another source lists
// too are that source's to check.
TEST_F(StoreTest, ASourcesNewChecksBeyondItsAllowanceArePutOff)
{
    Store store(file());
    const auto sources = store.syncSources(
        {SourceSpec{"http://127.0.0.1/a.txt", ProxyType::Http}, {"http://127.0.0.1/b.txt", {}}});
    std::vector<FoundCandidate> fromA;
    for (int i = 2; i < 8; ++i)
        fromA.push_back({http("127.0.0." + std::to_string(i)), "DE"});
    storeFetched(store, sources[0].id, fromA, "", "", clock.now());
    storeFetched(store, sources[1].id, {fromA.back()}, "", "", clock.now());
    // One of A's was checked before: not new, never put off.
    store.recordChecks(
        {CheckRecord{idOf(store, "127.0.0.2"), fails(fromA[0].candidate), "", clock.now() - 1h}},
        CheckPolicy{600s, 60s, 8});

    const auto later = clock.now() + 30min;
    EXPECT_EQ(store.deferNewChecks(sources[0].id, 2, clock.now(), later), 2u);
    std::vector<std::string> due;
    for (const auto& d : store.takeDue(clock.now(), 10, {}))
        due.push_back(d.candidate.address);
    std::sort(due.begin(), due.end());
    EXPECT_EQ(due, (std::vector<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.7"}));
    EXPECT_EQ(store.takeDue(later, 10, {}).size(), 6u) << "due again in the next round";
}

// A source's content is the candidates it gives: the same ones in another order, or a 304, leave
// it unchanged; it is stale once fetches that answered saw it unchanged for seven days.
TEST_F(StoreTest, ASourceKeepsSinceWhenItsCandidatesAreTheSame)
{
    Store store(file());
    const auto a = addSource(store);
    const auto changed = [&] { return store.sources().at(0).contentChanged; };
    // Without a fetch there is no content that could have changed, so the time is absent and not
    // the moment the source was added.
    EXPECT_EQ(changed(), std::nullopt);
    const TimePoint first = clock.now();
    storeFetched(store, a, {{http("127.0.0.2"), "DE"}, {http("127.0.0.3"), "DE"}}, "", "", first);
    EXPECT_EQ(changed(), first);

    clock.advance(1h);
    // The same two candidates in reverse order. The time must not move, so the comparison cannot
    // depend on the order in which a list names them.
    storeFetched(store, a, {{http("127.0.0.3"), "DE"}, {http("127.0.0.2"), "DE"}}, "", "",
                 clock.now());
    clock.advance(1h);
    storeNotModified(store, a, clock.now());
    EXPECT_EQ(changed(), first);

    // Written in parts, as the engine does: a different list is a change.
    clock.advance(1h);
    const TimePoint second = clock.now();
    const std::vector<FoundCandidate> other = {{http("127.0.0.4"), "FR"}};
    // The hash of the whole list is handed over before the first part is added, so the caller has
    // to know the complete list's hash when it begins the write.
    FetchWrite write = store.writeFetched(a, "", "", candidatesHash({http("127.0.0.4")}), second);
    write.add(other.data(), other.size());
    write.settleLinks(100);
    write.finish();
    EXPECT_EQ(changed(), second);

    // One second short of the limit since the last change. The not-modified answer is needed at
    // both steps, because the age is measured up to the last fetch that answered and not up to the
    // present.
    clock.advance(limits::StaleUnchanged - 1s);
    storeNotModified(store, a, clock.now());
    EXPECT_EQ(stalenessOf(store.sources().at(0)), SourceStaleness::Fresh);
    clock.advance(1s);
    storeNotModified(store, a, clock.now());
    EXPECT_EQ(stalenessOf(store.sources().at(0)), SourceStaleness::Unchanged);

    // A source that cannot be reached is failing, not unchanged: its error tells.
    const auto b = addSource(store, "http://127.0.0.1/b.txt");
    storeFetched(store, b, {{http("127.0.0.5"), "DE"}}, "", "", clock.now());
    // Twice the limit passes, but the last fetch that answered is the one that brought the list.
    // The failure does not extend the unchanged time, so the source stays Fresh.
    clock.advance(limits::StaleUnchanged * 2);
    store.recordFetchFailed(b, "超时", std::nullopt, clock.now());
    for (const SourceRecord& source : store.sources())
        if (source.id == b) {
            EXPECT_EQ(stalenessOf(source), SourceStaleness::Fresh);
        }
}

// Each round counts, per source, its candidates that worked since the round began; a source
// without any in StaleRounds rounds in a row is stale until one works again. A round in which
// nothing worked anywhere counts against no source.
TEST_F(StoreTest, EachRoundCountsTheCandidatesThatWorkedPerSource)
{
    Store store(file());
    const auto records = store.syncSources({{"http://127.0.0.1/a.txt", ProxyType::Http},
                                            {"http://127.0.0.1/b.txt", ProxyType::Http},
                                            {"http://127.0.0.1/c.txt", ProxyType::Http}});
    const auto a = records.at(0).id, b = records.at(1).id;
    storeFetched(store, a, {{http("127.0.0.2"), "DE"}, {http("127.0.0.3"), "DE"}}, "", "",
                 clock.now());
    // 127.0.0.3 is listed by both: it counts for each.
    storeFetched(store, b, {{http("127.0.0.3"), "DE"}, {http("127.0.0.4"), "DE"}}, "", "",
                 clock.now());
    // c never gave a candidate: no round counts against it.

    struct Round
    {
        // The addresses that pass in this round; the other stored candidates fail.
        std::set<std::string> working;
        // What the round is expected to leave for the first two sources: how many of their
        // candidates worked, then how many rounds in a row had none.
        std::size_t aWorking, bWorking;
        unsigned aWithout, bWithout;
    };
    const Round rounds[] = {
        {{"127.0.0.2"}, 1, 0, 0, 1},
        {{}, 0, 0, 0, 1}, // nothing worked at all
        {{"127.0.0.2", "127.0.0.3"}, 2, 1, 0, 0},
        {{"127.0.0.4"}, 0, 1, 1, 0},
    };
    const auto playRound = [&](const std::set<std::string>& working) {
        // The round must begin later than the checks of the one before, or their successes would
        // count for this round as well.
        clock.advance(30min);
        const TimePoint began = clock.now();
        std::vector<CheckRecord> checks;
        // Looks far ahead so that candidates still in back-off are checked too; the outcome of a
        // round then depends on the given set alone.
        for (const auto& due : store.takeDue(clock.now() + 10000h, 100, {}))
            checks.push_back(CheckRecord{due.id,
                                         working.contains(due.candidate.address)
                                             ? works(due.candidate, 90ms)
                                             : fails(due.candidate),
                                         "DE", began});
        store.recordChecks(checks, policy);
        // Comes after the checks, since it counts the successes recorded from the given moment on.
        // They carry exactly that moment, so the start of a round belongs to it.
        store.recordRound(began);
    };
    // Returns a copy read from the store at the time of the call, so it has to be called again
    // after a round to see new numbers.
    const auto bySource = [&](std::int64_t id) {
        for (const SourceRecord& source : store.sources())
            if (source.id == id)
                return source;
        return SourceRecord{};
    };
    for (std::size_t i = 0; i < std::size(rounds); ++i) {
        playRound(rounds[i].working);
        EXPECT_EQ(bySource(a).roundWorking, rounds[i].aWorking) << "round " << i + 1;
        EXPECT_EQ(bySource(b).roundWorking, rounds[i].bWorking) << "round " << i + 1;
        EXPECT_EQ(bySource(a).roundsWithoutWorking, rounds[i].aWithout) << "round " << i + 1;
        EXPECT_EQ(bySource(b).roundsWithoutWorking, rounds[i].bWithout) << "round " << i + 1;
        EXPECT_EQ(bySource(records.at(2).id).roundsWithoutWorking, 0u) << "round " << i + 1;
    }

    // The table left the first source at one round without a working proxy, so this loop plays
    // StaleRounds - 1 more to land exactly on the limit.
    for (unsigned i = 1; i < limits::StaleRounds; ++i)
        playRound({"127.0.0.4"});
    EXPECT_EQ(bySource(a).roundsWithoutWorking, limits::StaleRounds);
    EXPECT_EQ(stalenessOf(bySource(a)), SourceStaleness::Unproductive);
    EXPECT_EQ(stalenessOf(bySource(b)), SourceStaleness::Fresh);
    // A single round with one working proxy is enough to end the run, however long it was.
    playRound({"127.0.0.2"});
    EXPECT_EQ(stalenessOf(bySource(a)), SourceStaleness::Fresh);
}

TEST_F(StoreTest, SyncSourcesDropsUnlistedOnesAndKeepsValidatorsOfTheRest)
{
    Store store(file());
    const auto a = store.syncSources(
        {{"http://127.0.0.1/a", std::nullopt}, {"http://127.0.0.1/b", ProxyType::Socks5}});
    ASSERT_EQ(a.size(), 2u);
    storeFetched(store, a[1].id, {{Candidate{"127.0.0.2", 1080, ProxyType::Socks5}, "DE"}}, "\"e\"",
                 "", clock.now());
    // The new list leaves out the first source. The other comes back with the etag stored in
    // between, so its row was matched and kept instead of being made anew, which would cost a full
    // fetch.
    const auto b = store.syncSources({{"http://127.0.0.1/b", ProxyType::Socks5}});
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].etag, "\"e\"");
    EXPECT_EQ(b[0].label, ProxyType::Socks5);
    EXPECT_EQ(store.sources().size(), 1u);
}

TEST_F(StoreTest, TakeStaleFindsOneCountrysUncheckedAndOldResults)
{
    Store store(file());
    const auto source = addSource(store);
    storeFetched(store, source,
                 {{http("127.0.0.2"), "DE"},
                  {http("127.0.0.3"), "DE"},
                  {http("127.0.0.4"), "DE"},
                  {http("127.0.0.5"), "FR"}},
                 "", "", clock.now());
    // .3 was checked just now (failed), .4 checked long ago.
    store.recordChecks(
        {CheckRecord{idOf(store, "127.0.0.4"), works(http("127.0.0.4"), 50ms), "", clock.now()}},
        policy);
    clock.advance(1h);
    store.recordChecks(
        {CheckRecord{idOf(store, "127.0.0.3"), fails(http("127.0.0.3")), "", clock.now()}}, policy);

    const auto stale = store.takeStale("DE", clock.now() - 30min, 10, {});
    ASSERT_EQ(stale.size(), 2u);
    EXPECT_EQ(stale[0].candidate.address, "127.0.0.2") << "never checked first";
    EXPECT_EQ(stale[1].candidate.address, "127.0.0.4");
}

TEST_F(StoreTest, AProxySeenTamperingIsOutUnderEveryTypeAndUncheckedForADay)
{
    Store store(file());
    const auto source = addSource(store);
    // Five candidates but three proxies: the first address with port 8080 is listed under three
    // types, while its port 3128 and the second address must not be drawn into its case.
    const Candidate asHttp = http("127.0.0.2"), other = http("127.0.0.3");
    const Candidate asTunnel{"127.0.0.2", 8080, ProxyType::ConnectTunnel};
    const Candidate asSocks{"127.0.0.2", 8080, ProxyType::Socks5};
    const Candidate elsewhere{"127.0.0.2", 3128, ProxyType::Http}; // another proxy on that host
    storeFetched(
        store, source,
        {{asHttp, "DE"}, {asTunnel, "DE"}, {asSocks, "DE"}, {other, "DE"}, {elsewhere, "DE"}}, "",
        "", clock.now());
    std::map<Candidate, std::int64_t> ids;
    for (const auto& d : store.takeDue(clock.now(), 10, {}))
        ids[d.candidate] = d.id;
    // Takes the outcome by value so that it can be moved into the record. The at() throws for a
    // candidate the store did not hand out, which ends the test instead of recording a check for a
    // made-up id.
    const auto record = [&](const Candidate& c, CheckOutcome o) {
        store.recordChecks({CheckRecord{ids.at(c), std::move(o), "", clock.now()}}, policy);
    };
    const auto passed = [](const Candidate& c) {
        CheckOutcome o = works(c, 100ms);
        o.tls = TlsResult::Passed;
        o.exitVerified = true;
        return o;
    };
    const auto served = [&] {
        std::set<Candidate> result;
        for (const auto& p : store.working(clock.now() - 30min, 2))
            result.insert(p.candidate);
        return result;
    };
    // Takes the moment as an argument, so the edges of the ban can be probed without moving the
    // clock.
    const auto dueAt = [&](Clock::TimePoint at) {
        std::set<Candidate> result;
        for (const auto& d : store.takeDue(at, 10, {}))
            result.insert(d.candidate);
        return result;
    };
    for (const Candidate& c : {asHttp, asTunnel, asSocks, other, elsewhere})
        record(c, passed(c));
    ASSERT_EQ(served().size(), 5u);

    CheckOutcome tampered = fails(asSocks);
    tampered.tls = TlsResult::Tampered;
    record(asSocks, tampered);
    // Tampering was seen on the SOCKS type alone, yet the HTTP and tunnel types of the same
    // address and port go with it, although their own last checks passed.
    EXPECT_EQ(served(), (std::set<Candidate>{other, elsewhere}));
    // One proxy is counted, not its three types.
    EXPECT_EQ(store.counts(clock.now()).tlsTampered, 1u);
    // A check of another type that passes meanwhile proves nothing about the next connection.
    record(asTunnel, passed(asTunnel));
    EXPECT_EQ(served(), (std::set<Candidate>{other, elsewhere}));
    // A limit 48 hours ahead makes the results of all five old enough to be stale, so it is the
    // ban that holds back three of them.
    EXPECT_TRUE(store.takeStale("DE", clock.now() + 48h, 10, {}).size() == 2u);
    const Clock::TimePoint banEnds = clock.now() + limits::TamperedBackoff;
    // The ban still holds one second before its end and is over at the end itself. The pass
    // recorded for the tunnel type during the ban did not bring its next check forward.
    EXPECT_EQ(dueAt(banEnds - 1s), (std::set<Candidate>{other, elsewhere}));
    EXPECT_EQ(dueAt(banEnds), (std::set<Candidate>{asHttp, asTunnel, asSocks, other, elsewhere}));

    // After the day, the first of them to pass brings it back.
    clock.advance(limits::TamperedBackoff);
    record(asTunnel, passed(asTunnel));
    // The other two proxies are missing because their last success is now older than 30 minutes,
    // not because of the tampering.
    EXPECT_EQ(served(), (std::set<Candidate>{asTunnel}));
    EXPECT_EQ(store.counts(clock.now()).tlsTampered, 0u);
}

TEST_F(StoreTest, AProxyFoundMakingUpPlainAnswersStaysFoundWhileHttpsGoesUnchecked)
{
    Store store(file());
    const Candidate c = http("127.0.0.2");
    storeFetched(store, addSource(store), {{c, "DE"}}, "", "", clock.now());
    const auto id = idOf(store, "127.0.0.2");
    // at(0) throws when nothing is served, so each step also requires that the proxy still counts
    // as working.
    const auto plainForged = [&] {
        return store.working(clock.now() - 30min, 2).at(0).plainForged;
    };
    CheckOutcome forged = works(c, 300ms);
    forged.tls = TlsResult::Passed;
    forged.plainForged = true;
    store.recordChecks({CheckRecord{id, forged, "", clock.now()}}, policy);
    EXPECT_TRUE(plainForged());
    store.recordChecks({CheckRecord{id, works(c, 10ms), "", clock.now()}}, policy);
    EXPECT_TRUE(plainForged()) << "a round without a TLS target cannot clear it";
    // This check did reach a TLS verdict and saw no made-up answer. Failed is used on purpose: it
    // takes a verdict to clear the mark, not a passed one.
    CheckOutcome honest = works(c, 10ms);
    honest.tls = TlsResult::Failed;
    store.recordChecks({CheckRecord{id, honest, "", clock.now()}}, policy);
    EXPECT_FALSE(plainForged());
}

// A source's answer written in parts counts only once finished: until then a reader sees the
// source's list as it was, and an answer dropped halfway leaves it so.
TEST_F(StoreTest, AFetchWrittenInPartsCountsOnlyOnceFinished)
{
    Store store(file());
    const auto source = addSource(store);
    storeFetched(store, source, {{http("127.0.0.2"), "DE"}, {http("127.0.0.3"), "DE"}}, "\"v1\"",
                 "", clock.now());
    clock.advance(1h);
    const std::vector<FoundCandidate> parts[] = {{{http("127.0.0.4"), "FR"}},
                                                 {{http("127.0.0.5"), "FR"}}};
    // Reads through a connection of its own, so it sees what was committed and not what the open
    // write has done so far.
    StoreReader reader(file());
    const auto writeParts = [&] {
        FetchWrite write = store.writeFetched(source, "\"v2\"", "", 2, clock.now());
        for (const auto& part : parts) {
            write.add(part.data(), part.size());
            EXPECT_EQ(reader.counts(clock.now()).candidates, 2u) << "a part was committed";
        }
        // Settles one of the two old links and leaves the other, so that the finish below has
        // something to clear up.
        write.settleLinks(1);
        EXPECT_EQ(reader.counts(clock.now()).candidates, 2u);
        // While a fetch is being written the store refuses to begin another write, which would
        // otherwise end up in the same transaction.
        EXPECT_THROW(store.writeNotModified(source, clock.now()), std::logic_error);
        return write;
    };

    // The returned object is destroyed at the end of this statement without having been finished,
    // which has to roll the parts back.
    writeParts(); // dropped unfinished
    EXPECT_EQ(store.counts(clock.now()).candidates, 2u);
    EXPECT_EQ(store.sources().at(0).etag, "\"v1\"");
    EXPECT_EQ(store.sources().at(0).lastSuccess, clock.now() - 1h);

    FetchWrite write = writeParts();
    write.finish();
    // The two new candidates join the two old ones. Those lost their link to the source but stay
    // stored until forgetUnseenSince removes them.
    EXPECT_EQ(reader.counts(clock.now()).candidates, 4u);
    const SourceRecord after = store.sources().at(0);
    EXPECT_EQ(after.etag, "\"v2\"");
    EXPECT_EQ(after.candidateCount, 2u) << "the links the parts did not settle go at the finish";
    EXPECT_EQ(after.lastSuccess, clock.now());
    // A finished write has no transaction left, so using it further is reported as a mistake of
    // the caller.
    EXPECT_THROW(write.add(parts[0].data(), 1), std::logic_error);
}

// A list of many candidates is stored whole, each candidate once, and the same list fetched again
// adds none. (That a list is committed as one transaction, however many parts it is written in,
// is AFetchWrittenInPartsCountsOnlyOnceFinished's to show.)
TEST_F(StoreTest, ALargeListIsStoredWholeAndOnlyOnce)
{
    Store store(file());
    std::vector<FoundCandidate> found;
    for (int i = 0; i < 20000; ++i)
        found.push_back(
            {Candidate{"127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1),
                       static_cast<std::uint16_t>(1000 + i % 7), ProxyType::Socks4},
             "US"});
    const auto id = addSource(store);
    storeFetched(store, id, found, "", "", clock.now());
    storeFetched(store, id, found, "", "", clock.now()); // the same list again adds nothing
    EXPECT_EQ(store.counts(clock.now()).candidates, 20000u);
    EXPECT_EQ(store.sources()[0].candidateCount, 20000u);
}

// The addresses a new country database is tried on: each once however many ports and types it
// was listed with, all of them when fewer than asked; otherwise the same ones from one call (and
// one start) to the next, each source giving no more than its part, spread through its list.
TEST_F(StoreTest, SampledAddressesAreDistinctFixedAndSharedOutBySource)
{
    EXPECT_TRUE(Store(file()).sampleAddresses(10).empty());
    {
        Store store(file());
        const auto sources =
            store.syncSources({SourceSpec{"http://127.0.0.1/a.txt", ProxyType::Http},
                               SourceSpec{"http://127.0.0.1/b.txt", ProxyType::Http}});
        // 300 addresses, each under two types, make 600 candidates. They fill three blocks of 100,
        // which later show whether a sample is spread through the list.
        std::vector<FoundCandidate> many;
        for (int i = 0; i < 300; ++i)
            for (const ProxyType type : {ProxyType::Http, ProxyType::Socks5})
                many.push_back({Candidate{"127.2." + std::to_string(i / 100) + "." +
                                              std::to_string(i % 100 + 1),
                                          static_cast<std::uint16_t>(1000 + i % 3), type},
                                "US"});
        std::vector<FoundCandidate> few;
        for (int i = 1; i <= 30; ++i)
            few.push_back({Candidate{"127.3.0." + std::to_string(i), 80, ProxyType::Http}, "US"});
        storeFetched(store, sources[0].id, many, "", "", clock.now());
        storeFetched(store, sources[1].id, few, "", "", clock.now());
    }
    const auto inBlock = [](const std::vector<std::string>& addresses, const std::string& prefix) {
        return std::count_if(addresses.begin(), addresses.end(),
                             [&](const std::string& a) { return a.starts_with(prefix); });
    };

    // Fewer exist than are asked for, so 300 and 30 addresses come back, with the second type of
    // an address not counted again.
    const auto all = Store(file()).sampleAddresses(1000);
    EXPECT_EQ(all.size(), 330u);
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 330u);

    // With two sources the part of each is 50. The short list has just 30 to give, and its unused
    // 20 are not passed on to the other, so the sample holds 80 addresses.
    const auto sample = Store(file()).sampleAddresses(100);
    EXPECT_EQ(std::set<std::string>(sample.begin(), sample.end()).size(), sample.size());
    EXPECT_EQ(inBlock(sample, "127.3."), 30) << "the short list gives all it has";
    EXPECT_EQ(inBlock(sample, "127.2."), 50) << "the long list gives no more than half";
    // Fifty addresses over three blocks come to about 17 each. A sample taken from the front of
    // the list would put all 50 in the first block and none in the others.
    for (const char* part : {"127.2.0.", "127.2.1.", "127.2.2."})
        EXPECT_GE(inBlock(sample, part), 10) << part << ": not spread through the list";
    EXPECT_EQ(Store(file()).sampleAddresses(100), sample) << "another start, another sample";
}

// Commits leave the write-ahead log to a thread of the store's own: it must still be copied into
// the database, again and again, or the log would grow for as long as the service writes.
TEST_F(StoreTest, TheWriteAheadLogKeepsBeingCopiedIntoTheDatabase)
{
    Store store(file());
    const auto id = addSource(store);
    // The part goes into the second number of the address, so a new part brings 20000 candidates
    // the store has not seen and the file has to grow.
    const auto write = [&](int part) {
        std::vector<FoundCandidate> found;
        for (int i = 0; i < 20000; ++i)
            found.push_back({http("127." + std::to_string(part) + "." + std::to_string(i / 250) +
                                  "." + std::to_string(i % 250 + 1)),
                             "US"});
        storeFetched(store, id, found, "", "", clock.now());
    };
    // Two writes fill the log past the point where it is copied, and so do the next two.
    for (int part = 1; part <= 4; part += 2) {
        // Commits go to the log, so the size of the database file itself grows when the log is
        // copied into it. That makes it the measure here.
        const auto before = std::filesystem::file_size(file());
        write(part);
        write(part + 1);
        // The copying happens on another thread at a time of its own, so the size is polled. Both
        // pairs of writes have to get there, which shows that the copying does not stop after the
        // first time.
        ASSERT_TRUE(testing::eventually([&] {
            return std::filesystem::file_size(file()) > before + 2'000'000;
        })) << "writes "
            << part << " and " << part + 1 << " never reached the database file";
    }
}

TEST_F(StoreTest, AKillDuringWritesLeavesWholeWrites)
{
    constexpr int Batch = 500;
    std::vector<SourceSpec> specs;
    for (int i = 0; i < 200; ++i)
        specs.push_back({"http://127.0.0.1/" + std::to_string(i), ProxyType::Http});
    // The sources are written and this Store is closed before the fork, because an SQLite
    // connection must not be carried into a child process.
    Store(file()).syncSources(specs);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Store store(file());
        const auto sources = store.sources();
        for (std::size_t s = 0; s < sources.size(); ++s) {
            // The last number repeats after 250, and the port keeps the candidates apart: i = 3
            // gives .3 with port 4, i = 253 gives .3 with port 254. No candidate is shared between
            // sources, which the last comparison needs.
            std::vector<FoundCandidate> found;
            for (int i = 0; i < Batch; ++i)
                found.push_back({http("127.2." + std::to_string(s) + "." + std::to_string(i % 250),
                                      static_cast<std::uint16_t>(1 + i)),
                                 "DE"});
            storeFetched(store, sources[s].id, found, "", "", clock.now());
        }
        ::_exit(0);
    }
    // Kill it once some writes are through. Only reading: opening a Store would wait for the
    // write lock the child hardly ever lets go of.
    ASSERT_TRUE(testing::eventually([&] {
        // While the child is opening or writing, the reader may be refused. That counts as not
        // yet, and the polling goes on.
        try {
            // Waits for three complete lists, so that the kill falls among the writes and not
            // before them.
            return StoreReader(file()).counts(clock.now()).candidates >= 3 * Batch;
        } catch (const StoreError&) {
            return false;
        }
    }));
    ::kill(child, SIGKILL);
    // Waiting for the child makes sure it is gone, and its locks with it, before the file is
    // opened again.
    int status = 0;
    ::waitpid(child, &status, 0);

    // SIGKILL gives the child no chance to roll back or close, so this opening has to recover from
    // whatever the log held at that moment.
    Store store(file());
    const auto candidates = store.counts(clock.now()).candidates;
    std::size_t linked = 0;
    for (const auto& source : store.sources()) {
        // A list is there whole or not at all, since its candidates and links belong to one
        // transaction.
        EXPECT_TRUE(source.candidateCount == 0 || source.candidateCount == Batch);
        linked += source.candidateCount;
    }
    EXPECT_EQ(candidates % Batch, 0u);
    // Each candidate has exactly one source here, so equal sums mean that none was stored without
    // its link.
    EXPECT_EQ(candidates, linked);
}

// A candidate that was checked keeps the country its exit address gave it when a source lists it
// again; one never checked takes the country of the newest fetch.
TEST_F(StoreTest, ARefetchKeepsTheExitCountryOfACheckedCandidate)
{
    Store store(file());
    const auto source = addSource(store);
    const Candidate checked = http("127.0.0.2"), unchecked = http("127.0.0.3");
    storeFetched(store, source, {{checked, "DE"}, {unchecked, "DE"}}, "", "", clock.now());
    store.recordChecks(
        {CheckRecord{idOf(store, "127.0.0.2"), works(checked, 100ms), "NL", clock.now()}}, policy);
    storeFetched(store, source, {{checked, "FR"}, {unchecked, "FR"}}, "", "", clock.now());

    const auto served = store.working(clock.now() - 30min, 2);
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0].country, "NL");
    // The clock has not moved, so the checked candidate is still in its ten-minute wait and just
    // the unchecked one is due.
    const auto due = store.takeDue(clock.now(), 10, {});
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].country, "FR");
}

// ---- Writes are whole: a reader polling on its own connection during a large write sees none
// of it or all of it, never a part. One row per kind of large write.

struct WholeWriteCase
{
    // Also used as the last part of the test's name, so it has to be unique and free of spaces.
    const char* name;
    // Writes `count` rows' worth; what came before it is done by then.
    void (*write)(Store& store, std::int64_t source, const std::vector<FoundCandidate>& found,
                  TimePoint now);
    // How much of the write a reader sees.
    std::size_t (*seen)(const StoreCounts& counts);
    // Check results need stored candidates to belong to, while the case that writes a fetch has to
    // start from none, or a reader could not tell before from after.
    bool fetchFirst; // the candidates are stored before the write
};

void PrintTo(const WholeWriteCase& c, std::ostream* os)
{
    *os << c.name;
}

class StoreWholeWrites : public StoreTest, public ::testing::WithParamInterface<WholeWriteCase>
{
};

TEST_P(StoreWholeWrites, AReaderSeesNoneOrAll)
{
    const WholeWriteCase& c = GetParam();
    constexpr std::size_t Count = 20'000;
    std::vector<FoundCandidate> found;
    for (std::size_t i = 0; i < Count; ++i)
        found.push_back(
            {http("127.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1)), "DE"});
    Store store(file());
    const auto source = addSource(store);
    if (c.fetchFirst)
        storeFetched(store, source, found, "", "", clock.now());

    // A second Store on the same file has its own connection, so it sees commits and not the work
    // in progress.
    Store reader(file());
    std::atomic<bool> polled{false}, writing{true};
    std::set<std::size_t> seen;
    std::thread poller([&] {
        while (writing) {
            // Collects the distinct values seen. The set belongs to the polling thread alone until
            // the join, so it needs no lock.
            seen.insert(c.seen(reader.counts(clock.now())));
            polled = true;
        }
        // One more look after the write is over puts the final number in the set, even if the loop
        // ended before it saw it.
        seen.insert(c.seen(reader.counts(clock.now())));
    });
    // The write waits for the first look, so that 0 is certain to be in the set.
    while (!polled)
        std::this_thread::yield();
    c.write(store, source, found, clock.now());
    writing = false;
    poller.join();
    // Any third number would be a part of the write that was committed by itself.
    EXPECT_EQ(seen, (std::set<std::size_t>{0, Count}));
}

const WholeWriteCase WholeWriteCases[] = {
    {"FetchOfTwentyThousandCandidatesInParts",
     [](Store& store, std::int64_t source, const std::vector<FoundCandidate>& found,
        TimePoint now) {
         FetchWrite write = store.writeFetched(source, "", "", 1, now);
         // Hands the list over in pieces of 500; the minimum keeps a last, shorter piece from
         // reading past the end.
         for (std::size_t i = 0; i < found.size(); i += 500)
             write.add(found.data() + i, std::min<std::size_t>(500, found.size() - i));
         // Links are settled at most 500 at a time, and a round that comes back with fewer was the
         // last.
         while (write.settleLinks(500) == 500) {
         }
         write.finish();
     },
     [](const StoreCounts& counts) { return counts.candidates; }, false},
    {"BatchOfCheckResults",
     [](Store& store, std::int64_t, const std::vector<FoundCandidate>&, TimePoint now) {
         std::vector<CheckRecord> records;
         // The limit is far above the 20000 stored, so all of them land in the one batch whose
         // wholeness is tested.
         for (const auto& due : store.takeDue(now, 1'000'000, {}))
             records.push_back(CheckRecord{due.id, fails(due.candidate), "", now});
         store.recordChecks(records, CheckPolicy{});
     },
     [](const StoreCounts& counts) { return counts.everChecked; }, true},
};

INSTANTIATE_TEST_SUITE_P(Table, StoreWholeWrites, ::testing::ValuesIn(WholeWriteCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Makes a list whose addresses differ between parts, so that two lists with different parts share
// no candidate. The third number grows by one per 250, so 20000 entries reach 79.
std::vector<FoundCandidate> candidates(int part, int count)
{
    std::vector<FoundCandidate> found;
    for (int i = 0; i < count; ++i)
        found.push_back({http("127." + std::to_string(part) + "." + std::to_string(i / 250) + "." +
                              std::to_string(i % 250 + 1)),
                         "US"});
    return found;
}

// What a write step of the engine's works on: a store that already holds one source whose list
// was stored at `listed` and one working proxy, and the source's answer being written, if one is.
struct DiskStep
{
    Store& store;
    std::int64_t source;
    TimePoint listed;
    // Empty when no answer is being written. Assigning an empty one drops an unfinished answer and
    // its transaction.
    FetchWrite write;
};

struct FullDiskCase
{
    const char* name;
    // Run twice, on a free disk each time, since the step is tried once without room and once with
    // it.
    std::function<void(DiskStep&)> before; // with room
    std::function<void(DiskStep&)> step;   // on a full disk
    // With DatabaseOnly the log can still be written, so commits succeed and the trouble shows
    // when the log is copied.
    testing::FullDisk::Files files = testing::FullDisk::Files::All;
    bool fails = true; // the step itself reports it; otherwise it goes on behind the writer's back
};

void PrintTo(const FullDiskCase& c, std::ostream* os)
{
    *os << c.name;
}

// Every case runs on a store of its own file, with a disk that can be filled and freed in the
// middle of the test.
class StoreOnAFullDisk : public StoreTest, public ::testing::WithParamInterface<FullDiskCase>
{
protected:
    // Installed before any store opens, so that each of them writes through it.
    testing::FullDisk disk;
};

// Each step is played twice. On the full disk it has to report Unwritable, or go on unharmed where
// it writes behind the caller's back, and with room again the same step must succeed on the same
// Store.
TEST_P(StoreOnAFullDisk, FailsAsUnwritableAndLosesNothing)
{
    const FullDiskCase& c = GetParam();
    Store store(file());
    const auto source = addSource(store);
    const TimePoint listed = clock.now();
    const Candidate kept = http("127.0.0.2");
    storeFetched(store, source, {{kept, "DE"}}, "", "", listed);
    store.recordChecks({CheckRecord{idOf(store, "127.0.0.2"), works(kept, 100ms), "DE", listed}},
                       policy);
    clock.advance(1min);

    DiskStep on{store, source, listed, {}};
    c.before(on);
    disk.fill(c.files);
    if (c.fails) {
        try {
            c.step(on);
            // ADD_FAILURE rather than FAIL, so that the test goes on and shows whether the stored
            // data survived.
            ADD_FAILURE() << "a write on a full disk went through";
        } catch (const StoreError& e) {
            EXPECT_EQ(e.kind(), StoreError::Kind::Unwritable) << e.what();
            // This is SQLite's text for a result without an error. Finding it would mean the
            // message was read after the failed call's own error had been replaced.
            EXPECT_EQ(std::string(e.what()).find("not an error"), std::string::npos) << e.what();
        }
    } else {
        c.step(on);
        // The step returned normally, so a refused write is the proof that the full disk was met
        // at all. It happens on the store's own thread and has to be waited for.
        EXPECT_TRUE(testing::eventually([&] { return disk.refused() > 0; }))
            << "the step never wrote";
    }
    // Drops a half-written answer before the store is used again; the store takes no second write
    // while one is open.
    on.write = {};
    // Asks for successes from the time of the first check on, so the proxy recorded before the
    // disk filled has to be there.
    EXPECT_EQ(store.working(listed, 2).size(), 1u) << "what was stored is kept";

    // Once there is room again, the same step goes through, and the store opens sound.
    disk.makeRoom();
    // The answer begun the first time was dropped with its transaction, so a case that works on
    // one needs a new one.
    c.before(on);
    c.step(on);
    on.write = {};
    EXPECT_EQ(store.working(listed, 2).size(), 1u);
    // A fresh opening reads the file from the start, so damage that the open connection had not
    // noticed would show here.
    Store reopened(file());
    EXPECT_EQ(reopened.working(listed, 2).size(), 1u);
}

// For steps that need nothing beyond the source and the working proxy the test itself has stored.
void nothing(DiskStep&) {}

// A fetched list, begun as the engine writes it: one transaction, flushed part by part.
void beginList(DiskStep& on)
{
    // Stamped one minute after the stored list, which is where the test's clock stands by then.
    on.write = on.store.writeFetched(on.source, "\"v2\"", "", 1, on.listed + 1min);
}

const FullDiskCase FullDiskCases[] = {
    {"ListingSources", nothing,
     [](DiskStep& on) {
         // The first url is the one already stored, so the source and its candidate stay while the
         // second one forces a write.
         on.store.syncSources({SourceSpec{"http://127.0.0.1/a.txt", ProxyType::Http},
                               SourceSpec{"http://127.0.0.1/b.txt", ProxyType::Socks5}});
     }},
    {"APartOfAFetchedList", beginList,
     [](DiskStep& on) {
         const auto found = candidates(1, 2000);
         on.write.add(found.data(), found.size());
     }},
    {"DroppingWhatAListNoLongerHolds", beginList, [](DiskStep& on) { on.write.settleLinks(100); }},
    {"CommittingAFetchedList",
     [](DiskStep& on) {
         // The whole list is added while there is room, so the finish is the one thing left that
         // can fail.
         beginList(on);
         const auto found = candidates(1, 2000);
         on.write.add(found.data(), found.size());
     },
     [](DiskStep& on) { on.write.finish(); }},
    {"RecordingAFailedFetch", nothing,
     [](DiskStep& on) {
         on.store.recordFetchFailed(on.source, "refused", on.listed + 2min, on.listed + 1min);
     }},
    {"RecordingChecks", nothing,
     [](DiskStep& on) {
         std::vector<CheckRecord> records;
         // The stored proxy passed its check and is next due after ten minutes; looking an hour
         // ahead makes sure it is in the batch.
         for (const auto& due : on.store.takeDue(on.listed + 1h, 10, {}))
             records.push_back(
                 CheckRecord{due.id, works(due.candidate, 90ms), "DE", on.listed + 1min});
         on.store.recordChecks(records, CheckPolicy{});
     }},
    {"CopyingTheLogIntoTheDatabase", nothing,
     [](DiskStep& on) {
         // Two lists of 20000 fill the log past the point where it is copied, as in
         // TheWriteAheadLogKeepsBeingCopiedIntoTheDatabase. The log has room, so both commits
         // succeed and it is the copying that is refused.
         storeFetched(on.store, on.source, candidates(2, 20000), "", "", on.listed);
         storeFetched(on.store, on.source, candidates(3, 20000), "", "", on.listed);
     },
     testing::FullDisk::Files::DatabaseOnly, false},
};

INSTANTIATE_TEST_SUITE_P(Table, StoreOnAFullDisk, ::testing::ValuesIn(FullDiskCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tessivar::service
