/*
 * Runs a TransferLoop with real libcurl handles against servers on the loopback interface and
 * checks its window, order, wakeups and the way it accounts for timeouts. Transfers are queued
 * with add, or through Transfer::start, and progress while the test thread is inside runOnce or
 * runUntilIdle. Their callbacks write the tests' locals without a lock, whereas state shared with
 * the gated server's and the waker's threads is atomic or guarded by a mutex. Servers are declared
 * before the loop, so they outlive it.
 */
#include "TransferLoop.h"

#include "ScriptedServer.h"
#include "ServiceLimits.h"
#include "Transfer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tessivar::service {
namespace {

using namespace std::chrono_literals;
using test::okResponse;
using test::Script;
using test::ScriptedServer;

EasyHandle get(const std::string& url)
{
    EasyHandle easy(curl_easy_init());
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    // An empty proxy string also overrides the proxy environment variables, which could otherwise
    // send loopback requests elsewhere.
    curl_easy_setopt(easy.get(), CURLOPT_PROXY, "");
    curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, 20000L);
    curl_easy_setopt(easy.get(), CURLOPT_FORBID_REUSE, 1L);
    // The unary plus turns the lambda into a plain function pointer, which the variadic
    // curl_easy_setopt needs. The body is dropped, but its full size must be returned, or libcurl
    // fails the transfer with a write error.
    curl_easy_setopt(
        easy.get(), CURLOPT_WRITEFUNCTION,
        +[](char*, std::size_t size, std::size_t count, void*) { return size * count; });
    return easy;
}

TEST(TransferLoop, KeepsAtMostTheWindowInFlightAndRunsUrgentOnesFirst)
{
    ScriptedServer server;
    server.serveForever(okResponse("1.2.3.4\n"));
    TransferLoop loop(2);
    std::vector<std::string> finished;
    std::size_t mostInFlight = 0;
    const auto add = [&](const std::string& name, Priority priority) {
        loop.add(
            get(server.baseUrl() + "/" + name),
            [&, name](CURL* easy, CURLcode result, std::chrono::milliseconds) {
                long status = 0;
                curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
                EXPECT_EQ(result, CURLE_OK);
                EXPECT_EQ(status, 200);
                // The ending transfer has already left inFlight(), hence the + 1: with a window of
                // 2, the first to end sees one other, and 1 + 1 = 2.
                mostInFlight = std::max(mostInFlight, loop.inFlight() + 1);
                finished.push_back(name);
            },
            priority);
    };
    // All six are queued before the loop first runs, so the urgent ones, added last, must overtake
    // four that are already waiting.
    for (const char* name : {"a", "b", "c", "d"})
        add(name, Priority::Normal);
    add("u1", Priority::Urgent);
    add("u2", Priority::Urgent);
    EXPECT_EQ(loop.queued(), 6u);
    EXPECT_EQ(loop.inFlight(), 0u);

    loop.runOnce(0ms);
    // Even a turn without waiting may end some transfers, so the expectation follows finished:
    // none done gives min(2, 6) = 2, five done would give min(2, 1) = 1.
    EXPECT_EQ(loop.inFlight(), std::min<std::size_t>(2, 6 - finished.size()));
    EXPECT_EQ(loop.inFlight() + loop.queued() + finished.size(), 6u);
    loop.runUntilIdle();

    EXPECT_EQ(finished.size(), 6u);
    EXPECT_EQ(mostInFlight, 2u);
    const std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 6u);
    // The two urgent transfers took the first places; the rest kept their order.
    EXPECT_TRUE(requests[0].starts_with("GET /u") && requests[1].starts_with("GET /u"));
    // Two transfers run side by side on separate connections, so neighbours may reach the server
    // in either order. Each check therefore allows both places of a pair.
    EXPECT_TRUE(requests[2].starts_with("GET /a") || requests[3].starts_with("GET /a"));
    EXPECT_TRUE(requests[5].starts_with("GET /d") || requests[4].starts_with("GET /d"));
    EXPECT_EQ(loop.inFlight(), 0u);
    EXPECT_EQ(loop.queued(), 0u);
}

TEST(TransferLoop, FailedTransferReportsLibcurlsResult)
{
    TransferLoop loop(4);
    CURLcode seen = CURLE_OK;
    // Nothing listens on the port, so the connection is refused. As seen starts as CURLE_OK, a
    // callback that never ran would fail the test too.
    loop.add(get("http://127.0.0.1:" + std::to_string(test::unusedLoopbackPort()) + "/"),
             [&](CURL*, CURLcode result, std::chrono::milliseconds) { seen = result; });
    loop.runUntilIdle();
    EXPECT_EQ(seen, CURLE_COULDNT_CONNECT);
}

TEST(TransferLoop, DoneMayQueueMoreTransfers)
{
    ScriptedServer server;
    server.serveForever(okResponse("x"));
    TransferLoop loop(1);
    int done = 0;
    // The callback queues itself again by reference, so next has to stay alive until the loop is
    // idle. With done at 1 and 2 it adds another transfer, at 3 it stops; runUntilIdle must notice
    // work added while a transfer is ending.
    TransferLoop::Done next = [&](CURL*, CURLcode, std::chrono::milliseconds) {
        if (++done < 3)
            loop.add(get(server.baseUrl() + "/again"), next);
    };
    loop.add(get(server.baseUrl() + "/first"), next);
    loop.runUntilIdle();
    EXPECT_EQ(done, 3);
}

