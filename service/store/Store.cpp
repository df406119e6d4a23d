#include "Store.h"

#include "ServiceLimits.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fcntl.h>
#include <iterator>
#include <mutex>
#include <sqlite3.h>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <utility>

namespace tessivar::service {

namespace {

// Each entry moves the schema one version up; never edit one that has shipped, add another.
constexpr std::array<std::string_view, 7> Migrations{
    R"sql(
CREATE TABLE sources(
    id INTEGER PRIMARY KEY,
    url TEXT NOT NULL UNIQUE,
    label INTEGER,
    etag TEXT NOT NULL DEFAULT '',
    last_modified TEXT NOT NULL DEFAULT '',
    last_fetch INTEGER,
    last_success INTEGER,
    retry_not_before INTEGER,
    candidate_count INTEGER NOT NULL DEFAULT 0,
    last_error TEXT NOT NULL DEFAULT ''
);
CREATE TABLE candidates(
    id INTEGER PRIMARY KEY,
    address TEXT NOT NULL,
    port INTEGER NOT NULL,
    type INTEGER NOT NULL,
    country TEXT NOT NULL DEFAULT '',
    first_seen INTEGER NOT NULL,
    last_seen INTEGER NOT NULL,
    next_check INTEGER NOT NULL DEFAULT 0,
    last_check INTEGER,
    last_ok INTEGER,
    failures INTEGER NOT NULL DEFAULT 0,
    connect_ms INTEGER,
    total_ms INTEGER,
    exit_address TEXT,
    anonymity INTEGER,
    UNIQUE(address, port, type)
);
CREATE INDEX candidates_next_check ON candidates(next_check);
CREATE INDEX candidates_last_ok ON candidates(last_ok);
CREATE INDEX candidates_country ON candidates(country);
CREATE INDEX candidates_last_seen ON candidates(last_seen);
CREATE TABLE source_candidates(
    source_id INTEGER NOT NULL REFERENCES sources(id) ON DELETE CASCADE,
    candidate_id INTEGER NOT NULL REFERENCES candidates(id) ON DELETE CASCADE,
    seen INTEGER NOT NULL,
    PRIMARY KEY(source_id, candidate_id)
) WITHOUT ROWID;
CREATE INDEX source_candidates_candidate ON source_candidates(candidate_id);
)sql",
    // Whether the exit address was proven, and how HTTPS through the proxy went.
    R"sql(
ALTER TABLE candidates ADD COLUMN exit_verified INTEGER NOT NULL DEFAULT 0;
ALTER TABLE candidates ADD COLUMN tls INTEGER NOT NULL DEFAULT 0;
)sql",
    // Each place of a source that failed, as it failed: a service started again goes on from
    // there instead of trying every place again.
    R"sql(
CREATE TABLE source_places(
    source_id INTEGER NOT NULL REFERENCES sources(id) ON DELETE CASCADE,
    place INTEGER NOT NULL,
    url TEXT NOT NULL,
    error TEXT NOT NULL,
    failed_at INTEGER NOT NULL,
    PRIMARY KEY(source_id, place)
) WITHOUT ROWID;
)sql",
    // Proxies seen tampering with TLS, kept out by address and port whatever type they were
    // tried as; and HTTP proxies whose plain answers were found made up.
    R"sql(
CREATE TABLE tamperers(
    address TEXT NOT NULL,
    port INTEGER NOT NULL,
    until INTEGER NOT NULL,
    PRIMARY KEY(address, port)
) WITHOUT ROWID;
ALTER TABLE candidates ADD COLUMN plain_forged INTEGER NOT NULL DEFAULT 0;
)sql",
    // Whether a source is alive: a hash of the candidates it last gave and since when they are
    // the same, and how many of its candidates worked in the last round, with the rounds in a row
    // in which none did.
    R"sql(
ALTER TABLE sources ADD COLUMN content_hash INTEGER;
ALTER TABLE sources ADD COLUMN content_changed INTEGER;
ALTER TABLE sources ADD COLUMN round_working INTEGER;
ALTER TABLE sources ADD COLUMN rounds_without_working INTEGER NOT NULL DEFAULT 0;
)sql",
    // The column holds the time until a check's request could be sent: connected, the proxy's
    // handshake and any tunnel done. Connecting is only the first of these.
    R"sql(
ALTER TABLE candidates RENAME COLUMN connect_ms TO ready_to_send_ms;
)sql",
    // What a place's failure was seen under (the network, the fetch proxy, the settings): one
    // seen under another is no reason to wait before asking again.
    R"sql(
ALTER TABLE source_places ADD COLUMN situation TEXT NOT NULL DEFAULT '';
)sql",
};

// A proxy (address and port) held out for tampering; a banned candidate's own columns are
// compared with it.
constexpr std::string_view Banned = "EXISTS (SELECT 1 FROM tamperers t WHERE t.address = "
                                    "candidates.address AND t.port = candidates.port)";
// No check of a banned proxy is due before its ban ends.
constexpr std::string_view BanEnd = "coalesce((SELECT until FROM tamperers t WHERE t.address = "
                                    "candidates.address AND t.port = candidates.port), 0)";

// The kind of a failure, by SQLite's primary result code.
StoreError::Kind kindOf(int code)
{
    switch (code & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return StoreError::Kind::Damaged;
    case SQLITE_FULL:
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_PROTOCOL:
        return StoreError::Kind::Unwritable;
    default:
        return StoreError::Kind::Other;
    }
}

// rc is what the call that failed returned. The handle's own error code is not enough: some calls
// (sqlite3_db_cacheflush among them) return an error without setting it, and the handle then
// still says "not an error".
[[noreturn]] void fail(sqlite3* db, int rc, const std::string& prefix)
{
    const bool handleAgrees = (sqlite3_extended_errcode(db) & 0xff) == (rc & 0xff);
    throw StoreError(prefix + (handleAgrees ? sqlite3_errmsg(db) : sqlite3_errstr(rc)), kindOf(rc));
}

