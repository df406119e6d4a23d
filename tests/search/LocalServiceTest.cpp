// Starting the local list service: what is started, when, and that it never outlives the program
// that started it. A fake service stands in for the real one, on a port the system picks.

#include "LocalService.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Result = tessivar::LocalService::StartResult;
using Clock = std::chrono::steady_clock;

constexpr auto Bound = std::chrono::seconds(10);

// A loopback listener on a port the system picks; closing it frees the port for a fake service.
class Listener
{
public:
    Listener()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_fd, 16) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "no loopback listener: " << std::strerror(errno);
        }
        m_port = ntohs(address.sin_port);
    }
    ~Listener() { close(); }
    std::uint16_t port() const { return m_port; }
    void close()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

bool processExists(pid_t pid)
{
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

class LocalServiceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dir = fs::temp_directory_path() /
              ("tessivar-local-service-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
        record = dir / "record";
        ::setenv("TESSIVAR_FAKE_SERVICE_RECORD", record.c_str(), 1);
        ::unsetenv("TESSIVAR_FAKE_SERVICE_MODE");
        Listener free;
        port = free.port();
    }
    void TearDown() override
    {
        ::unsetenv("TESSIVAR_FAKE_SERVICE_RECORD");
        ::unsetenv("TESSIVAR_FAKE_SERVICE_MODE");
        fs::remove_all(dir);
    }

    // The "pid" and "fds" values the fake service recorded, or -1.
    int recorded(const std::string& key) const
    {
        std::ifstream in(record);
        std::string name;
        int value = -1;
        while (in >> name >> value) {
            if (name == key) {
                return value;
            }
        }
        return -1;
    }

    fs::path dir;
    fs::path record;
    std::uint16_t port = 0;
};

TEST_F(LocalServiceTest, StartsTheProgramWhenNothingAnswersAndStopsItAtTheEnd)
{
    pid_t pid = 0;
    // An inheritable descriptor of the program's own, as a window's connections would be.
    const int own = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(own, 0);
    {
        tessivar::LocalService service("127.0.0.1", port);
        ASSERT_FALSE(service.answers());
        ASSERT_EQ(service.start(TESSIVAR_FAKE_SERVICE), Result::Started);
        pid = service.pid();
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(service.waitForStart());
        EXPECT_TRUE(service.answers());
        EXPECT_TRUE(service.running());
        EXPECT_EQ(recorded("pid"), pid);
        // Nothing of the program's own (this test's sockets and files) reaches the service.
        EXPECT_EQ(recorded("fds"), 0);
    }
    ::close(own);
    // Stopped and reaped: the process id is gone, not a zombie.
    EXPECT_FALSE(processExists(pid));
}

TEST_F(LocalServiceTest, UsesAServiceThatAlreadyAnswersAndLeavesItAlone)
{
    Listener running;
    tessivar::LocalService service("127.0.0.1", running.port());
    EXPECT_EQ(service.start(TESSIVAR_FAKE_SERVICE), Result::AlreadyAnswering);
    EXPECT_EQ(service.pid(), 0);
    EXPECT_FALSE(fs::exists(record)) << "the fake service was run";
    EXPECT_TRUE(service.waitForStart());
    service.stop();
    EXPECT_TRUE(service.answers());
}

TEST_F(LocalServiceTest, WithoutAProgramNothingStartsAndTheWaitEndsAtOnce)
{
    tessivar::LocalService service("127.0.0.1", port);
    EXPECT_EQ(service.start(""), Result::NoProgram);
    EXPECT_FALSE(service.running());
    EXPECT_FALSE(service.waitForStart());
}

TEST_F(LocalServiceTest, AProgramThatCannotBeRunIsReported)
{
    tessivar::LocalService service("127.0.0.1", port);
    EXPECT_EQ(service.start((dir / "missing").string()), Result::StartFailed);
    EXPECT_FALSE(service.running());
    EXPECT_FALSE(service.waitForStart());
}

