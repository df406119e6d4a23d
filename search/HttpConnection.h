#pragma once

#include "Connection.h"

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
class HttpConnection final : public Connection
{
public:
    HttpConnection();
    ~HttpConnection() override;
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    bool isOpen() const { return m_socket.is_open(); }
    bool leadsTo(std::string_view host, unsigned short port) const override;
    void open(const std::string& lookupHost, unsigned short port,
              Clock::time_point deadline) override;
    void close() override;
    bool idleConnectionIsDead() override;
    void interrupt() override;
    Result write(std::string_view bytes, Clock::time_point deadline) override;
    Result readSome(char* data, std::size_t size, Clock::time_point deadline) override;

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