std::int64_t toSeconds(TimePoint t)
{
    return t.time_since_epoch().count();
}
TimePoint fromSeconds(std::int64_t s)
{
    return TimePoint(std::chrono::seconds(s));
}

class Statement
{
public:
    Statement(sqlite3* db, std::string_view sql)
    {
        const int rc =
            sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &m_stmt, nullptr);
        if (rc != SQLITE_OK)
            fail(db, rc, "SQL: ");
    }
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int i, std::int64_t v)
    {
        sqlite3_bind_int64(m_stmt, i, v);
        return *this;
    }
    Statement& bind(int i, std::string_view v)
    {
        sqlite3_bind_text(m_stmt, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& bindNull(int i)
    {
        sqlite3_bind_null(m_stmt, i);
        return *this;
    }
    template <typename T> Statement& bind(int i, const std::optional<T>& v)
    {
        return v ? bind(i, *v) : bindNull(i);
    }
    Statement& bind(int i, TimePoint t) { return bind(i, toSeconds(t)); }

    // True while there is a row.
    bool step()
    {
        const int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW)
            return true;
        if (rc != SQLITE_DONE)
            fail(sqlite3_db_handle(m_stmt), rc, "SQL: ");
        return false;
    }
    void run()
    {
        step();
        reset();
    }
    void reset()
    {
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
    }

    std::int64_t integer(int col) const { return sqlite3_column_int64(m_stmt, col); }
    bool isNull(int col) const { return sqlite3_column_type(m_stmt, col) == SQLITE_NULL; }
    std::string text(int col) const
    {
        const auto* p = sqlite3_column_text(m_stmt, col);
        return p ? std::string(reinterpret_cast<const char*>(p),
                               static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, col)))
                 : std::string();
    }
    std::optional<TimePoint> time(int col) const
    {
        if (isNull(col))
            return std::nullopt;
        return fromSeconds(integer(col));
    }

private:
    sqlite3_stmt* m_stmt = nullptr;
};

// What is read back is checked as if it came from outside: a row changed by hand or by a
// damaged page must not become an index past an array or a file name outside the lists folder.
std::optional<ProxyType> typeFrom(std::int64_t stored)
{
    if (stored < 0 || stored >= static_cast<std::int64_t>(std::size(AllProxyTypes)))
        return std::nullopt;
    return AllProxyTypes[stored];
}

std::optional<Anonymity> anonymityFrom(std::int64_t stored)
{
    if (stored < static_cast<std::int64_t>(Anonymity::Transparent) ||
        stored > static_cast<std::int64_t>(Anonymity::Unknown))
        return std::nullopt;
    return static_cast<Anonymity>(stored);
}

// Two capital letters, or empty for unknown.
bool countryCodeValid(std::string_view code)
{
    return code.empty() || (code.size() == 2 && code[0] >= 'A' && code[0] <= 'Z' &&
                            code[1] >= 'A' && code[1] <= 'Z');
}

std::optional<Candidate> candidateFrom(const Statement& s, int col)
{
    const auto type = typeFrom(s.integer(col + 2));
    const std::int64_t port = s.integer(col + 1);
    if (!type || port < 1 || port > 65535)
        return std::nullopt;
    return Candidate{s.text(col), static_cast<std::uint16_t>(port), *type};
}

// Up to max rows of (id, address, port, type, country), skipping the ids in exclude.
std::vector<DueCandidate> dueCandidates(Statement& s, std::size_t max,
                                        const std::unordered_set<std::int64_t>& exclude)
{
    std::vector<DueCandidate> result;
    while (result.size() < max && s.step()) {
        const std::int64_t id = s.integer(0);
        if (exclude.contains(id))
            continue;
        auto candidate = candidateFrom(s, 1);
        std::string country = s.text(4);
        if (!candidate)
            continue;
        if (!countryCodeValid(country))
            country.clear();
        result.push_back(DueCandidate{id, std::move(*candidate), std::move(country)});
    }
    return result;
}

} // namespace

// Copies the write-ahead log into the database on a thread and connection of its own, when the
// writer's commits have let it grow. A checkpoint run by the commit itself would hold the engine's
// thread for as long as it takes to write and sync a few megabytes; this one runs beside the
// writer (a passive checkpoint never blocks it), and the writer starts the log over once it is
// all copied.
class Checkpointer
{
public:
    explicit Checkpointer(const std::filesystem::path& file)
    {
        const int rc = sqlite3_open_v2(file.c_str(), &m_db, SQLITE_OPEN_READWRITE, nullptr);
        if (rc != SQLITE_OK) {
            std::string text = m_db ? sqlite3_errmsg(m_db) : "out of memory";
            const StoreError::Kind kind = kindOf(rc);
            sqlite3_close(m_db);
            throw StoreError(file.string() + ": " + text, kind);
        }
        sqlite3_busy_timeout(m_db, static_cast<int>(limits::StoreBusyTimeout.count()));
        sqlite3_exec(m_db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
        // A connection that has read nothing does not know the file is in WAL mode yet, and its
        // checkpoints would do nothing.
        sqlite3_exec(m_db, "PRAGMA schema_version", nullptr, nullptr, nullptr);
        m_thread = std::thread([this] { run(); });
    }
    ~Checkpointer()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_one();
        m_thread.join();
        sqlite3_close(m_db);
    }
    Checkpointer(const Checkpointer&) = delete;
    Checkpointer& operator=(const Checkpointer&) = delete;

    // Installed as the writer's WAL hook, which also turns the writer's own checkpoints off.
    static int committed(void* self, sqlite3*, const char*, int pages)
    {
        if (pages >= limits::CheckpointPages) {
            auto* checkpointer = static_cast<Checkpointer*>(self);
            {
                std::lock_guard lock(checkpointer->m_mutex);
                checkpointer->m_due = true;
            }
            checkpointer->m_wake.notify_one();
        }
        return SQLITE_OK;
    }

private:
    void run()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_stop || m_due; });
            if (m_stop)
                return;
            m_due = false;
            lock.unlock();
            // A failure (no room, a folder turned read-only) leaves the log as it is: nothing is
            // lost, and the next commit asks again.
            sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            lock.lock();
        }
    }

    sqlite3* m_db = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_due = false;
    bool m_stop = false;
    std::thread m_thread;
};

