/*
 * Finds, starts, watches and stops a list service as a child process, and makes fetches wait for
 * it. start launches a child only when nothing answers on the port yet; waitUntilAnswering then
 * probes the port until it answers, the child ends or time runs out. WaitForLocalService wraps
 * another fetcher: it waits before the first fetch, and on a refused connection it starts the
 * service again and fetches once more. If the child ended by itself with an error, its last output
 * line replaces the socket error. m_mutex guards the child's process state, and methods that take
 * it are not called while it is held.
 */
#include "LocalService.h"

#include "Errors.h"
#include "Limits.h"
#include "SocketErrors.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace tessivar {

namespace {

// A loopback connect is refused or accepted at once; the bound only guards against a listener
// whose backlog is full.
constexpr int ProbeWaitMs = 500;
// The step between looks, both while waiting for the port to answer and while waiting for the
// child to end.
constexpr auto PollInterval = std::chrono::milliseconds(25);
// How long a started service gets to end on SIGTERM before it is killed.
constexpr auto StopGrace = std::chrono::seconds(3);

// Directories often carry the execute bit too, hence the check for a regular file. stat follows
// links, so a link to a program counts.
bool isExecutableFile(const std::string& file)
{
    struct stat info
    {
    };
    return ::stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(file.c_str(), X_OK) == 0;
}

// Sole owner of a descriptor, with -1 for none. release gives the descriptor away without closing
// it, which is how start keeps the output file for later.
class FileDescriptor final
{
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }
    void reset()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

private:
    int m_fd;
};

// Between fork and exec only async-signal-safe calls: everything else was prepared before.
[[noreturn]] void runChild(pid_t parent, int nullFd, int outputFd, int errorPipe,
                           const char* program, char* const argv[])
{
    // The kernel sends SIGTERM when the thread that forked ends. The parent may have ended
    // before the request took effect: then nobody is left to stop this process.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) {
        ::_exit(127);
    }
    // The signal mask survives fork and exec. If SIGTERM stayed blocked, the service would not
    // react to stop.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Ignored signals stay ignored across exec, so they are set back to their defaults.
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) {
        ::signal(sig, SIG_DFL);
    }
    // The service's log would mix into the program's own output: it goes to a file in memory,
    // which the program reads only when the service ended by itself.
    ::dup2(nullFd, STDIN_FILENO);
    ::dup2(outputFd, STDOUT_FILENO);
    ::dup2(outputFd, STDERR_FILENO);
    // The program's sockets and files (its X connection among them) stay with the program,
    // except the error pipe, which closes itself on exec.
    if (errorPipe > 3) {
        ::close_range(3, static_cast<unsigned>(errorPipe) - 1, 0);
    }
    ::close_range(static_cast<unsigned>(errorPipe) + 1, ~0U, 0);
    ::execv(program, argv);
    // Saved at once, because the write below may change errno.
    const int error = errno;
    [[maybe_unused]] const ssize_t written = ::write(errorPipe, &error, sizeof error);
    ::_exit(127);
}

} // namespace

// The directory of the own executable goes before the search path, and the first match wins. An
// empty result means that none was found. For "/usr/bin::tools:/opt" only /usr/bin and /opt are
// tried.
std::string findLocalServiceProgram(const std::string& ownExecutableDir, std::string_view path)
{
    if (!ownExecutableDir.empty()) {
        std::string beside = ownExecutableDir + "/" + LocalServiceProgramName;
        if (isExecutableFile(beside)) {
            return beside;
        }
    }
    while (!path.empty()) {
        const std::size_t colon = path.find(':');
        const std::string_view dir = path.substr(0, colon);
        // After the last entry the path becomes empty, which ends the loop.
        path = colon == std::string_view::npos ? std::string_view{} : path.substr(colon + 1);
        // An empty entry would mean the current directory: never start a program from there.
        if (dir.empty() || dir.front() != '/') {
            continue;
        }
        std::string candidate(dir);
        candidate += '/';
        candidate += LocalServiceProgramName;
        if (isExecutableFile(candidate)) {
            return candidate;
        }
    }
    return {};
}

