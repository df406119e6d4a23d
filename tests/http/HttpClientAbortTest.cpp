// abort(): the one call that may come from another thread while Get runs.

#include "Errors.h"
#include "HttpClient.h"
#include "ScriptedServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <string>
#include <thread>

namespace tessivar {
namespace {

using namespace std::chrono_literals;
using test::Script;
using test::ScriptedServer;

TEST(HttpClientAbortTest, EndsAStalledExchangeAtOnceAndEveryLaterCall)
{
    ScriptedServer server;
    // Reads the request, then waits for another one or for the connection to end.
    server.enqueue(Script().readRequest().readRequest());
    HttpClient client; // its own bounds are far longer than the waits below
    const std::string address = server.baseUrl() + "/proxy_list.txt?country=CN";

    BodyBuffer buffer;
    std::exception_ptr error;
    std::thread worker([&] {
        try {
            client.Get(address, buffer);
        } catch (...) {
            error = std::current_exception();
        }
    });
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (server.requests().empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(server.requests().size(), 1u);

    client.abort();
    EXPECT_TRUE(server.waitForScriptsFinished(1, 10s)) << "the connection was not closed";
    worker.join();
    ASSERT_TRUE(error);
    EXPECT_THROW(std::rethrow_exception(error), SearchError);
    EXPECT_TRUE(buffer.empty());

    EXPECT_THROW(client.Get(address, buffer), SearchError);
    EXPECT_EQ(server.connectionCount(), 1);
}

} // namespace
} // namespace tessivar