struct Store::Impl
{
    sqlite3* db = nullptr;
    std::filesystem::path file;
    std::unique_ptr<Checkpointer> checkpointer;
    bool writeOpen = false; // a FetchWrite holds the transaction

    // The pages a part of a source's answer changed go to the log now, a part's worth at a time:
    // left in the cache, they would all be written by the commit at once.
    void flushPart()
    {
        const int rc = sqlite3_db_cacheflush(db);
        if (rc != SQLITE_OK)
            fail(db, rc, "SQL: ");
    }

    void exec(std::string_view sql)
    {
        char* message = nullptr;
        const int rc = sqlite3_exec(db, std::string(sql).c_str(), nullptr, nullptr, &message);
        if (rc != SQLITE_OK) {
            std::string text = message ? message : sqlite3_errstr(rc);
            sqlite3_free(message);
            throw StoreError(file.string() + ": " + text, kindOf(rc));
        }
    }

    int userVersion()
    {
        Statement s(db, "PRAGMA user_version");
        s.step();
        return static_cast<int>(s.integer(0));
    }
};

// Rolls back unless committed; keeps each write whole.
class Transaction
{
public:
    // Inside an open FetchWrite it joins that transaction.
    explicit Transaction(sqlite3* db) : m_db(db), m_done(sqlite3_get_autocommit(db) == 0)
    {
        if (m_done)
            return;
        const int rc = sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK)
            fail(m_db, rc, "SQL: ");
    }
    ~Transaction()
    {
        if (!m_done)
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit()
    {
        if (m_done)
            return;
        const int rc = sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK)
            fail(m_db, rc, "SQL: ");
        m_done = true;
    }

private:
    sqlite3* m_db;
    bool m_done = false;
};

Store::Store(const std::filesystem::path& file) : m_impl(std::make_unique<Impl>())
{
    m_impl->file = file;
    // Created private: the log and its index then take the same mode. SQLite reads an empty file
    // as a new database.
    if (const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); fd >= 0)
        ::close(fd);
    if (sqlite3_open_v2(file.c_str(), &m_impl->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK) {
        std::string text = m_impl->db ? sqlite3_errmsg(m_impl->db) : "out of memory";
        sqlite3_close(m_impl->db);
        throw StoreError(file.string() + ": " + text);
    }
    try {
        sqlite3_busy_timeout(m_impl->db, static_cast<int>(limits::StoreBusyTimeout.count()));
        // Services opening one fresh file at the same moment: switching it to WAL, or reading it
        // while another connection does, can fail busy without the busy handler being asked, so
        // that step is tried again until the busy timeout.
        const auto deadline = std::chrono::steady_clock::now() + limits::StoreBusyTimeout;
        for (;;) {
            try {
                m_impl->exec("PRAGMA journal_mode=WAL");
                break;
            } catch (const StoreError&) {
                if ((sqlite3_extended_errcode(m_impl->db) & 0xff) != SQLITE_BUSY ||
                    std::chrono::steady_clock::now() >= deadline)
                    throw;
                std::this_thread::sleep_for(limits::StoreOpenRetry);
            }
        }
        m_impl->exec("PRAGMA synchronous=NORMAL");
        m_impl->exec("PRAGMA foreign_keys=ON");
        // A small page cache: the state is read in index order, never all at once.
        m_impl->exec("PRAGMA cache_size=-8192");
        // Each statement of a batch keeps what it changed until it ends, to be undone alone; in a
        // file that costs a dozen writes per candidate stored.
        m_impl->exec("PRAGMA temp_store=MEMORY");
        // A damaged file is found now, not in the middle of a round.
        {
            Statement check(m_impl->db, "PRAGMA quick_check(1)");
            if (!check.step() || check.text(0) != "ok")
                throw StoreError(file.string() + ": " + check.text(0), StoreError::Kind::Damaged);
        }
        Transaction transaction(m_impl->db);
        const int found = m_impl->userVersion();
        if (found > latestSchemaVersion())
            throw StoreError(file.string() + ": 由更新版本的服务写成（格式 " +
                             std::to_string(found) + "，本程序只认识到 " +
                             std::to_string(latestSchemaVersion()) + "）");
        for (int version = found; version < latestSchemaVersion(); ++version)
            m_impl->exec(Migrations[static_cast<std::size_t>(version)]);
        if (found < latestSchemaVersion())
            m_impl->exec("PRAGMA user_version=" + std::to_string(latestSchemaVersion()));
        transaction.commit();
        m_impl->checkpointer = std::make_unique<Checkpointer>(file);
        sqlite3_wal_hook(m_impl->db, &Checkpointer::committed, m_impl->checkpointer.get());
    } catch (const StoreError& e) {
        sqlite3_close(m_impl->db);
        if (e.kind() == StoreError::Kind::Damaged &&
            std::string_view(e.what()).find(file.string()) != 0)
            throw StoreError(file.string() + ": " + e.what(), e.kind());
        throw;
    } catch (...) {
        sqlite3_close(m_impl->db);
        throw;
    }
}

Store::~Store()
{
    sqlite3_wal_hook(m_impl->db, nullptr, nullptr);
    m_impl->checkpointer.reset();
    sqlite3_close(m_impl->db);
}

int Store::schemaVersion() const
{
    return m_impl->userVersion();
}

const std::filesystem::path& Store::file() const
{
    return m_impl->file;
}

int Store::latestSchemaVersion()
{
    return static_cast<int>(Migrations.size());
}

SourceStaleness stalenessOf(const SourceRecord& source)
{
    // Unchanged as far as the fetches that answered saw it: a source that could not be reached
    // for a week is failing, which its error says, not stale.
    if (source.contentChanged && source.lastSuccess &&
        *source.lastSuccess - *source.contentChanged >= limits::StaleUnchanged)
        return SourceStaleness::Unchanged;
    if (source.roundsWithoutWorking >= limits::StaleRounds)
        return SourceStaleness::Unproductive;
    return SourceStaleness::Fresh;
}