std::string ownExecutableDir()
{
    char buffer[4096];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) {
        return {};
    }
    // readlink writes no terminating zero, so the length it returned sets the end of the string.
    std::string file(buffer, static_cast<std::size_t>(length));
    const std::size_t slash = file.rfind('/');
    return slash == std::string::npos ? std::string{} : file.substr(0, slash);
}

LocalService::LocalService(std::string host, std::uint16_t port)
    : m_host(std::move(host)), m_port(port)
{
}

// The order of the conditions matters: startAgain may launch a process, so it runs only once the
// error is known to be a refused connection.
bool startedAgainAfter(const SearchError& error, LocalService& service)
{
    const auto* socketError = dynamic_cast<const EIdSocketError*>(&error);
    return socketError && socketError->lastError() == wsa::ConnectionRefused &&
           service.startAgain();
}

// Call this only from inside a catch handler, since the bare throw needs an exception in flight.
// It never returns normally, and the bare throw keeps the error's exact type.
void rethrowWithServiceReason(const SearchError& error, LocalService& service)
{
    if (dynamic_cast<const EIdSocketError*>(&error)) {
        if (std::string reason = service.exitReason(); !reason.empty()) {
            throw ELocalServiceExited(reason);
        }
    }
    throw; // the error being handled, as it is
}

void WaitForLocalService::Get(const std::string& address, BodyBuffer& buffer)
{
    if (!m_waited) {
        m_waited = true;
        // The result is ignored on purpose: if the service does not answer, the fetch below raises
        // the error that the user sees.
        m_service.waitForStart();
    }
    try {
        m_fetcher.Get(address, buffer);
        return;
    } catch (const SearchError& error) {
        if (!startedAgainAfter(error, m_service)) {
            rethrowWithServiceReason(error, m_service);
        }
    }
    // Reached only after a successful new start, as the handler above throws otherwise. The new
    // process may not be listening yet.
    m_service.waitForStart();
    // Cutting to zero loses nothing of the caller's, because a fetcher is given an empty buffer.
    buffer.truncate(0);
    try {
        m_fetcher.Get(address, buffer);
    } catch (const SearchError& error) {
        rethrowWithServiceReason(error, m_service);
    }
}

LocalService::~LocalService()
{
    // Comes first, so that the child has ended before its output file is closed.
    stop();
    if (m_output >= 0) {
        ::close(m_output);
    }
}

bool LocalService::answers() const
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_port);
    // Only a numeric IPv4 address is understood; a host name such as "localhost" gives false.
    if (::inet_pton(AF_INET, m_host.c_str(), &address.sin_addr) != 1) {
        return false;
    }
    const FileDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) {
        return false;
    }
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return true;
    }
    // A non-blocking connect normally reports EINPROGRESS; any other error is final.
    if (errno != EINPROGRESS) {
        return false;
    }
    pollfd wait{socket.get(), POLLOUT, 0};
    if (::poll(&wait, 1, ProbeWaitMs) != 1) {
        return false;
    }
    // The socket becomes writable after a failed connect too, so SO_ERROR tells whether it was
    // accepted.
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

bool LocalService::startAgain()
{
    // Set by the first call of start, so a service that this object was never asked to start is
    // not launched here.
    if (!m_inCharge) {
        return false;
    }
    const StartResult result = start(m_program);
    // AlreadyAnswering counts as well, because a new fetch can then succeed.
    return result == StartResult::Started || result == StartResult::AlreadyAnswering;
}

