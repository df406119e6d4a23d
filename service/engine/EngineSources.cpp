#include "AddressPolicy.h"
#include "Backoff.h"
#include "CandidateScan.h"
#include "ServiceEngine.h"
#include "ServiceLimits.h"

#include <algorithm>
#include <malloc.h>
#include <unordered_map>

// The engine's sources: which are fetched when, each place of a source in turn, the lists read
// beside the loop, and the back-off of a source whose every place failed.
namespace tessivar::service {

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

} // namespace tessivar::service