std::vector<SourceRecord> Store::syncSources(const std::vector<SourceSpec>& specs)
{
    Transaction transaction(m_impl->db);
    Statement insert(m_impl->db, "INSERT INTO sources(url, label) VALUES(?, ?) "
                                 "ON CONFLICT(url) DO UPDATE SET label = excluded.label");
    m_impl->exec(
        "CREATE TEMP TABLE IF NOT EXISTS listed(url TEXT PRIMARY KEY); DELETE FROM listed");
    Statement listed(m_impl->db, "INSERT OR IGNORE INTO listed(url) VALUES(?)");
    for (const auto& spec : specs) {
        insert.bind(1, spec.url);
        if (spec.label)
            insert.bind(2, static_cast<std::int64_t>(*spec.label));
        else
            insert.bindNull(2);
        insert.run();
        listed.bind(1, spec.url).run();
    }
    m_impl->exec("DELETE FROM sources WHERE url NOT IN (SELECT url FROM listed)");
    transaction.commit();

    std::vector<SourceRecord> all = sources();
    std::vector<SourceRecord> ordered;
    for (const auto& spec : specs)
        for (auto& record : all)
            if (record.url == spec.url && record.id != 0) {
                ordered.push_back(record);
                record.id = 0; // a url listed twice is one source
            }
    return ordered;
}

std::vector<SourceRecord> Store::sources() const
{
    Statement s(m_impl->db,
                "SELECT id, url, label, etag, last_modified, last_fetch, last_success, "
                "retry_not_before, candidate_count, last_error, content_changed, round_working, "
                "rounds_without_working FROM sources ORDER BY id");
    std::vector<SourceRecord> result;
    while (s.step()) {
        SourceRecord r;
        r.id = s.integer(0);
        r.url = s.text(1);
        if (!s.isNull(2))
            r.label = typeFrom(s.integer(2));
        r.etag = s.text(3);
        r.lastModified = s.text(4);
        r.lastFetch = s.time(5);
        r.lastSuccess = s.time(6);
        r.retryNotBefore = s.time(7);
        r.candidateCount = static_cast<std::size_t>(s.integer(8));
        r.lastError = s.text(9);
        r.contentChanged = s.time(10);
        if (!s.isNull(11))
            r.roundWorking = static_cast<std::size_t>(s.integer(11));
        r.roundsWithoutWorking = static_cast<unsigned>(s.integer(12));
        result.push_back(std::move(r));
    }
    return result;
}

namespace {

void linkFound(sqlite3* db, std::int64_t sourceId, const FoundCandidate* found, std::size_t count,
               TimePoint seen)
{
    // A candidate that was checked keeps the country of its exit address.
    Statement upsert(db,
                     "INSERT INTO candidates(address, port, type, country, first_seen, last_seen) "
                     "VALUES(?, ?, ?, ?, ?, ?) ON CONFLICT(address, port, type) DO UPDATE SET "
                     "last_seen = excluded.last_seen, country = CASE WHEN last_check IS NULL OR "
                     "country = '' THEN excluded.country ELSE country END RETURNING id");
    Statement link(db,
                   "INSERT INTO source_candidates(source_id, candidate_id, seen) VALUES(?, ?, ?) "
                   "ON CONFLICT(source_id, candidate_id) DO UPDATE SET seen = excluded.seen");
    for (std::size_t i = 0; i < count; ++i) {
        const auto& f = found[i];
        upsert.bind(1, f.candidate.address)
            .bind(2, std::int64_t{f.candidate.port})
            .bind(3, static_cast<std::int64_t>(f.candidate.type))
            .bind(4, f.country)
            .bind(5, seen)
            .bind(6, seen);
        upsert.step();
        const std::int64_t id = upsert.integer(0);
        upsert.step();
        upsert.reset();
        link.bind(1, sourceId).bind(2, id).bind(3, seen).run();
    }
}

// Up to max of the source's links older than seen (all of them when max is 0).
std::size_t unlinkOlder(sqlite3* db, std::int64_t sourceId, TimePoint seen, std::size_t max)
{
    Statement unlink(db, max == 0
                             ? "DELETE FROM source_candidates WHERE source_id = ?1 AND seen < ?2"
                             : "DELETE FROM source_candidates WHERE source_id = ?1 AND "
                               "candidate_id IN (SELECT candidate_id FROM source_candidates "
                               "WHERE source_id = ?1 AND seen < ?2 LIMIT ?3)");
    unlink.bind(1, sourceId).bind(2, seen);
    if (max != 0)
        unlink.bind(3, static_cast<std::int64_t>(max));
    unlink.run();
    return static_cast<std::size_t>(sqlite3_changes(db));
}

void markFetched(sqlite3* db, std::int64_t sourceId, const std::string& etag,
                 const std::string& lastModified, std::uint64_t contentHash, TimePoint now)
{
    Statement update(db, "UPDATE sources SET etag = ?, last_modified = ?, last_fetch = ?, "
                         "last_success = ?, retry_not_before = NULL, last_error = '', "
                         "candidate_count = (SELECT count(*) FROM source_candidates WHERE "
                         "source_id = ?5), content_changed = CASE WHEN content_hash IS ?6 THEN "
                         "content_changed ELSE ?4 END, content_hash = ?6 WHERE id = ?5");
    update.bind(1, etag)
        .bind(2, lastModified)
        .bind(3, now)
        .bind(4, now)
        .bind(5, sourceId)
        .bind(6, static_cast<std::int64_t>(contentHash))
        .run();
}

// Marks up to max of the source's candidates not seen at `seen` seen then (all of them when max is
// 0), their links with them.
std::size_t markSeen(sqlite3* db, std::int64_t sourceId, TimePoint seen, std::size_t max)
{
    const std::string chosen =
        std::string("(SELECT candidate_id FROM source_candidates WHERE source_id = ?2 AND seen < "
                    "?1 ORDER BY candidate_id") +
        (max == 0 ? ")" : " LIMIT ?3)");
    Statement candidates(db, "UPDATE candidates SET last_seen = ?1 WHERE id IN " + chosen);
    Statement links(db, "UPDATE source_candidates SET seen = ?1 WHERE source_id = ?2 AND "
                        "candidate_id IN " +
                            chosen);
    for (Statement* s : {&candidates, &links}) {
        s->bind(1, seen).bind(2, sourceId);
        if (max != 0)
            s->bind(3, static_cast<std::int64_t>(max));
        s->run();
    }
    return static_cast<std::size_t>(sqlite3_changes(db));
}

} // namespace