LocalService::StartResult LocalService::start(const std::string& program)
{
    m_inCharge = true;
    m_program = program;
    if (answers()) {
        return StartResult::AlreadyAnswering;
    }
    if (program.empty()) {
        return StartResult::NoProgram;
    }
    // Ends a child that still runs but does not answer, so that m_pid below never overwrites a
    // live process.
    stop();

    // These strings are built before the fork because the child must not allocate memory. They are
    // modifiable copies, as argv takes char* and not const char*.
    std::string listen = m_host + ":" + std::to_string(m_port);
    std::string listenOption = "--listen";
    std::string programCopy = program;
    char* const argv[] = {programCopy.data(), listenOption.data(), listen.data(), nullptr};

    const FileDescriptor nullFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    FileDescriptor output(::memfd_create("tessivar-service-output", MFD_CLOEXEC));
    int pipeFds[2];
    if (nullFd.get() < 0 || output.get() < 0 || ::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return StartResult::StartFailed;
    }
    FileDescriptor readEnd(pipeFds[0]);
    FileDescriptor writeEnd(pipeFds[1]);

    // Taken before the fork, so that the child can tell whether its parent is still the same
    // process.
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        return StartResult::StartFailed;
    }
    if (child == 0) {
        runChild(parent, nullFd.get(), output.get(), writeEnd.get(), programCopy.c_str(), argv);
    }
    // While the parent held this end open, the read below would never see the end of the pipe.
    writeEnd.reset();

    // The pipe closes on a successful exec; an errno arrives when exec failed.
    int execError = 0;
    ssize_t got;
    do {
        // Blocks until the child has run exec or failed: 0 bytes mean success, an int is the errno
        // of the failure. A signal only repeats the read.
        got = ::read(readEnd.get(), &execError, sizeof execError);
    } while (got < 0 && errno == EINTR);

    const std::lock_guard lock(m_mutex);
    m_pid = child;
    m_exited = false;
    m_stopped = false;
    if (m_output >= 0) {
        ::close(m_output);
    }
    // The file outlives the child, so exitReason can still read it after the child has ended.
    m_output = output.release();
    m_startedAt = std::chrono::steady_clock::now();
    if (got > 0) {
        ::waitpid(child, &m_exitStatus, 0);
        m_exited = true;
        // Makes exitReason return nothing for a child that never became the service.
        m_stopped = true; // it never ran: nothing it wrote to tell
        return StartResult::StartFailed;
    }
    return StartResult::Started;
}

bool LocalService::waitUntilAnswering(std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        // Probing comes before the other checks, so even a call after the deadline looks once.
        if (answers()) {
            return true;
        }
        if (!running() || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(PollInterval);
    }
}

bool LocalService::waitForStart()
{
    // Counts from the start of the child and not from this call, so time that has already passed
    // shortens the wait.
    return waitUntilAnswering(m_startedAt + LocalServiceStartWait);
}

bool LocalService::running()
{
    const std::lock_guard lock(m_mutex);
    if (m_pid == 0 || m_exited) {
        return false;
    }
    int status = 0;
    // A successful waitpid also frees the process number, which the system may give to another
    // process. m_exited therefore stops later calls from waiting for or signalling it.
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_exitStatus = status;
        m_exited = true;
    }
    return !m_exited;
}

std::string LocalService::exitReason()
{
    // Also collects the exit status that is checked below, and has to run before the lock because
    // it takes the same mutex.
    if (running()) {
        return {};
    }
    const std::lock_guard lock(m_mutex);
    // A reason exists only when the child ended by itself with a non-zero exit code; a child ended
    // by a signal or by stop gives none.
    if (m_pid == 0 || m_stopped || m_output < 0 || !WIFEXITED(m_exitStatus) ||
        WEXITSTATUS(m_exitStatus) == 0) {
        return {};
    }
    struct stat info
    {
    };
    if (::fstat(m_output, &info) != 0) {
        return {};
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    // With 10000 bytes written, reading starts at 5904 and takes the last 4096.
    const std::size_t from =
        size > limits::MaxServiceExitTail ? size - limits::MaxServiceExitTail : 0;
    std::string tail(size - from, '\0');
    const ssize_t got = ::pread(m_output, tail.data(), tail.size(), static_cast<off_t>(from));
    tail.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    // The final line break must go first, or the last line would come out empty: "a\nb\n" becomes
    // "a\nb" and yields "b".
    while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) {
        tail.pop_back();
    }
    const std::size_t lineStart = tail.rfind('\n');
    return lineStart == std::string::npos ? tail : tail.substr(lineStart + 1);
}

// May block for about three seconds with the mutex held, so running and exitReason on another
// thread wait that long. Does nothing when no child is running.
void LocalService::stop()
{
    const std::lock_guard lock(m_mutex);
    if (m_pid == 0 || m_exited) {
        return;
    }
    int status = 0;
    m_stopped = true;
    ::kill(m_pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + StopGrace;
    // 0 means that the child is still running; its process number or an error ends the loop.
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
        // SIGKILL cannot be caught or ignored, so the waitpid without WNOHANG that follows it can
        // wait for the end.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(PollInterval);
    }
    m_exited = true;
}

} // namespace tessivar
