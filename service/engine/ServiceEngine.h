#pragma once

#include "BackgroundWorker.h"
#include "Clock.h"
#include "DatabaseStatus.h"
#include "EngineNetwork.h"
#include "HeldCountries.h"
#include "ListFiles.h"
#include "ListSnapshot.h"
#include "ServiceLimits.h"
#include "SourceList.h"
#include "Store.h"
#include "WriteTrouble.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// The service's heart, on one thread: every refresh it fetches the sources that are due and
// stores their candidates; all the time it checks the candidates whose turn has come (never
// checked first, working ones after limits::RecheckWorking, failing ones at later and later
// refreshes) and rebuilds the lists from the store as results come in. A country a request is held
// for (no fresh entries) jumps the queue: its stale candidates are checked first and its hold ends
// when they have all ended (HeldRequests.h tells how a hold works from end to end).
namespace tessivar::service {

struct EngineSettings
{
    std::vector<SourceSpec> sources;
    std::chrono::minutes refresh = limits::DefaultRefresh;
    std::chrono::minutes maxAge = limits::DefaultMaxAge;
    unsigned concurrency = limits::DefaultConcurrency;
    bool allowPrivateAddresses = false;
    bool once = false;
    std::optional<std::filesystem::path> listsDir;
    std::string version;
    DatabaseStatus database;    // as opened at the start, when no renewal reports its own
    FetchProxyInUse fetchProxy; // shown on the status page
    bool tlsCheckOff = false;   // --check-tls-url none: no answer of type https waits for one
    // What a source's failure is seen under: the network, the fetch proxy and the settings, as
    // one text. A failure stored under another is retried at once when the service starts.
    std::string fetchSituation;
};

// Where the engine's results go. Every member may be empty.
struct EngineHooks
{
    // The country of an address, empty when unknown. Also called beside the loop, where fetched
    // lists are read: it must be safe on any thread.
    std::function<std::string(std::string_view address)> countryOf;
    std::function<void(std::shared_ptr<const ListSnapshot>)> publish;
    // The country's held checks have all ended: the requests held for it may be answered.
    std::function<void(const std::string& country)> holdEnded;
    std::function<void(const std::string& line)> log;
    // Checks done and to do in this round (for --once's progress bar).
    std::function<void(std::size_t done, std::size_t total)> progress;
    // Called at every turn of the engine's loop, on its thread: the database renewal.
    std::function<void(EngineNetwork&)> everyTurn;
    // A --once round's database renewal: called at every turn between the end of the round's
    // reads and its first check, which waits while it says true.
    std::function<bool(EngineNetwork&)> beforeChecks;
    // The country database in use, for the status page; without it, the settings' one.
    std::function<DatabaseStatus()> database;
    // The gateway's figures, for the status page; any thread may be asked.
    std::function<GatewayStatus()> gateway;
};

class ServiceEngine final
{
public:
    ServiceEngine(EngineSettings settings, EngineNetwork& network, Store& store, const Clock& clock,
                  EngineHooks hooks);

    // The lists as the store has them now, before anything runs: what a restarted service
    // answers with at once.
    std::shared_ptr<const ListSnapshot> snapshotNow();

    // Runs on the calling thread until stop(), or in once mode until every candidate was checked
    // once and the lists are written.
    void run();
    // Any thread.
    void stop();
    // Any thread: a request is held for this country; check its stale candidates before anything
    // else.
    void checkHeldCountry(const std::string& country);
    // Any thread: a proxy failed while carrying traffic; check it again at once.
    void recheckSoon(const Candidate& proxy);
    // After run(): the sources fetched (or found unchanged) in the last round.
    std::size_t sourcesFetched() const { return m_sourcesFetched; }
    // After run() in once mode: whether stop() ended the round before it was done.
    bool interrupted() const { return m_interrupted; }

private:
    enum class Phase
    {
        Idle,
        Fetching,
        Profiling,
        Checking
    };

    // Whether a rebuild writes the list files whatever the time since they were last written.
    enum class WriteLists
    {
        WhenDue,
        Now
    };

    // What the engine keeps of a source between fetches.
    struct SourceState
    {
        SourcePlaces places;
        std::optional<ProxyType> label;
        unsigned failuresInRow = 0;
        bool inFlight = false;
        std::optional<Clock::Monotonic> retryAt;
        std::optional<std::chrono::seconds> retryAfter; // what a place of this attempt asked for
        // The place the next try begins with: past those a try cut off by a stop found failing.
        std::size_t resumeAt = 0;
    };

    // One country's progress read from its index for an answer, until a count begun later
    // tells the same for every country.
    struct ExactProgress
    {
        CountryProgress progress;
        std::size_t countsBegun = 0;
    };

