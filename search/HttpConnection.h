#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tessivar {

// One TCP connection of the client, blocking, with a deadline on every step: each step starts
// the asynchronous operation and runs the io_context until it completes or its deadline passes,
// in which case the socket is closed. This is the socket boundary: failures leave it as
// Windows Sockets numbers, never as Asio errors.
class HttpConnection final
{
public:
    using Clock = std::chrono::steady_clock;

    enum class Status
    {
        Ok,
        EndOfStream,
        TimedOut,
        Failed
    };
    struct Result
    {
        Status status = Status::Ok;
        std::size_t bytes = 0;
        int socketError = 0; // the Windows Sockets number when status is Failed
    };

    HttpConnection();
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    bool isOpen() const { return m_socket.is_open(); }
    // Whether this open connection leads to host:port.
    bool leadsTo(std::string_view host, unsigned short port) const;

    // Looks host up and connects to the first address that accepts, all before the deadline.
    // Raises EIdSocketError (10060 when the deadline passes).
    void open(const std::string& lookupHost, unsigned short port, Clock::time_point deadline);
    void close();

    // Whether the idle connection can no longer carry a request: the peer has closed or reset
    // it, or has sent bytes nobody asked for. Never waits.
    bool idleConnectionIsDead();

    // May be called from any thread: the step under way, and every later one, ends at once as if
    // its deadline had passed, and the socket is closed. For a program that is shutting down.
    void interrupt();

    Result write(std::string_view bytes, Clock::time_point deadline);
    // Reads at least one byte (up to size) into data; EndOfStream when the peer has closed.
    Result readSome(char* data, std::size_t size, Clock::time_point deadline);

private:
    // Runs the io_context until done is set, the deadline passes or interrupt() is called; false
    // unless done.
    bool runUntil(const bool& done, Clock::time_point deadline);
    // Runs the io_context until done is set: the handler of an operation that was cancelled.
    void finish(const bool& done);

    // What one asynchronous write or read ended with, or that its deadline passed first.
    struct Transfer
    {
        asio::error_code error;
        std::size_t bytes = 0;
        bool timedOut = false;
    };
    // Starts the operation (start(handler)) and waits for it until deadline.
    template <class Start> Transfer transfer(Start start, Clock::time_point deadline);

    asio::io_context m_io{1};
    asio::ip::tcp::socket m_socket{m_io};
    asio::ip::tcp::resolver m_resolver{m_io};
    std::string m_host;
    unsigned short m_port = 0;
    std::atomic<bool> m_interrupted{false};
};

} // namespace tessivar
