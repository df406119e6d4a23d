// tessivar-search end to end: the built program against the scripted loopback server.

#include "ErrorReport.h"
#include "ScriptedServer.h"
#include "SearchCommand.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <ostream>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Handed to posix_spawn so that the program runs in the test's own environment.
extern char** environ;

namespace {

using tessivar::test::okResponse;
using tessivar::test::Script;
using tessivar::test::ScriptedServer;

struct RunResult
{
    // Stays -1 when the program could not be started or was ended by a signal; a real exit status
    // is 0 to 255, so the two cannot be confused.
    int exitStatus = -1;
    std::string out;
    std::string err;
};

// Runs tessivar-search with args and collects both outputs (or sends its standard output to the
// file stdoutPath); a program that has not ended within the deadline is killed and the test
// fails.
RunResult runProgram(const std::vector<std::string>& args, const char* stdoutPath = nullptr)
{
    // Owns the bytes argv points at. It is filled completely before the first pointer is taken,
    // since growing the vector could move the strings.
    std::vector<std::string> argvStrings{TESSIVAR_SEARCH_PROGRAM};
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(argvStrings.size() + 1);
    for (std::string& arg : argvStrings) {
        argv.push_back(arg.data());
    }
    // posix_spawn finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);

    int outPipe[2];
    int errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutPath) {
        // Opened without O_CREAT, so stdoutPath must already exist. The output pipe then carries
        // nothing, but it is still read to its end, so the loop below is the same in both cases.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutPath, O_WRONLY, 0);
    } else {
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    }
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, outPipe[0]);
    posix_spawn_file_actions_addclose(&actions, errPipe[0]);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The test must give up its own write ends. While it held one, read would never report the end
    // of the pipe, and each run would last until the deadline.
    close(outPipe[1]);
    close(errPipe[1]);

    RunResult result;
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << argv[0];
        close(outPipe[0]);
        close(errPipe[0]);
        return result;
    }

    // A steady clock, so that a change of the system time cannot shorten or stretch the limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Both pipes are watched together: a program blocked on a full error pipe would never finish
    // its standard output if the test read one after the other. Entry i of fds belongs to entry i
    // of sinks.
    std::array<pollfd, 2> fds{{{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}}};
    std::array<std::string*, 2> sinks{&result.out, &result.err};
    int open = 2;
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        // The one second timeout lets the loop look at the deadline even when the program is
        // silent. A poll error other than an interruption leaves open above zero, and so ends in
        // the kill below.
        if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) {
            break;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // Any event leads to a read, not just POLLIN, because a closed pipe may report only a
            // hang-up; read then returns 0.
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char chunk[65536];
            const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
            if (n > 0) {
                sinks[i]->append(chunk, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll ignores a negative descriptor, so a finished pipe can keep its place in the
                // array.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    if (open > 0) {
        ADD_FAILURE() << "tessivar-search did not finish in time";
        // Killed before waitpid, which would otherwise wait for a hung program without limit.
        kill(pid, SIGKILL);
        for (const pollfd& fd : fds) {
            if (fd.fd >= 0) {
                close(fd.fd);
            }
        }
    }
    int status = 0;
    // Needed after a kill as well, or the ended child would remain as a zombie.
    waitpid(pid, &status, 0);
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string requestLine(const std::string& head)
{
    // If there is no line break, find gives npos and the whole text is returned.
    return head.substr(0, head.find("\r\n"));
}

// googletest makes a new fixture for each test, so request and connection counts start from
// nothing.
class TessivarSearchTest : public ::testing::Test
{
protected:
    // Ends in "country=" because the program appends the code directly to the address it is given.
    std::string address() const { return m_server.baseUrl() + "/proxy_list.txt?country="; }

    RunResult search(std::vector<std::string> countries)
    {
        // The option and its value go in front, leaving the countries in the caller's order.
        countries.insert(countries.begin(), {"--proxy-list-address", address()});
        return runProgram(countries);
    }

    // One exchange on a connection of its own, closed after the answer.
    void answerOnce(std::string response)
    {
        // Since the connection closes after one answer, a run over several countries needs one
        // call for each, made in the order of the countries.
        m_server.enqueue(Script().readRequest().send(std::move(response)).close());
    }

    ScriptedServer m_server;
};

TEST_F(TessivarSearchTest, WritesEachEntryByteExactWithOneLineFeed)
{
    // Heading, CR LF and LF entries, an entry with trailing text, a bare CR line, an indented
    // address, raw non-UTF-8 bytes, and a last line without its line feed.
    answerOnce(okResponse("1.1.1.1:80 heading\r\n"
                          "2.2.2.2:8080\r\n"
                          "3.3.3.3:3128\n"
                          "\r\n"
                          " 4.4.4.4:80\n"
                          "5.5.5.5:1080 HTTPS \xB8\xDF\xC4\xE4\t\r\n"
                          "6.6.6.6:80"));

    const RunResult run = search({"CN"});

    EXPECT_EQ(run.exitStatus, 0);
    // The first line is dropped as the heading although it starts like an entry, and so are the
    // indented address and the last line, which has no line feed. What follows an address is kept,
    // even bytes that are not UTF-8.
    EXPECT_EQ(run.out, "2.2.2.2:8080\r\n"
                       "3.3.3.3:3128\n"
                       "5.5.5.5:1080 HTTPS \xB8\xDF\xC4\xE4\t\r\n");
    EXPECT_EQ(run.err, "");
    // Asserted, not just expected, because the next line reads the first element.
    ASSERT_EQ(m_server.requests().size(), 1u);
    EXPECT_EQ(requestLine(m_server.requests()[0]), "GET /proxy_list.txt?country=CN HTTP/1.1");
}

TEST_F(TessivarSearchTest, WritesALargeListWhole)
{
    std::string body = "heading\n";
    std::string expected;
    for (int i = 0; i < 200'000; ++i) {
        const std::string entry = std::to_string(i % 223 + 1) + "." + std::to_string(i % 256) +
                                  ".0.1:" + std::to_string(1000 + i % 60000) + (i % 2 ? "\r" : "");
        body += entry + "\n";
        expected += entry + "\n";
    }
    answerOnce(okResponse(body));

    const RunResult run = search({"US"});

    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_TRUE(run.out == expected) << "output of " << run.out.size() << " bytes differs";
}

TEST_F(TessivarSearchTest, AnOutputThatRefusesTheEntriesIsAnError)
{
    // Linux's /dev/full can be opened for writing, but each write fails as if the disk were full.
    if (access("/dev/full", W_OK) != 0) {
        GTEST_SKIP() << "no /dev/full";
    }
    answerOnce(okResponse("list\n1.2.3.4:80\n"));

    // Calls runProgram directly because search() has no way to redirect standard output.
    const RunResult run = runProgram({"--proxy-list-address", address(), "CN"}, "/dev/full");

    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_NE(run.err.find("cannot write the entries"), std::string::npos) << run.err;
}

// Each country's search meets one answer; the exit status and both outputs follow from the
// sequence of outcomes.
enum class Outcome
{
    Entries,   // two entries
    NoEntries, // an answer without a single entry
    Reason,    // an answer without entries that says why, with a control character in it
    Fails,     // a status error
};

struct OutcomeCase
{
    const char* name;
    // One outcome for each country, in the order searched.
    std::vector<Outcome> outcomes;
    int exitStatus;
};

void PrintTo(const OutcomeCase& c, std::ostream* os)
{
    *os << c.name;
}

// Takes only the parameter interface beside the fixture: TestWithParam would bring in a second
// ::testing::Test base.
class TessivarSearchOutcomeTest : public TessivarSearchTest,
                                  public ::testing::WithParamInterface<OutcomeCase>
{
};

TEST_P(TessivarSearchOutcomeTest, ExitStatusAndOutputs)
{
    const std::vector<Outcome>& outcomes = GetParam().outcomes;
    std::vector<std::string> countries;
    std::string expectedOut;
    std::string expectedErr;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        // The index serves as the country's row number, so a case can have at most 11 outcomes,
        // for rows 0 to 10.
        countries.push_back(std::to_string(i));
        switch (outcomes[i]) {
        case Outcome::Entries: {
            const std::string a = std::to_string(i + 1) + ".0.0.1:80\r";
            const std::string b = std::to_string(i + 1) + ".0.0.2:8080";
            const std::string lines = a + "\n" + b + "\n";
            answerOnce(okResponse("list\n" + lines));
            expectedOut += lines;
            break;
        }
        case Outcome::NoEntries:
            // The heading looks like an entry on purpose: counting it would turn this outcome into
            // a success.
            answerOnce(okResponse("1.0.0.1:80 is the heading\nno proxies today\n"));
            expectedErr += tessivar::SearchFailureMessage;
            expectedErr += '\n';
            break;
        case Outcome::Reason:
            answerOnce(okResponse("# country=CN type=http count=0 note=sources-unreachable\n"
                                  "# 无法获取代理来源\x1b[31m，请检查网络\n"));
            // The reason follows the usual message on a line of its own, without its "# " and with
            // the escape character spelled out. The "# country=" line is not shown.
            expectedErr += std::string(tessivar::SearchFailureMessage) + "\n" +
                           "无法获取代理来源\\x1b[31m，请检查网络\n";
            break;
        case Outcome::Fails:
            answerOnce("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found");
            // Built with the program's own errorReportText, so this checks that the status line
            // reaches the report, not how the report is worded.
            expectedErr += tessivar::errorReportText("HTTP/1.1 404 Not Found") + "\n";
            break;
        }
    }

    const RunResult run = search(countries);

    EXPECT_EQ(run.exitStatus, GetParam().exitStatus);
    EXPECT_EQ(run.out, expectedOut);
    EXPECT_EQ(run.err, expectedErr);
    EXPECT_EQ(m_server.requests().size(), outcomes.size()) << "every country is searched";
}

// A failure (1) outranks a country without entries (3), which outranks success (0), wherever it
// stands in the order: NoEntries, Fails, Entries ends with 1, although the last search succeeded.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, TessivarSearchOutcomeTest,
    ::testing::Values(
        OutcomeCase{"AllFound", {Outcome::Entries, Outcome::Entries}, 0},
        OutcomeCase{"NoEntries", {Outcome::NoEntries}, 3},
        OutcomeCase{"NoEntriesWithTheServicesReason", {Outcome::Reason, Outcome::Entries}, 3},
        OutcomeCase{"NoEntriesThenFound", {Outcome::NoEntries, Outcome::Entries}, 3},
        OutcomeCase{"FetchFails", {Outcome::Fails}, 1},
        OutcomeCase{"FailureDoesNotStopTheNext", {Outcome::Fails, Outcome::Entries}, 1},
        OutcomeCase{
            "FailureOutranksNoEntries", {Outcome::NoEntries, Outcome::Fails, Outcome::Entries}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TessivarSearchTest, UnreachableServiceReportsTheSocketError)
{
    const RunResult run =
        runProgram({"--proxy-list-address",
                    "http://127.0.0.1:" + std::to_string(tessivar::test::unusedLoopbackPort()) +
                        "/proxy_list.txt?country=",
                    "DE"});

    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "");
    // rfind from position 0 can match only at the start, so this tests a prefix. The error number
    // and its text are left open.
    EXPECT_EQ(run.err.rfind("Socket Error # ", 0), 0u) << run.err;
    EXPECT_EQ(run.err.back(), '\n');
}

TEST_F(TessivarSearchTest, ControlCharactersFromTheServiceAreEscapedOnStderrOnly)
{
    answerOnce(okResponse("list\n1.2.3.4:80\x1b[31m\n"));
    answerOnce("HTTP/1.1 500 \x1b[31mred\r\nContent-Length: 0\r\n\r\n");

    const RunResult run = search({"CN", "US"});

    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "1.2.3.4:80\x1b[31m\n") << "entries stay byte for byte";
    // The full stop is not in the status line the server sent; the report adds it.
    EXPECT_EQ(run.err, "HTTP/1.1 500 \\x1b[31mred.\n");
}