    // The steps of writing a source's answer, each one or more turns of the loop; a list's
    // candidates and links are written in parts, and the commit takes a turn of its own.
    enum class WriteStep
    {
        Begin,
        Candidates, // a list's candidates, a part at a time
        Links,      // the source's links to what it no longer lists, or all of them marked seen
        Finish      // the source's own record, and the commit
    };

    // A fetched list as read beside the loop: its candidates, and the country of each as an index
    // into the countries the list holds.
    struct ReadList
    {
        std::vector<Candidate> candidates;
        std::vector<std::uint32_t> countryIndex;
        std::vector<std::string> countries;
        std::uint64_t contentHash = 0; // candidatesHash of the candidates
        bool anyFound = false;         // before those the address policy refuses were dropped
    };

    // A source's answer on its way into the store, a part at a time between turns of the loop.
    struct SourceWrite
    {
        std::int64_t sourceId = 0;
        bool inRound = true;
        SourceResult::Status status = SourceResult::Status::Failed;
        TimePoint at;
        std::future<ReadList> reading; // a list fetched, read beside the loop
        ReadList list;                 // ... and what it held
        std::size_t written = 0;
        WriteStep step = WriteStep::Begin;
        FetchWrite stored;         // open from Begin until finished; dropped, it rolls back
        bool failedBefore = false; // a write of it failed: the write trouble lasts until it is in
        std::string etag;
        std::string lastModified;
        std::string failure;
        std::optional<TimePoint> retryNotBefore;
    };

    void startRound();
    void fetchSource(const SourceRecord& source, bool inRound);
    void fetchPlace(const SourceRecord& source, std::size_t place, bool inRound);
    void placeFetched(const SourceRecord& source, std::size_t place, bool inRound,
                      SourceResult result);
    // Takes the lists read beside the loop; a place whose list held no candidate failed.
    void takeReads();
    // A place's fetch ended: the source's answer is kept, or the next place tried.
    void placeEnded(const SourceRecord& source, std::size_t place, SourceWrite write,
                    const std::string& failure);
    void sourceFetchEnded(bool inRound);
    void fetchDueRetries();
    void fetchAllIfEveryoneFails();
    std::chrono::seconds retryDelay(unsigned failuresInRow) const;
    void fetchEnded();
    void writeSources();
    bool firstWriteReady();
    bool readEnded(SourceWrite& write);
    void writeWaitedForFirst();
    bool writeSome(SourceWrite& write);
    // Whether a source's answer is being written: a write made now would join its transaction
    // and be undone with it.
    bool fetchWriteOpen() const;
    // Rolls back the source's answer under way, if one is; what joined it waits for a later write.
    void dropFetchWrite(SourceWrite& write);
    // The source's answer under way was committed or rolled back: results written inside it are
    // stored, or wait for the next write again; writes put off meanwhile are made.
    void fetchWriteClosed(bool committed);
    // Makes a write of its own at once, or, while a source's answer is being written, once that
    // ends, so that a rollback of the answer never takes it along.
    void writeOutsideFetch(std::function<void()> write);
    bool storeAvailable() const;
    void storeFailed(const StoreError& error);
    void storeWritten();
    void syncSources();
    void restorePlaces(const std::vector<SourceRecord>& records);
    std::map<std::int64_t, SourcePlaces> places() const;
    // Since when a check counts as this round's.
    TimePoint freshSince() const;
    std::set<std::string, std::less<>> countriesChecking() const;
    // Ends the country's hold with what is known now.
    void answerNow(const std::string& country);
    void endInterrupted();
    // Counts now, each country included, on the loop: for lists that must be exact.
    void countExactly();
    // Takes a finished count; one without countries keeps the countries of the last that had them.
    void takeCount(StoreCounts counts);
    void takeHeldCountries();
    void takeRechecks();
    void startHeldChecks(const std::string& country);
    void checkFirst(const std::string& country);
    void refill(TimePoint now);
    void dispatch();
    void checked(const DueCandidate& due, const CheckOutcome& outcome);
    void heldCheckEnded(std::int64_t id);
    void profileEnded();
    // The round's sources, as its closing line tells them.
    std::string roundSourcesText() const;
    void enterChecking();
    void flushResults();
    std::shared_ptr<const ListSnapshot> rebuild(WriteLists files);
    std::shared_ptr<const ListSnapshot> makeSnapshot();
    void countInBackground();
    void takeCounts();
    ServiceStatus status() const;
    void writeLists(const ListSnapshot& snapshot);
    bool listFilesDue(WriteLists files) const;
    // The country a candidate is listed under: of the address a check left from when it worked
    // and that address is known, else of the candidate's own address; empty when unknown.
    std::string countryOf(const Candidate& candidate, const CheckOutcome* outcome) const;
    bool roundFinished() const;
    void finishRound();
    void log(const std::string& line) const;
    // The time written to the store and compared with what it holds: the wall clock at start,
    // carried on by the monotonic clock. Setting the wall clock while the service runs thus moves
    // neither an entry's age nor a candidate's turn.
    TimePoint stateNow() const;
    // A monotonic instant as the wall clock shows it now.
    TimePoint shown(Clock::Monotonic at) const;

