#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace tessivar {

// The client's view of one TCP connection: blocking steps, each bounded by a deadline, whose
// failures arrive as Windows Sockets numbers. HttpConnection is the real one; tests bring
// connections that fail on cue.
class Connection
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

    virtual ~Connection() = default;

    // Whether this connection is open and leads to host:port.
    virtual bool leadsTo(std::string_view host, unsigned short port) const = 0;

    // Looks host up and connects to the first address that accepts, all before the deadline.
    // Raises EIdSocketError (10060 when the deadline passes).
    virtual void open(const std::string& lookupHost, unsigned short port,
                      Clock::time_point deadline) = 0;
    virtual void close() = 0;

    // Whether the idle connection can no longer carry a request: the peer has closed or reset
    // it, or has sent bytes nobody asked for. Never waits.
    virtual bool idleConnectionIsDead() = 0;

    // May be called from any thread: the step under way, and every later one, ends at once as if
    // its deadline had passed, and the connection is closed. For a program that is shutting down.
    virtual void interrupt() = 0;

    virtual Result write(std::string_view bytes, Clock::time_point deadline) = 0;
    // Reads at least one byte (up to size) into data; EndOfStream when the peer has closed.
    virtual Result readSome(char* data, std::size_t size, Clock::time_point deadline) = 0;
};

} // namespace tessivar
