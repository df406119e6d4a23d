#pragma once

// tessivar-service from its command line to its exit status: 0 after a clean stop or a finished
// --once, 2 for a bad option or a file or address it cannot use (nothing is created on disk
// before those are known to be good), 1 when the state cannot be kept while running, 4 when a
// --once run could fetch none of its sources, 128 + the signal's number when SIGINT or SIGTERM cut
// a --once round short.
namespace tessivar::service {

inline constexpr int ExitOk = 0;
inline constexpr int ExitFailure = 1;
inline constexpr int ExitUsage = 2;
inline constexpr int ExitNoSources = 4;
// A --once round stopped by a signal: this plus the signal's number (130 SIGINT, 143 SIGTERM).
inline constexpr int ExitSignalled = 128;

int runServiceProgram(int argc, char** argv);

} // namespace tessivar::service
