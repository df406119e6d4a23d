#include "HttpConnection.h"

#include "ScriptedServer.h"

#include <gtest/gtest.h>

namespace tessivar {
namespace {

using namespace std::chrono_literals;
using test::Script;
using test::ScriptedServer;

// What the peer did to a connection lying idle, and whether the connection may still carry a
// request.
struct IdleCase
{
    const char* name;
    Script script;
    bool dead;
};

class IdleConnectionTest : public ::testing::TestWithParam<IdleCase>
{
};

TEST_P(IdleConnectionTest, DeadOnlyWhenThePeerClosedResetOrSpoke)
{
    ScriptedServer server;
    server.enqueue(GetParam().script);
    HttpConnection connection;
    connection.open("127.0.0.1", server.port(), HttpConnection::Clock::now() + 5s);
    // The peer acts once the connection has carried a request, as a kept one has.
    ASSERT_EQ(connection.write("GET / HTTP/1.1\r\n\r\n", HttpConnection::Clock::now() + 5s).status,
              HttpConnection::Status::Ok);
    ASSERT_TRUE(server.waitForScriptsFinished(1, 5s));
    // The peer's last step may still be on its way through the loopback device.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    bool dead = connection.idleConnectionIsDead();
    while (GetParam().dead && !dead && std::chrono::steady_clock::now() < deadline)
        dead = connection.idleConnectionIsDead();
    EXPECT_EQ(dead, GetParam().dead);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, IdleConnectionTest,
    ::testing::Values(IdleCase{"Quiet", Script().readRequest(), false},
                      IdleCase{"Closed", Script().readRequest().halfClose(), true},
                      IdleCase{"Reset", Script().readRequest().reset(), true},
                      IdleCase{"SentUnaskedBytes", Script().readRequest().send("x"), true}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tessivar
