/*
 * Turns one source request into a conditional HTTP GET and sorts its ending into a SourceResult.
 * fetch configures a transfer and hands it to the loop with two callbacks: one reads header lines
 * as they arrive, the other builds the result when the transfer ends. Both share one heap-held
 * Validators, which therefore outlives the call to fetch.
 */
#include "SourceFetcher.h"

#include "AsciiText.h"
#include "ServiceLimits.h"
#include "Transfer.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <memory>
#include <string_view>
#include <utility>

namespace tessivar::service {

namespace {

// Retry-After is either a number of seconds or an HTTP date.
std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value)
{
    // std::all_of is true for an empty range, so without this check an empty value would reach
    // std::stol, which throws.
    if (value.empty())
        return std::nullopt;
    if (std::all_of(value.begin(), value.end(),
                    [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        // Ten digits such as 9999999999 would make std::stol throw where long has 32 bits. Length
        // alone decides, so leading zeros count too.
        if (value.size() > 9) // more than thirty years: not meant literally
            return std::chrono::seconds(999'999'999);
        return std::chrono::seconds(std::stol(std::string(value)));
    }
    const std::time_t when = curl_getdate(std::string(value).c_str(), nullptr);
    if (when == -1)
        return std::nullopt;
    const std::time_t now = std::time(nullptr);
    // A date already past gives 0, not a negative wait: 60 seconds ahead gives 60, 60 seconds ago
    // gives 0.
    return std::chrono::seconds(when > now ? when - now : 0);
}

// What a fetch keeps from the response heads: the validators and Retry-After of the last one
// only, as a redirect's own headers do not count.
struct Validators
{
    std::string etag;
    std::string lastModified;
    std::string retryAfter;
};

} // namespace

SourceFetcher::SourceFetcher(TransferLoop& loop, std::chrono::milliseconds connectTimeout,
                             std::chrono::milliseconds timeout)
    : m_loop(loop), m_connectTimeout(connectTimeout), m_timeout(timeout)
{
}

void SourceFetcher::fetch(const SourceRequest& request, Done done)
{
    auto transfer =
        Transfer::create(request.url, {m_connectTimeout, m_timeout, limits::MaxSourceBytes});
    CURL* e = transfer->easy();
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, limits::MaxSourceRedirects);
    // Lists are fetched directly, never through a proxy the environment names.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits::MaxSourceBytes));
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, ""); // whatever this libcurl can decode
    if (!request.etag.empty())
        transfer->addHeader("If-None-Match: " + request.etag);
    if (!request.lastModified.empty())
        transfer->addHeader("If-Modified-Since: " + request.lastModified);

    auto validators = std::make_shared<Validators>();
    transfer->onHeaderLine([validators, body = &transfer->body()](std::string_view line) {
        // A status line opens each response head, so after a 302 followed by a 200 only the 200's
        // headers and body remain.
        if (line.starts_with("HTTP/")) {
            *validators = Validators{};
            body->clear();
            return;
        }
        // Splitting at the first colon keeps the colons inside a date's time in the value. The
        // blank line ending a head has none and is skipped.
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            return;
        const std::string_view name = trim(line.substr(0, colon));
        const std::string_view value = trim(line.substr(colon + 1));
        if (iequals(name, "etag"))
            validators->etag = value;
        else if (iequals(name, "last-modified"))
            validators->lastModified = value;
        else if (iequals(name, "retry-after"))
            validators->retryAfter = value;
    });

    transfer->start(m_loop, [validators, done = std::move(done)](Transfer& t, CURLcode code) {
        SourceResult result;
        result.httpStatus = t.responseCode();
        using Status = SourceResult::Status;
        // Tested before the status, since a transfer can break off after a 200 has arrived and its
        // partial list must not count as Fetched.
        if (code != CURLE_OK) {
            result.status = Status::Failed;
            result.failure = t.failure(code);
        } else if (result.httpStatus == 200) {
            result.status = Status::Fetched;
            result.body = std::move(t.body());
            result.etag = std::move(validators->etag);
            result.lastModified = std::move(validators->lastModified);
        } else if (result.httpStatus == 304) {
            // The validators are not copied here, so the caller has to keep those it sent.
            result.status = Status::NotModified;
        } else if (result.httpStatus == 429 || result.httpStatus == 503) {
            result.status = Status::RetryLater;
            // Stays empty when the header is absent or unreadable, and is passed on without
            // applying limits::MaxRetryAfter.
            result.retryAfter = parseRetryAfter(validators->retryAfter);
            result.failure = "HTTP status " + std::to_string(result.httpStatus);
        } else {
            result.status = Status::Failed;
            result.failure = "HTTP status " + std::to_string(result.httpStatus);
        }
        done(std::move(result));
    });
}

} // namespace tessivar::service
