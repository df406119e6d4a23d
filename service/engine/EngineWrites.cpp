#include "ServiceEngine.h"
#include "ServiceLimits.h"

#include <algorithm>

// The engine's writes to the state: a source's answer a step at a time between turns of the loop,
// the check results in batches, and what the engine does while the state cannot be written.
namespace tessivar::service {

namespace {

using SteadyClock = std::chrono::steady_clock;

} // namespace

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

} // namespace tessivar::service
