#pragma once

#include "Clock.h"
#include "ProxyTypes.h"
#include "SourceList.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

struct sqlite3;

// The service's state in one SQLite database (WAL, synchronous=NORMAL): the sources with their
// validators, the candidates each source listed, and the last check of each candidate. The one
// place that knows SQL: everything else gets plain structs. Schema changes are numbered
// migrations run when the store opens. A write is one transaction, so a kill at any moment
// leaves the state of the last committed write.
//
// Not thread-safe: the engine's thread owns it once the service runs.
namespace tessivar::service {

using TimePoint = Clock::TimePoint;

class StoreError final : public std::runtime_error
{
public:
    enum class Kind
    {
        Other,
        // The file is not a sound database (truncated, overwritten, not SQLite at all).
        Damaged,
        // The disk is full or the folder read-only: what is stored is intact, a write failed.
        Unwritable,
    };
    explicit StoreError(const std::string& what, Kind kind = Kind::Other)
        : std::runtime_error(what), m_kind(kind)
    {
    }
    Kind kind() const { return m_kind; }

private:
    Kind m_kind;
};

struct SourceRecord
{
    std::int64_t id = 0;
    std::string url;
    std::optional<ProxyType> label;
    std::string etag;
    std::string lastModified;
    std::optional<TimePoint> lastFetch;
    std::optional<TimePoint> lastSuccess;
    std::optional<TimePoint> retryNotBefore;
    std::size_t candidateCount = 0;
    std::string lastError;
    // Since when the candidates it gives are the same ones; empty before its first list.
    std::optional<TimePoint> contentChanged;
    // How many of its candidates worked in the last round that ended; empty before the first.
    std::optional<std::size_t> roundWorking;
    // Rounds in a row in which it had candidates and none of them worked, while some other
    // source's did.
    unsigned roundsWithoutWorking = 0;
};

// Why a source is stale, if it is: a stale source is fetched once a day instead of every refresh,
// and the status page says why.
enum class SourceStaleness
{
    Fresh,
    Unchanged,   // its candidates stayed the same for limits::StaleUnchanged
    Unproductive // none of its candidates worked in limits::StaleRounds rounds in a row
};
SourceStaleness stalenessOf(const SourceRecord& source);

// A candidate as a fetch found it, with the country of its own address (empty when unknown).
struct FoundCandidate
{
    Candidate candidate;
    std::string country;
};

// A candidate whose check is due.
struct DueCandidate
{
    std::int64_t id = 0;
    Candidate candidate;
    std::string country;
};

// One finished check. country: of the exit address when known, else of the proxy's own address;
// empty keeps what the store had.
struct CheckRecord
{
    std::int64_t id = 0;
    CheckOutcome outcome;
    std::string country;
    TimePoint checkedAt;
};

// A proxy whose last success is recent enough to serve.
struct WorkingProxy
{
    Candidate candidate;
    std::string country;
    Anonymity anonymity = Anonymity::Elite;
    std::chrono::milliseconds totalTime{0};
    TimePoint lastOk;
    bool verified = false; // the exit address, and so the country, was proven
    TlsResult tls = TlsResult::NotChecked;
    bool plainForged = false; // an HTTP proxy that works as a tunnel only
};

// How far one country's candidates are checked.
struct CountryProgress
{
    std::size_t candidates = 0;
    // Due and not checked since the round began (or never): still to be checked. One put off
    // (nothing could judge it) or held out is not, until its turn comes.
    std::size_t unchecked = 0;

    friend bool operator==(const CountryProgress&, const CountryProgress&) = default;
};

struct StoreCounts
{
    std::size_t candidates = 0;
    std::size_t everChecked = 0;
    std::size_t due = 0;         // next check at or before the time asked
    std::size_t tlsTampered = 0; // proxies held out for showing a forged certificate
    std::map<std::string, CountryProgress, std::less<>> countries; // of a known country
    bool byCountry = false;                                        // the countries were counted

