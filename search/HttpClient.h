#pragma once

#include "Limits.h"
#include "ListFetcher.h"

#include <chrono>
#include <memory>
#include <string>

namespace tessivar {

class Connection;

// A small blocking HTTP/1.1 client for the proxy-list service. It sends exactly the request the
// service expects, keeps one connection open between calls and a cookie store in memory, bounds
// every wait and every size (Limits.h), and reports each failure as one SearchError kind.
// Not thread-safe: one call at a time, from any one thread.
class HttpClient final : public ListFetcher
{
public:
    // The waits are settable so that tests need not sit through the real bounds.
    struct Timeouts
    {
        std::chrono::milliseconds connect = limits::ConnectTimeout;
        std::chrono::milliseconds read = limits::ReadTimeout;
        std::chrono::milliseconds exchange = limits::ExchangeTimeout;
        std::chrono::milliseconds errorBodyRead = limits::ErrorBodyReadTimeout;
    };

    HttpClient();
    explicit HttpClient(Timeouts timeouts);
    // Talks through the given connection instead of a TCP one; for tests that need a connection
    // to fail at a chosen step.
    HttpClient(Timeouts timeouts, std::unique_ptr<Connection> connection);
    ~HttpClient() override;
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // One GET of address ("http://host[:port]/path?query"); on success the body's bytes are
    // appended to buffer. Raises EIdHTTPProtocolException, EIdReadTimeout, EIdSocketError,
    // EIdConnClosedGracefully, EIdReadLnMaxLineLengthExceeded, EResponseTooLarge or
    // EInvalidAddress.
    void Get(const std::string& address, BodyBuffer& buffer) override;

    // The one call that may come from another thread while Get runs: ends the exchange under
    // way at once (its socket is closed, Get raises a timeout kind), and every later Get fails
    // the same way. For a program that is shutting down.
    void abort();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace tessivar
