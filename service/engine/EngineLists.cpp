#include "ServiceEngine.h"
#include "ServiceLimits.h"

#include <algorithm>
#include <limits>

// The engine's lists: the snapshot served and the list files rebuilt from the store, and the
// counts of the state taken beside the loop for both.
namespace tessivar::service {

namespace {

using SteadyClock = std::chrono::steady_clock;

} // namespace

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

} // namespace tessivar::service
