/*
 * Runs the real service executable as a child process and judges it from outside, by its stderr
 * lines, exit status, HTTP answers and the files it leaves behind. ServiceProcess spawns the child
 * with its home inside the test's temporary directory, and the fixture supplies that directory, a
 * base argument list and a country database shared by the suite. Tests append options, start the
 * child, read stderr, and then signal it or wait for it to end. Lines are consumed as they are
 * read, so the order of the reads matters. Start failures form a table that one parameterized test
 * body runs through.
 */
#include "ServiceProgram.h"

#include "ChildProcess.h"
#include "CoreTestSupport.h"
#include "HttpFrontEnd.h"
#include "JudgeAnswer.h"
#include "ProxyWorld.h"
#include "SourceServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

extern char** environ;

namespace tessivar::service {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestClient;
using testing::TempDir;

// tessivar-service as a child process, its stderr read line by line with a deadline.
class ServiceProcess
{
public:
    ServiceProcess(const std::vector<std::string>& args, const std::filesystem::path& home)
    {
        int pipeFds[2];
        // O_CLOEXEC keeps both pipe ends out of spawned children. The copy that dup2 makes on
        // descriptor 2 loses the flag, so stderr is the only write end the child gets.
        if (::pipe2(pipeFds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        m_stderr = pipeFds[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
        std::vector<std::string> argStrings{TESSIVAR_SERVICE_EXE};
        argStrings.insert(argStrings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers lead into the strings of argStrings, which must therefore stay unchanged
        // until the spawn. The same holds for envStrings and envp below.
        for (auto& a : argStrings)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // This is the child's whole environment: nothing of the test runner's own reaches it, so a
        // developer's settings or state cannot influence a test.
        std::vector<std::string> envStrings{"HOME=" + home.string(),
                                            "XDG_CONFIG_HOME=" + (home / "config").string(),
                                            "XDG_STATE_HOME=" + (home / "state").string()};
        std::vector<char*> envp;
        for (auto& e : envStrings)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            throw std::runtime_error("spawn");
        // The parent must also give up its write end after the spawn. While that stayed open,
        // read() would never report end of output after the child's exit.
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
    }
    // Leaves no child behind when a failed ASSERT ends a test early. After a successful wait()
    // m_pid is -1, so a process id that has already been reaped is not signalled.
    ~ServiceProcess()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_stderr);
    }

    // The next stderr line, or nothing at the deadline or end of output.
    std::optional<std::string> line(std::chrono::milliseconds deadline = 10s)
    {
        // A fixed end point, so output arriving in many small pieces does not extend the wait.
        const auto end = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            // The buffer is searched before the pipe is read, because one read can bring several
            // lines. After "a\nb\nc" arrives, two calls return "a" and "b", and "c" stays until
            // its newline comes.
            if (const auto nl = m_buffer.find('\n'); nl != std::string::npos) {
                std::string text = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                return text;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            // The remaining time is checked before poll() is called, since a negative timeout
            // would make it wait without limit.
            pollfd p{m_stderr, POLLIN, 0};
            if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char chunk[4096];
            // poll() has reported the pipe ready, so this does not block. Zero means that the
            // write end is closed; a last piece without a newline is then not returned.
            const auto n = ::read(m_stderr, chunk, sizeof chunk);
            if (n <= 0)
                return std::nullopt;
            m_buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Waits for a line containing text; returns that line.
    std::optional<std::string> lineWith(const std::string& text,
                                        std::chrono::milliseconds bound = 10s)
    {
        // Lines that do not match are dropped, and later calls cannot see them. The bound starts
        // anew for each line.
        while (auto l = line(bound))
            if (l->find(text) != std::string::npos)
                return l;
        return std::nullopt;
    }

    // The exit status, or -1 when it has not exited within the bound.
    int wait(std::chrono::milliseconds bound = 10s)
    {
        int status = 0;
        // WNOHANG makes waitpid() return 0 while the child still runs, so the bound can be kept; a
        // plain waitpid() would block until the exit.
        const bool exited =
            testing::eventually([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, bound);
        if (!exited)
            return -1;
        // The child is reaped and its id may be reused, so it is forgotten here.
        m_pid = -1;
        // Death by signal is reported the way shells do it: SIGTERM is 15 and gives 143. A child
        // that itself exits with 143 looks the same.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Call this only before wait() has returned a status. Afterwards m_pid is -1, which kill()
    // takes to mean every process the caller may signal.
    void signal(int number) { ::kill(m_pid, number); }
    pid_t pid() const { return m_pid; }

private:
    // The child still to be reaped, or -1 when there is none.
    pid_t m_pid = -1;
    int m_stderr = -1;
    // Bytes read from the pipe but not yet handed out as lines.
    std::string m_buffer;
};

class ServiceProgramTest : public ::testing::Test
{
protected:
    // A country database of the tests' own, never the one the setup installs.
    static void SetUpTestSuite()
    {
        s_databaseDir = std::make_unique<TempDir>();
        test::writeCountryDatabase(database(), {{"127.0.0.2/32", "DE"}},
                                   s_databaseDir->path() / "logs");
    }
    static void TearDownTestSuite() { s_databaseDir.reset(); }
    // Valid only between SetUpTestSuite and TearDownTestSuite, while s_databaseDir is set.
    static std::filesystem::path database() { return s_databaseDir->path() / "country.mmdb"; }

    ServiceProgramTest()
    {
        // A source on a loopback port where nothing listens: the fetch fails at once.
        std::ofstream(dir.path() / "sources.txt")
            << "# local only\nhttp://127.0.0.1:9/list.txt http\n";
    }

    // Port 0 lets the system pick a free port, which tests read back from stderr. Keep --listen
    // and its value first, because one test erases the first two entries, and keep the --check-url
    // value in step with the test that searches for it.
    std::vector<std::string> baseArgs() const
    {
        return {"--listen",
                "127.0.0.1:0",
                "--sources",
                (dir.path() / "sources.txt").string(),
                "--check-url",
                "http://127.0.0.1:9/judge",
                "--country-database",
                database().string(),
                "--check-tls-url",
                "none",
                "--allow-private-addresses"};
    }

    TempDir dir;
    static inline std::unique_ptr<TempDir> s_databaseDir;
};

TEST_F(ServiceProgramTest, ReportsItsPortServesAndStopsCleanlyOnSigterm)
{
    ServiceProcess service(baseArgs(), dir.path());
    const auto listening = service.lineWith("正在监听 127.0.0.1:");
    ASSERT_TRUE(listening);
    const auto port =
        static_cast<std::uint16_t>(std::stoi(listening->substr(listening->rfind(':') + 1)));

    HttpTestClient client(port);
    const auto judge = client.get("/judge");
    EXPECT_EQ(judge.status, 200);
    EXPECT_EQ(judge.body.substr(0, 10), "127.0.0.1\n");
    // The only source refuses connections, so this asks for a list when no proxy can have been
    // found.
    EXPECT_EQ(client.get("/proxy_list.txt?country=DE&type=https&limit=3").status, 200);

    service.signal(SIGTERM);
    // A child killed by the signal would give 143, so 0 shows that it handled SIGTERM and ended by
    // itself.
    EXPECT_EQ(service.wait(5s), 0);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "state" / "tessivar" / "state.sqlite3"));
}

TEST_F(ServiceProgramTest, OnceWithoutAnySourceFetchedWritesWhatItHasSaysSoAndExitsFour)
{
    auto args = baseArgs();
    args.insert(args.end(), {"--once", "--lists-dir", (dir.path() / "lists").string()});
    ServiceProcess service(args, dir.path());
    // The result is kept and checked after wait(), so that a missing message and a wrong exit
    // status are both reported.
    const auto said = service.lineWith("没有一个代理来源能够获取", 20s);
    EXPECT_EQ(service.wait(20s), ExitNoSources);
    EXPECT_TRUE(said);
    // The country's list is expected even though there was no candidate to check.
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "lists" / "http" / "DE.txt"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "state" / "tessivar" / "state.sqlite3"));
}

// SIGTERM while a --once round still checks: the round says it was cut short, the exit status
// names the signal, and only the countries whose checks had all ended get their list.
TEST_F(ServiceProgramTest, AnInterruptedOnceWritesOnlyTheCountriesItFinished)
{
    // The German candidate takes the connection and never answers, so its check cannot end.
    ListenSocket silent("127.0.0.2", 0);
    const std::uint16_t silentPort = silent.port();
    // From here the test owns the descriptor and closes it at the end. Nobody accepts on it: the
    // kernel completes the connection from the backlog, so the candidate seems reachable but stays
    // silent.
    const int silentFd = silent.release();
    test::SourceServer sources;
    sources.setBody("/list.txt", "127.0.0.2:" + std::to_string(silentPort) + "\n");
    // Replaces the unreachable source written by the fixture. The temporary stream closes at the
    // end of the statement, so the file is complete before the service starts.
    std::ofstream(dir.path() / "sources.txt") << sources.url("/list.txt") << " http\n";

    test::FakeJudge judge("127.0.0.3");
    auto args = baseArgs();
    *std::find(args.begin(), args.end(), "http://127.0.0.1:9/judge") = judge.url();
    // The long timeout keeps the silent check from ending by itself before the signal arrives.
    args.insert(args.end(),
                {"--once", "--timeout", "60", "--lists-dir", (dir.path() / "lists").string()});
    ServiceProcess service(args, dir.path());
    // A listening socket becomes readable when a connection is pending. Waiting for that ensures
    // the signal falls in the middle of a check, not before the round has begun one.
    pollfd pending{silentFd, POLLIN, 0};
    EXPECT_EQ(::poll(&pending, 1, 20'000), 1) << "the check never reached the candidate";
    service.signal(SIGTERM);
    const auto said = service.lineWith("本轮检查被中断", 10s);
    EXPECT_EQ(service.wait(10s), 143);
    EXPECT_TRUE(said);
    ::close(silentFd);

    EXPECT_FALSE(std::filesystem::exists(dir.path() / "lists" / "http" / "DE.txt"));
    // France has no candidate in the source, so nothing was left to finish there. If the file is
    // missing, the line stays empty and the expectation fails.
    std::ifstream france(dir.path() / "lists" / "http" / "FR.txt");
    std::string line;
    std::getline(france, line);
    EXPECT_NE(line.find(" note=no-candidates"), std::string::npos) << line;
}

TEST_F(ServiceProgramTest, ASecondServiceOnTheSameStateIsRefusedNamingTheFirst)
{
    // The listening line must be seen before the second service starts, or the two could race for
    // the state. Both use port 0, so a clash of addresses cannot be the reason for the refusal.
    ServiceProcess first(baseArgs(), dir.path());
    ASSERT_TRUE(first.lineWith("正在监听"));

    ServiceProcess second(baseArgs(), dir.path());
    const auto line = second.line(5s);
    EXPECT_EQ(second.wait(5s), 2);
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("另一个服务（进程 " + std::to_string(first.pid()) + "）"),
              std::string::npos)
        << *line;
    EXPECT_NE(line->find((dir.path() / "state" / "tessivar").string()), std::string::npos) << *line;
    // The second process has already ended, so this normally meets end of output at once instead
    // of using up the time.
    EXPECT_FALSE(second.line(200ms)) << "more than one line";

    // The first still runs, and once it ends the folder is free again.
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(5s), 0);
    ServiceProcess third(baseArgs(), dir.path());
    EXPECT_TRUE(third.lineWith("正在监听"));
}

// Gives the permission bits as four octal digits, such as "0600", or "missing" when the path
// cannot be examined. lstat() looks at a symbolic link itself, not at its target.
std::string modeOf(const std::filesystem::path& path)
{
    struct stat st
    {
    };
    if (::lstat(path.c_str(), &st) != 0)
        return "missing";
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return text;
}

// The state holds source addresses with their passwords: the folder and every file in it are
// the owner's alone, those an earlier run left open included. The judge's secret comes from a
// file, out of sight of other users, and the proofs the judge gives use it.
TEST_F(ServiceProgramTest, KeepsTheStateItsOwnersAndTakesTheJudgeSecretFromAFile)
{
    const auto stateDir = dir.path() / "state" / "tessivar";
    std::filesystem::create_directories(stateDir);
    // Modes are set explicitly, because those given at creation depend on the umask of whoever
    // runs the tests.
    std::filesystem::permissions(stateDir, std::filesystem::perms(0755));
    // Open to everyone, and to the group alone.
    for (const auto& [name, mode] : {std::pair{"lock", 0666}, {"notes", 0640}}) {
        std::ofstream(stateDir / name) << "left open\n";
        std::filesystem::permissions(stateDir / name, std::filesystem::perms(mode));
    }
    // The link points out of the state folder. Tightening modes through it would turn the 0644 of
    // sources.txt into 0600, which the last expectation would notice.
    std::filesystem::create_symlink(dir.path() / "sources.txt", stateDir / "link");
    std::filesystem::permissions(dir.path() / "sources.txt", std::filesystem::perms(0644));
    const auto secretFile = dir.path() / "secret";
    // The file ends in a newline, while the proof expected below is made from the 16 characters
    // alone, so the newline must not count as part of the secret.
    std::ofstream(secretFile) << "0123456789abcdef\n";
    std::filesystem::permissions(secretFile, std::filesystem::perms(0600));

    auto args = baseArgs();
    args.insert(args.end(), {"--judge-secret-file", secretFile.string()});
    ServiceProcess service(args, dir.path());
    // Uses line() rather than lineWith(), because the listening line has to be the very first: a
    // secret from a private file gives no cause for a warning.
    const auto listening = service.line();
    ASSERT_TRUE(listening);
    ASSERT_NE(listening->find("正在监听 127.0.0.1:"), std::string::npos)
        << "said first: " << *listening;
    const auto port =
        static_cast<std::uint16_t>(std::stoi(listening->substr(listening->rfind(':') + 1)));
    HttpTestClient client(port);
    // The header carries the value to be proved. The expected proof combines it with the secret
    // and the caller's address.
    const auto judge = client.get("/judge", "X-Tessivar-Check: 0123abcd\r\n");
    EXPECT_NE(
        judge.body.find(JudgeSecret::fromText("0123456789abcdef").prove("0123abcd", "127.0.0.1")),
        std::string::npos)
        << judge.body;

    EXPECT_EQ(modeOf(stateDir), "0700");
    // Checked while the service runs, since SQLite normally removes the -wal and -shm files when
    // the last connection closes.
    for (const char* name :
         {"state.sqlite3", "state.sqlite3-wal", "state.sqlite3-shm", "lock", "notes"})
        EXPECT_EQ(modeOf(stateDir / name), "0600") << name;
    EXPECT_EQ(modeOf(dir.path() / "sources.txt"), "0644") << "a link was followed";
}

TEST_F(ServiceProgramTest, ASecretOnTheCommandLineIsWarnedOfInOneLine)
{
    auto args = baseArgs();
    args.insert(args.end(), {"--judge-secret", "0123456789abcdef"});
    ServiceProcess service(args, dir.path());
    // The warning must come first and name the option to use instead; the service still goes on to
    // listen.
    const auto warning = service.line();
    ASSERT_TRUE(warning);
    EXPECT_NE(warning->find("--judge-secret-file"), std::string::npos) << *warning;
    EXPECT_TRUE(service.lineWith("正在监听"));
}

TEST_F(ServiceProgramTest, ADamagedStateIsMovedAsideNamedOnceAndServingGoesOn)
{
    const auto stateDir = dir.path() / "state" / "tessivar";
    std::filesystem::create_directories(stateDir);
    // 8192 bytes of "x" lack the header with which an SQLite database begins.
    std::ofstream(stateDir / "state.sqlite3") << std::string(8192, 'x');

    ServiceProcess service(baseArgs(), dir.path());
    const auto line = service.line(5s);
    ASSERT_TRUE(line);
    // The space after the path matters: the new name starts with the same text, so without it the
    // ".damaged-" path alone would satisfy this check.
    EXPECT_NE(line->find((stateDir / "state.sqlite3").string() + " "), std::string::npos) << *line;
    EXPECT_NE(line->find((stateDir / "state.sqlite3.damaged-").string()), std::string::npos)
        << *line;
    EXPECT_TRUE(service.lineWith("正在监听"));
}

// A running service holds the configured address; a single round beside it must not need it.
TEST_F(ServiceProgramTest, OnceListensOnlyWhenListenIsOnTheCommandLine)
{
    // Holds the address through both runs below, so an attempt to listen on it has to fail.
    ListenSocket taken("127.0.0.1", 0);
    std::filesystem::create_directories(dir.path() / "config" / "tessivar");
    std::ofstream(dir.path() / "config" / "tessivar" / "service.conf")
        << "listen = " << taken.address() << "\n";
    std::vector<std::string> args = baseArgs();
    // Relies on baseArgs() putting --listen and its value first; the address then comes from the
    // configuration file alone.
    args.erase(args.begin(), args.begin() + 2); // no --listen
    args.emplace_back("--once");
    {
        ServiceProcess service(args, dir.path());
        // Returns nothing as soon as the child exits and its output ends, so the 20 seconds are
        // only an upper limit. The block ends this process before the next one uses the same
        // state.
        EXPECT_FALSE(service.lineWith("正在监听", 20s));
        EXPECT_EQ(service.wait(20s), ExitNoSources);
    }
    // The same address, now given on the command line, is really tried, and the run ends in a
    // usage error.
    args.insert(args.end(), {"--listen", taken.address()});
    ServiceProcess service(args, dir.path());
    EXPECT_TRUE(service.lineWith(taken.address(), 20s));
    EXPECT_EQ(service.wait(20s), ExitUsage);
}

struct StartFailure
{
    // Becomes part of the test's name, so it must be unique and free of spaces and punctuation.
    const char* name;
    // Called in the test body, once the directory exists, so it may create the files its case
    // needs there. The result goes after the base arguments, and cases that repeat an option count
    // on the later value being used.
    std::function<std::vector<std::string>(const std::filesystem::path& dir)> extraArgs;
    // In the one line on stderr, the reason in Chinese where the system gives one; "{dir}"
    // stands for the test directory, "TAKEN" for the address in use.
    const char* mentions;
};

// GoogleTest finds this by argument lookup and prints the case's name instead of the raw bytes of
// the struct.
void PrintTo(const StartFailure& c, std::ostream* os)
{
    *os << c.name;
}

class ServiceStartFailureTest : public ServiceProgramTest,
                                public ::testing::WithParamInterface<StartFailure>
{
};

TEST_P(ServiceStartFailureTest, OneLineExitTwoNothingWritten)
{
    const StartFailure& c = GetParam();
    auto args = baseArgs();
    const auto extra = c.extraArgs(dir.path());
    args.insert(args.end(), extra.begin(), extra.end());
    // Opened for every case and kept until the test ends; only the cases that say "TAKEN" refer to
    // it.
    ListenSocket taken("127.0.0.1", 0); // for the address in use
    for (auto& a : args)
        if (a == "TAKEN")
            a = taken.address();

    ServiceProcess service(args, dir.path());
    const auto first = service.line(5s);
    // The short bound is part of the check: a service stuck on its input has not exited by then
    // and gives -1.
    EXPECT_EQ(service.wait(1500ms), 2);
    ASSERT_TRUE(first);
    std::string mentions = c.mentions;
    // Both placeholders are five characters long, hence the 5. Only the first occurrence of each
    // is replaced, so a case may mention each just once.
    if (const auto at = mentions.find("{dir}"); at != std::string::npos)
        mentions.replace(at, 5, dir.path().string());
    if (const auto at = mentions.find("TAKEN"); at != std::string::npos)
        mentions.replace(at, 5, taken.address());
    EXPECT_NE(first->find(mentions), std::string::npos) << *first;
    EXPECT_FALSE(service.line(200ms)) << "more than one line";
    // Arguments and files must therefore be checked before the state folder is created.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "state")) << "state was created";
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ServiceStartFailureTest,
    ::testing::Values(
        StartFailure{"BadOption",
                     [](auto&) {
                         return std::vector<std::string>{"--concurrency", "x"};
                     },
                     "--concurrency"},
        StartFailure{
            "MissingDatabase",
            [](const auto& d) {
                return std::vector<std::string>{"--country-database", (d / "none.mmdb").string()};
            },
            "{dir}/none.mmdb：没有这个文件或目录"},
        StartFailure{
            "CorruptDatabase",
            [](const auto& d) {
                std::ofstream(d / "bad.mmdb") << "not a database";
                return std::vector<std::string>{"--country-database", (d / "bad.mmdb").string()};
            },
            "{dir}/bad.mmdb：不是 MMDB 数据库"},
        StartFailure{
            "JudgeSecretFileMissing",
            [](const auto& d) {
                return std::vector<std::string>{"--judge-secret-file", (d / "none").string()};
            },
            "{dir}/none"},
        StartFailure{
            "JudgeSecretFileAFifoWithoutWriter",
            [](const auto& d) {
                ::mkfifo((d / "fifo").c_str(), 0600);
                // Opening a FIFO for reading normally blocks until a writer appears, and none ever
                // does here, so a plain open would outlast the test's bound.
                return std::vector<std::string>{"--judge-secret-file", (d / "fifo").string()};
            },
            "{dir}/fifo 不是普通文件"},
        StartFailure{"JudgeSecretFileEndless",
                     [](auto&) {
                         // Reading this device never reaches an end, so the refusal has to come
                         // from the kind of file, not from its content.
                         return std::vector<std::string>{"--judge-secret-file", "/dev/zero"};
                     },
                     "/dev/zero 不是普通文件"},
        StartFailure{
            "JudgeSecretFileOfSpaces",
            [](const auto& d) {
                // Twenty spaces would pass a minimum of 16 if counted as they stand; after
                // trimming nothing is left. Mode 0600 rules out the permissions as the reason.
                std::ofstream(d / "blank") << std::string(20, ' ');
                ::chmod((d / "blank").c_str(), 0600);
                return std::vector<std::string>{"--judge-secret-file", (d / "blank").string()};
            },
            "{dir}/blank 去掉首尾空白后至少需要 16 个字符"},
        StartFailure{"ListsDirWritableByOthers",
                     [](const auto& d) {
                         std::filesystem::create_directories(d / "lists");
                         std::filesystem::permissions(d / "lists", std::filesystem::perms(0777));
                         return std::vector<std::string>{"--lists-dir", (d / "lists").string()};
                     },
                     "{dir}/lists"},
        StartFailure{"UnreadableSources",
                     [](const auto& d) {
                         return std::vector<std::string>{"--sources", (d / "nope.txt").string()};
                     },
                     "{dir}/nope.txt"},
        StartFailure{
            "MalformedSources",
            [](const auto& d) {
                std::ofstream(d / "bad.txt") << "# mine\nftp://127.0.0.1/x\n";
                return std::vector<std::string>{"--sources", (d / "bad.txt").string()};
            },
            "来源文件 {dir}/bad.txt 第 2 行：不是 http:// 或 https:// 地址（ftp://127.0.0.1/x）"},
        StartFailure{"AddressInUse",
                     [](auto&) {
                         return std::vector<std::string>{"--listen", "TAKEN"};
                     },
                     "TAKEN：地址已被占用"},
        StartFailure{"GatewayAddressInUse",
                     [](auto&) {
                         return std::vector<std::string>{"--gateway", "TAKEN"};
                     },
                     "TAKEN：地址已被占用"},
        StartFailure{"GatewayOffLoopbackWithoutPassword",
                     [](auto&) {
                         // The message expected is about the address not being loopback, so the
                         // refusal must come before a failed attempt to bind it.
                         return std::vector<std::string>{"--gateway", "192.0.2.1:0"};
                     },
                     "192.0.2.1:0 不是回环地址"},
        StartFailure{"GatewayPasswordTooShort",
                     [](const auto& d) {
                         // Five characters remain after trimming, below the required 16.
                         std::ofstream(d / "password") << "  short\n";
                         return std::vector<std::string>{"--gateway-password-file",
                                                         (d / "password").string()};
                     },
                     "{dir}/password 去掉首尾空白后至少需要 16 个字符"},
        StartFailure{
            "StateDirUnderAFile",
            [](const auto& d) {
                // A regular file stands where a parent folder is needed, so the path below it
                // cannot be created, whatever the user's rights.
                std::ofstream(d / "file");
                return std::vector<std::string>{"--state-dir", (d / "file" / "s").string()};
            },
            "{dir}/file/s：不是目录"},
        StartFailure{
            "ListsDirUnderAFile",
            [](const auto& d) {
                std::ofstream(d / "file");
                return std::vector<std::string>{"--lists-dir", (d / "file" / "l").string()};
            },
            "{dir}/file/l：不是目录"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tessivar::service
