/*
 * Performs one blocking GET with a fresh libcurl handle and gathers the body, headers, status and
 * content type into a Fetched, with a transport failure reported in its result field.
 */
#include "CurlGet.h"

namespace tessivar::test {

namespace {

std::size_t collect(char* data, std::size_t size, std::size_t count, void* sink)
{
    static_cast<std::string*>(sink)->append(data, size * count);
    // libcurl takes any other count as a write error and aborts the transfer.
    return size * count;
}

} // namespace

Fetched curlGet(const std::string& url, const CurlGetOptions& options)
{
    Fetched fetched;
    CURL* easy = curl_easy_init();
    if (!easy) {
        fetched.result = CURLE_FAILED_INIT;
        return fetched;
    }
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY, options.proxy.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, options.tunnel ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.timeout.count()));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
    // Keeps libcurl from using signals for its timeouts, which would disturb a test with several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &fetched.body);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, collect);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &fetched.headers);
    curl_slist* headers = nullptr;
    if (!options.header.empty()) {
        headers = curl_slist_append(headers, options.header.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    }
    fetched.result = curl_easy_perform(easy);
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &fetched.status);
    const char* type = nullptr;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type);
    // The pointer belongs to the handle and is null without a Content-Type header, so it is copied
    // before the cleanup.
    fetched.contentType = type ? type : "";
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    return fetched;
}

} // namespace tessivar::test
