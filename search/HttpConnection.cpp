/*
 * Makes asynchronous Asio operations look blocking. Each step starts an operation whose handler
 * sets a done flag, and runUntil drives the io_context on the calling thread until that flag is
 * set. When a wait for a connect, write or read fails, the socket is closed and finish runs the
 * cancelled handler, because that handler writes to locals of the waiting function. The remembered
 * host and port are set only after a successful open and let a caller ask whether the connection
 * can be reused.
 */
#include "HttpConnection.h"

#include "Errors.h"
#include "SocketErrors.h"

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <cerrno>
#include <sys/socket.h>

namespace tessivar {

using asio::ip::tcp;

HttpConnection::HttpConnection() = default;

HttpConnection::~HttpConnection()
{
    close();
}

bool HttpConnection::leadsTo(std::string_view host, unsigned short port) const
{
    // The host is compared byte by byte, so callers must pass the same spelling that they gave to
    // open.
    return isOpen() && m_host == host && m_port == port;
}

bool HttpConnection::runUntil(const bool& done, Clock::time_point deadline)
{
    // Without a restart, an io_context that was stopped or ran out of work would return at once
    // from the next wait.
    m_io.restart();
    // interrupt() stops the io_context after setting the flag; a stop that lands between the
    // restart and the wait still ends the wait at once.
    while (!done && !m_interrupted && m_io.run_one_until(deadline) > 0) {
    }
    return done;
}

void HttpConnection::finish(const bool& done)
{
    // A stop from interrupt would otherwise make run_one return 0 before the cancelled handler has
    // run.
    m_io.restart();
    while (!done && m_io.run_one() > 0) {
    }
}

void HttpConnection::interrupt()
{
    // The flag goes first: were the stop first, runUntil could clear it with its restart, still
    // see the flag unset and wait in full. The flag is never reset, so later waits end at once as
    // well.
    m_interrupted = true;
    m_io.stop();
}

// One deadline covers both lookup and connect: if the lookup takes 20 s of 30 s, the connect has
// 10 s left. A failure leaves the socket closed and no host remembered.
void HttpConnection::open(const std::string& lookupHost, unsigned short port,
                          Clock::time_point deadline)
{
    close();

    // The lookup runs on a thread of Asio's own and cannot be stopped; a late answer must find
    // its state still alive, hence shared.
    struct Lookup
    {
        bool done = false;
        asio::error_code error;
        tcp::resolver::results_type results;
    };
    auto lookup = std::make_shared<Lookup>();
    // numeric_service makes the resolver take the port as a number and look up no service name.
    m_resolver.async_resolve(lookupHost, std::to_string(port), tcp::resolver::numeric_service,
                             [lookup](const asio::error_code& ec, tcp::resolver::results_type r) {
                                 lookup->done = true;
                                 lookup->error = ec;
                                 lookup->results = std::move(r);
                             });
    if (!runUntil(lookup->done, deadline)) {
        // No finish is needed here: the handler owns its Lookup, so if it runs during a later wait
        // it sets only its own flag.
        m_resolver.cancel();
        throw EIdSocketError(wsa::TimedOut);
    }
    if (lookup->error)
        throw EIdSocketError(socketErrorNumber(lookup->error));
    if (lookup->results.empty())
        throw EIdSocketError(wsa::HostNotFound);

    bool done = false;
    asio::error_code error;
    asio::async_connect(m_socket, lookup->results,
                        [&](const asio::error_code& ec, const tcp::endpoint&) {
                            error = ec;
                            done = true;
                        });
    // The connect handler refers to error and done on this stack frame, so it has to run before
    // the exception unwinds them.
    if (!runUntil(done, deadline)) {
        asio::error_code ignored;
        m_socket.close(ignored);
        finish(done);
        throw EIdSocketError(wsa::TimedOut);
    }
    if (error) {
        asio::error_code ignored;
        m_socket.close(ignored);
        throw EIdSocketError(socketErrorNumber(error));
    }
    asio::error_code ignored;
    m_socket.set_option(tcp::no_delay(true), ignored);
    m_host = lookupHost;
    m_port = port;
}

void HttpConnection::close()
{
    asio::error_code ignored;
    // Closing twice is harmless, and errors are ignored because the peer may already be gone.
    if (m_socket.is_open()) {
        m_socket.shutdown(tcp::socket::shutdown_both, ignored);
        m_socket.close(ignored);
    }
    m_host.clear();
    m_port = 0;
}

bool HttpConnection::idleConnectionIsDead()
{
    if (!isOpen())
        return true;
    char byte = 0;
    // Peeks without waiting or consuming. Only "nothing to read" means alive: 0 is the peer's
    // close, and a byte that arrives before any request would be taken for the next answer.
    const ssize_t n = ::recv(m_socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return false;
    return true;
}

// start receives the handler and must begin exactly one operation with it. The handler refers to
// result and done, so this function must not return before it has run.
template <class Start>
HttpConnection::Transfer HttpConnection::transfer(Start start, Clock::time_point deadline)
{
    Transfer result;
    bool done = false;
    start([&](const asio::error_code& ec, std::size_t n) {
        result.error = ec;
        result.bytes = n;
        done = true;
    });
    if (!runUntil(done, deadline)) {
        // Closing cancels the operation; its handler still has to run before the locals go.
        close();
        finish(done);
        result.timedOut = true;
    }
    return result;
}

// async_write completes only when all bytes are sent or an error occurs, so Ok means the whole
// request went out.
HttpConnection::Result HttpConnection::write(std::string_view bytes, Clock::time_point deadline)
{
    const Transfer t = transfer(
        [&](auto handler) {
            asio::async_write(m_socket, asio::buffer(bytes.data(), bytes.size()), handler);
        },
        deadline);
    if (t.timedOut)
        return {Status::TimedOut, t.bytes, 0};
    if (t.error)
        return {Status::Failed, t.bytes, socketErrorNumber(t.error)};
    return {Status::Ok, t.bytes, 0};
}

// Returns as soon as some bytes have arrived, without filling the buffer. The end of the stream
// gets its own status, so that callers can tell it from a failure.
HttpConnection::Result HttpConnection::readSome(char* data, std::size_t size,
                                                Clock::time_point deadline)
{
    const Transfer t =
        transfer([&](auto handler) { m_socket.async_read_some(asio::buffer(data, size), handler); },
                 deadline);
    if (t.timedOut)
        return {Status::TimedOut, 0, 0};
    if (t.error == asio::error::eof)
        return {Status::EndOfStream, t.bytes, 0};
    if (t.error)
        return {Status::Failed, t.bytes, socketErrorNumber(t.error)};
    return {Status::Ok, t.bytes, 0};
}

} // namespace tessivar
