#pragma once

#include "ServiceLimits.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

// One fetch of a URL as a stage asks for it, and what came back: a source's list (gathering), or
// the country database (its renewal). The engine's network carries both; neither stage needs
// the other to ask.
namespace tessivar::service {

struct SourceRequest
{
    std::string url;
    std::string etag;         // sent as If-None-Match when not empty
    std::string lastModified; // sent as If-Modified-Since when not empty
    std::size_t maxBytes = limits::MaxSourceBytes;
    // The whole transfer's bound when shorter than the fetcher's own; zero: the fetcher's own.
    std::chrono::milliseconds timeout{0};
};

struct SourceResult
{
    enum class Status
    {
        Fetched,
        NotModified,
        RetryLater,
        Failed
    };
    Status status = Status::Failed;
    long httpStatus = 0;
    std::string body; // Fetched only
    std::string etag; // new validators, Fetched only
    std::string lastModified;
    std::string contentType; // Fetched only: as the answer's Content-Type gave it; may be empty
    std::optional<std::chrono::seconds> retryAfter; // RetryLater (429/503) with a Retry-After
    std::string failure; // Failed/RetryLater: a short reason in Chinese, for a person
    std::string detail;  // Failed/RetryLater: libcurl's own words, for the status page
};

// Starts a fetch; `done` runs on the thread that drives the network, once the fetch has ended.
using StartFetch =
    std::function<void(const SourceRequest& request, std::function<void(SourceResult)> done)>;

} // namespace tessivar::service
