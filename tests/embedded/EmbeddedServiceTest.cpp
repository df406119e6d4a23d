// The programs on their built-in address, 127.0.0.1:8642: with nothing answering there they
// start tessivar-service themselves and take it with them when they end; a service that is
// already running is used and left alone. The fixed port is only safe in a network of the
// test's own, so the whole program runs in a private network namespace, and the tests skip when
// it cannot have one.

#include "ChildProcess.h"
#include "EmbeddedWorld.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tessivar::test::builtInAddressAnswers;
using tessivar::test::ChildProcess;
using tessivar::test::EmbeddedWorld;
using tessivar::test::eventually;
using tessivar::test::processesInThisNetwork;
using tessivar::test::ProcessInfo;
using tessivar::test::servicesInThisNetwork;

std::string g_noPrivateNetwork; // why there is none; empty once the tests run in their own

class EmbeddedServiceTest : public testing::Test
{
protected:
    void SetUp() override
    {
        if (!g_noPrivateNetwork.empty()) {
            GTEST_SKIP() << "needs a private network namespace for the fixed port 8642 (run as "
                            "root, or where unprivileged user namespaces are allowed): "
                         << g_noPrivateNetwork;
        }
        ASSERT_FALSE(builtInAddressAnswers());
        ASSERT_TRUE(servicesInThisNetwork().empty());
        world = std::make_unique<EmbeddedWorld>(
            fs::path(TESSIVAR_TEST_WORK_DIR) /
            testing::UnitTest::GetInstance()->current_test_info()->name());
    }

    void TearDown() override
    {
        // Nothing may be left for the next test, whatever this one did.
        for (const ProcessInfo& left : servicesInThisNetwork()) {
            ::kill(left.pid, SIGKILL);
        }
    }

    std::map<std::string, std::string> environment() const { return world->environment(); }
    std::string expectedList() const { return world->expectedList(); }
    const fs::path& dir() const { return world->dir; }

    std::unique_ptr<EmbeddedWorld> world;
};

TEST_F(EmbeddedServiceTest, SearchStartsTheServiceIsAnsweredByItAndLeavesNothingBehind)
{
    const auto result = tessivar::test::runProgram(TESSIVAR_SEARCH_PROGRAM, {"CN"}, dir() / "logs",
                                                   60s, environment());
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out, expectedList()) << result.err;
    // The service it started went with it, and its stderr stays out of the program's.
    EXPECT_TRUE(servicesInThisNetwork().empty());
    EXPECT_FALSE(builtInAddressAnswers());
    EXPECT_EQ(result.err, "");
}

TEST_F(EmbeddedServiceTest, SearchUsesARunningServiceAndLeavesItRunning)
{
    ChildProcess running(TESSIVAR_SERVICE_PROGRAM, {}, dir() / "logs", environment());
    ASSERT_TRUE(eventually(builtInAddressAnswers, 10s)) << running.err();

    const auto result = tessivar::test::runProgram(TESSIVAR_SEARCH_PROGRAM, {"CN"}, dir() / "logs",
                                                   60s, environment());
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out, expectedList()) << result.err;

    const std::vector<ProcessInfo> services = servicesInThisNetwork();
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(services[0].pid, running.pid());
    EXPECT_TRUE(running.running());
    EXPECT_TRUE(builtInAddressAnswers());
}

TEST_F(EmbeddedServiceTest, AnExplicitAddressNeverStartsTheService)
{
    const auto result = tessivar::test::runProgram(
        TESSIVAR_SEARCH_PROGRAM,
        {"--proxy-list-address", "http://127.0.0.1:8642/proxy_list.txt?country=", "CN"},
        dir() / "logs", 60s, environment());
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(result.err.find("Socket Error # 10061"), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
}

// A listening socket on the built-in address, as another program would hold it; -1 when the
// address cannot be had.
int listenOnBuiltInAddress()
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(8642);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 8) != 0) {
        ::close(listener);
        return -1;
    }
    return listener;
}

// The request head a client sent, or an empty string when it hung up first (the programs'
// start-up probe only connects).
std::string readRequestHead(int connection)
{
    std::string request;
    char chunk[4096];
    ssize_t got = 0;
    while (request.find("\r\n\r\n") == std::string::npos &&
           (got = ::recv(connection, chunk, sizeof chunk, 0)) > 0) {
        request.append(chunk, static_cast<std::size_t>(got));
    }
    return request;
}

// Something answered on the built-in address when tessivar-search started, and went away after its
// first search (as a service started by a window that is then closed): the second search is
// refused, starts the service and is answered by it.
TEST_F(EmbeddedServiceTest, SearchStartsTheServiceAgainWhenTheOneItUsedHasGone)
{
    const int listener = listenOnBuiltInAddress();
    ASSERT_GE(listener, 0);
    // The program's start-up probe connects and hangs up; the first search is answered only once
    // the address has stopped listening, so the second one is surely refused.
    std::thread going([listener] {
        for (;;) {
            pollfd wait{listener, POLLIN, 0};
            if (::poll(&wait, 1, 30000) != 1) {
                ::close(listener);
                return;
            }
            const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (readRequestHead(connection).empty()) {
                ::close(connection);
                continue;
            }
            ::close(listener);
            const std::string body = "# country=CN\n10.9.8.7:3128\n";
            const std::string answer =
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nConnection: close\r\n\r\n" + body;
            ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(connection);
            return;
        }
    });

    const auto result = tessivar::test::runProgram(TESSIVAR_SEARCH_PROGRAM, {"CN", "CN"},
                                                   dir() / "logs", 60s, environment());
    going.join();
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out, "10.9.8.7:3128\n" + expectedList()) << result.err;
    EXPECT_TRUE(servicesInThisNetwork().empty());
}