// A wakeup from another thread ends a wait, whether it comes before the wait or during it. Were
// one lost, the wait would run to its end and the test fail then.
TEST(TransferLoop, WakeupFromAnotherThreadEndsTheWait)
{
    using SteadyClock = std::chrono::steady_clock;
    constexpr auto Wait = 10s;
    TransferLoop loop(4);
    // Joining before runOnce guarantees that the wakeup comes first and has to be remembered.
    std::thread([&] { loop.wakeup(); }).join();
    auto start = SteadyClock::now();
    loop.runOnce(Wait);
    EXPECT_LT(SteadyClock::now() - start, Wait) << "a wakeup before the wait was lost";

    // The test cannot see when runOnce starts to wait, so the thread repeats the wakeup every 10
    // ms until one falls within the wait.
    std::atomic<bool> returned{false};
    std::thread waker([&] {
        while (!returned) {
            loop.wakeup();
            std::this_thread::sleep_for(10ms);
        }
    });
    start = SteadyClock::now();
    loop.runOnce(Wait);
    // Must be set before the join, since the waker loops until it sees it.
    returned = true;
    waker.join();
    EXPECT_LT(SteadyClock::now() - start, Wait) << "a wakeup during the wait was lost";
}

// A server that answers one request only when told to: the test decides that the answer comes
// while the loop is away, whatever the machine's load.
class GatedServer
{
public:
    // Port 0 lets the system pick a free port, which getsockname reads back. The socket listens
    // before the thread starts, so a client may connect as soon as the constructor returns.
    GatedServer()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(m_listener, 1) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("the gated server could not listen");
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    // Opening the gate first releases a serve() that still waits for it; otherwise the join would
    // hang. It does not end accept, so a test has to connect once.
    ~GatedServer()
    {
        open();
        m_thread.join();
        ::close(m_listener);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/"; }
    bool requested() const { return m_requested; }
    // Lets the answer go.
    void open()
    {
        // Setting the flag under the mutex keeps the notification from slipping between serve()'s
        // check of m_open and its sleep.
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_opened.notify_all();
    }

private:
    void serve()
    {
        const int connection = ::accept(m_listener, nullptr, nullptr);
        std::string head;
        char buffer[1024];
        // A request may arrive in pieces, so reading goes on until the blank line that ends its
        // head, or until the peer closes or fails.
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        m_requested = true;
        std::unique_lock lock(m_mutex);
        // The predicate lets an open() that came before the wait count, and ignores spurious
        // wakeups.
        m_opened.wait(lock, [this] { return m_open; });
        const std::string answer = okResponse("1.2.3.4\n");
        ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(connection);
    }

    int m_listener = -1;
    unsigned short m_port = 0;
    std::atomic<bool> m_requested{false};
    std::mutex m_mutex;
    std::condition_variable m_opened;
    bool m_open = false;
    std::thread m_thread;
};

// libcurl times a transfer out on the wall clock, also when its answer came while the loop was
// busy elsewhere. Such a timeout is the loop's: the transfer's end says how long it went
// unattended. One that the far side let run out, with the loop waiting for it, is not.
TEST(TransferLoop, TellsATimeoutTheLoopCausedFromOneTheFarSideDid)
{
    GatedServer gated;
    ScriptedServer stalling;
    // The script reads the request and sends no answer, so only the timeout can end this transfer.
    stalling.enqueue(Script().readRequest());
    TransferLoop loop(4);
    const auto start = [&loop](const std::string& url, std::chrono::milliseconds timeout,
                               std::optional<CURLcode>& seen) {
        auto transfer = Transfer::create(url, {timeout, timeout, 1024});
        curl_easy_setopt(transfer->easy(), CURLOPT_PROXY, "");
        transfer->start(loop, [&seen](Transfer&, CURLcode result) { seen = result; });
        return transfer;
    };

    std::optional<CURLcode> answered;
    const auto early = start(gated.url(), 500ms, answered);
    // The loop must run for the request to go out. Its turns are short because m_requested is set
    // on another thread, which does not wake the loop.
    while (!gated.requested())
        loop.runOnce(10ms);
    gated.open(); // the answer comes while the loop is away
    // Sleeping 1500 ms outlasts the 500 ms timeout, so both the answer and the passed deadline
    // await the loop's next turn.
    std::this_thread::sleep_for(1500ms);
    loop.runUntilIdle();
    ASSERT_EQ(answered, CURLE_OPERATION_TIMEDOUT) << "read before its deadline was checked";
    EXPECT_GE(early->unattended(), 1500ms - limits::LoopTurnAllowance);
    EXPECT_TRUE(early->timedOutByLoop(*answered));

    std::optional<CURLcode> stalled;
    // Here runUntilIdle attends the transfer for its whole 3000 ms, so the same result code must
    // not be put down to the loop.
    const auto late = start(stalling.baseUrl() + "/", 3000ms, stalled);
    loop.runUntilIdle();
    ASSERT_EQ(stalled, CURLE_OPERATION_TIMEDOUT);
    EXPECT_FALSE(late->timedOutByLoop(*stalled)) << late->unattended().count() << " ms";
}

} // namespace
} // namespace tessivar::service
