#pragma once

#include <chrono>
#include <curl/curl.h>
#include <string>

// One GET with libcurl for the tests of the service and its loopback world: directly (never
// through a proxy the environment names) unless a proxy is given, always with a deadline.
namespace tessivar::test {

struct CurlGetOptions
{
    std::string proxy;                         // "socks5://127.1.0.1:1080"; empty: none
    bool tunnel = false;                       // CONNECT through an http:// proxy
    std::string header;                        // one extra request header line, "Name: value"
    std::chrono::milliseconds timeout{30'000}; // the whole exchange, connecting included
};

struct Fetched
{
    CURLcode result = CURLE_OK;
    long status = 0;
    std::string contentType;
    std::string headers; // every response head as received, status lines included
    std::string body;
};

Fetched curlGet(const std::string& url, const CurlGetOptions& options = {});
inline Fetched curlGet(const std::string& url, std::chrono::milliseconds timeout)
{
    CurlGetOptions options;
    options.timeout = timeout;
    return curlGet(url, options);
}

} // namespace tessivar::test
