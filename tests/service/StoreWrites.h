#pragma once

// One-shot writes of a source's answer for tests that only need it stored, through the same
// FetchWrite the engine writes with.

#include "CandidateScan.h"
#include "Store.h"

#include <algorithm>
#include <string>
#include <vector>

namespace tessivar::service::testing {

inline void storeFetched(Store& store, std::int64_t sourceId,
                         const std::vector<FoundCandidate>& found, const std::string& etag,
                         const std::string& lastModified, TimePoint at)
{
    std::vector<Candidate> candidates;
    candidates.reserve(found.size());
    for (const FoundCandidate& f : found)
        candidates.push_back(f.candidate);
    std::sort(candidates.begin(), candidates.end());
    FetchWrite write =
        store.writeFetched(sourceId, etag, lastModified, candidatesHash(candidates), at);
    write.add(found.data(), found.size());
    write.finish();
}

inline void storeNotModified(Store& store, std::int64_t sourceId, TimePoint at)
{
    store.writeNotModified(sourceId, at).finish();
}

} // namespace tessivar::service::testing