    EngineSettings m_settings;
    EngineNetwork& m_network;
    Store& m_store;
    const Clock& m_clock;
    EngineHooks m_hooks;
    CheckPolicy m_policy;
    TimePoint m_wallAtStart;
    Clock::Monotonic m_monotonicAtStart;

    std::atomic<bool> m_stop{false};
    std::mutex m_recheckMutex;
    std::vector<Candidate> m_recheck; // from recheckSoon(), taken on the loop
    std::optional<ListFileWriter> m_listFiles;

    Phase m_phase = Phase::Idle;
    bool m_profiled = false;
    std::optional<Clock::Monotonic> m_nextRound;
    std::optional<Clock::Monotonic> m_roundStarted;
    TimePoint m_roundStartedState{}; // the same in the store's time
    bool m_interrupted = false;
    std::size_t m_roundNumber = 0;
    std::size_t m_roundTotal = 0;
    std::size_t m_roundChecked = 0;
    std::size_t m_roundWorking = 0;
    // Each country's checks ended in this round and in the last one.
    std::map<std::string, RoundChecks, std::less<>> m_roundChecks;
    std::map<std::string, RoundChecks, std::less<>> m_lastRoundChecks;
    std::size_t m_fetchesPending = 0;
    bool m_profilePending = false;
    std::size_t m_sourcesFetched = 0;
    std::size_t m_sourcesTried = 0;

    std::map<std::int64_t, SourceState> m_sources; // by source id
    std::size_t m_fetchesOutsideRound = 0;
    bool m_anySourceFetched = false;
    std::optional<Clock::Monotonic> m_lastAskedAttempt;

    std::deque<DueCandidate> m_queue;                         // normal turn
    HeldCountries m_held;                                     // checked before the queue
    std::unordered_set<std::int64_t> m_pendingIds;            // queued or in flight
    std::unordered_map<std::int64_t, std::string> m_inFlight; // id -> country
    std::chrono::steady_clock::time_point m_nextRefill{};
    bool m_dueExhausted = false;

    // A place's list being read beside the loop, before it counts as the source's answer.
    struct PlaceRead
    {
        SourceRecord source;
        std::size_t place = 0;
        SourceWrite write;
        std::string contentType;
    };
    std::deque<PlaceRead> m_placeReads;
    std::deque<SourceWrite> m_sourceWrites;
    std::size_t m_writePart = 200; // rows per write, kept to about one slice
    bool m_sourcesSynced = false;
    WriteTrouble m_storeTrouble;
    WriteTrouble m_listsTrouble;

    std::vector<CheckRecord> m_results;
    // Results written inside the transaction of a source's answer, not yet committed.
    std::vector<CheckRecord> m_resultsInFetch;
    bool m_resultsFailed = false; // results failed to be written and wait for the next write
    std::vector<std::function<void()>> m_afterFetchWrite;
    bool m_dirty = false;
    bool m_heldFound = false; // a held country has a new working entry
    std::optional<TargetProfile> m_judges;
    std::chrono::steady_clock::time_point m_lastBuild{};
    std::optional<Clock::Monotonic> m_lastListFiles;

    // Counting every candidate reads the whole state: it is done beside the loop, and the status
    // shows the last count. Without a reader it is done on the loop.
    std::unique_ptr<StoreReader> m_reader;
    StoreCounts m_counts;
    std::map<std::string, ExactProgress, std::less<>> m_exact;
    std::size_t m_countsBegun = 0;
    std::size_t m_countingIndex = 0; // of the count under way
    std::chrono::steady_clock::time_point m_lastCountryCount{};
    std::future<StoreCounts> m_counting;
    bool m_countAgain = false;        // the state changed since the count under way began
    bool m_roundTotalPending = false; // the round's total waits for a count begun after it began
    std::size_t m_roundTotalFrom = 0; // checks of the round before it was counted
    // Last, so that it stops before anything its jobs use goes away.
    BackgroundWorker m_worker;
};

} // namespace tessivar::service