TEST(TessivarSearchAddressTest, MalformedAddressIsAUsageErrorQuotingIt)
{
    const RunResult run = runProgram({"--proxy-list-address", "not a url", "CN"});

    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "tessivar-search: --proxy-list-address 的值 \"not a url\" 无效："
                       "只支持 http:// 地址\n用 --help 查看用法。\n");
    // The code is joined to the address to form the request, so a message quoting the joined text
    // would show "not a urlCN", which the user never typed.
    EXPECT_EQ(run.err.find("urlCN"), std::string::npos) << run.err;
}

TEST_F(TessivarSearchTest, SeveralCountriesShareOneConnectionAndTheCookie)
{
    const std::string body = "list\n9.9.9.9:8000\r\n";
    // Content-Length tells the client where the body ends without the connection closing, which is
    // what lets the second search reuse it.
    m_server.serveForever("HTTP/1.1 200 OK\r\n"
                          "Set-Cookie: visitor=abc123; Path=/\r\n"
                          "Content-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body);

    const RunResult run = search({"de", "GB"});

    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, "9.9.9.9:8000\r\n9.9.9.9:8000\r\n");
    EXPECT_EQ(m_server.connectionCount(), 1);
    const std::vector<std::string> requests = m_server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requestLine(requests[0]), "GET /proxy_list.txt?country=DE HTTP/1.1");
    EXPECT_EQ(requestLine(requests[1]), "GET /proxy_list.txt?country=GB HTTP/1.1");
    EXPECT_EQ(requests[0].find("Cookie:"), std::string::npos);
    // The line breaks on both sides make this a whole header line, so the cookie's Path attribute
    // must not be sent back with it.
    EXPECT_NE(requests[1].find("\r\nCookie: visitor=abc123\r\n"), std::string::npos) << requests[1];
}

