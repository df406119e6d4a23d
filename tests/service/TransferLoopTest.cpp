#include "TransferLoop.h"

#include "ScriptedServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tessivar::service {
namespace {

using namespace std::chrono_literals;
using test::okResponse;
using test::ScriptedServer;

EasyHandle get(const std::string& url)
{
    EasyHandle easy(curl_easy_init());
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_PROXY, "");
    curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, 20000L);
    curl_easy_setopt(easy.get(), CURLOPT_FORBID_REUSE, 1L);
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
            [&, name](CURL* easy, CURLcode result) {
                long status = 0;
                curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
                EXPECT_EQ(result, CURLE_OK);
                EXPECT_EQ(status, 200);
                mostInFlight = std::max(mostInFlight, loop.inFlight() + 1);
                finished.push_back(name);
            },
            priority);
    };
    for (const char* name : {"a", "b", "c", "d"})
        add(name, Priority::Normal);
    add("u1", Priority::Urgent);
    add("u2", Priority::Urgent);
    EXPECT_EQ(loop.queued(), 6u);
    EXPECT_EQ(loop.inFlight(), 0u);

    loop.runOnce(0ms);
    EXPECT_EQ(loop.inFlight(), std::min<std::size_t>(2, 6 - finished.size()));
    EXPECT_EQ(loop.inFlight() + loop.queued() + finished.size(), 6u);
    loop.runUntilIdle();

    EXPECT_EQ(finished.size(), 6u);
    EXPECT_EQ(mostInFlight, 2u);
    const std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 6u);
    // The two urgent transfers took the first places; the rest kept their order.
    EXPECT_TRUE(requests[0].starts_with("GET /u") && requests[1].starts_with("GET /u"));
    EXPECT_TRUE(requests[2].starts_with("GET /a") || requests[3].starts_with("GET /a"));
    EXPECT_TRUE(requests[5].starts_with("GET /d") || requests[4].starts_with("GET /d"));
    EXPECT_EQ(loop.inFlight(), 0u);
    EXPECT_EQ(loop.queued(), 0u);
}

TEST(TransferLoop, FailedTransferReportsLibcurlsResult)
{
    TransferLoop loop(4);
    CURLcode seen = CURLE_OK;
    loop.add(get("http://127.0.0.1:" + std::to_string(test::unusedLoopbackPort()) + "/"),
             [&](CURL*, CURLcode result) { seen = result; });
    loop.runUntilIdle();
    EXPECT_EQ(seen, CURLE_COULDNT_CONNECT);
}

TEST(TransferLoop, DoneMayQueueMoreTransfers)
{
    ScriptedServer server;
    server.serveForever(okResponse("x"));
    TransferLoop loop(1);
    int done = 0;
    std::function<void(CURL*, CURLcode)> next = [&](CURL*, CURLcode) {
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
    std::thread([&] { loop.wakeup(); }).join();
    auto start = SteadyClock::now();
    loop.runOnce(Wait);
    EXPECT_LT(SteadyClock::now() - start, Wait) << "a wakeup before the wait was lost";

    std::atomic<bool> returned{false};
    std::thread waker([&] {
        while (!returned) {
            loop.wakeup();
            std::this_thread::sleep_for(10ms);
        }
    });
    start = SteadyClock::now();
    loop.runOnce(Wait);
    returned = true;
    waker.join();
    EXPECT_LT(SteadyClock::now() - start, Wait) << "a wakeup during the wait was lost";
}

} // namespace
} // namespace tessivar::service