// A service that ends without answering (a bad configuration, the port taken by something that
// refuses) ends the wait, rather than the whole start wait passing.
TEST_F(LocalServiceTest, AServiceThatEndsWithoutAnsweringEndsTheWait)
{
    ::setenv("TESSIVAR_FAKE_SERVICE_MODE", "exit", 1);
    tessivar::LocalService service("127.0.0.1", port);
    ASSERT_EQ(service.start(TESSIVAR_FAKE_SERVICE), Result::Started);
    EXPECT_FALSE(service.waitUntilAnswering(Clock::now() + Bound));
    EXPECT_FALSE(service.running());
    EXPECT_FALSE(processExists(service.pid()));
}

TEST_F(LocalServiceTest, AServiceThatIgnoresSigtermIsKilled)
{
    ::setenv("TESSIVAR_FAKE_SERVICE_MODE", "ignore-term", 1);
    tessivar::LocalService service("127.0.0.1", port);
    ASSERT_EQ(service.start(TESSIVAR_FAKE_SERVICE), Result::Started);
    ASSERT_TRUE(service.waitForStart());
    service.stop();
    EXPECT_FALSE(processExists(service.pid()));
    EXPECT_FALSE(service.answers());
}

// The program that started the service is killed outright, so none of its own clean-up runs:
// the kernel stops the service. This test adopts orphans so that it can reap the service and
// see how it ended.
TEST_F(LocalServiceTest, AServiceEndsWhenTheProgramThatStartedItIsKilled)
{
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string portText = std::to_string(port);
    char* const argv[] = {const_cast<char*>(TESSIVAR_SERVICE_LAUNCHER),
                          const_cast<char*>(TESSIVAR_FAKE_SERVICE),
                          const_cast<char*>(portText.c_str()), nullptr};
    pid_t launcher = 0;
    ASSERT_EQ(::posix_spawn(&launcher, TESSIVAR_SERVICE_LAUNCHER, &actions, nullptr, argv, environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);

    FILE* reader = ::fdopen(out[0], "r");
    int servicePid = 0;
    const bool read = std::fscanf(reader, "%d", &servicePid) == 1;
    std::fclose(reader);
    if (!read) {
        ::kill(launcher, SIGKILL);
        ::waitpid(launcher, nullptr, 0);
        FAIL() << "the launcher did not report a started service";
    }

    ASSERT_EQ(::kill(launcher, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(launcher, &status, 0), launcher);

    // Orphaned, the service is now this process's child.
    const auto deadline = Clock::now() + Bound;
    pid_t reaped = 0;
    while ((reaped = ::waitpid(servicePid, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (reaped != servicePid) {
        ::kill(servicePid, SIGKILL);
        ::waitpid(servicePid, nullptr, 0);
        FAIL() << "the service outlived the program that started it";
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

// Beside the program's own executable first, then the PATH in order; only regular executable
// files count, and relative PATH entries (the current directory) never do.
TEST(FindLocalServiceProgramTest, LooksBesideTheProgramThenOnThePath)
{
    const fs::path root =
        fs::temp_directory_path() / ("tessivar-find-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const auto makeProgram = [&](const std::string& folder, fs::perms perms) {
        fs::create_directories(root / folder);
        const fs::path file = root / folder / tessivar::LocalServiceProgramName;
        std::ofstream(file) << "#!/bin/sh\n";
        fs::permissions(file, perms);
        return file.string();
    };
    const auto exec = fs::perms::owner_all;
    const std::string beside = makeProgram("bin", exec);
    const std::string first = makeProgram("first", exec);
    const std::string second = makeProgram("second", exec);
    makeProgram("plain", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(root / "folder" / tessivar::LocalServiceProgramName);
    fs::create_directories(root / "empty");
    const std::string r = root.string();

    EXPECT_EQ(tessivar::findLocalServiceProgram(r + "/bin", r + "/first"), beside);
    EXPECT_EQ(tessivar::findLocalServiceProgram(r + "/empty", r + "/first:" + r + "/second"),
              first);
    EXPECT_EQ(
        tessivar::findLocalServiceProgram("", r + "/plain:" + r + "/folder::" + r + "/second"),
        second);
    EXPECT_EQ(tessivar::findLocalServiceProgram(r + "/empty", r + "/plain:" + r + "/empty"), "");
    ASSERT_EQ(::chdir((root / "first").c_str()), 0);
    EXPECT_EQ(tessivar::findLocalServiceProgram("", ":.:first"), "");
    ASSERT_EQ(::chdir("/"), 0);
    fs::remove_all(root);
}

} // namespace
