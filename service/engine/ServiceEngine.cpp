#include "ServiceEngine.h"

#include "Backoff.h"
#include "ServiceLimits.h"

#include <algorithm>

// The engine's loop and its rounds. What the loop coordinates has a unit each: the sources and
// their fetches (EngineSources.cpp), the writes to the state (EngineWrites.cpp), the checks and
// held countries (EngineChecks.cpp), and the lists and counts (EngineLists.cpp).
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

TimePoint ServiceEngine::freshSince() const
{
    // A --once round checks every candidate again; a running service serves what is fresh.
    if (m_settings.once)
        return m_roundStartedState;
    return stateNow() - m_settings.maxAge;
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
    if (m_hooks.gateway)
        s.gateway = m_hooks.gateway();
    s.tlsCheckOff = m_settings.tlsCheckOff;
    s.roundChecks = m_lastRoundChecks;
    for (const auto& [country, checks] : m_roundChecks)
        s.roundChecks[country] = checks;
    return s;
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

void ServiceEngine::recheckSoon(const Candidate& proxy)
{
    {
        std::lock_guard lock(m_recheckMutex);
        m_recheck.push_back(proxy);
    }
    m_network.wakeup();
}

void ServiceEngine::takeRechecks()
{
    std::vector<Candidate> taken;
    {
        std::lock_guard lock(m_recheckMutex);
        taken.swap(m_recheck);
    }
    if (taken.empty() || !storeAvailable())
        return;
    try {
        for (const Candidate& proxy : taken)
            m_store.makeDue(proxy);
    } catch (const StoreError& e) {
        storeFailed(e);
        return;
    }
    // The next refill takes them, ahead of those whose turn came later.
    m_nextRefill = {};
}

void ServiceEngine::run()
{
    // A turn that ended writing results or rebuilding the lists leaves the next part of a
    // source's write to the turn after, so that the two never add up to one long stall.
    bool writesWait = false;
    while (!m_stop) {
        takeHeldCountries();
        takeRechecks();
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
        } else if (m_phase == Phase::Profiling) {
            profileEnded();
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

void ServiceEngine::fetchEnded()
{
    const TimePoint now = stateNow();
    const auto refresh = std::chrono::duration_cast<std::chrono::seconds>(m_settings.refresh);
    try {
        const std::size_t forgotten = m_store.forgetUnseenSince(
            now - limits::ForgetUnseen, now - refresh * limits::ForgetUnlistedRefreshes);
        if (forgotten > 0)
            log("忘记了 " + std::to_string(forgotten) + " 个已不在任何来源中、又不可用的候选");
        if (m_settings.once)
            m_store.makeAllDue();
        // Each source's new candidates checked in this round, by its yield in the last; the rest
        // are due when the next round begins, and bounded again then.
        for (const SourceRecord& source : m_store.sources()) {
            if (!source.roundWorking)
                continue;
            const std::size_t allowance = std::max(
                limits::NewChecksLeast, *source.roundWorking * limits::NewChecksPerWorking);
            m_store.deferNewChecks(source.id, allowance, now, m_roundStartedState + refresh);
        }
    } catch (const StoreError& e) {
        storeFailed(e); // forgotten at the end of a later round's fetches
    }
    m_dirty = true;
    m_phase = Phase::Profiling;
    for (const auto& country : m_held.takeAfterFetch())
        startHeldChecks(country);
    profileEnded();
}

std::string ServiceEngine::roundSourcesText() const
{
    if (m_sourcesTried > 0)
        return "来源 " + std::to_string(m_sourcesFetched) + "/" + std::to_string(m_sourcesTried) +
               " 可用";
    // No source was asked in this round: "0/0" would read as none working. Either an earlier
    // round's lists still stand, or none was ever read (every one still waits for its retry).
    bool anyRead = false;
    try {
        const auto sources = m_store.sources();
        anyRead = std::any_of(sources.begin(), sources.end(),
                              [](const SourceRecord& source) { return source.lastSuccess; });
    } catch (const StoreError&) {
    }
    return anyRead ? "来源本轮未到获取时间，沿用已读取的候选" : "来源尚未读取";
}

void ServiceEngine::profileEnded()
{
    if (m_phase != Phase::Profiling || m_profilePending)
        return;
    // A --once round renews a due database here: the download is judged on the candidates just
    // read, and every check places its candidate by the database it keeps.
    if (m_settings.once && m_hooks.beforeChecks && m_hooks.beforeChecks(m_network))
        return;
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
    log("第 " + std::to_string(m_roundNumber) + " 轮：" + roundSourcesText() + "，检查 " +
        std::to_string(m_roundChecked) + " 个，通过 " + std::to_string(m_roundWorking) + " 个，" +
        (snapshot ? "现提供 " + std::to_string(snapshot->entryCount()) + " 个代理，" +
                        std::to_string(snapshot->countries().size()) + " 个国家，"
                  : std::string()) +
        "用时 " + std::to_string(seconds) + " 秒");
}

} // namespace tessivar::service
