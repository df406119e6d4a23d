/*
 * Starts a program with posix_spawn, sends its output to files and learns how it goes by polling
 * those files and waitpid. The constructor names the files, builds arguments and environment and
 * spawns; running() is the non-blocking reap that waitForErrLine() and wait() poll, while kill()
 * ends the child by force. They share m_reaped: once it is set, the pid is neither waited for nor
 * signalled again. runProgram() joins these steps into one call, and writeCountryDatabase() uses
 * it to run the database writer.
 */
#include "ChildProcess.h"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tessivar::test {

namespace {

std::string readFile(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Polls `done` every few milliseconds until it holds or the timeout passes.
template <typename Condition> bool pollUntil(Condition done, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done()) {
            return true;
        }
        // The condition is tested before the clock, so a timeout of zero still gives it one try.
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int uniqueNumber()
{
    static int counter = 0;
    return ++counter;
}

} // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::filesystem::path& logDir,
                           const std::map<std::string, std::string>& environment)
{
    std::filesystem::create_directories(logDir);
    // The process id tells test processes apart and the counter tells the children of one process
    // apart: the third child of process 812 running "/bin/cat" writes cat.812.3.out and
    // cat.812.3.err.
    const std::string stem = std::filesystem::path(program).filename().string() + "." +
                             std::to_string(getpid()) + "." + std::to_string(uniqueNumber());
    m_outFile = logDir / (stem + ".out");
    m_errFile = logDir / (stem + ".err");

    // argv holds pointers into these strings, so the list must be complete before the pointers are
    // taken and must live until posix_spawn returns.
    std::vector<std::string> argvStrings{program};
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argvStrings) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    // Merging through a map lets a given variable replace the inherited one instead of appearing
    // beside it.
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        // The split is at the first equals sign: "A=b=c" is name A with value b=c.
        const std::size_t equals = text.find('=');
        merged[text.substr(0, equals)] = equals == std::string::npos ? "" : text.substr(equals + 1);
    }
    for (const auto& [name, value] : environment) {
        merged[name] = value;
    }
    std::vector<std::string> envStrings;
    for (const auto& [name, value] : merged) {
        envStrings.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (std::string& entry : envStrings) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, m_outFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, m_errFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int spawned = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    // Released before the result is checked, so a failed start frees it too.
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        m_pid = -1;
        throw std::runtime_error("cannot start " + program);
    }
}

ChildProcess::~ChildProcess()
{
    kill();
}

std::string ChildProcess::out() const
{
    return readFile(m_outFile);
}

std::string ChildProcess::err() const
{
    return readFile(m_errFile);
}

bool ChildProcess::running()
{
    // The kernel may give a reaped pid to another process, so the stored answer is used from then
    // on.
    if (m_reaped || m_pid < 0) {
        return false;
    }
    if (waitpid(m_pid, &m_status, WNOHANG) == m_pid) {
        m_reaped = true;
    }
    return !m_reaped;
}

std::optional<std::string> ChildProcess::waitForErrLine(const std::string& prefix,
                                                        std::chrono::milliseconds timeout)
{
    std::optional<std::string> found;
    pollUntil(
        [&] {
            std::istringstream lines(err());
            for (std::string line; std::getline(lines, line);) {
                // eof() here means the last line has no line end yet: the child may still be
                // writing it, and taking it could cut "port 8080" to "port 80". A later poll reads
                // the whole file again.
                if (line.rfind(prefix, 0) == 0 && !lines.eof()) {
                    found = line.substr(prefix.size());
                    return true;
                }
            }
            return !running();
        },
        timeout);
    return found;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout)
{
    if (!pollUntil([&] { return !running(); }, timeout)) {
        return std::nullopt;
    }
    if (!WIFEXITED(m_status)) {
        return std::nullopt;
    }
    return WEXITSTATUS(m_status);
}

void ChildProcess::kill()
{
    if (m_pid < 0 || m_reaped) {
        return;
    }
    ::kill(m_pid, SIGKILL);
    waitpid(m_pid, &m_status, 0);
    m_reaped = true;
}

ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::filesystem::path& logDir, std::chrono::milliseconds timeout,
                         const std::map<std::string, std::string>& environment)
{
    ChildProcess child(program, args, logDir, environment);
    ProgramResult result;
    const std::optional<int> status = child.wait(timeout);
    // Does nothing after a normal end; after a timeout it stops the child before its output files
    // are read.
    child.kill();
    result.exitStatus = status.value_or(-1);
    result.out = child.out();
    result.err = child.err();
    return result;
}

void writeCountryDatabase(const std::filesystem::path& file,
                          const std::vector<std::pair<std::string, std::string>>& networks,
                          const std::filesystem::path& logDir,
                          const CountryDatabaseMetadata& metadata)
{
    std::vector<std::string> args{"--type", metadata.type};
    if (metadata.buildEpoch) {
        args.insert(args.end(), {"--build-epoch", std::to_string(*metadata.buildEpoch)});
    }
    args.push_back(file.string());
    for (const auto& [network, country] : networks) {
        args.push_back(network + "=" + country);
    }
    const ProgramResult result =
        runProgram(TESSIVAR_COUNTRY_DATABASE_WRITER, args, logDir, std::chrono::seconds(30));
    // A timeout or a death by signal arrives here as -1, so it throws as well.
    if (result.exitStatus != 0) {
        throw std::runtime_error("cannot write the test country database: " + result.err);
    }
}

} // namespace tessivar::test