// How a COUNTRY argument names a row: the code that reaches the service, or none.
struct CountryCase
{
    const char* name;
    std::string argument;
    const char* code; // nullptr: refused as a usage error
};

void PrintTo(const CountryCase& c, std::ostream* os)
{
    *os << c.name;
}

class TessivarSearchCountryTest : public TessivarSearchTest,
                                  public ::testing::WithParamInterface<CountryCase>
{
};

TEST_P(TessivarSearchCountryTest, ResolvesTheArgument)
{
    const CountryCase& c = GetParam();
    m_server.serveForever(okResponse("list\n1.2.3.4:80\n"));

    const RunResult run = search({c.argument});

    if (c.code) {
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        ASSERT_EQ(m_server.requests().size(), 1u);
        EXPECT_EQ(requestLine(m_server.requests()[0]),
                  std::string("GET /proxy_list.txt?country=") + c.code + " HTTP/1.1");
    } else {
        EXPECT_EQ(run.exitStatus, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("GB"), std::string::npos) << "lists the valid codes";
        // A refused argument must be noticed before the program connects at all.
        EXPECT_EQ(m_server.connectionCount(), 0);
    }
}

// Codes match in any letter case and names only in full. Rows run from 0 to 10, so "11" is one
// past the end, and a number with text behind it is not taken as a row.
INSTANTIATE_TEST_SUITE_P(Countries, TessivarSearchCountryTest,
                         ::testing::Values(CountryCase{"UpperCode", "CN", "CN"},
                                           CountryCase{"LowerCode", "jp", "JP"},
                                           CountryCase{"MixedCaseCode", "uA", "UA"},
                                           CountryCase{"RowZero", "0", "CN"},
                                           CountryCase{"RowTenIsGB", "10", "GB"},
                                           CountryCase{"DisplayName", "德国", "DE"},
                                           CountryCase{"LongestDisplayName", "印度尼西亚", "ID"},
                                           CountryCase{"UkIsNotACode", "UK", nullptr},
                                           CountryCase{"RowEleven", "11", nullptr},
                                           CountryCase{"NegativeRow", "-1", nullptr},
                                           CountryCase{"RowWithTrailingText", "5x", nullptr},
                                           CountryCase{"PartOfADisplayName", "德", nullptr},
                                           CountryCase{"EnglishName", "Germany", nullptr},
                                           CountryCase{"Empty", "", nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TessivarSearchTest, AnUnknownCountryStopsBeforeAnySearch)
{
    m_server.serveForever(okResponse("list\n1.2.3.4:80\n"));

    // The valid country comes first: all arguments have to be resolved before the first search, or
    // CN's entries would already be written when XX is refused.
    const RunResult run = search({"CN", "XX"});

    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(m_server.connectionCount(), 0);
}

struct UsageCase
{
    const char* name;
    std::vector<std::string> args;
    const char* says; // the first line, in Chinese like every other word for the user
};

void PrintTo(const UsageCase& c, std::ostream* os)
{
    *os << c.name;
}

class TessivarSearchUsageTest : public ::testing::TestWithParam<UsageCase>
{
};

TEST_P(TessivarSearchUsageTest, IsAUsageErrorListingTheCodes)
{
    const RunResult run = runProgram(GetParam().args);

    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.out, "");
    // The specific message must come first, directly followed by the heading of the country list.
    EXPECT_EQ(run.err.rfind(std::string("tessivar-search: ") + GetParam().says +
                                "\n"
                                "可用的国家（代码、行号、名称）：\n",
                            0),
              0u)
        << run.err;
    EXPECT_NE(run.err.find("\n用 --help 查看用法。\n"), std::string::npos) << run.err;
    for (const char* code : {"CN", "US", "RU", "BR", "FR", "DE", "UA", "PL", "ID", "JP", "GB"}) {
        EXPECT_NE(run.err.find(code), std::string::npos) << code << " missing from " << run.err;
    }
}

// An option's missing value is reported even when a valid country is given. "--help-all" is in the
// table because Qt's command line parser can offer it by itself.
INSTANTIATE_TEST_SUITE_P(
    Usage, TessivarSearchUsageTest,
    ::testing::Values(UsageCase{"NoCountry", {}, "没有给出国家"},
                      UsageCase{"OnlyTheAddress",
                                {"--proxy-list-address", "http://127.0.0.1:1/"},
                                "没有给出国家"},
                      UsageCase{"UnknownOption", {"--country", "CN"}, "未知选项 --country"},
                      UsageCase{"QtsHelpAllIsNoOption", {"--help-all"}, "未知选项 --help-all"},
                      UsageCase{"AddressWithoutValue",
                                {"CN", "--proxy-list-address"},
                                "选项 --proxy-list-address 缺少值"},
                      UsageCase{"UnknownCountry", {"CN", "XX"}, "未知的国家 \"XX\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TessivarSearchInfoTest, VersionAndHelp)
{
    const RunResult version = runProgram({"--version"});
    EXPECT_EQ(version.exitStatus, 0);
    EXPECT_EQ(version.out, "tessivar-search 1.01\n");

    const RunResult help = runProgram({"--help"});
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_EQ(help.out.rfind("用法：tessivar-search [选项] 国家...\n", 0), 0u) << help.out;
    EXPECT_NE(
        help.out.find("\n  --proxy-list-address <URL>   代理列表服务的基础地址，其后接国家代码\n"),
        std::string::npos)
        << help.out;
    // The help shows the same row number that is accepted as an argument: DE is the sixth code,
    // counted from 0.
    EXPECT_NE(help.out.find("\n  DE   5  德国\n"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("退出状态：0 "), std::string::npos) << help.out;
    EXPECT_EQ(help.out.find("help-all"), std::string::npos) << "Qt's own options are not ours";
}

} // namespace
