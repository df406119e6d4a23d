/*
 * Serves texts by path over loopback HTTP, with validators, 304 and 429 answers and an optional
 * sending rate. Test threads change the document map under the mutex, and a single server thread
 * reads it in respond() for each request. acceptAll starts one serve() coroutine per connection,
 * which reads one request head, sends one answer and shuts down its sending side. The answer is
 * built as a complete string first, so the lock is not held while it is being sent.
 */
#include "SourceServer.h"

#include <asio.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string_view>

namespace tessivar::test {

using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;

namespace {

// State of one path, created by the first setBody or setTooManyRequests for it. The two counters
// carry on when the body is replaced.
struct Document
{
    std::string body;
    std::string etag;
    std::string lastModified;
    int retryAfter = -1; // >= 0: answer 429 with this Retry-After
    // Includes the requests answered with 429 or 304.
    int requests = 0;
    int notModified = 0;
};

// The value of header `name` in a request head, or empty.
std::string headerValue(std::string_view head, std::string_view name)
{
    // Starting at the first line feed skips the request line. Each round then takes the text
    // between two line feeds, and the first matching header wins.
    std::size_t start = head.find('\n');
    while (start != std::string_view::npos && start + 1 < head.size()) {
        const std::size_t end = head.find('\n', start + 1);
        // On a last line without a line feed, end is npos; substr cuts the oversized length to
        // what is there, and start = end then stops the loop.
        std::string_view line = head.substr(start + 1, end - start - 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        const std::size_t colon = line.find(':');
        // Compares lengths before letters: for "If-None-Match" only lines with their first colon
        // at index 13 go on. A line without a colon gives npos and is passed over.
        if (colon == name.size()) {
            bool same = true;
            for (std::size_t i = 0; i < colon && same; ++i) {
                // The casts matter because tolower is undefined for negative char values.
                same = std::tolower(static_cast<unsigned char>(line[i])) ==
                       std::tolower(static_cast<unsigned char>(name[i]));
            }
            if (same) {
                std::string_view value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') {
                    value.remove_prefix(1);
                }
                return std::string(value);
            }
        }
        start = end;
    }
    return {};
}

} // namespace

struct SourceServer::Impl
{
    mutable std::mutex mutex;
    std::map<std::string, Document> documents;
    // One counter for all paths, so two documents do not share an ETag.
    int version = 0;
    std::size_t bytesPerSecond = 0;
    asio::io_context io{1};
    tcp::acceptor acceptor{io};