    friend bool operator==(const StoreCounts&, const StoreCounts&) = default;
};

// A place of a source whose fetch failed, kept until the source answers again.
struct PlaceFailure
{
    std::int64_t sourceId = 0;
    std::size_t place = 0; // 0 the source's own url, then its alternatives in order
    std::string url;
    std::string error;
    TimePoint at;
    std::string situation; // what it failed under (EngineSettings::fetchSituation)
};

struct CheckPolicy
{
    std::chrono::seconds recheckWorking{600};
    std::chrono::seconds refresh{1800};
    // A failing candidate waits refresh * 2^(failures-1), at most this many refreshes.
    unsigned maxBackoff = 8;
};

class Store;

// A source's answer on its way into the store. It is written in parts, so that no one write holds
// the engine's thread for long, and in one transaction, so that none of it counts before finish():
// a reader, or a service started again after a kill, sees the source as it was before the answer
// or as the whole answer left it, never a part. Dropped unfinished (a write failed, or a more
// urgent list goes first) it rolls back, and the answer can be written again from the start.
//
// One is open at a time, and it must not outlive its store. Other writes to the store while one
// is open join its transaction: they are kept by its finish() and undone with it.
class FetchWrite final
{
public:
    FetchWrite() = default; // none open
    FetchWrite(FetchWrite&& other) noexcept;
    FetchWrite& operator=(FetchWrite&& other) noexcept;
    ~FetchWrite();

    bool isOpen() const { return m_store != nullptr; }

    // Adds count of a fetched list's candidates, in as many parts as the caller likes.
    void add(const FoundCandidate* found, std::size_t count);
    // Settles up to max (at least one) of the source's links that add() did not write: a fetched
    // list drops them, one not modified marks them seen. Returns how many; fewer than max once
    // none is left.
    std::size_t settleLinks(std::size_t max);
    // Settles whatever links are left, records the fetch on the source, and commits.
    void finish();

private:
    friend class Store;
    enum class Kind
    {
        Fetched,
        NotModified
    };
    FetchWrite(Store& store, Kind kind, std::int64_t sourceId, TimePoint at);
    Store& store() const;
    void rollBack() noexcept;

    Store* m_store = nullptr;
    Kind m_kind = Kind::Fetched;
    std::int64_t m_sourceId = 0;
    TimePoint m_at;
    std::string m_etag;
    std::string m_lastModified;
    std::uint64_t m_contentHash = 0;
    bool m_linksSettled = false; // settleLinks found none left since the last add()
};

class Store final
{
public:
    // Opens or creates the database and runs the migrations it lacks, reading the schema's
    // version in the same write transaction (two services starting at once must not both
    // migrate). Throws StoreError naming the file: Damaged when the file is not a sound database,
    // Other for one written by a newer version of the service.
    explicit Store(const std::filesystem::path& file);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    int schemaVersion() const;
    static int latestSchemaVersion();
    const std::filesystem::path& file() const;

    // Makes the stored sources those of the list: new ones are added, ones no longer listed are
    // dropped with their links (their candidates then age out). Returns them in the list's order.
    std::vector<SourceRecord> syncSources(const std::vector<SourceSpec>& specs);
    std::vector<SourceRecord> sources() const;

    // A fetch that yielded a list, to be written through the FetchWrite: its candidates become
    // the source's candidates, seen at `at`. contentHash: candidatesHash() of what the list held;
    // a new one marks the content changed.
    FetchWrite writeFetched(std::int64_t sourceId, const std::string& etag,
                            const std::string& lastModified, std::uint64_t contentHash,
                            TimePoint at);
    // A fetch whose list did not change: the source's candidates are seen at `at`.
    FetchWrite writeNotModified(std::int64_t sourceId, TimePoint at);
    // The fetch failed; the source keeps its last good candidates.
    void recordFetchFailed(std::int64_t sourceId, const std::string& error,
                           std::optional<TimePoint> retryNotBefore, TimePoint now);

    // A round ended that began at `since`: each source's candidates that worked since then are
    // counted, and its rounds without one counted on or ended.
    void recordRound(TimePoint since);

