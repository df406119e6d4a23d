#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tessivar::test {

// A program started by a test, its standard output and error going to files in `logDir`, its
// environment the test's own with `environment` laid over it. The destructor kills it (SIGKILL)
// if it still runs, and reaps it.
class ChildProcess
{
public:
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::filesystem::path& logDir,
                 const std::map<std::string, std::string>& environment = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_pid; }
    std::string out() const;
    std::string err() const;

    // Waits until the standard error holds a line that starts with `prefix` and returns the rest
    // of it; nothing when the program ended first or the timeout passed.
    std::optional<std::string> waitForErrLine(const std::string& prefix,
                                              std::chrono::milliseconds timeout);
    // Waits for the end; the exit status, or nothing (killed by a signal, timeout passed).
    std::optional<int> wait(std::chrono::milliseconds timeout);
    // SIGKILL and reap.
    void kill();
    bool running();

private:
    pid_t m_pid = -1;
    bool m_reaped = false;
    int m_status = 0;
    std::filesystem::path m_outFile;
    std::filesystem::path m_errFile;
};

// Runs a program to its end (killing it after `timeout`): exit status (-1 when it did not end
// by itself), standard output and standard error.
struct ProgramResult
{
    int exitStatus = -1;
    std::string out;
    std::string err;
};
ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::filesystem::path& logDir, std::chrono::milliseconds timeout,
                         const std::map<std::string, std::string>& environment = {});

// How a written database describes itself: when it was built (now when not given) and its type.
struct CountryDatabaseMetadata
{
    std::optional<long long> buildEpoch;
    std::string type = "Tessivar-Test-Country";
};

// Writes an MMDB country database (records keyed country_code) mapping each network
// ("127.10.0.0/16") to its country code ("DE"). Throws std::runtime_error when it fails.
void writeCountryDatabase(const std::filesystem::path& file,
                          const std::vector<std::pair<std::string, std::string>>& networks,
                          const std::filesystem::path& logDir,
                          const CountryDatabaseMetadata& metadata = {});

} // namespace tessivar::test
