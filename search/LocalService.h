#pragma once

#include "ListFetcher.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace tessivar {

// Where the built-in proxy-list address and home page point: tessivar-service on its default
// listen address.
inline constexpr char LocalServiceHost[] = "127.0.0.1";
inline constexpr std::uint16_t LocalServicePort = 8642;
inline constexpr char LocalServiceProgramName[] = "tessivar-service";

// How long a program waits for a service it started to answer before its search goes ahead
// and meets the ordinary connection error.
inline constexpr std::chrono::seconds LocalServiceStartWait{5};

// The service program to start: beside the running program's own executable first, then on
// the PATH. Returns an empty string when there is none. Only regular, executable files count.
std::string findLocalServiceProgram(const std::string& ownExecutableDir, std::string_view path);

// The directory of the running program's executable (/proc/self/exe), or an empty string.
std::string ownExecutableDir();

// A list service on a loopback address that this program may have to start itself. When
// nothing answers there, start() runs the service program with a fixed argument list that names
// the address, and the running program then owns that process: it is stopped and reaped when
// this object goes, and the kernel stops it when the thread that called start() ends, so it
// never outlives the program, even one killed with SIGKILL. A service that already answered is
// used and never touched. What the started program writes is kept, so that when it ends by
// itself its reason can be shown in place of the connection error it leaves behind. Once start()
// has been called, the program is in charge of the address: when a service it used goes away
// (another program that started it ended), startAgain() starts one as at start-up.
//
// start() and startAgain() must be called from a thread that lives as long as the program (the
// main thread); answers() and waitUntilAnswering() may be called from any thread.
class LocalService final
{
public:
    enum class StartResult
    {
        AlreadyAnswering, // something listens there already; nothing was started
        Started,          // the program was started; wait for it with waitUntilAnswering()
        NoProgram,        // nothing answers and there is no program to start
        StartFailed,      // the program could not be run
    };

    LocalService(std::string host, std::uint16_t port);
    ~LocalService();
    LocalService(const LocalService&) = delete;
    LocalService& operator=(const LocalService&) = delete;

    // Starts `program` with the arguments --listen HOST:PORT unless something answers already.
    StartResult start(const std::string& program);

    // After a search on the address was refused: start() once more with the program given to
    // the first start(). True when a search is worth trying again: the service was started (wait
    // for it with waitForStart()) or something answers there meanwhile. False when start() was
    // never called: an address the user chose is never taken care of.
    bool startAgain();

    // True when a connection to the address is accepted now.
    bool answers() const;

    // Returns once the address answers (true), or once the deadline passed or the started
    // program ended without answering (false). Without a started program it only asks once.
    bool waitUntilAnswering(std::chrono::steady_clock::time_point deadline);

    // waitUntilAnswering() with the deadline of the last start: LocalServiceStartWait after it.
    bool waitForStart();

    // True while a program this object started has not been seen to end.
    bool running();

    // The started program's process id, or 0.
    pid_t pid() const { return m_pid; }

    // When the program last started here ended by itself with a failure: the last line it wrote,
    // which is its reason (it writes `tessivar-service: ` and a Chinese sentence). Empty while it
    // runs, after it was stopped here, or when it ended without a word.
    std::string exitReason();

    // Stops the started program (SIGTERM, then SIGKILL after a grace period) and reaps it.
    void stop();

private:
    std::string m_host;
    std::uint16_t m_port;
    bool m_inCharge = false;
    std::string m_program;
    std::mutex m_mutex; // guards reaping
    pid_t m_pid = 0;
    bool m_exited = false;
    int m_exitStatus = 0;   // as waitpid gave it, once m_exited
    bool m_stopped = false; // ended by stop(), not by itself
    int m_output = -1;      // what the started program writes, kept in memory

    std::chrono::steady_clock::time_point m_startedAt{};
};

// True when error is the refused connection that means nothing listens on the service's address
// any more, and service.startAgain() says a second try is worth it.
bool startedAgainAfter(const class SearchError& error, LocalService& service);

// A failed connection to a service this program started that has since ended with a reason
// becomes ELocalServiceExited carrying that reason; any other error is thrown again as it is. Only
// from the handler that caught error.
[[noreturn]] void rethrowWithServiceReason(const class SearchError& error, LocalService& service);

// Lets the first fetch wait until a service this program started answers, so that a search
// made at once still reaches it; if it never answers, the fetch meets the ordinary connection
// error. Later fetches go straight through, except that one refused on an address the program is
// in charge of starts the service again, waits for it the same way and is tried once more.
class WaitForLocalService final : public ListFetcher
{
public:
    WaitForLocalService(ListFetcher& fetcher, LocalService& service)
        : m_fetcher(fetcher), m_service(service)
    {
    }

    void Get(const std::string& address, BodyBuffer& buffer) override;

private:
    ListFetcher& m_fetcher;
    LocalService& m_service;
    bool m_waited = false;
};

} // namespace tessivar
