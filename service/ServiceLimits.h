#pragma once

#include <chrono>
#include <cstddef>

// Every bound the list service keeps on its own side, in one place. The README lists them in its
// limits table; change both together.
namespace tessivar::service::limits {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// The HTTP front end.
inline constexpr std::size_t MaxRequestHeadBytes = 8192;    // request line and header lines
inline constexpr std::size_t ConnectionMemoryBytes = 16384; // per connection, head included
inline constexpr unsigned MaxConnections = 1024;            // open at once; more are refused
inline constexpr seconds SlowRequestTimeout{15};            // idle connection or slow head
// A whole request head, from the connection's opening or the previous answer, however it trickles.
inline constexpr seconds RequestHeadDeadline{30};
inline constexpr unsigned FrontEndThreads = 2;
// How long an answer for a country without fresh entries is held while its candidates are checked.
inline constexpr milliseconds UrgentHold{20'000};
inline constexpr unsigned MaxQueryLimit = 1'000'000; // largest limit=N accepted

// The engine.
inline constexpr minutes RecheckWorking{10};        // a working proxy is checked again after this
inline constexpr minutes ForgetUnseen{7 * 24 * 60}; // a candidate no source listed for this long
inline constexpr unsigned MaxFailureBackoff = 8;    // a failing proxy waits at most 8 refreshes
inline constexpr unsigned ServedAfterFailures = 2;  // this many failures in a row: no longer served
inline constexpr std::size_t MaxUrgentChecks = 4096;  // a country's candidates queued ahead at once
inline constexpr milliseconds SnapshotInterval{1000}; // lists rebuilt at most this often
inline constexpr seconds ListFilesInterval{60};       // list files rewritten at most this often
inline constexpr std::size_t ResultBatch = 1000;      // check results written per transaction
inline constexpr milliseconds SourceConnectTimeout{10'000};
inline constexpr milliseconds SourceTimeout{60'000};
// One source yields at most this many candidates (a 16 MiB list of bare addresses would otherwise
// make millions); the rest of its list is left out.
inline constexpr std::size_t MaxCandidatesPerSource = 100'000;
// A source's Retry-After is obeyed up to this: one odd answer must not retire a source for good.
inline constexpr seconds MaxRetryAfter{24 * 60 * 60};

// The store.
inline constexpr milliseconds StoreBusyTimeout{5000};

} // namespace tessivar::service::limits