// Another program holds the built-in port and answers every request with a 404 of its own: the
// status line stays first, and a second line says what is wrong.
TEST_F(EmbeddedServiceTest, SearchNamesAnotherProgramOnTheBuiltInPort)
{
    const int listener = listenOnBuiltInAddress();
    ASSERT_GE(listener, 0);
    std::atomic<bool> stop = false;
    std::thread other([listener, &stop] {
        while (!stop) {
            pollfd wait{listener, POLLIN, 0};
            if (::poll(&wait, 1, 100) != 1) {
                continue;
            }
            const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (!readRequestHead(connection).empty()) {
                const std::string answer = "HTTP/1.0 404 File not found\r\n"
                                           "Content-Type: text/html\r\n\r\n<h1>404</h1>";
                ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
            }
            ::close(connection);
        }
        ::close(listener);
    });

    const auto result = tessivar::test::runProgram(TESSIVAR_SEARCH_PROGRAM, {"CN"}, dir() / "logs",
                                                   60s, environment());
    stop = true;
    other.join();
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, "HTTP/1.0 404 File not found.\n"
                          "127.0.0.1:8642 上回答的不是 tessivar-service，而是另一个程序：让服务监听"
                          "别的端口（tessivar-service --listen 127.0.0.1:8643），再用 "
                          "--proxy-list-address 指向它\n");
    EXPECT_TRUE(servicesInThisNetwork().empty()) << "the port was taken: nothing is started";
}

// Neither beside the program nor on the PATH: the socket error stays first, and a second line
// says that no service program was found.
TEST_F(EmbeddedServiceTest, SearchWithoutAServiceProgramSaysSo)
{
    const fs::path alone = dir() / "alone";
    fs::create_directories(alone);
    fs::copy_file(TESSIVAR_SEARCH_PROGRAM, alone / "tessivar-search",
                  fs::copy_options::overwrite_existing);
    std::map<std::string, std::string> env = environment();
    env["PATH"] = alone.string();

    const auto result = tessivar::test::runProgram((alone / "tessivar-search").string(), {"CN"},
                                                   dir() / "logs", 60s, env);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, "Socket Error # 10061\r\nConnection refused.\n"
                          "找不到 tessivar-service：它应在 tessivar-search 所在的目录或 PATH 中\n");
}

// A mistake in service.conf stops the service the search starts. What the person reads is the
// service's own reason, not the refused connection it leaves behind; the service's other lines
// stay out of the program's output.
TEST_F(EmbeddedServiceTest, SearchShowsWhyTheServiceItStartedEnded)
{
    std::ofstream(dir() / "config" / "tessivar" / "service.conf", std::ios::app)
        << "fetch-proxy = 127.0.0.9:3128\n";
    const auto service = tessivar::test::runProgram(TESSIVAR_SERVICE_PROGRAM, {}, dir() / "logs",
                                                    30s, environment());
    ASSERT_EQ(service.exitStatus, 2);
    ASSERT_TRUE(service.err.starts_with("tessivar-service: ")) << service.err;

    const auto result = tessivar::test::runProgram(TESSIVAR_SEARCH_PROGRAM, {"CN"}, dir() / "logs",
                                                   60s, environment());
    // The line as the service wrote it, under the error report's full-stop rule.
    std::string reason = service.err.substr(0, service.err.find('\n'));
    reason += static_cast<unsigned char>(reason.back()) > '.' ? ".\n" : "\n";
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, reason);
    EXPECT_TRUE(servicesInThisNetwork().empty());
}

#ifdef TESSIVAR_WINDOW_PROGRAM
// The window is killed outright, so none of its own clean-up runs: the kernel ends the service.
TEST_F(EmbeddedServiceTest, WindowStartsTheServiceWhichEndsWhenTheWindowIsKilled)
{
    ChildProcess window(TESSIVAR_WINDOW_PROGRAM, {}, dir() / "logs", environment());
    std::vector<ProcessInfo> services;
    ASSERT_TRUE(eventually(
        [&] {
            services = servicesInThisNetwork();
            return !services.empty() && builtInAddressAnswers();
        },
        30s))
        << window.err();
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(services[0].parent, window.pid());

    window.kill();
    EXPECT_TRUE(eventually([] { return servicesInThisNetwork().empty(); }, 10s));
    EXPECT_FALSE(builtInAddressAnswers());
}

TEST_F(EmbeddedServiceTest, WindowUsesARunningServiceAndLeavesItRunning)
{
    ChildProcess running(TESSIVAR_SERVICE_PROGRAM, {}, dir() / "logs", environment());
    ASSERT_TRUE(eventually(builtInAddressAnswers, 10s)) << running.err();

    ChildProcess window(TESSIVAR_WINDOW_PROGRAM, {}, dir() / "logs", environment());
    // The web view's helper process starts after the window has settled on its service.
    ASSERT_TRUE(eventually(
        [&] {
            for (const ProcessInfo& helper : processesInThisNetwork("QtWebEngineProcess")) {
                if (helper.parent == window.pid()) {
                    return true;
                }
            }
            return false;
        },
        30s))
        << window.err();
    std::vector<ProcessInfo> services = servicesInThisNetwork();
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(services[0].pid, running.pid());

    window.kill();
    services = servicesInThisNetwork();
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(services[0].pid, running.pid());
    EXPECT_TRUE(builtInAddressAnswers());
}
#endif

} // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    g_noPrivateNetwork = tessivar::test::enterPrivateNetwork();
    return RUN_ALL_TESTS();
}
