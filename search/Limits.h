#pragma once

#include <chrono>
#include <cstddef>

// Every bound the proxy search keeps, in one place. The README lists them in a table;
// change both together.
namespace tessivar::limits {

using std::chrono::milliseconds;

// Longest line of an answer's head or of the chunked framing, in bytes before the line feed
// (a carriage return before it counts).
inline constexpr std::size_t MaxLineLength = 16384;

// All heads of one exchange together, interim answers included.
inline constexpr std::size_t MaxHeadBytes = std::size_t{1} << 20;

// Largest body accepted, after the chunked framing has been taken off.
inline constexpr std::size_t MaxBodyBytes = std::size_t{64} << 20;

// Name lookup and TCP connect together; then "Connection timed out." (10060).
inline constexpr milliseconds ConnectTimeout{30'000};

// Longest wait for the next piece of a successful answer; then "Read Timeout".
inline constexpr milliseconds ReadTimeout{30'000};

// Longest whole exchange, from sending the request to the last byte; then "Read Timeout".
inline constexpr milliseconds ExchangeTimeout{120'000};

// Longest wait for each piece of an error answer's body; then "Read Timeout".
inline constexpr milliseconds ErrorBodyReadTimeout{2'000};

// Longest reason for an empty answer that is shown, in bytes; a longer one is cut.
inline constexpr std::size_t MaxReasonBytes = 1024;

// How much of the end of what a service the program started wrote is read for its last line, the
// reason shown when it ended by itself.
inline constexpr std::size_t MaxServiceExitTail = 4096;

// Cookie store bounds. A cookie larger than MaxCookieBytes (name and value together) is refused,
// never cut.
inline constexpr std::size_t MaxCookiesPerDomain = 50;
inline constexpr std::size_t MaxCookiesTotal = 300;
inline constexpr std::size_t MaxCookieBytes = 4096;

} // namespace tessivar::limits
