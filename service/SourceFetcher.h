#pragma once

#include "TransferLoop.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

// Fetches one candidate source over http:// or https:// on the transfer loop: conditional on the
// validators of the last good fetch, bounded in size (limits::MaxSourceBytes), redirects and time.
namespace tessivar::service {

struct SourceRequest
{
    std::string url;
    std::string etag;         // sent as If-None-Match when not empty
    std::string lastModified; // sent as If-Modified-Since when not empty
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
    std::optional<std::chrono::seconds> retryAfter; // RetryLater (429/503) with a Retry-After
    std::string failure;                            // Failed/RetryLater: a short reason for the log
};

class SourceFetcher final
{
public:
    using Done = std::function<void(SourceResult)>;

    SourceFetcher(TransferLoop& loop, std::chrono::milliseconds connectTimeout,
                  std::chrono::milliseconds timeout);
    void fetch(const SourceRequest& request, Done done);

private:
    TransferLoop& m_loop;
    std::chrono::milliseconds m_connectTimeout;
    std::chrono::milliseconds m_timeout;
};

} // namespace tessivar::service
