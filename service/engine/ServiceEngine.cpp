#include "ServiceEngine.h"

#include "AddressPolicy.h"
#include "Backoff.h"
#include "CandidateScan.h"
#include "ServiceLimits.h"

#include <algorithm>
#include <limits>
#include <malloc.h>
#include <unordered_map>

namespace tessivar::service {

namespace {

using SteadyClock = std::chrono::steady_clock;

} // namespace

ServiceEngine::ServiceEngine(EngineSettings settings, EngineNetwork& network, Store& store,
                             const Clock& clock, EngineHooks hooks)
    : m_settings(std::move(settings)), m_network(network), m_store(store), m_clock(clock),
      m_hooks(std::move(hooks)), m_wallAtStart(clock.now()),
      m_monotonicAtStart(clock.monotonicNow()), m_worker([&network] { network.wakeup(); })
{
    m_policy.recheckWorking = limits::RecheckWorking;
    m_policy.refresh = m_settings.refresh;
    m_policy.maxBackoff = limits::MaxFailureBackoff;
    syncSources();
    if (m_settings.listsDir)
        m_listFiles.emplace(*m_settings.listsDir);
    try {
        m_reader = std::make_unique<StoreReader>(m_store.file());
    } catch (const StoreError&) {
        // Counted on the loop then, as the engine's own connection can still read.
    }
}

void ServiceEngine::syncSources()
{
    std::vector<SourceRecord> records;
    try {
        records = m_store.syncSources(m_settings.sources);
    } catch (const StoreError& e) {
        storeFailed(e);
        return;
    }
    m_sourcesSynced = true;
    for (const SourceSpec& spec : m_settings.sources)
        for (const SourceRecord& record : records)
            if (record.url == spec.url && !m_sources.contains(record.id)) {
                SourceState& state = m_sources[record.id];
                state.places.urls = spec.urls();
                state.places.errors.resize(state.places.urls.size());
                state.label = spec.label;
                state.failuresInRow = record.lastError.empty() ? 0 : 1;
                m_anySourceFetched = m_anySourceFetched || record.lastSuccess.has_value();
            }
    restorePlaces(records);
    storeWritten();
}

void ServiceEngine::restorePlaces(const std::vector<SourceRecord>& records)
{
    std::vector<PlaceFailure> failures;
    try {
        failures = m_store.placeFailures();
    } catch (const StoreError&) {
        return; // every place is tried again
    }
    const TimePoint now = stateNow();
    std::optional<TimePoint> latestFailure;
    bool everyoneFailed = !records.empty();
    bool anySeenElsewhere = false;
    for (const SourceRecord& record : records) {
        const auto found = m_sources.find(record.id);
        if (found == m_sources.end())
            continue;
        SourceState& state = found->second;
        SourcePlaces& places = state.places;
        places.ended = record.lastFetch.has_value();
        places.failed = !record.lastError.empty();
        places.everRead = record.lastSuccess.has_value();
        std::vector<bool> failedInTry(places.urls.size());
        std::optional<TimePoint> lastFailure;
        bool seenElsewhere = false; // failed under another network, fetch proxy or settings
        for (const PlaceFailure& f : failures) {
            if (f.sourceId != record.id || f.place >= places.urls.size() ||
                places.urls[f.place] != f.url)
                continue;
            seenElsewhere = seenElsewhere || f.situation != m_settings.fetchSituation;
            places.errors[f.place] = f.error;
            failedInTry[f.place] = !record.lastFetch || f.at > *record.lastFetch;
            if (failedInTry[f.place] && (!lastFailure || f.at > *lastFailure))
                lastFailure = f.at;
        }
        // A try that a stop cut off goes on with the first place it had not found failing.
        while (state.resumeAt < failedInTry.size() && failedInTry[state.resumeAt])
            ++state.resumeAt;
        TimePoint failedAt = record.lastFetch.value_or(now);
        if (state.resumeAt == places.urls.size()) {
            // Every place failed, but the stop came before the source's own failure was kept.
            state.resumeAt = 0;
            places.ended = places.failed = true;
            state.failuresInRow = std::max(state.failuresInRow, 1u);
            failedAt = lastFailure.value_or(now);
        }
        everyoneFailed = everyoneFailed && places.failed;
        if (!places.failed)
            continue;
        if (seenElsewhere) {
            // What failed there tells nothing of here: every place is asked again at once.
            state.resumeAt = 0;
            anySeenElsewhere = true;
            if (!m_settings.once) {
                state.retryAt = m_clock.monotonicNow();
                places.nextAttempt = shown(*state.retryAt);
            }
            continue;
        }
        if (!latestFailure || failedAt > *latestFailure)
            latestFailure = failedAt;
        if (m_settings.once)
            continue;
        // The retry the earlier run would have made, but a stored failure is only a hint: never
        // trusted for longer than the first retry wait, as a search would not trust a failure
        // of its own run for longer either.
        TimePoint next = std::min(failedAt + retryDelay(state.failuresInRow),
                                  failedAt + limits::SourceRetryFirst);
        if (record.retryNotBefore && *record.retryNotBefore > next)
            next = *record.retryNotBefore;
        state.retryAt = m_clock.monotonicNow() + std::max(next - now, TimePoint::duration(0));
        places.nextAttempt = shown(*state.retryAt);
    }
    // A search right after a start does not undo that wait by asking every source again.
    if (everyoneFailed && !anySeenElsewhere && latestFailure && *latestFailure <= now)
        m_lastAskedAttempt = m_clock.monotonicNow() - (now - *latestFailure);
}

std::map<std::int64_t, SourcePlaces> ServiceEngine::places() const
{
    std::map<std::int64_t, SourcePlaces> all;
    for (const auto& [id, state] : m_sources)
        all.emplace(id, state.places);
    return all;
}

TimePoint ServiceEngine::freshSince() const
{
    // A --once round checks every candidate again; a running service serves what is fresh.
    if (m_settings.once)
        return m_roundStartedState;
    return stateNow() - m_settings.maxAge;
}

std::set<std::string, std::less<>> ServiceEngine::countriesChecking() const
{
    std::set<std::string, std::less<>> countries;
    for (const auto& country : m_held.countriesUnderWay())
        countries.insert(country);
    for (const auto& [id, country] : m_inFlight)
        countries.insert(country);
    for (const DueCandidate& due : m_queue)
        countries.insert(due.country);
    countries.erase(std::string());
    return countries;
}

bool ServiceEngine::storeAvailable() const
{
    return m_storeTrouble.mayTry(m_clock.monotonicNow());
}

void ServiceEngine::storeFailed(const StoreError& error)
{
    // A --once run has nobody to serve from memory: it ends and says why.
    if (error.kind() != StoreError::Kind::Unwritable || m_settings.once)
        throw error;
    if (m_storeTrouble.failed(error.what(), m_clock.monotonicNow()))
        log(std::string("无法写入状态数据库（磁盘已满或目录只读？）：") + error.what() +
            "。列表继续由内存提供，稍后重试");
    m_dirty = true; // the status page tells
}

void ServiceEngine::storeWritten()
{
    // A small write may fit where a source's answer does not: the trouble ends once every write
    // that failed is in, and is said to end once.
    if (m_resultsFailed || std::any_of(m_sourceWrites.begin(), m_sourceWrites.end(),
                                       [](const SourceWrite& w) { return w.failedBefore; }))
        return;
    if (!m_storeTrouble.written())
        return;
    log("状态数据库又可以写入了");
    m_dirty = true;
}

void ServiceEngine::log(const std::string& line) const
{
    if (m_hooks.log)
        m_hooks.log(line);
}

TimePoint ServiceEngine::stateNow() const
{
    return m_wallAtStart +
           std::chrono::floor<std::chrono::seconds>(m_clock.monotonicNow() - m_monotonicAtStart);
}

TimePoint ServiceEngine::shown(Clock::Monotonic at) const
{
    return m_clock.now() + std::chrono::floor<std::chrono::seconds>(at - m_clock.monotonicNow());
}

ServiceStatus ServiceEngine::status() const
{
    ServiceStatus s;
    s.version = m_settings.version;
    s.sources = m_store.sources();
    s.places = places();
    s.database = m_hooks.database ? m_hooks.database() : m_settings.database;
    s.fetchProxy = m_settings.fetchProxy;
    const StoreCounts& counts = m_counts;
    s.candidates = counts.candidates;
    s.everChecked = counts.everChecked;
    s.due = counts.due;
    s.inFlight = m_inFlight.size();
    s.checkedThisRound = m_roundChecked;
    s.roundTotal = std::max(m_roundTotal, m_roundChecked);
    s.storeProblem = m_storeTrouble.problem;
    s.listsProblem = m_listsTrouble.problem;
    if (m_roundStarted)
        s.roundStarted = shown(*m_roundStarted);
    if (m_nextRound)
        s.nextRound = shown(*m_nextRound);
    s.judges = m_judges;
    s.tlsTampered = counts.tlsTampered;
    s.countries = counts.countries;
    for (const auto& [country, exact] : m_exact)
        s.countries[country] = exact.progress;
    s.checking = countriesChecking();
    s.tlsCheckOff = m_settings.tlsCheckOff;
    s.roundChecks = m_lastRoundChecks;
    for (const auto& [country, checks] : m_roundChecks)
        s.roundChecks[country] = checks;
    return s;
}

std::shared_ptr<const ListSnapshot> ServiceEngine::snapshotNow()
{
    // Nothing runs yet, so nothing waits for the count.
    m_counts = m_store.counts(stateNow(), freshSince());
    return makeSnapshot();
}

std::shared_ptr<const ListSnapshot> ServiceEngine::makeSnapshot()
{
    const TimePoint now = stateNow();
    return std::make_shared<const ListSnapshot>(
        m_store.working(now - m_settings.maxAge, limits::ServedAfterFailures), m_clock.now(),
        status());
}

std::shared_ptr<const ListSnapshot> ServiceEngine::rebuild(WriteLists files)
{
    flushResults();
    m_lastBuild = SteadyClock::now();
    std::shared_ptr<const ListSnapshot> snapshot;
    try {
        snapshot = makeSnapshot();
    } catch (const StoreError& e) {
        // The lists already published stay served.
        storeFailed(e);
        return nullptr;
    }
    countInBackground();
    m_dirty = false;
    m_heldFound = false;
    if (m_hooks.publish)
        m_hooks.publish(snapshot);
    if (listFilesDue(files))
        writeLists(*snapshot);
    return snapshot;
}

// Written at most every ListFilesInterval; after a failure, when its back-off has passed.
bool ServiceEngine::listFilesDue(WriteLists files) const
{
    if (!m_listFiles)
        return false;
    if (!m_listsTrouble.problem.empty())
        return m_listsTrouble.mayTry(m_clock.monotonicNow());
    if (files == WriteLists::Now)
        return true;
    // A --once round writes its lists when its checks have ended, never halfway.
    return !m_settings.once && (!m_lastListFiles || m_clock.monotonicNow() - *m_lastListFiles >=
                                                        limits::ListFilesInterval);
}

void ServiceEngine::countInBackground()
{
    if (m_counting.valid()) {
        m_countAgain = true;
        return;
    }
    const TimePoint now = stateNow();
    // Each country's progress costs about three times the totals: counted less often.
    std::optional<TimePoint> fresh;
    if (SteadyClock::now() - m_lastCountryCount >= limits::CountryCountInterval) {
        m_lastCountryCount = SteadyClock::now();
        fresh = freshSince();
    }
    m_countingIndex = ++m_countsBegun;
    if (!m_reader) {
        try {
            takeCount(m_store.counts(now, fresh));
        } catch (const StoreError&) {
            return; // the counts shown stay as they were
        }
        if (m_roundTotalPending)
            m_roundTotal = m_roundTotalFrom + m_counts.due;
        m_roundTotalPending = false;
        return;
    }
    // After every list waiting to be read: a count for the status page can wait.
    m_counting =
        m_worker.post([reader = m_reader.get(), now, fresh] { return reader->counts(now, fresh); },
                      std::numeric_limits<std::size_t>::max());
}

void ServiceEngine::takeCounts()
{
    if (!m_counting.valid() ||
        m_counting.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        return;
    const bool stale = m_countAgain;
    m_countAgain = false;
    try {
        StoreCounts counts = m_counting.get();
        const std::size_t due = counts.due;
        takeCount(std::move(counts));
        if (m_roundTotalPending && !stale) {
            m_roundTotal = m_roundTotalFrom + due;
            m_roundTotalPending = false;
        }
    } catch (const StoreError&) {
        // The counts shown stay as they were; the next rebuild counts again.
    }
    if (stale)
        countInBackground();
}

void ServiceEngine::takeCount(StoreCounts counts)
{
    if (counts.byCountry)
        std::erase_if(m_exact,
                      [this](const auto& e) { return e.second.countsBegun < m_countingIndex; });
    else
        counts.countries = m_counts.countries;
    // A change shows on the status page without waiting for other news.
    if (!(counts == m_counts))
        m_dirty = true;
    m_counts = std::move(counts);
}

void ServiceEngine::countExactly()
{
    m_counts = m_store.counts(stateNow(), freshSince());
    m_exact.clear();
    m_lastCountryCount = SteadyClock::now();
}

void ServiceEngine::writeLists(const ListSnapshot& snapshot)
{
    m_lastListFiles = m_clock.monotonicNow();
    try {
        m_listFiles->write(snapshot);
    } catch (const std::exception& e) {
        // The files written before stay as they were, and the lists are still served from memory.
        if (m_listsTrouble.failed(e.what(), m_clock.monotonicNow()))
            log(std::string("无法写出列表文件：") + e.what() + "。稍后重试");
        m_dirty = true; // the status page tells
        return;
    }
    if (m_listsTrouble.written()) {
        log("列表文件又可以写出了");
        m_dirty = true;
    }
}

void ServiceEngine::stop()
{
    m_stop = true;
    m_network.wakeup();
}

void ServiceEngine::checkHeldCountry(const std::string& country)
{
    m_held.request(country);
    m_network.wakeup();
}

void ServiceEngine::run()
{
    // A turn that ended writing results or rebuilding the lists leaves the next part of a
    // source's write to the turn after, so that the two never add up to one long stall.
    bool writesWait = false;
    while (!m_stop) {
        takeHeldCountries();
        const Clock::Monotonic at = m_clock.monotonicNow();
        // Checks that have not drained by the next refresh go on within the next round; the
        // sources are fetched on time regardless.
        if (!m_settings.once && m_phase == Phase::Checking && m_nextRound && at >= *m_nextRound)
            finishRound();
        if (!m_sourcesSynced && storeAvailable())
            syncSources();
        if (m_phase == Phase::Idle && m_sourcesSynced && (!m_nextRound || at >= *m_nextRound))
            startRound();
        if (!m_settings.once) {
            fetchDueRetries();
            if (m_hooks.everyTurn)
                m_hooks.everyTurn(m_network);
        }
        takeReads();
        if (!writesWait)
            writeSources();
        writesWait = false;
        refill(stateNow());
        dispatch();
        // With lists still to write the loop only looks at the transfers and goes on writing.
        m_network.runOnce(firstWriteReady() ? std::chrono::milliseconds(0) : limits::EngineWait);
        takeCounts();

        if (m_results.size() >= limits::ResultBatch) {
            flushResults();
            writesWait = true;
        }
        const auto sinceBuild = SteadyClock::now() - m_lastBuild;
        // List files that could not be written are tried again when their back-off has passed.
        const bool listsRetry =
            !m_listsTrouble.problem.empty() && listFilesDue(WriteLists::WhenDue);
        if (((m_dirty || listsRetry) && sinceBuild >= limits::SnapshotInterval) ||
            (m_heldFound && sinceBuild >= limits::HeldSnapshotInterval) ||
            sinceBuild >= limits::SnapshotAtLeastEvery) {
            rebuild(WriteLists::WhenDue);
            writesWait = true;
        }
        if (roundFinished()) {
            finishRound();
            if (m_settings.once)
                return;
        }
    }
    // A source's answer half written is fetched again after a restart; the results it held are
    // not.
    if (fetchWriteOpen())
        dropFetchWrite(m_sourceWrites.front());
    flushResults();
    if (m_settings.once)
        endInterrupted();
}

void ServiceEngine::endInterrupted()
{
    m_interrupted = true;
    // Before the fetches ended no country's checks could have; nothing is written.
    if (!m_listFiles || m_phase == Phase::Idle || m_phase == Phase::Fetching)
        return;
    std::shared_ptr<const ListSnapshot> snapshot;
    try {
        // Exact figures, not the last count: a country is written only when it is done.
        countExactly();
        snapshot = makeSnapshot();
    } catch (const StoreError& e) {
        log(std::string("无法读取状态数据库：") + e.what());
        return;
    }
    const ServiceStatus& status = snapshot->status();
    m_lastListFiles = m_clock.monotonicNow();
    try {
        m_listFiles->write(*snapshot, [&status](std::string_view country) {
            if (status.checking.contains(country))
                return false;
            const auto progress = status.countries.find(country);
            return progress == status.countries.end() || progress->second.unchecked == 0;
        });
    } catch (const std::exception& e) {
        log(std::string("无法写出列表文件: ") + e.what());
    }
}

void ServiceEngine::startRound()
{
    const TimePoint now = stateNow();
    m_phase = Phase::Fetching;
    ++m_roundNumber;
    m_roundStarted = m_clock.monotonicNow();
    m_roundStartedState = now;
    m_nextRound = *m_roundStarted + m_settings.refresh;
    m_sourcesFetched = 0;
    m_sourcesTried = 0;
    m_roundChecked = 0;
    m_roundWorking = 0;
    m_lastRoundChecks = std::exchange(m_roundChecks, {});
    m_roundTotal = 0;
    m_roundTotalPending = false;

    // The target is asked directly once per round, alongside the fetches.
    m_profilePending = true;
    m_network.profileTarget([this](TargetProfile profile) {
        std::size_t answered = 0;
        for (const auto& judge : profile.judges) {
            if (judge.answered)
                ++answered;
            else
                log("检查目标 " + judge.url + " 不能直接访问（" + judge.failure + "），本轮不用它");
        }
        if (answered == 0)
            log("没有检查目标能直接访问，本轮无法判断代理是否可用");
        else if (!profile.anyEchoes())
            log("没有检查目标回显请求头，本轮不判断匿名程度");
        if (profile.tlsChecked && !profile.tlsAnswered)
            log("直接访问 TLS 检查目标未通过（" + profile.tlsFailure +
                "），本轮不检查 HTTPS，不把新的代理列为 https");
        m_judges = profile;
        m_profilePending = false;
        m_profiled = true;
        // Checks answered before it end in this call: the engine is ready for them.
        m_network.setProfile(std::move(profile));
        profileEnded();
    });

    for (const auto& source : m_store.sources()) {
        if (source.retryNotBefore && *source.retryNotBefore > now)
            continue;
        if (!m_settings.once && source.lastFetch &&
            *source.lastFetch + m_settings.refresh > now + limits::FetchSlack)
            continue;
        // Also in --once runs, which a timer may start every few minutes.
        if (stalenessOf(source) != SourceStaleness::Fresh && source.lastFetch &&
            *source.lastFetch + limits::StaleFetchEvery > now + limits::FetchSlack)
            continue;
        const auto state = m_sources.find(source.id);
        if (state == m_sources.end() || state->second.inFlight)
            continue;
        // A failure an earlier run kept waits for its retry, not for this round.
        if (state->second.retryAt && *state->second.retryAt > m_clock.monotonicNow())
            continue;
        fetchSource(source, true);
    }
    if (m_fetchesPending == 0)
        fetchEnded();
}

void ServiceEngine::fetchSource(const SourceRecord& source, bool inRound)
{
    SourceState& state = m_sources.at(source.id);
    state.inFlight = true;
    state.retryAt.reset();
    state.places.nextAttempt.reset();
    if (inRound) {
        ++m_fetchesPending;
        ++m_sourcesTried;
    } else {
        ++m_fetchesOutsideRound;
    }
    const std::size_t first = std::exchange(state.resumeAt, 0);
    m_dirty = true; // the place being tried shows
    fetchPlace(source, first < state.places.urls.size() ? first : 0, inRound);
}

void ServiceEngine::fetchPlace(const SourceRecord& source, std::size_t place, bool inRound)
{
    SourceState& state = m_sources.at(source.id);
    state.places.trying = place;
    SourceRequest request{state.places.urls.at(place), {}, {}};
    // Validators belong to the place that gave them; another host knows nothing of them.
    if (place == state.places.answered.value_or(0)) {
        request.etag = source.etag;
        request.lastModified = source.lastModified;
    }
    m_network.fetch(request, [this, source, place, inRound](SourceResult result) {
        placeFetched(source, place, inRound, std::move(result));
    });
}

void ServiceEngine::placeFetched(const SourceRecord& source, std::size_t place, bool inRound,
                                 SourceResult result)
{
    SourceState& state = m_sources.at(source.id);
    // Written between turns of the loop, so that the transfers in flight are not kept waiting
    // while a long list goes into the store.
    SourceWrite write;
    write.sourceId = source.id;
    write.inRound = inRound;
    write.status = result.status;
    write.at = stateNow();
    switch (result.status) {
    case SourceResult::Status::Fetched: {
        const std::size_t bodySize = result.body.size();
        // Reading a long list takes longer than the loop may stop for: it is read beside it, and
        // the shortest lists first, so that as many sources as can be are stored soonest; which
        // countries a list holds is known only once it was read. Whether the place answered at
        // all is known then too: a page without a single candidate is not the list.
        write.reading = m_worker.post(
            [body = std::move(result.body), label = state.label, countryOf = m_hooks.countryOf,
             allowPrivate = m_settings.allowPrivateAddresses] {
                ReadList list;
                list.candidates = extractCandidates(body, label, limits::MaxCandidatesPerSource);
                list.anyFound = !list.candidates.empty();
                std::erase_if(list.candidates, [allowPrivate](const Candidate& c) {
                    return !mayContact(c.address, c.port, allowPrivate);
                });
                list.contentHash = candidatesHash(list.candidates);
                std::unordered_map<std::string, std::uint32_t> index;
                list.countryIndex.reserve(list.candidates.size());
                for (const Candidate& c : list.candidates) {
                    std::string country = countryOf ? countryOf(c.address) : std::string();
                    const auto [it, added] = index.try_emplace(
                        country, static_cast<std::uint32_t>(list.countries.size()));
                    if (added)
                        list.countries.push_back(std::move(country));
                    list.countryIndex.push_back(it->second);
                }
                // What reading took goes back to the system rather than adding to the peak.
                ::malloc_trim(0);
                return list;
            },
            bodySize);
        write.etag = result.etag;
        write.lastModified = result.lastModified;
        m_placeReads.push_back(PlaceRead{source, place, std::move(write), result.contentType});
        return;
    }
    case SourceResult::Status::NotModified:
        placeEnded(source, place, std::move(write), {});
        return;
    case SourceResult::Status::RetryLater: {
        // Asked to come back later: not before the time it names, within its bound, and without
        // one not before the next refresh, so a busy site is asked at most once per refresh.
        const std::chrono::seconds asked =
            result.retryAfter
                ? std::min(std::chrono::duration_cast<std::chrono::seconds>(*result.retryAfter),
                           std::chrono::seconds(limits::MaxRetryAfter))
                : std::chrono::duration_cast<std::chrono::seconds>(m_settings.refresh);
        state.retryAfter = std::max(state.retryAfter.value_or(std::chrono::seconds(0)), asked);
        break;
    }
    case SourceResult::Status::Failed:
        break;
    }
    placeEnded(source, place, std::move(write), result.failure);
}

namespace {

// What a place that answered 200 without a candidate sent, as the status page shows it: its
// content type as sent, bounded and printable.
std::string noCandidatesError(const std::string& contentType)
{
    std::string shown;
    for (char c : contentType.substr(0, limits::MaxShownContentType))
        shown += c >= 0x20 && c < 0x7f ? c : '?';
    if (contentType.size() > limits::MaxShownContentType)
        shown += "…";
    return "无候选（" + (shown.empty() ? std::string("未说明内容类型") : shown) + "）";
}

} // namespace

void ServiceEngine::takeReads()
{
    for (auto it = m_placeReads.begin(); it != m_placeReads.end();) {
        if (!readEnded(it->write)) {
            ++it;
            continue;
        }
        PlaceRead read = std::move(*it);
        it = m_placeReads.erase(it);
        std::string failure;
        // A list of addresses the service may not contact is still the list.
        if (!read.write.list.anyFound) {
            read.write.status = SourceResult::Status::Failed;
            failure = noCandidatesError(read.contentType);
        }
        placeEnded(read.source, read.place, std::move(read.write), failure);
    }
}

void ServiceEngine::placeEnded(const SourceRecord& source, std::size_t place, SourceWrite write,
                               const std::string& failure)
{
    const TimePoint now = stateNow();
    const bool inRound = write.inRound;
    SourceState& state = m_sources.at(source.id);
    SourcePlaces& places = state.places;
    const bool answered = write.status == SourceResult::Status::Fetched ||
                          write.status == SourceResult::Status::NotModified;
    places.errors.at(place) = answered ? std::string() : failure;
    // Kept as it happens: a service started again after a stop goes on from here. A write that
    // fails costs only that: the places are tried again from the first after a restart.
    writeOutsideFetch([this, id = source.id, answered, place, url = places.urls.at(place), failure,
                       now, situation = m_settings.fetchSituation] {
        if (answered)
            m_store.clearPlaceFailures(id);
        else
            m_store.recordPlaceFailed(id, place, url, failure, now, situation);
    });
    m_dirty = true;
    if (!answered && place + 1 < places.urls.size()) {
        fetchPlace(source, place + 1, inRound);
        return;
    }

    state.inFlight = false;
    places.trying.reset();
    places.ended = true;
    places.failed = !answered;
    if (answered) {
        places.answered = place;
        places.everRead = true;
        state.failuresInRow = 0;
        state.retryAfter.reset();
        m_anySourceFetched = true;
        if (inRound)
            ++m_sourcesFetched;
    } else {
        ++state.failuresInRow;
        // A Retry-After still wins over the backoff, within its bound.
        const std::optional<std::chrono::seconds> asked = state.retryAfter;
        state.retryAfter.reset();
        write.status = SourceResult::Status::Failed;
        write.failure = places.errors.front();
        write.at = now;
        if (asked)
            write.retryNotBefore = now + *asked;
        if (!m_settings.once) {
            std::chrono::seconds wait = asked.value_or(retryDelay(state.failuresInRow));
            // A stale source is asked once a day, failing or not.
            if (stalenessOf(source) != SourceStaleness::Fresh)
                wait = std::max<std::chrono::seconds>(wait, limits::StaleFetchEvery);
            state.retryAt = m_clock.monotonicNow() + wait;
            places.nextAttempt = shown(*state.retryAt);
        }
    }
    m_sourceWrites.push_back(std::move(write));
}

std::chrono::seconds ServiceEngine::retryDelay(unsigned failuresInRow) const
{
    const std::chrono::seconds first = limits::SourceRetryFirst;
    if (!m_anySourceFetched)
        return first;
    return doubledWait(first, failuresInRow,
                       std::chrono::duration_cast<std::chrono::seconds>(m_settings.refresh));
}

void ServiceEngine::sourceFetchEnded(bool inRound)
{
    if (inRound) {
        if (--m_fetchesPending == 0)
            fetchEnded();
        return;
    }
    m_dirty = true;
    if (--m_fetchesOutsideRound > 0 || m_phase == Phase::Fetching)
        return;
    // Whoever waited for these fetches is answered from what they brought.
    for (const auto& country : m_held.takeAfterFetch())
        startHeldChecks(country);
}

void ServiceEngine::fetchDueRetries()
{
    const Clock::Monotonic at = m_clock.monotonicNow();
    const auto due = [at](const SourceState& state) {
        return !state.inFlight && state.retryAt && *state.retryAt <= at;
    };
    if (std::none_of(m_sources.begin(), m_sources.end(),
                     [&](const auto& entry) { return due(entry.second); }))
        return;
    for (const SourceRecord& source : m_store.sources()) {
        const auto state = m_sources.find(source.id);
        if (state != m_sources.end() && due(state->second))
            fetchSource(source, false);
    }
}

void ServiceEngine::fetchAllIfEveryoneFails()
{
    if (m_settings.once || m_sources.empty() || m_phase == Phase::Fetching)
        return;
    const Clock::Monotonic at = m_clock.monotonicNow();
    if (m_lastAskedAttempt && at - *m_lastAskedAttempt < limits::SourceRetryFirst)
        return;
    const bool everyoneFails = std::all_of(m_sources.begin(), m_sources.end(), [](const auto& e) {
        return e.second.failuresInRow > 0 || e.second.inFlight;
    });
    if (!everyoneFails)
        return;
    m_lastAskedAttempt = at;
    const TimePoint now = stateNow();
    for (const SourceRecord& source : m_store.sources()) {
        const auto state = m_sources.find(source.id);
        if (state != m_sources.end() && !state->second.inFlight &&
            !(source.retryNotBefore && *source.retryNotBefore > now))
            fetchSource(source, false);
    }
}

// Whether the first source's answer can be written now: the store takes writes, and a list
// fetched has been read.
bool ServiceEngine::firstWriteReady()
{
    if (m_sourceWrites.empty() || !storeAvailable())
        return false;
    writeWaitedForFirst();
    return readEnded(m_sourceWrites.front()); // else the worker wakes the loop once it has
}

// Whether the answer's list, if it brought one, has been read; takes what it held.
bool ServiceEngine::readEnded(SourceWrite& write)
{
    if (!write.reading.valid())
        return true;
    if (write.reading.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        return false;
    write.list = write.reading.get();
    return true;
}

// A list read that holds candidates of a country someone waits for is written before every
// other. One half-written is rolled back and written again after it: that costs at most one
// list's part, once for each list with a waited-for country, while the alternative is a user
// waiting for a long list of other countries.
void ServiceEngine::writeWaitedForFirst()
{
    if (!m_held.anyWaitsForFetch())
        return;
    const auto waitedFor = [this](SourceWrite& write) {
        if (!readEnded(write))
            return false;
        return std::any_of(write.list.countries.begin(), write.list.countries.end(),
                           [this](const std::string& c) { return m_held.waitsForFetch(c); });
    };
    if (waitedFor(m_sourceWrites.front()))
        return;
    const auto next = std::find_if(m_sourceWrites.begin() + 1, m_sourceWrites.end(), waitedFor);
    if (next == m_sourceWrites.end())
        return;
    SourceWrite& first = m_sourceWrites.front();
    if (first.step == WriteStep::Finish)
        return; // written but for the commit, which is next
    dropFetchWrite(first);
    SourceWrite moved = std::move(*next);
    m_sourceWrites.erase(next);
    m_sourceWrites.push_front(std::move(moved));
}

void ServiceEngine::writeSources()
{
    const auto sliceEnd = SteadyClock::now() + limits::StoreSlice;
    while (firstWriteReady() && SteadyClock::now() < sliceEnd) {
        bool finished = false;
        SourceWrite& write = m_sourceWrites.front();
        if (write.step == WriteStep::Begin) {
            // Results waiting go in on their own first: inside the answer's transaction they
            // would stand or fall with it.
            flushResults();
            if (!storeAvailable())
                return;
        }
        try {
            finished = writeSome(write);
        } catch (const StoreError& e) {
            // The whole answer is written again after the wait.
            dropFetchWrite(write);
            write.failedBefore = true;
            storeFailed(e);
            return;
        }
        if (!finished) {
            if (write.step == WriteStep::Finish)
                return; // a turn of its own
            continue;
        }
        write.failedBefore = false;
        storeWritten();
        const bool inRound = write.inRound;
        const std::vector<std::string> countries = std::move(write.list.countries);
        m_sourceWrites.pop_front();
        m_dirty = true;
        sourceFetchEnded(inRound);
        // Whoever waits for the fetches needs not wait for the rest to have their country's
        // candidates checked.
        for (const std::string& country : countries)
            if (m_held.waitsForFetch(country))
                checkFirst(country);
    }
}

// One part of a source's write, about one slice long; true once the whole answer is stored.
bool ServiceEngine::writeSome(SourceWrite& w)
{
    using Status = SourceResult::Status;
    const auto started = SteadyClock::now();
    bool sized = false; // a step of m_writePart rows, whose time sizes the next
    switch (w.status) {
    case Status::Fetched:
    case Status::NotModified:
        switch (w.step) {
        case WriteStep::Begin:
            // One transaction for the whole answer, written a part per turn of the loop.
            if (w.status == Status::Fetched) {
                w.stored = m_store.writeFetched(w.sourceId, w.etag, w.lastModified,
                                                w.list.contentHash, w.at);
                w.step = WriteStep::Candidates;
            } else {
                w.stored = m_store.writeNotModified(w.sourceId, w.at);
                w.step = WriteStep::Links;
            }
            break;
        case WriteStep::Candidates: {
            const ReadList& list = w.list;
            const std::size_t count = std::min(m_writePart, list.candidates.size() - w.written);
            std::vector<FoundCandidate> part;
            part.reserve(count);
            for (std::size_t i = w.written; i < w.written + count; ++i)
                part.push_back(
                    FoundCandidate{list.candidates[i], list.countries[list.countryIndex[i]]});
            w.stored.add(part.data(), part.size());
            w.written += count;
            if (w.written == list.candidates.size())
                w.step = WriteStep::Links;
            sized = true;
            break;
        }
        case WriteStep::Links:
            if (w.stored.settleLinks(m_writePart) < m_writePart)
                w.step = WriteStep::Finish;
            sized = true;
            break;
        case WriteStep::Finish:
            w.stored.finish();
            fetchWriteClosed(true);
            return true;
        }
        break;
    case Status::RetryLater:
    case Status::Failed:
        m_store.recordFetchFailed(w.sourceId, w.failure, w.retryNotBefore, w.at);
        return true;
    }
    if (sized) {
        // Parts are sized to take about half a slice on this machine, whatever its speed.
        const auto took = SteadyClock::now() - started;
        if (took > limits::StoreSlice / 2)
            m_writePart = std::max(m_writePart / 2, limits::StorePartLeast);
        else if (took < limits::StoreSlice / 8)
            m_writePart = std::min(m_writePart * 2, limits::StorePartMost);
    }
    return false;
}

bool ServiceEngine::fetchWriteOpen() const
{
    return !m_sourceWrites.empty() && m_sourceWrites.front().stored.isOpen();
}

void ServiceEngine::dropFetchWrite(SourceWrite& write)
{
    write.stored = {};
    write.step = WriteStep::Begin;
    write.written = 0;
    fetchWriteClosed(false);
}

void ServiceEngine::fetchWriteClosed(bool committed)
{
    if (committed) {
        for (const CheckRecord& r : m_resultsInFetch)
            m_pendingIds.erase(r.id);
    } else {
        // Undone with the answer: they go in again with the next results, their candidates kept
        // out of the queue meanwhile.
        m_results.insert(m_results.begin(), std::make_move_iterator(m_resultsInFetch.begin()),
                         std::make_move_iterator(m_resultsInFetch.end()));
    }
    m_resultsInFetch.clear();
    std::vector<std::function<void()>> later = std::move(m_afterFetchWrite);
    m_afterFetchWrite.clear();
    for (auto& write : later)
        writeOutsideFetch(std::move(write));
}

void ServiceEngine::writeOutsideFetch(std::function<void()> write)
{
    if (fetchWriteOpen()) {
        m_afterFetchWrite.push_back(std::move(write));
        return;
    }
    try {
        write();
    } catch (const StoreError& e) {
        storeFailed(e);
    }
}

void ServiceEngine::fetchEnded()
{
    const TimePoint now = stateNow();
    try {
        const std::size_t forgotten = m_store.forgetUnseenSince(now - limits::ForgetUnseen);
        if (forgotten > 0)
            log("忘记了 " + std::to_string(forgotten) + " 个七天未出现在任何来源中的候选");
        if (m_settings.once)
            m_store.makeAllDue();
    } catch (const StoreError& e) {
        storeFailed(e); // forgotten at the end of a later round's fetches
    }
    m_dirty = true;
    m_phase = Phase::Profiling;
    for (const auto& country : m_held.takeAfterFetch())
        startHeldChecks(country);
    profileEnded();
}

void ServiceEngine::profileEnded()
{
    if (m_phase == Phase::Profiling && !m_profilePending)
        enterChecking();
}

void ServiceEngine::enterChecking()
{
    m_phase = Phase::Checking;
    // Checks may have run while the sources were fetched; they belong to this round too. The
    // round's total is known once a count begun now has ended.
    m_roundTotalFrom = m_roundChecked;
    m_roundTotalPending = true;
    countInBackground();
    m_nextRefill = {};
    m_dueExhausted = false;
}

void ServiceEngine::takeHeldCountries()
{
    const auto requests = m_held.takeRequests();
    if (!requests.empty())
        fetchAllIfEveryoneFails();
    for (const auto& country : requests)
        startHeldChecks(country);
}

void ServiceEngine::startHeldChecks(const std::string& country)
{
    if (m_held.underWay(country))
        return; // its end answers this request too
    const SourcesState sources = sourcesStateOf(places());
    // On a fresh start the sources may not have been fetched yet: the country's candidates are
    // still on their way.
    const bool fetchesUnderWay = m_phase == Phase::Fetching || m_fetchesOutsideRound > 0 ||
                                 (m_phase == Phase::Idle && m_roundNumber == 0);
    // With no check target to judge them, checking the candidates tells nothing new.
    if (sources == SourcesState::Read && !fetchesUnderWay && noCheckTargetUsable(m_judges)) {
        answerNow(country);
        return;
    }
    checkFirst(country);
    if (m_held.underWay(country))
        return;
    // The answer waits for fetches that may still bring the country's candidates; when every
    // source has failed, for the attempt under way, so that an old failure is not repeated
    // while a new try may be about to tell otherwise.
    if (fetchesUnderWay) {
        m_held.afterFetch(country);
        return;
    }
    answerNow(country);
}

// Queues the country's stale candidates ahead of every other check; its hold waits for these
// and for its checks already under way.
void ServiceEngine::checkFirst(const std::string& country)
{
    for (auto it = m_queue.begin(); it != m_queue.end();) {
        if (it->country == country) {
            m_held.track(it->id, country);
            m_held.enqueue(std::move(*it));
            it = m_queue.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& [id, inFlightCountry] : m_inFlight)
        if (inFlightCountry == country)
            m_held.track(id, country);
    const TimePoint now = stateNow();
    for (auto& due : m_store.takeStale(country, now - m_settings.maxAge,
                                       limits::MaxHeldCountryChecks, m_pendingIds)) {
        m_pendingIds.insert(due.id);
        m_held.track(due.id, country);
        m_held.enqueue(std::move(due));
    }
}

void ServiceEngine::answerNow(const std::string& country)
{
    // Checks that ended but are not stored yet count: the answer is built from the store.
    flushResults();
    try {
        m_exact[country] = ExactProgress{m_store.countryProgress(country, stateNow(), freshSince()),
                                         m_countsBegun};
    } catch (const StoreError&) {
        // The last count tells instead.
    }
    // The requests held for this country see what is known now, never an older snapshot.
    rebuild(WriteLists::WhenDue);
    if (m_hooks.holdEnded)
        m_hooks.holdEnded(country);
}

void ServiceEngine::heldCheckEnded(std::int64_t id)
{
    const std::optional<std::string> country = m_held.ended(id);
    if (!country)
        return;
    // While sources are still on their way, they may bring more of the country's candidates:
    // the hold ends now only if these checks found one that works.
    if (m_held.waitsForFetch(*country)) {
        if (!m_held.worked(*country))
            return;
        m_held.answeredBeforeFetch(*country);
    }
    answerNow(*country);
}

void ServiceEngine::refill(TimePoint now)
{
    if (!m_profiled || (m_settings.once && m_phase != Phase::Checking))
        return;
    const std::size_t window = std::size_t{m_settings.concurrency} * limits::QueuedChecksPerSlot;
    if (m_queue.size() >= window / 2 || SteadyClock::now() < m_nextRefill)
        return;
    const std::size_t want = window - m_queue.size();
    auto due = m_store.takeDue(now, want, m_pendingIds);
    m_dueExhausted = due.size() < want;
    m_nextRefill =
        m_dueExhausted ? SteadyClock::now() + limits::RefillRetry : SteadyClock::time_point{};
    for (auto& d : due) {
        m_pendingIds.insert(d.id);
        m_queue.push_back(std::move(d));
    }
}

void ServiceEngine::dispatch()
{
    // Held countries' checks may go before the first profile; the checker judges them once it
    // is there.
    while (m_inFlight.size() < m_settings.concurrency) {
        Priority priority = Priority::Urgent;
        std::optional<DueCandidate> next = m_held.nextCheck();
        if (!next) {
            if (m_queue.empty())
                break;
            priority = Priority::Normal;
            next = std::move(m_queue.front());
            m_queue.pop_front();
        }
        const DueCandidate& due = *next;
        if (!mayContact(due.candidate.address, due.candidate.port,
                        m_settings.allowPrivateAddresses)) {
            // Stored by a run that allowed it; never contacted by this one. Forgotten on a later
            // try if the write fails.
            writeOutsideFetch([this, id = due.id] { m_store.forget(id); });
            m_pendingIds.erase(due.id);
            heldCheckEnded(due.id);
            continue;
        }
        m_inFlight[due.id] = due.country;
        m_network.check(
            due.candidate, [this, due](const CheckOutcome& outcome) { checked(due, outcome); },
            priority);
    }
}

void ServiceEngine::checked(const DueCandidate& due, const CheckOutcome& outcome)
{
    m_inFlight.erase(due.id);
    m_results.push_back(
        CheckRecord{due.id, outcome, countryOf(due.candidate, &outcome), stateNow()});
    ++m_roundChecked;
    RoundChecks& checks = m_roundChecks[due.country];
    ++checks.ended;
    checks.unreached += !outcome.works && outcome.unreached ? 1 : 0;
    checks.unjudged += outcome.inconclusive ? 1 : 0;
    if (outcome.works) {
        ++m_roundWorking;
        // The requests held for this country may be answered as soon as it shows.
        if (m_held.tracks(due.id)) {
            m_heldFound = true;
            m_held.found(due.id);
        }
    }
    m_dirty = true;
    if (m_hooks.progress && m_phase == Phase::Checking && !m_roundTotalPending)
        m_hooks.progress(m_roundChecked, std::max(m_roundTotal, m_roundChecked));
    heldCheckEnded(due.id);
}

void ServiceEngine::flushResults()
{
    if (m_results.empty() || !storeAvailable())
        return;
    // Inside a source's answer under way the results show in the lists at once, but are stored
    // only when the answer commits.
    const bool inFetch = fetchWriteOpen();
    try {
        m_store.recordChecks(m_results, m_policy);
    } catch (const StoreError& e) {
        // Kept, and written with the next batch. A write that failed inside the answer's
        // transaction took the transaction with it.
        m_resultsFailed = true;
        if (inFetch) {
            m_sourceWrites.front().failedBefore = true;
            dropFetchWrite(m_sourceWrites.front());
        }
        storeFailed(e);
        return;
    }
    m_resultsFailed = false;
    if (inFetch) {
        m_resultsInFetch.insert(m_resultsInFetch.end(), std::make_move_iterator(m_results.begin()),
                                std::make_move_iterator(m_results.end()));
        m_results.clear();
        return;
    }
    storeWritten();
    // Until written, a finished check still looks due in the store: keep it out of takeDue.
    for (const auto& r : m_results)
        m_pendingIds.erase(r.id);
    m_results.clear();
}

std::string ServiceEngine::countryOf(const Candidate& candidate, const CheckOutcome* outcome) const
{
    if (!m_hooks.countryOf)
        return {};
    // An exit address nobody proved may be made up by the proxy answering itself: only a proven
    // one moves the proxy to another country.
    if (outcome && outcome->works && outcome->exitVerified && !outcome->exitAddress.empty()) {
        std::string country = m_hooks.countryOf(outcome->exitAddress);
        if (!country.empty())
            return country;
    }
    return m_hooks.countryOf(candidate.address);
}

bool ServiceEngine::roundFinished() const
{
    return m_phase == Phase::Checking && m_dueExhausted && m_queue.empty() && !m_held.hasQueued() &&
           m_inFlight.empty();
}

void ServiceEngine::finishRound()
{
    m_phase = Phase::Idle;
    // What each source's candidates gave in this round decides whether it is still worth
    // fetching every refresh.
    flushResults();
    // If the write fails, the round counts for no source.
    writeOutsideFetch([this, since = m_roundStartedState] { m_store.recordRound(since); });
    // The lists a --once round leaves tell each country's end, not a count from before it.
    if (m_settings.once) {
        flushResults();
        try {
            countExactly();
        } catch (const StoreError& e) {
            storeFailed(e);
        }
    }
    const auto snapshot = rebuild(WriteLists::Now);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(m_clock.monotonicNow() - *m_roundStarted)
            .count();
    log("第 " + std::to_string(m_roundNumber) + " 轮：来源 " + std::to_string(m_sourcesFetched) +
        "/" + std::to_string(m_sourcesTried) + " 可用，检查 " + std::to_string(m_roundChecked) +
        " 个，通过 " + std::to_string(m_roundWorking) + " 个，" +
        (snapshot ? "现提供 " + std::to_string(snapshot->entryCount()) + " 个代理，" +
                        std::to_string(snapshot->countries().size()) + " 个国家，"
                  : std::string()) +
        "用时 " + std::to_string(seconds) + " 秒");
}

} // namespace tessivar::service
