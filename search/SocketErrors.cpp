/*
 * Turns a std::error_code into a Windows Sockets number, and such a number into an English
 * sentence, in two independent steps. For the number, the error's category picks the route: name
 * lookup codes go through a switch, the addrinfo and misc categories through a two-way choice, and
 * errno values through a table. What no route maps becomes 10053. For the text, a second table is
 * searched by number. Both tables are constant, so the two functions share no changing state.
 */
#include "SocketErrors.h"

#include <asio/error.hpp>

#include <cerrno>
#include <netdb.h>

namespace tessivar {

namespace {

struct NumberText
{
    int number;
    std::string_view text;
};

// Searched from the top, so the order of rows carries no meaning. Each number that
// socketErrorNumber returns has a row here; a new target number in ErrnoNumbers needs one too, or
// its text comes out empty.
constexpr NumberText Texts[] = {
    {10004, "Interrupted system call."},
    {10009, "Bad file number."},
    {10013, "Access denied."},
    {10014, "Bad address."},
    {10022, "Invalid argument."},
    {10024, "Too many open files."},
    {10035, "Operation would block."},
    {10036, "Operation now in progress."},
    {10037, "Operation already in progress."},
    {10038, "Socket operation on non-socket."},
    {10039, "Destination address required."},
    {10040, "Message too long."},
    {10041, "Protocol wrong type for socket."},
    {10042, "Bad protocol option."},
    {10043, "Protocol not supported."},
    {10044, "Socket type not supported."},
    {10045, "Operation not supported on socket."},
    {10046, "Protocol family not supported."},
    {10047, "Address family not supported by protocol family."},
    {10048, "Address already in use."},
    {10049, "Cannot assign requested address."},
    {10050, "Network is down."},
    {10051, "Network is unreachable."},
    {10052, "Net dropped connection or reset."},
    {10053, "Software caused connection abort."},
    {10054, "Connection reset by peer."},
    {10055, "No buffer space available."},
    {10056, "Socket is already connected."},
    {10057, "Socket is not connected."},
    {10058, "Cannot send or receive after socket is closed."},
    {10059, "Too many references, cannot splice."},
    {10060, "Connection timed out."},
    {10061, "Connection refused."},
    {10062, "Too many levels of symbolic links."},
    {10063, "File name too long."},
    {10064, "Host is down."},
    {10065, "No route to host."},
    {10066, "Directory not empty."},
    {10067, "Too many processes."},
    {10068, "Too many users."},
    {10069, "Disk quota exceeded."},
    {10070, "Stale file handle reference."},
    {10071, "Too many levels of remote in path."},
    {10091, "Network subsystem is unavailable."},
    {10092, "Windows Sockets version not supported."},
    {10093, "Windows Sockets not initialized."},
    {10101, "Graceful shutdown in progress."},
    {10102, "No more results."},
    {10103, "Call has been canceled."},
    {10104, "Procedure call table is invalid."},
    {10105, "Service provider is invalid."},
    {10106, "Service provider failed to initialize."},
    {10107, "System call failure."},
    {10108, "Service not found."},
    {10109, "Class type not found."},
    {10110, "No more results."},
    {10111, "Call was canceled."},
    {10112, "Database query was refused."},
    {11001, "Host not found."},
    {11002, "Non-authoritative host not found."},
    {11003, "This is a non-recoverable error."},
    {11004, "Valid name, no data record of requested type."},
};

// Several errno values may share one number: EACCES and EPERM both give 10013, ENOBUFS and ENOMEM
// both give 10055. The mapping therefore cannot be reversed.
struct ErrnoNumber
{
    int error;
    int number;
};

// Linux numbers its errors differently from the BSD order that Windows Sockets follows.
constexpr ErrnoNumber ErrnoNumbers[] = {
    {EINTR, 10004},        {EBADF, 10009},           {EACCES, 10013},
    {EPERM, 10013},        {EFAULT, 10014},          {EINVAL, 10022},
    {EMFILE, 10024},       {ENFILE, 10024},          {EWOULDBLOCK, 10035},
    {EINPROGRESS, 10036},  {EALREADY, 10037},        {ENOTSOCK, 10038},
    {EDESTADDRREQ, 10039}, {EMSGSIZE, 10040},        {EPROTOTYPE, 10041},
    {ENOPROTOOPT, 10042},  {EPROTONOSUPPORT, 10043}, {ESOCKTNOSUPPORT, 10044},
    {EOPNOTSUPP, 10045},   {EPFNOSUPPORT, 10046},    {EAFNOSUPPORT, 10047},
    {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049},   {ENETDOWN, 10050},
    {ENETUNREACH, 10051},  {ENETRESET, 10052},       {ECONNABORTED, 10053},
    {EPIPE, 10053},        {ECANCELED, 10053},       {ECONNRESET, 10054},
    {ENOBUFS, 10055},      {ENOMEM, 10055},          {EISCONN, 10056},
    {ENOTCONN, 10057},     {ESHUTDOWN, 10058},       {ETOOMANYREFS, 10059},
    {ETIMEDOUT, 10060},    {ECONNREFUSED, 10061},    {ELOOP, 10062},
    {ENAMETOOLONG, 10063}, {EHOSTDOWN, 10064},       {EHOSTUNREACH, 10065},
    {ENOTEMPTY, 10066},    {EUSERS, 10068},          {EDQUOT, 10069},
    {ESTALE, 10070},       {EREMOTE, 10071},
};

// Takes h_errno codes, which overlap errno values (HOST_NOT_FOUND and EPERM are both 1 on Linux),
// so they must not be looked up in ErrnoNumbers.
int lookupNumber(int value)
{
    switch (value) {
    case HOST_NOT_FOUND:
        return 11001;
    case TRY_AGAIN:
        return 11002;
    case NO_RECOVERY:
        return 11003;
    case NO_DATA:
        return 11004;
    default:
        return 11001;
    }
}

} // namespace

std::string_view socketErrorText(int number)
{
    for (const auto& entry : Texts)
        if (entry.number == number)
            return entry.text;
    return {};
}

// Compares the category before the value, because the same integer means different things in
// different categories. Success is not recognised: a zero error code matches no row and comes out
// as 10053, so callers must pass only real failures.
int socketErrorNumber(const std::error_code& error)
{
    if (error.category() == asio::error::get_netdb_category())
        return lookupNumber(error.value());
    if (error.category() == asio::error::get_addrinfo_category()) {
        // A service name or socket type the lookup does not know: the lookup failed.
        return error == asio::error::socket_type_not_supported ? 10044 : 10109;
    }
    if (error.category() == asio::error::get_misc_category()) {
        // The stream ended where it must not have.
        return error == asio::error::eof ? wsa::ConnectionReset : wsa::ConnectionAborted;
    }
    // Values of the generic category are errno numbers, and so are those of the system category on
    // Linux, so one table serves them all. ECONNREFUSED, for example, gives 10061.
    if (error.category() == asio::error::get_system_category() ||
        error.category() == std::system_category() || error.category() == std::generic_category()) {
        for (const auto& entry : ErrnoNumbers)
            if (entry.error == error.value())
                return entry.number;
    }
    // Reached by foreign categories and by errno values without a row, such as ENOENT.
    return wsa::ConnectionAborted;
}

} // namespace tessivar