    std::string respond(const std::string& head)
    {
        // Takes the request target between the first two spaces. For "GET /list.txt HTTP/1.1" they
        // are at 3 and 13, so substr(4, 9) gives "/list.txt". The method is not checked, and a
        // query string would be part of the key.
        const std::size_t space = head.find(' ');
        const std::size_t secondSpace = head.find(' ', space + 1);
        const std::string path = head.substr(space + 1, secondSpace - space - 1);
        // Held until the answer is built, so the body, its length and its validators belong to the
        // same version.
        std::lock_guard lock(mutex);
        const auto found = documents.find(path);
        if (found == documents.end()) {
            return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        }
        Document& document = found->second;
        ++document.requests;
        // Comes before the validators, so a limited path answers 429 even to a request that would
        // otherwise get 304.
        if (document.retryAfter >= 0) {
            return "HTTP/1.1 429 Too Many Requests\r\nRetry-After: " +
                   std::to_string(document.retryAfter) +
                   "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        }
        const std::string validators =
            "ETag: " + document.etag + "\r\nLast-Modified: " + document.lastModified + "\r\n";
        // Either header is enough, and both are compared as exact text; dates are not parsed or
        // ordered.
        if (headerValue(head, "If-None-Match") == document.etag ||
            headerValue(head, "If-Modified-Since") == document.lastModified) {
            ++document.notModified;
            return "HTTP/1.1 304 Not Modified\r\n" + validators + "Connection: close\r\n\r\n";
        }
        return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + validators +
               "Content-Length: " + std::to_string(document.body.size()) +
               "\r\nConnection: close\r\n\r\n" + document.body;
    }
};

namespace {

awaitable<void> serve(SourceServer::Impl& server, tcp::socket socket)
{
    try {
        std::string buffer;
        // The buffer is limited to 16384 bytes. A longer head makes the read throw, and the
        // connection ends without an answer.
        const std::size_t n = co_await asio::async_read_until(
            socket, asio::dynamic_buffer(buffer, 16384), "\r\n\r\n", use_awaitable);
        const std::string response = server.respond(buffer.substr(0, n));
        std::size_t rate = 0;
        {
            // The rate is read once per answer, so setRate does not alter one already under way.
            // The block releases the lock before the next co_await.
            std::lock_guard lock(server.mutex);
            rate = server.bytesPerSecond;
        }
        if (rate == 0) {
            co_await asio::async_write(socket, asio::buffer(response), use_awaitable);
        } else {
            // Ten pieces a second, each sent when its time has come.
            const std::size_t piece = std::max<std::size_t>(rate / 10, 1);
            const auto start = std::chrono::steady_clock::now();
            asio::steady_timer timer(socket.get_executor());
            for (std::size_t sent = 0; sent < response.size();) {
                const std::size_t size = std::min(piece, response.size() - sent);
                co_await asio::async_write(socket, asio::buffer(response.data() + sent, size),
                                           use_awaitable);
                sent += size;
                // Deadlines count from the start and not from the previous piece, so small delays
                // do not add up. At 1000 bytes a second, a 250-byte answer, headers included, goes
                // out as 100, 100 and 50 bytes, with waits until 100, 200 and 250 ms after the
                // start.
                timer.expires_at(start + std::chrono::microseconds(
                                             static_cast<std::int64_t>(sent * 1'000'000 / rate)));
                co_await timer.async_wait(use_awaitable);
            }
        }
        asio::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
    } catch (const std::exception&) {
    }
}

awaitable<void> acceptAll(SourceServer::Impl& server)
{
    for (;;) {
        asio::error_code ec;
        // Redirecting the error into ec keeps a failed accept from throwing out of the loop. Only
        // operation_aborted ends it; after other errors it accepts again.
        tcp::socket socket =
            co_await server.acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
        if (ec == asio::error::operation_aborted) {
            co_return;
        }
        if (!ec) {
            // Each connection runs in its own coroutine, so a slowly sent answer does not hold up
            // the next accept.
            asio::co_spawn(server.io, serve(server, std::move(socket)), asio::detached);
        }
    }
}

} // namespace

SourceServer::SourceServer() : m_impl(std::make_shared<Impl>())
{
    m_impl->acceptor.open(tcp::v4());
    m_impl->acceptor.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    m_impl->acceptor.listen(asio::socket_base::max_listen_connections);
    // Spawned before the thread starts, so that run() has work and does not return immediately.
    asio::co_spawn(m_impl->io, acceptAll(*m_impl), asio::detached);
    m_thread = std::thread([impl = m_impl] { impl->io.run(); });
}

SourceServer::~SourceServer()
{
    // Stops run() even in the middle of an answer, so the join does not wait for slow transfers.
    m_impl->io.stop();
    m_thread.join();
}

void SourceServer::setBody(const std::string& path, std::string body)
{
    std::lock_guard lock(m_impl->mutex);
    Document& document = m_impl->documents[path];
    document.body = std::move(body);
    // Ends a 429 answer set earlier for this path.
    document.retryAfter = -1;
    // Incremented before use, so the first body set gets the ETag "v1", quotes included.
    const int version = ++m_impl->version;
    document.etag = "\"v" + std::to_string(version) + "\"";
    // Distinct dates for distinct versions; the day of the month counts them.
    document.lastModified = "Mon, " + std::to_string(1 + version % 28) + " Jun 2026 08:00:00 GMT";
}

void SourceServer::setTooManyRequests(const std::string& path, int retryAfterSeconds)
{
    std::lock_guard lock(m_impl->mutex);
    // Creates the path if it is new. An existing body and its validators stay stored but are not
    // served while the limit holds.
    m_impl->documents[path].retryAfter = retryAfterSeconds;
}

void SourceServer::setRate(std::size_t bytesPerSecond)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->bytesPerSecond = bytesPerSecond;
}

unsigned short SourceServer::port() const
{
    return m_impl->acceptor.local_endpoint().port();
}

std::string SourceServer::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(port()) + path;
}

int SourceServer::requests(const std::string& path) const
{
    std::lock_guard lock(m_impl->mutex);
    // Uses find and not operator[], which would add an empty document and make an unknown path
    // stop answering 404.
    const auto found = m_impl->documents.find(path);
    return found == m_impl->documents.end() ? 0 : found->second.requests;
}

int SourceServer::notModified(const std::string& path) const
{
    std::lock_guard lock(m_impl->mutex);
    const auto found = m_impl->documents.find(path);
    return found == m_impl->documents.end() ? 0 : found->second.notModified;
}

} // namespace tessivar::test