    // A place failed (kept until clearPlaceFailures, when the source answers again).
    void recordPlaceFailed(std::int64_t sourceId, std::size_t place, const std::string& url,
                           const std::string& error, TimePoint at,
                           const std::string& situation = {});
    void clearPlaceFailures(std::int64_t sourceId);
    std::vector<PlaceFailure> placeFailures() const;

    // Forgets the candidates nobody needs, never one whose last check passed: one no source
    // lists any more that never worked, once unseen since unlistedSince; any other once unseen
    // since seenSince. Returns how many.
    std::size_t forgetUnseenSince(TimePoint seenSince, TimePoint unlistedSince);
    // Puts off to `until` the source's never-checked candidates due at now beyond the first
    // `allowance` of them (oldest first), leaving those another source lists too. Returns how
    // many.
    std::size_t deferNewChecks(std::int64_t sourceId, std::size_t allowance, TimePoint now,
                               TimePoint until);

    // Up to max candidates due at now, never checked first, then the longest waiting; skips the
    // ids in exclude (already queued).
    std::vector<DueCandidate> takeDue(TimePoint now, std::size_t max,
                                      const std::unordered_set<std::int64_t>& exclude) const;
    // Candidates of one country never checked or last checked before freshSince, skipping exclude.
    std::vector<DueCandidate> takeStale(const std::string& country, TimePoint freshSince,
                                        std::size_t max,
                                        const std::unordered_set<std::int64_t>& exclude) const;
    // Up to max of the candidates' addresses, each once: what a new country database is tried on
    // before it replaces the one in use. Each source gives at most an equal part of max, taken
    // evenly through its candidates, so that no source's length outweighs the others; the same
    // state gives the same addresses.
    std::vector<std::string> sampleAddresses(std::size_t max) const;
    // Forgets one candidate (one the service may no longer contact).
    void forget(std::int64_t id);
    // Makes every candidate due at once.
    void makeAllDue();
    // Makes one candidate due at once (one that failed in use); nothing when it is not stored.
    void makeDue(const Candidate& candidate);

    // Writes results in one transaction and schedules each candidate's next check; an
    // inconclusive check only puts the candidate's next check off to the next refresh. A check
    // that met tampering holds the proxy (its address and port, under every type) out of
    // working() and takeStale() and unchecked for limits::TamperedBackoff; the first of its
    // candidates to pass after that ends the hold.
    void recordChecks(const std::vector<CheckRecord>& records, const CheckPolicy& policy);

    // Proxies whose last success is at or after freshSince and that have not failed
    // failuresLimit times in a row since, in no particular order (the lists order them).
    std::vector<WorkingProxy> working(TimePoint freshSince, unsigned failuresLimit) const;

    // The totals and, given freshSince, each country's progress (about three times the work): a
    // candidate counts as checked when it was checked at or after freshSince or is not due at now.
    StoreCounts counts(TimePoint now, std::optional<TimePoint> freshSince = {}) const;
    // One country's progress alone, from its index.
    CountryProgress countryProgress(const std::string& country, TimePoint now,
                                    TimePoint freshSince) const;

private:
    friend class FetchWrite;
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// A second connection to an open state, for reads too long for the engine's thread: it may be
// used on another thread, each read sees the state as of the last commit, and no read holds up a
// write.
class StoreReader final
{
public:
    explicit StoreReader(const std::filesystem::path& file);
    ~StoreReader();
    StoreReader(const StoreReader&) = delete;
    StoreReader& operator=(const StoreReader&) = delete;

    StoreCounts counts(TimePoint now, std::optional<TimePoint> freshSince = {}) const;

private:
    sqlite3* m_db = nullptr;
};

// The state in file, opened. The state is a cache of public data, so a damaged file is not a
// reason to stop: it is moved aside as FILE.damaged-<UTC time> (its write-ahead log beside it,
// as FILE.damaged-<UTC time>-wal) and a fresh state is started; damagedMovedTo then names where
// it went. Any other StoreError (a newer schema among them) is thrown.
std::unique_ptr<Store> openState(const std::filesystem::path& file, TimePoint now,
                                 std::optional<std::filesystem::path>& damagedMovedTo);

} // namespace tessivar::service
