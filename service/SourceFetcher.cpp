#include "SourceFetcher.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace tessivar::service {

namespace {

constexpr char UserAgent[] = "tessivar-service/1.01";

std::string_view trim(std::string_view text)
{
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Retry-After is either a number of seconds or an HTTP date.
std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value)
{
    if (value.empty())
        return std::nullopt;
    if (std::all_of(value.begin(), value.end(),
                    [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        if (value.size() > 9) // more than thirty years: not meant literally
            return std::chrono::seconds(999'999'999);
        return std::chrono::seconds(std::stol(std::string(value)));
    }
    const std::time_t when = curl_getdate(std::string(value).c_str(), nullptr);
    if (when == -1)
        return std::nullopt;
    const std::time_t now = std::time(nullptr);
    return std::chrono::seconds(when > now ? when - now : 0);
}

struct Fetch
{
    SourceResult result;
    bool tooLarge = false;
    std::string retryAfter;
    curl_slist* headers = nullptr;
    std::array<char, CURL_ERROR_SIZE> error{};

    Fetch() = default;
    Fetch(const Fetch&) = delete;
    Fetch& operator=(const Fetch&) = delete;
    ~Fetch() { curl_slist_free_all(headers); }

    static std::size_t write(char* data, std::size_t size, std::size_t count, void* self)
    {
        auto* fetch = static_cast<Fetch*>(self);
        const std::size_t n = size * count;
        if (fetch->result.body.size() + n > MaxSourceBytes) {
            fetch->tooLarge = true;
            return 0;
        }
        fetch->result.body.append(data, n);
        return n;
    }

    // Keeps the validators of the last response only: a redirect's own headers do not count.
    static std::size_t header(char* data, std::size_t size, std::size_t count, void* self)
    {
        auto* fetch = static_cast<Fetch*>(self);
        const std::size_t n = size * count;
        const std::string_view line(data, n);
        if (line.starts_with("HTTP/")) {
            fetch->result.etag.clear();
            fetch->result.lastModified.clear();
            fetch->retryAfter.clear();
            fetch->result.body.clear();
            return n;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            return n;
        const std::string_view name = trim(line.substr(0, colon));
        const std::string_view value = trim(line.substr(colon + 1));
        if (equalsIgnoringCase(name, "etag"))
            fetch->result.etag = value;
        else if (equalsIgnoringCase(name, "last-modified"))
            fetch->result.lastModified = value;
        else if (equalsIgnoringCase(name, "retry-after"))
            fetch->retryAfter = value;
        return n;
    }

    void appendHeader(const std::string& line)
    {
        curl_slist* grown = curl_slist_append(headers, line.c_str());
        if (!grown)
            throw std::runtime_error("no memory for a source request's headers");
        headers = grown;
    }
};

} // namespace

SourceFetcher::SourceFetcher(TransferLoop& loop, std::chrono::milliseconds connectTimeout,
                             std::chrono::milliseconds timeout)
    : m_loop(loop), m_connectTimeout(connectTimeout), m_timeout(timeout)
{
}

void SourceFetcher::fetch(const SourceRequest& request, Done done)
{
    auto fetch = std::make_shared<Fetch>();
    EasyHandle easy(curl_easy_init());
    if (!easy)
        throw std::runtime_error("libcurl could not create a transfer");
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, MaxSourceRedirects);
    // Lists are fetched directly, never through a proxy the environment names.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_connectTimeout.count()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(m_timeout.count()));
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(MaxSourceBytes));
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, ""); // whatever this libcurl can decode
    curl_easy_setopt(e, CURLOPT_USERAGENT, UserAgent);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Fetch::write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, fetch.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Fetch::header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, fetch.get());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, fetch->error.data());
    if (!request.etag.empty())
        fetch->appendHeader("If-None-Match: " + request.etag);
    if (!request.lastModified.empty())
        fetch->appendHeader("If-Modified-Since: " + request.lastModified);
    if (fetch->headers)
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, fetch->headers);

    m_loop.add(std::move(easy), [fetch, done = std::move(done)](CURL* e, CURLcode code) {
        SourceResult& result = fetch->result;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &result.httpStatus);
        using Status = SourceResult::Status;
        if (code != CURLE_OK) {
            result.status = Status::Failed;
            if (fetch->tooLarge || code == CURLE_FILESIZE_EXCEEDED)
                result.failure = "larger than " + std::to_string(MaxSourceBytes >> 20) + " MiB";
            else
                result.failure = fetch->error[0] ? fetch->error.data() : curl_easy_strerror(code);
        } else if (result.httpStatus == 200) {
            result.status = Status::Fetched;
        } else if (result.httpStatus == 304) {
            result.status = Status::NotModified;
        } else if (result.httpStatus == 429 || result.httpStatus == 503) {
            result.status = Status::RetryLater;
            result.retryAfter = parseRetryAfter(fetch->retryAfter);
            result.failure = "HTTP status " + std::to_string(result.httpStatus);
        } else {
            result.status = Status::Failed;
            result.failure = "HTTP status " + std::to_string(result.httpStatus);
        }
        if (result.status != Status::Fetched) {
            result.body.clear();
            result.body.shrink_to_fit();
            result.etag.clear();
            result.lastModified.clear();
        }
        done(std::move(result));
    });
}

} // namespace tessivar::service
