#pragma once

#include <string_view>
#include <system_error>

// Network failures are reported under the Windows Sockets numbers the user's messages carry.
// These two functions are the socket boundary: whatever the platform or Asio reports is turned
// into such a number here, and nothing above this point sees an errno or an Asio error.
namespace tessivar {

// Numbers that the client raises by itself.
namespace wsa {
inline constexpr int ConnectionAborted = 10053; // WSAECONNABORTED
inline constexpr int ConnectionReset = 10054;   // WSAECONNRESET
inline constexpr int TimedOut = 10060;          // WSAETIMEDOUT
inline constexpr int ConnectionRefused = 10061; // WSAECONNREFUSED
inline constexpr int HostNotFound = 11001;      // WSAHOST_NOT_FOUND
} // namespace wsa

// The short English text for a Windows Sockets number (10004 to 11004), ending in a full stop;
// empty for a number that has none.
std::string_view socketErrorText(int number);

// The Windows Sockets number for a failure of name lookup, connect, send or receive. A failure
// without a counterpart counts as an aborted connection (10053).
int socketErrorNumber(const std::error_code& error);

} // namespace tessivar