FetchWrite Store::writeFetched(std::int64_t sourceId, const std::string& etag,
                               const std::string& lastModified, std::uint64_t contentHash,
                               TimePoint at)
{
    FetchWrite write(*this, FetchWrite::Kind::Fetched, sourceId, at);
    write.m_etag = etag;
    write.m_lastModified = lastModified;
    write.m_contentHash = contentHash;
    return write;
}

FetchWrite Store::writeNotModified(std::int64_t sourceId, TimePoint at)
{
    return FetchWrite(*this, FetchWrite::Kind::NotModified, sourceId, at);
}

FetchWrite::FetchWrite(Store& store, Kind kind, std::int64_t sourceId, TimePoint at)
    : m_kind(kind), m_sourceId(sourceId), m_at(at)
{
    if (store.m_impl->writeOpen)
        throw std::logic_error("a source's answer is already being written");
    const int rc = sqlite3_exec(store.m_impl->db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        fail(store.m_impl->db, rc, "SQL: ");
    store.m_impl->writeOpen = true;
    m_store = &store;
}

FetchWrite::FetchWrite(FetchWrite&& other) noexcept
    : m_store(std::exchange(other.m_store, nullptr)), m_kind(other.m_kind),
      m_sourceId(other.m_sourceId), m_at(other.m_at), m_etag(std::move(other.m_etag)),
      m_lastModified(std::move(other.m_lastModified)), m_contentHash(other.m_contentHash),
      m_linksSettled(other.m_linksSettled)
{
}

FetchWrite& FetchWrite::operator=(FetchWrite&& other) noexcept
{
    if (this != &other) {
        rollBack();
        m_store = std::exchange(other.m_store, nullptr);
        m_kind = other.m_kind;
        m_sourceId = other.m_sourceId;
        m_at = other.m_at;
        m_etag = std::move(other.m_etag);
        m_lastModified = std::move(other.m_lastModified);
        m_contentHash = other.m_contentHash;
        m_linksSettled = other.m_linksSettled;
    }
    return *this;
}

FetchWrite::~FetchWrite()
{
    rollBack();
}

void FetchWrite::rollBack() noexcept
{
    if (!m_store)
        return;
    sqlite3* db = m_store->m_impl->db;
    // A write that failed may have ended the transaction itself (a full disk does).
    if (sqlite3_get_autocommit(db) == 0)
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    m_store->m_impl->writeOpen = false;
    m_store = nullptr;
}

Store& FetchWrite::store() const
{
    if (!m_store)
        throw std::logic_error("no source's answer is being written");
    return *m_store;
}

void FetchWrite::add(const FoundCandidate* found, std::size_t count)
{
    Store& s = store();
    if (m_kind != Kind::Fetched)
        throw std::logic_error("a list not modified has no candidates to add");
    linkFound(s.m_impl->db, m_sourceId, found, count, m_at);
    s.m_impl->flushPart();
    m_linksSettled = false;
}

std::size_t FetchWrite::settleLinks(std::size_t max)
{
    Store& s = store();
    max = std::max<std::size_t>(max, 1);
    const std::size_t settled = m_kind == Kind::Fetched
                                    ? unlinkOlder(s.m_impl->db, m_sourceId, m_at, max)
                                    : markSeen(s.m_impl->db, m_sourceId, m_at, max);
    s.m_impl->flushPart();
    m_linksSettled = settled < max;
    return settled;
}

void FetchWrite::finish()
{
    Store& s = store();
    sqlite3* db = s.m_impl->db;
    // The links the parts left go now, in one step, however long it takes.
    if (m_kind == Kind::Fetched) {
        if (!m_linksSettled)
            unlinkOlder(db, m_sourceId, m_at, 0);
        markFetched(db, m_sourceId, m_etag, m_lastModified, m_contentHash, m_at);
    } else {
        if (!m_linksSettled)
            markSeen(db, m_sourceId, m_at, 0);
        Statement update(db, "UPDATE sources SET last_fetch = ?1, last_success = ?1, "
                             "retry_not_before = NULL, last_error = '' WHERE id = ?2");
        update.bind(1, m_at).bind(2, m_sourceId).run();
    }
    const int rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        fail(db, rc, "SQL: ");
    s.m_impl->writeOpen = false;
    m_store = nullptr;
}

void Store::recordFetchFailed(std::int64_t sourceId, const std::string& error,
                              std::optional<TimePoint> retryNotBefore, TimePoint now)
{
    Statement update(m_impl->db,
                     "UPDATE sources SET last_fetch = ?, last_error = ?, retry_not_before = ? "
                     "WHERE id = ?");
    update.bind(1, now).bind(2, error).bind(3, retryNotBefore).bind(4, sourceId).run();
}

void Store::recordRound(TimePoint since)
{
    Transaction transaction(m_impl->db);
    // A candidate listed by several sources counts for each of them.
    Statement worked(m_impl->db,
                     "SELECT l.source_id, count(*) FROM candidates c JOIN source_candidates l ON "
                     "l.candidate_id = c.id WHERE c.last_ok >= ? GROUP BY l.source_id");
    worked.bind(1, since);
    std::map<std::int64_t, std::int64_t> bySource;
    while (worked.step())
        bySource[worked.integer(0)] = worked.integer(1);
    // A round in which nothing worked at all says more about the checks (the network, the
    // target) than about any source: it counts against none.
    const bool anyWorked = !bySource.empty();
    Statement update(m_impl->db,
                     "UPDATE sources SET round_working = ?1, rounds_without_working = CASE WHEN ?1 "
                     "> 0 THEN 0 WHEN ?2 AND candidate_count > 0 THEN rounds_without_working + 1 "
                     "ELSE rounds_without_working END WHERE id = ?3");
    for (const SourceRecord& source : sources()) {
        const auto n = bySource.find(source.id);
        update.bind(1, n == bySource.end() ? 0 : n->second)
            .bind(2, std::int64_t{anyWorked})
            .bind(3, source.id)
            .run();
    }
    transaction.commit();
}

void Store::recordPlaceFailed(std::int64_t sourceId, std::size_t place, const std::string& url,
                              const std::string& error, TimePoint at, const std::string& situation)
{
    Statement s(m_impl->db, "INSERT OR REPLACE INTO source_places(source_id, place, url, error, "
                            "failed_at, situation) VALUES(?, ?, ?, ?, ?, ?)");
    s.bind(1, sourceId)
        .bind(2, static_cast<std::int64_t>(place))
        .bind(3, url)
        .bind(4, error)
        .bind(5, at)
        .bind(6, situation)
        .run();
}

void Store::clearPlaceFailures(std::int64_t sourceId)
{
    Statement s(m_impl->db, "DELETE FROM source_places WHERE source_id = ?");
    s.bind(1, sourceId).run();
}

std::vector<PlaceFailure> Store::placeFailures() const
{
    Statement s(m_impl->db, "SELECT source_id, place, url, error, failed_at, situation FROM "
                            "source_places ORDER BY source_id, place");
    std::vector<PlaceFailure> result;
    while (s.step()) {
        const std::int64_t place = s.integer(1);
        if (place < 0)
            continue;
        result.push_back(PlaceFailure{s.integer(0), static_cast<std::size_t>(place), s.text(2),
                                      s.text(3), fromSeconds(s.integer(4)), s.text(5)});
    }
    return result;
}

std::vector<std::string> Store::sampleAddresses(std::size_t max) const
{
    struct Range
    {
        std::int64_t source, first, last;
    };
    std::vector<Range> ranges;
    {
        // Each bound is one step down the key, where a GROUP BY would read every link.
        Statement sources(m_impl->db, "SELECT id FROM sources ORDER BY id");
        Statement first(m_impl->db, "SELECT candidate_id FROM source_candidates WHERE "
                                    "source_id = ? ORDER BY candidate_id LIMIT 1");
        Statement last(m_impl->db, "SELECT candidate_id FROM source_candidates WHERE "
                                   "source_id = ? ORDER BY candidate_id DESC LIMIT 1");
        while (sources.step()) {
            const std::int64_t source = sources.integer(0);
            if (!first.bind(1, source).step()) {
                first.reset();
                continue;
            }
            last.bind(1, source).step();
            ranges.push_back({source, first.integer(0), last.integer(0)});
            first.reset();
            last.reset();
        }
    }
    std::vector<std::string> result;
    if (ranges.empty() || max == 0)
        return result;
    // Every source gets the same part however long its list, so that no list outweighs the
    // others by its length; within it, the candidates are taken at even steps through its ids,
    // which makes the sample a function of the state alone.
    const std::size_t part = std::max<std::size_t>(1, max / ranges.size());
    Statement next(m_impl->db,
                   "SELECT sc.candidate_id, c.address FROM source_candidates sc JOIN candidates c "
                   "ON c.id = sc.candidate_id WHERE sc.source_id = ?1 AND sc.candidate_id >= ?2 "
                   "ORDER BY sc.candidate_id LIMIT 1");
    std::unordered_set<std::string> taken;
    for (const Range& range : ranges) {
        const std::int64_t span = range.last - range.first + 1;
        std::int64_t from = range.first;
        for (std::size_t k = 0; k < part && result.size() < max; ++k) {
            const std::int64_t step =
                range.first + span * static_cast<std::int64_t>(k) / static_cast<std::int64_t>(part);
            if (!next.bind(1, range.source).bind(2, std::max(step, from)).step()) {
                next.reset();
                break;
            }
            from = next.integer(0) + 1;
            std::string address = next.text(1);
            next.reset();
            if (taken.insert(address).second)
                result.push_back(std::move(address));
        }
    }
    return result;
}

std::size_t Store::forgetUnseenSince(TimePoint seenSince, TimePoint unlistedSince)
{
    Transaction transaction(m_impl->db);
    // A working proxy (its last check passed) stays while it works, whoever listed it.
    Statement forget(
        m_impl->db,
        "DELETE FROM candidates WHERE last_seen < max(?1, ?2) AND NOT (last_ok IS "
        "NOT NULL AND failures = 0) AND (last_seen < ?1 OR (last_ok IS NULL AND NOT "
        "EXISTS (SELECT 1 FROM source_candidates WHERE candidate_id = candidates.id)))");
    forget.bind(1, seenSince).bind(2, unlistedSince).run();
    const auto removed = static_cast<std::size_t>(sqlite3_changes(m_impl->db));
    // Recounting reads every link; without a candidate forgotten, the counts stand.
    if (removed > 0) {
        m_impl->exec("UPDATE sources SET candidate_count = (SELECT count(*) FROM "
                     "source_candidates WHERE source_id = sources.id)");
        m_impl->exec("DELETE FROM tamperers WHERE NOT EXISTS (SELECT 1 FROM candidates WHERE "
                     "candidates.address = tamperers.address AND candidates.port = "
                     "tamperers.port)");
    }
    transaction.commit();
    return removed;
}

std::size_t Store::deferNewChecks(std::int64_t sourceId, std::size_t allowance, TimePoint now,
                                  TimePoint until)
{
    Statement defer(m_impl->db,
                    "UPDATE candidates SET next_check = ?4 WHERE id IN (SELECT c.id FROM "
                    "source_candidates s JOIN candidates c ON c.id = s.candidate_id WHERE "
                    "s.source_id = ?1 AND c.last_check IS NULL AND c.next_check <= ?3 AND NOT "
                    "EXISTS (SELECT 1 FROM source_candidates o WHERE o.candidate_id = c.id AND "
                    "o.source_id <> ?1) ORDER BY c.id LIMIT -1 OFFSET ?2)");
    defer.bind(1, sourceId)
        .bind(2, static_cast<std::int64_t>(allowance))
        .bind(3, now)
        .bind(4, until)
        .run();
    return static_cast<std::size_t>(sqlite3_changes(m_impl->db));
}

std::vector<DueCandidate> Store::takeDue(TimePoint now, std::size_t max,
                                         const std::unordered_set<std::int64_t>& exclude) const
{
    Statement s(m_impl->db,
                "SELECT id, address, port, type, country FROM candidates WHERE next_check <= ? "
                "ORDER BY next_check, id");
    s.bind(1, now);
    return dueCandidates(s, max, exclude);
}

std::vector<DueCandidate> Store::takeStale(const std::string& country, TimePoint freshSince,
                                           std::size_t max,
                                           const std::unordered_set<std::int64_t>& exclude) const
{
    // Never-checked first, then those that worked most recently: the likeliest to work again.
    Statement s(m_impl->db,
                std::string("SELECT id, address, port, type, country FROM candidates WHERE "
                            "country = ? AND (last_check IS NULL OR last_check < ?) AND NOT ") +
                    std::string(Banned) +
                    " ORDER BY last_check IS NOT NULL, last_ok DESC, failures, id");
    s.bind(1, country).bind(2, freshSince);
    return dueCandidates(s, max, exclude);
}

void Store::forget(std::int64_t id)
{
    Statement s(m_impl->db, "DELETE FROM candidates WHERE id = ?");
    s.bind(1, id).run();
}

void Store::makeAllDue()
{
    m_impl->exec("UPDATE candidates SET next_check = 0");
}

void Store::makeDue(const Candidate& candidate)
{
    Statement s(m_impl->db,
                "UPDATE candidates SET next_check = 0 WHERE address = ? AND port = ? AND type = ?");
    s.bind(1, candidate.address)
        .bind(2, std::int64_t{candidate.port})
        .bind(3, static_cast<std::int64_t>(candidate.type))
        .run();
}

void Store::recordChecks(const std::vector<CheckRecord>& records, const CheckPolicy& policy)
{
    if (records.empty())
        return;
    Transaction transaction(m_impl->db);
    const std::string banEnd(BanEnd);
    // Expressions on the right see the row as it was: failures is the count before this check.
    // A proxy found making up plain answers stays found while HTTPS goes unchecked.
    Statement ok(m_impl->db,
                 "UPDATE candidates SET last_check = ?1, last_ok = ?1, failures = 0, "
                 "ready_to_send_ms = ?2, total_ms = ?3, exit_address = ?4, anonymity = ?5, "
                 "country = CASE WHEN ?6 = '' THEN country ELSE ?6 END, next_check = max(?7, " +
                     banEnd +
                     "), exit_verified = ?9, tls = ?10, plain_forged = CASE WHEN ?10 = ?12 THEN "
                     "plain_forged ELSE ?11 END WHERE id = ?8");
    // A failing candidate backs off by the service's one rule (doubledWait in Backoff.h): the
    // refresh, doubled for each failure in a row after the first, up to maxBackoff refreshes. The
    // inner min only keeps the shift defined.
    Statement failed(m_impl->db, "UPDATE candidates SET last_check = ?1, failures = failures + 1, "
                                 "next_check = max(?1 + ?2 * min(1 << min(failures, 30), ?3), " +
                                     banEnd + "), tls = ?5 WHERE id = ?4");
    // Nobody could judge it: not a failure, and not checked again before the next refresh.
    Statement postponed(m_impl->db,
                        "UPDATE candidates SET next_check = max(?1, " + banEnd + ") WHERE id = ?2");
    // A proxy that tampered is out under every type it was found as, and none of them is checked
    // again before the ban ends: a passing check of another type in the meantime proves nothing
    // about the next connection. A ban that has run out ends when one of them passes.
    Statement ban(m_impl->db, "INSERT INTO tamperers(address, port, until) SELECT address, port, "
                              "?2 FROM candidates WHERE id = ?1 ON CONFLICT(address, port) DO "
                              "UPDATE SET until = max(until, excluded.until)");
    Statement holdBanned(m_impl->db,
                         "UPDATE candidates SET next_check = max(next_check, ?2), "
                         "exit_verified = 0 WHERE (address, port) = (SELECT address, port FROM "
                         "candidates WHERE id = ?1)");
    Statement unban(m_impl->db, "DELETE FROM tamperers WHERE until <= ?2 AND (address, port) = "
                                "(SELECT address, port FROM candidates WHERE id = ?1)");
    for (const auto& r : records) {
        const auto& o = r.outcome;
        if (o.inconclusive) {
            postponed.bind(1, r.checkedAt + policy.refresh).bind(2, r.id).run();
        } else if (o.works) {
            ok.bind(1, r.checkedAt)
                .bind(2, static_cast<std::int64_t>(o.readyToSendTime.count()))
                .bind(3, static_cast<std::int64_t>(o.totalTime.count()))
                .bind(4, o.exitAddress)
                .bind(5, static_cast<std::int64_t>(o.anonymity))
                .bind(6, r.country)
                .bind(7, r.checkedAt + policy.recheckWorking)
                .bind(8, r.id)
                .bind(9, std::int64_t{o.exitVerified})
                .bind(10, static_cast<std::int64_t>(o.tls))
                .bind(11, std::int64_t{o.plainForged})
                .bind(12, static_cast<std::int64_t>(TlsResult::NotChecked))
                .run();
            unban.bind(1, r.id).bind(2, r.checkedAt).run();
        } else {
            failed.bind(1, r.checkedAt)
                .bind(2, static_cast<std::int64_t>(policy.refresh.count()))
                .bind(3, static_cast<std::int64_t>(policy.maxBackoff))
                .bind(4, r.id)
                .bind(5, static_cast<std::int64_t>(o.tls))
                .run();
            if (o.tls == TlsResult::Tampered) {
                const TimePoint until = r.checkedAt + limits::TamperedBackoff;
                ban.bind(1, r.id).bind(2, until).run();
                holdBanned.bind(1, r.id).bind(2, until).run();
            }
        }
    }
    transaction.commit();
}

std::vector<WorkingProxy> Store::working(TimePoint freshSince, unsigned failuresLimit) const
{
    Statement s(m_impl->db,
                "SELECT address, port, type, country, anonymity, total_ms, last_ok, exit_verified, "
                "tls, plain_forged FROM candidates WHERE last_ok >= ? AND failures < ? AND "
                "country <> '' AND NOT " +
                    std::string(Banned));
    s.bind(1, freshSince).bind(2, std::int64_t{failuresLimit});
    std::vector<WorkingProxy> result;
    while (s.step()) {
        auto candidate = candidateFrom(s, 0);
        const auto anonymity = anonymityFrom(s.integer(4));
        std::string country = s.text(3);
        if (!candidate || !anonymity || !countryCodeValid(country))
            continue;
        WorkingProxy p;
        p.candidate = std::move(*candidate);
        p.country = std::move(country);
        p.anonymity = *anonymity;
        p.totalTime = std::chrono::milliseconds(s.integer(5));
        p.lastOk = fromSeconds(s.integer(6));
        p.verified = s.integer(7) != 0;
        p.tls = static_cast<TlsResult>(s.integer(8));
        p.plainForged = s.integer(9) != 0;
        result.push_back(std::move(p));
    }
    return result;
}

namespace {

// One read of every candidate gives the totals and, given freshSince, each country's progress.
StoreCounts countsIn(sqlite3* db, TimePoint now, std::optional<TimePoint> freshSince)
{
    if (!freshSince) {
        // Proxies, not candidates: one held out is counted once whatever types it was found as.
        Statement s(db, "SELECT count(*), count(last_check), sum(next_check <= ?), "
                        "(SELECT count(*) FROM tamperers) FROM candidates");
        s.bind(1, now);
        s.step();
        StoreCounts counts;
        counts.candidates = static_cast<std::size_t>(s.integer(0));
        counts.everChecked = static_cast<std::size_t>(s.integer(1));
        counts.due = static_cast<std::size_t>(s.integer(2));
        counts.tlsTampered = static_cast<std::size_t>(s.integer(3));
        return counts;
    }
    Statement s(db, "SELECT country, count(*), count(last_check), sum(next_check <= ?1), "
                    "sum(next_check <= ?1 AND (last_check IS NULL OR last_check < ?2)) "
                    "FROM candidates GROUP BY country");
    s.bind(1, now).bind(2, *freshSince);
    StoreCounts counts;
    counts.byCountry = true;
    while (s.step()) {
        const auto candidates = static_cast<std::size_t>(s.integer(1));
        counts.candidates += candidates;
        counts.everChecked += static_cast<std::size_t>(s.integer(2));
        counts.due += static_cast<std::size_t>(s.integer(3));
        std::string country = s.text(0);
        if (countryCodeValid(country) && !country.empty())
            counts.countries.emplace(
                std::move(country),
                CountryProgress{candidates, static_cast<std::size_t>(s.integer(4))});
    }
    // Proxies, not candidates: one held out is counted once whatever types it was found as.
    Statement tampered(db, "SELECT count(*) FROM tamperers");
    tampered.step();
    counts.tlsTampered = static_cast<std::size_t>(tampered.integer(0));
    return counts;
}

} // namespace

StoreCounts Store::counts(TimePoint now, std::optional<TimePoint> freshSince) const
{
    return countsIn(m_impl->db, now, freshSince);
}

CountryProgress Store::countryProgress(const std::string& country, TimePoint now,
                                       TimePoint freshSince) const
{
    Statement s(m_impl->db, "SELECT count(*), sum(next_check <= ?2 AND (last_check IS NULL OR "
                            "last_check < ?3)) FROM candidates WHERE country = ?1");
    s.bind(1, country).bind(2, now).bind(3, freshSince);
    s.step();
    return CountryProgress{static_cast<std::size_t>(s.integer(0)),
                           static_cast<std::size_t>(s.integer(1))};
}

StoreReader::StoreReader(const std::filesystem::path& file)
{
    if (sqlite3_open_v2(file.c_str(), &m_db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        std::string text = m_db ? sqlite3_errmsg(m_db) : "out of memory";
        sqlite3_close(m_db);
        throw StoreError(file.string() + ": " + text);
    }
    sqlite3_busy_timeout(m_db, static_cast<int>(limits::StoreBusyTimeout.count()));
    // Its reads go through the whole state once each: a cache would only add to the memory.
    sqlite3_exec(m_db, "PRAGMA cache_size=-256", nullptr, nullptr, nullptr);
}

StoreReader::~StoreReader()
{
    sqlite3_close(m_db);
}

StoreCounts StoreReader::counts(TimePoint now, std::optional<TimePoint> freshSince) const
{
    return countsIn(m_db, now, freshSince);
}

std::unique_ptr<Store> openState(const std::filesystem::path& file, TimePoint now,
                                 std::optional<std::filesystem::path>& damagedMovedTo)
{
    try {
        return std::make_unique<Store>(file);
    } catch (const StoreError& e) {
        if (e.kind() != StoreError::Kind::Damaged)
            throw;
    }
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    std::filesystem::path aside = file;
    aside += std::string(".damaged-") + stamp;
    std::filesystem::rename(file, aside);
    // The log belongs to the damaged file; the shared-memory index is rebuilt from it.
    std::error_code ignored;
    std::filesystem::path wal = file, walAside = aside, shm = file;
    wal += "-wal";
    walAside += "-wal";
    shm += "-shm";
    if (std::filesystem::exists(wal, ignored))
        std::filesystem::rename(wal, walAside);
    std::filesystem::remove(shm, ignored);
    damagedMovedTo = aside;
    return std::make_unique<Store>(file);
}

} // namespace tessivar::service
