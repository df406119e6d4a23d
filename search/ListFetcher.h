#pragma once

#include "BodyBuffer.h"

#include <string>

namespace tessivar {

// Something that fetches one address into a buffer. The HTTP client is the real one; the window
// wraps it to keep painting while the exchange runs.
class ListFetcher
{
public:
    virtual ~ListFetcher() = default;

    // Returns only on success, with the whole body appended to the (empty) buffer. Every failure
    // is raised as a SearchError.
    virtual void Get(const std::string& address, BodyBuffer& buffer) = 0;
};

} // namespace tessivar
