/*
 * Drives a real HttpFrontEnd over loopback sockets: lists, status page, judge page, malformed
 * requests, per-client shares, and requests held until a country's checks end. The tests play the
 * engine's part: they publish snapshots, record the countries the front end asks to have checked,
 * and call holdEnded to release what waits. A held request is observed through heldRequests(),
 * polled because the server works on threads of its own. Time limits are short real ones, except
 * in HeldRequestEnds, which moves a manual clock.
 */
#include "HttpFrontEnd.h"

#include "CoreTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tessivar::service {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestClient;
using testing::ManualClock;

// 1,800,000,000 seconds after the epoch is 2027-01-15T08:00:00Z, the generated= time in the
// expected answers.
const Clock::TimePoint Generated(std::chrono::seconds(1'800'000'000));

// The sources were read; JP and PL are being checked, UA's one candidate was and does not work.
std::shared_ptr<const ListSnapshot> snapshotOf(std::vector<WorkingProxy> working,
                                               bool sourcesFailed = false, bool tlsCheckOff = false)
{
    ServiceStatus status;
    status.version = "9.9";
    SourcePlaces places;
    places.urls = {"https://list.example.test/x.txt"};
    // One flag sets error text, failed and everRead together, so the snapshot never describes a
    // source that both failed and was read.
    places.errors = {sourcesFailed ? "无法连接" : ""};
    places.ended = true;
    places.failed = sourcesFailed;
    places.everRead = !sourcesFailed;
    status.places[1] = places;
    status.tlsCheckOff = tlsCheckOff;
    // Which lists a country is in decides the note of an empty answer: JP and PL are also in
    // checking and give note=checking, UA is only here and gives none-found, and DE is in neither
    // and gives no-candidates.
    for (const char* country : {"JP", "PL", "UA"})
        status.countries[country] = CountryProgress{4, 0};
    status.checking = {"JP", "PL"};
    return std::make_shared<const ListSnapshot>(working, Generated, status);
}

WorkingProxy proxy(const std::string& address, const std::string& country, int totalMs,
                   Anonymity anonymity = Anonymity::Elite)
{
    // Always port 8080 and type HTTP, so a query for socks4 or https finds nothing whatever was
    // published.
    return WorkingProxy{Candidate{address, 8080, ProxyType::Http}, country, anonymity,
                        std::chrono::milliseconds(totalMs), Generated};
}

class HttpFrontEndTest : public ::testing::Test
{
protected:
    // Without a hold, the front end holds as the service does.
    void start(std::optional<std::chrono::milliseconds> hold = std::nullopt, bool holding = true,
               FrontEndBounds bounds = {})
    {
        // The hold given here wins over the one in `bounds`; without either, the default of
        // FrontEndBounds applies.
        if (hold)
            bounds.hold = *hold;
        // Port 0 lets the system choose, and the port is read from the socket before the front end
        // takes it over.
        ListenSocket socket("127.0.0.1", 0);
        port = socket.port();
        // Stays empty when holding is false, and a front end without this hook holds nothing.
        HttpFrontEnd::HoldStarted holdStarted;
        if (holding)
            holdStarted = [this](const std::string& country) {
                // Called from the front end's side while the test reads the list through asked(),
                // hence the lock in both.
                std::lock_guard lock(mutex);
                holdsStarted.push_back(country);
            };
        frontEnd = std::make_unique<HttpFrontEnd>(
            socket,
            snapshotOf({proxy("127.0.0.2", "DE", 200, Anonymity::Anonymous),
                        proxy("127.0.0.3", "DE", 100, Anonymity::Transparent)}),
            holdStarted, bounds);
    }

    std::vector<std::string> asked()
    {
        std::lock_guard lock(mutex);
        return holdsStarted;
    }

    // Known only once the front end, or a test's own socket, is listening; clients are made after
    // that.
    std::uint16_t port = 0;
    std::mutex mutex;
    std::vector<std::string> holdsStarted;
    // Last, so it is destroyed first: its threads write to the members above until it is gone.
    std::unique_ptr<HttpFrontEnd> frontEnd;
};

TEST_F(HttpFrontEndTest, ListenSocketReportsItsPortAndRefusesAnAddressInUse)
{
    ListenSocket first("127.0.0.1", 0);
    EXPECT_NE(first.port(), 0);
    EXPECT_EQ(first.address(), "127.0.0.1:" + std::to_string(first.port()));
    try {
        // The first socket is still open, so its port is taken. The error has to name the address
        // for the user to know which one clashed.
        ListenSocket second("127.0.0.1", first.port());
        FAIL() << "bound twice";
    } catch (const ListenError& e) {
        EXPECT_NE(std::string(e.what()).find(first.address()), std::string::npos) << e.what();
    }
}

TEST_F(HttpFrontEndTest, AnswersListsStatusAndErrorsOnOneKeptAliveConnection)
{
    // The 20 s hold is longer than any of these answers should take; none of these requests should
    // be held.
    start(20s);
    HttpTestClient client(port);

    auto a = client.get("/proxy_list.txt?country=de");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.headers["content-type"], "text/plain; charset=utf-8");
    // The country is matched without regard to case. The 100 ms proxy comes before the 200 ms one.
    EXPECT_EQ(a.body, "# country=DE type=http count=2 generated=2027-01-15T08:00:00Z\n"
                      "127.0.0.3:8080\n127.0.0.2:8080\n");

    // The transparent proxy is filtered out and count follows the filter. A limit above the number
    // of entries changes nothing.
    a = client.get("/proxy_list.txt?country=DE&anonymity=anonymous&limit=5");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "# country=DE type=http count=1 generated=2027-01-15T08:00:00Z\n"
                      "127.0.0.2:8080\n");

    // The same client goes on after each error below: a refused query or an unknown path must not
    // cost it the connection.
    a = client.get("/proxy_list.txt?country=DEU");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, "country must be two letters\n");

    a = client.get("/proxy_list.txt?country=DE&type=gopher");
    EXPECT_EQ(a.status, 400);

    a = client.get("/elsewhere");
    EXPECT_EQ(a.status, 404);

    a = client.get("/");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_NE(a.body.find("代理列表服务"), std::string::npos);

    a = client.get("/status.json");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.headers["content-type"], "application/json");
    EXPECT_NE(a.body.find("\"version\":\"9.9\""), std::string::npos);
}

struct LoopbackCase
{
    // Used as the test's name suffix, so letters, digits and underscores only.
    const char* name;
    const char* host;
    bool loopback;
};

void PrintTo(const LoopbackCase& c, std::ostream* os)
{
    *os << c.name;
}

class ListenAddressTest : public ::testing::TestWithParam<LoopbackCase>
{
};

// Anything but loopback makes the service reachable from the network, which it then says.
TEST_P(ListenAddressTest, LoopbackIsWhatThisMachineAloneReaches)
{
    // The static check needs no socket, so addresses this machine does not have can be tried too.
    EXPECT_EQ(ListenSocket::isLoopback(GetParam().host), GetParam().loopback);
}

INSTANTIATE_TEST_SUITE_P(Addresses, ListenAddressTest,
                         ::testing::Values(LoopbackCase{"Localhost", "127.0.0.1", true},
                                           LoopbackCase{"OtherLoopback", "127.200.0.9", true},
                                           LoopbackCase{"Ipv6Loopback", "::1", true},
                                           LoopbackCase{"MappedLoopback", "::ffff:127.0.0.1", true},
                                           LoopbackCase{"AnyIpv4", "0.0.0.0", false},
                                           LoopbackCase{"AnyIpv6", "::", false},
                                           LoopbackCase{"Private", "192.168.1.10", false},
                                           LoopbackCase{"NextToLoopback", "128.0.0.1", false},
                                           LoopbackCase{"MappedOther", "::ffff:10.0.0.1", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpFrontEndTest, PublishedListsServeTheNextRequest)
{
    start(20s);
    // Replaces the snapshot given at the start, and the client's next request already reads the
    // new one.
    frontEnd->publish(snapshotOf({proxy("127.0.0.9", "FR", 10)}));
    HttpTestClient client(port);
    EXPECT_EQ(client.get("/proxy_list.txt?country=FR").body,
              "# country=FR type=http count=1 generated=2027-01-15T08:00:00Z\n127.0.0.9:8080\n");
}

TEST_F(HttpFrontEndTest, JudgeEchoesCallerAddressAndHeadersAsReceived)
{
    start(20s);
    HttpTestClient client(port, 10s, "127.0.0.7");
    auto a = client.get("/judge", "X-Tessivar-Check: 0123abcd\r\nVia: 1.1 fake\r\n");
    EXPECT_EQ(a.status, 200);
    // First the caller's address, then the request's headers in the order they came, one per line.
    EXPECT_EQ(a.body, "127.0.0.7\nHost: 127.0.0.1\nX-Tessivar-Check: 0123abcd\nVia: 1.1 fake\n");
    // The page repeats text chosen by the caller; nosniff keeps a browser from guessing that it is
    // HTML.
    EXPECT_EQ(a.headers["x-content-type-options"], "nosniff");
}

// A proxy in front of the judge may add a proof line of its own to the request: the judge
// gives its own proof, of the token it saw, and never echoes one it was sent.
TEST(JudgePage, ProvesWithItsOwnSecretAndNeverEchoesAProofItWasSent)
{
    // Shared with the front end, so the test can compute the proof it expects.
    const auto secret = std::make_shared<const JudgeSecret>(JudgeSecret::random());
    ListenSocket socket("127.0.0.1", 0);
    const std::uint16_t port = socket.port();
    HttpFrontEnd frontEnd(socket, snapshotOf({}), nullptr, FrontEndBounds{}, secret);
    HttpTestClient client(port, 10s, "127.0.0.7");
    // Made with the right secret but for another caller address. It is well formed, so a judge
    // that echoed or accepted it would show up in the comparison.
    const std::string forged = secret->prove("0123abcd", "127.0.0.8");
    // The proof covers the token and the address the judge itself saw, and stands right after the
    // address. The line that was sent in is missing from the echoed headers.
    EXPECT_EQ(
        client.get("/judge", "X-Tessivar-Proof: " + forged + "\r\nX-Tessivar-Check: 0123abcd\r\n")
            .body,
        "127.0.0.7\nX-Tessivar-Proof: " + secret->prove("0123abcd", "127.0.0.7") +
            "\nHost: 127.0.0.1\nX-Tessivar-Check: 0123abcd\n");
    // Without a check token there is nothing to prove, and the sent proof is still dropped.
    EXPECT_EQ(client.get("/judge", "X-Tessivar-Proof: " + forged + "\r\n").body,
              "127.0.0.7\nHost: 127.0.0.1\n");
}

TEST_F(HttpFrontEndTest, HostileRequestsGetAnErrorOrACloseAndOthersGoOn)
{
    start(20s);
    const std::vector<std::pair<const char*, std::string>> hostile{
        {"OversizedHead",
         "GET /judge HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n"},
        {"OversizedQuery", "GET /proxy_list.txt?country=DE&pad=" + std::string(9000, 'a') +
                               " HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"ManyHeaders",
         [] {
             std::string r = "GET /judge HTTP/1.1\r\nHost: x\r\n";
             for (int i = 0; i < 400; ++i)
                 r += "X-H" + std::to_string(i) + ": value\r\n";
             return r + "\r\n";
         }()},
        {"Garbage", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 16)},
        {"NoVersion", "GET /\r\n\r\n"},
    };
    for (const auto& [name, bytes] : hostile) {
        HttpTestClient client(port);
        client.send(bytes);
        const auto a = client.read();
        // Either a 4xx or a close without an answer, which the client reports as status 0. A 5xx,
        // or a connection left open in silence, fails.
        EXPECT_TRUE((a.status >= 400 && a.status < 500) ||
                    (a.status == 0 && client.closedByServer()))
            << name << ": status " << a.status;
    }
    // A new connection, to show that the server outlived the whole series.
    HttpTestClient after(port);
    EXPECT_EQ(after.get("/proxy_list.txt?country=DE").status, 200);
}

std::string query(std::size_t arguments)
{
    // The country is the first argument, so the loop adds one fewer: query(32) ends in &a31=1.
    std::string target = "/proxy_list.txt?country=DE";
    for (std::size_t i = 1; i < arguments; ++i)
        target += "&a" + std::to_string(i) + "=1";
    return target;
}

struct HeadCase
{
    const char* name;
    // Sent as it is, so a row can promise a body of 100 MiB and never send it.
    std::string request;
    int status;
    const char* reason; // in the body
};

void PrintTo(const HeadCase& c, std::ostream* os)
{
    *os << c.name;
}

class AnsweredFromTheHeadTest : public HttpFrontEndTest,
                                public ::testing::WithParamInterface<HeadCase>
{
};

// Every request gets a status and a one-line reason, never a silent close, and no body is ever
// invited with 100 Continue.
TEST_P(AnsweredFromTheHeadTest, StatusAndReasonWithoutReadingABody)
{
    const HeadCase& c = GetParam();
    // Without the hook no request is held, so each answer here comes from the request's head
    // alone.
    start(20s, false);
    HttpTestClient client(port, 5s);
    client.send(c.request);
    auto a = client.read();
    EXPECT_EQ(a.status, c.status);
    EXPECT_NE(a.body.find(c.reason), std::string::npos) << a.body;
    if (c.status >= 400) {
        // Errors are exactly one line. The rows answered with 200 are left out, as those bodies
        // may have more.
        EXPECT_EQ(std::count(a.body.begin(), a.body.end(), '\n'), 1) << a.body;
    }
    // HTTP requires a 405 to say which methods are allowed.
    if (c.status == 405) {
        EXPECT_EQ(a.headers["allow"], "GET, HEAD");
    }
    HttpTestClient after(port);
    EXPECT_EQ(after.get("/proxy_list.txt?country=DE").status, 200);
}

// Other methods get 405 whether or not they bring a body; a GET gets 413 as soon as its head
// announces one, by length or by chunks. The argument bound is pinned from both sides, 32 accepted
// and 33 refused, and 3000 bare '&' signs show that empty arguments count as well.
INSTANTIATE_TEST_SUITE_P(
    Requests, AnsweredFromTheHeadTest,
    ::testing::Values(
        HeadCase{"PostWithBody",
                 "POST /judge HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 405,
                 "only GET and HEAD"},
        HeadCase{"PutWithoutBody", "PUT /judge HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
                 405, "only GET and HEAD"},
        HeadCase{"PostExpectingToUpload100MB",
                 "POST /judge HTTP/1.1\r\nHost: x\r\nContent-Length: 104857600\r\n"
                 "Expect: 100-continue\r\n\r\n",
                 405, "only GET and HEAD"},
        HeadCase{"GetWithBody", "GET /judge HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
                 413, "body"},
        HeadCase{"GetWithChunkedBody",
                 "GET /judge HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "5\r\nhello\r\n0\r\n\r\n",
                 413, "body"},
        HeadCase{"GetExpectingToUpload",
                 "GET /judge HTTP/1.1\r\nHost: x\r\nContent-Length: 104857600\r\n"
                 "Expect: 100-continue\r\n\r\n",
                 413, "body"},
        HeadCase{"GetExpectingWithoutBody",
                 "GET /judge HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n", 200,
                 "127.0.0.1"},
        HeadCase{"ArgumentsAtTheBound", "GET " + query(32) + " HTTP/1.1\r\nHost: x\r\n\r\n", 200,
                 "# country=DE"},
        HeadCase{"ArgumentsPastTheBound", "GET " + query(33) + " HTTP/1.1\r\nHost: x\r\n\r\n", 400,
                 "query arguments"},
        HeadCase{"ThreeHundredArguments", "GET " + query(300) + " HTTP/1.1\r\nHost: x\r\n\r\n", 400,
                 "query arguments"},
        HeadCase{"ThousandsOfEmptyArguments",
                 "GET /judge?" + std::string(3000, '&') + " HTTP/1.1\r\nHost: x\r\n\r\n", 400,
                 "query arguments"}),
    [](const auto& info) { return std::string(info.param.name); });

// A local user is one client, from whichever loopback address it connects.
TEST_F(HttpFrontEndTest, OneClientGetsItsShareOfConnectionsAndHolds)
{
    // Bounds not named here keep their defaults. One connection more than may be held lets the
    // third request show what happens past the held share.
    start(20s, true, {.connectionsPerClient = 3, .heldPerClient = 2});
    std::vector<std::unique_ptr<HttpTestClient>> mine;
    for (unsigned i = 0; i < 3; ++i) {
        mine.push_back(std::make_unique<HttpTestClient>(port, 5s, "127.0.0.5"));
        // JP is being checked and has no entries, so this is a request the front end would like to
        // hold.
        mine.back()->send("GET /proxy_list.txt?country=JP HTTP/1.1\r\nHost: x\r\n\r\n");
        if (i < 2) { // two are held; the third is past its share and answered at once
            // Waiting for each hold before sending the next makes sure the third request is the
            // one past the share.
            ASSERT_TRUE(testing::eventually([&] { return frontEnd->heldRequests() == i + 1; }));
        }
    }
    // The client gives up after 5 s and the hold lasts 20 s, so an answer here means the request
    // was not held.
    const auto third = mine[2]->read();
    EXPECT_EQ(third.status, 200);
    EXPECT_EQ(third.body, "# country=JP type=http count=0 generated=2027-01-15T08:00:00Z "
                          "note=checking\n# 这个国家的代理还在检查中，请稍后再试\n");
    EXPECT_EQ(frontEnd->heldRequests(), 2u);

    // The three connections in `mine` are still open, so a fourth is closed without an answer,
    // also from a different loopback address.
    for (const char* from : {"127.0.0.5", "127.0.0.6"}) {
        HttpTestClient fourth(port, 5s, from);
        EXPECT_EQ(fourth.get("/proxy_list.txt?country=DE").status, 0) << from;
        EXPECT_TRUE(fourth.closedByServer()) << from;
    }
}

// A socket of another local user: a child takes the user's id, makes the socket and hands it
// over, so that the kernel knows it as that user's. -1 when it could not.
int socketOfUser(uid_t user)
{
    // The child sends the new socket's descriptor through this pair. A socket keeps the owner it
    // was created with, even after it was handed to another process.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return -1;
    const pid_t child = ::fork();
    // The child only makes system calls and leaves by _exit: other threads do not exist in it, and
    // the test program's destructors and buffered output must not run a second time.
    if (child == 0) {
        int made = -1;
        // Group first: once the user id is given up, the process may no longer change its group.
        if (::setgid(user) == 0 && ::setuid(user) == 0)
            made = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A stream socket needs at least one byte of ordinary data to carry a descriptor; the
        // parent checks for exactly that byte.
        char byte = 0;
        iovec part{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        // Without a socket the byte goes out alone. The parent then finds no control message and
        // returns -1.
        if (made >= 0) {
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(sizeof(int));
            // Copied by memcpy, since the control data is raw bytes with no promise of an int's
            // alignment.
            std::memcpy(CMSG_DATA(header), &made, sizeof made);
        }
        ::sendmsg(pair[1], &message, MSG_NOSIGNAL);
        ::_exit(0);
    }
    ::close(pair[1]);
    // The parent has closed its copy of the child's end, so if the child dies before sending,
    // recvmsg returns 0 instead of waiting forever.
    int received = -1;
    char byte = 0;
    iovec part{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // Skipped when fork failed. MSG_CMSG_CLOEXEC keeps the received descriptor from leaking into
    // programs started later.
    if (child > 0 && ::recvmsg(pair[0], &message, MSG_CMSG_CLOEXEC) == 1)
        if (const cmsghdr* header = CMSG_FIRSTHDR(&message);
            header && header->cmsg_type == SCM_RIGHTS)
            std::memcpy(&received, CMSG_DATA(header), sizeof received);
    ::close(pair[0]);
    // Collects the child's exit so that no zombie is left behind.
    if (child > 0)
        ::waitpid(child, nullptr, 0);
    return received;
}

// Every local program connects from a loopback address; the owner of its socket tells one
// local user from another, so one user's flood leaves another's window answered at once.
TEST_F(HttpFrontEndTest, AnotherLocalUserKeepsItsOwnShareWhileOneFloods)
{
    // Only root can take on another user's id.
    if (::geteuid() != 0)
        GTEST_SKIP() << "making a socket of another user needs root";
    start(20s, true, {.connectionsPerClient = 3, .heldPerClient = 2});
    std::vector<std::unique_ptr<HttpTestClient>> flood;
    // Fills the flooding user's held share, two of two.
    for (unsigned i = 0; i < 2; ++i) {
        flood.push_back(std::make_unique<HttpTestClient>(port, 5s));
        flood.back()->send("GET /proxy_list.txt?country=JP HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(testing::eventually([&] { return frontEnd->heldRequests() == i + 1; }));
    }
    flood.push_back(std::make_unique<HttpTestClient>(port, 5s));
    ASSERT_EQ(flood.back()->get("/proxy_list.txt?country=DE").status, 200); // counted by now
    // The fourth connection of a user who may have three, closed without a request being sent.
    HttpTestClient past(port, 5s);
    ASSERT_TRUE(past.closedByServer()) << "the flooding user went past its share";

    constexpr uid_t Nobody = 65534;
    const int made = socketOfUser(Nobody);
    ASSERT_GE(made, 0) << "no socket of user " << Nobody;
    // Uses the socket made by the child, without a source address of its own, so it reaches the
    // server over loopback like the flood and differs only in its owner.
    HttpTestClient other(port, 5s, nullptr, made);
    EXPECT_EQ(other.get("/proxy_list.txt?country=DE").status, 200);
    other.send("GET /proxy_list.txt?country=JP HTTP/1.1\r\nHost: x\r\n\r\n");
    // Two from the flood and this one make three. With a share of two per client, that count is
    // possible only if the other user is counted apart.
    EXPECT_TRUE(testing::eventually([&] { return frontEnd->heldRequests() == 3; }))
        << "the other user's request was not held on a share of its own";
}

TEST_F(HttpFrontEndTest, IdleConnectionsMakeRoomWhenTheTableFills)
{
    start(20s, true, {.connections = 12});
    // The held connection is the oldest of them all, so making room by age alone would close it
    // first.
    HttpTestClient held(port, 5s, "127.0.0.2");
    held.send("GET /proxy_list.txt?country=JP HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(testing::eventually([&] { return frontEnd->heldRequests() == 1; }));

    // Twice the table's size of clients that each ask once and then sit idle.
    std::vector<std::unique_ptr<HttpTestClient>> idle;
    // Each newcomer is answered although the table holds 12, so idle connections must have been
    // closed to let it in.
    for (int i = 0; i < 24; ++i) {
        idle.push_back(std::make_unique<HttpTestClient>(port, 5s, "127.0.0.3"));
        EXPECT_EQ(idle.back()->get("/proxy_list.txt?country=DE").status, 200) << "client " << i;
    }
    // Only the first is checked: it has been idle the longest and has to be among those closed.
    EXPECT_TRUE(idle.front()->closedByServer()) << "the longest idle was left open";
    EXPECT_EQ(frontEnd->heldRequests(), 1u) << "a held request was closed";
}

TEST_F(HttpFrontEndTest, HeadTricklingPastItsDeadlineIsClosedWhileOthersAreAnswered)
{
    start(20s, true, {.headDeadline = 1s});
    // A byte every 100 ms never lets the connection fall silent long enough for the idle
    // timeout; only the head's own deadline ends it.
    HttpTestClient slow(port, 100ms);
    // No empty line ends this head, so it never becomes a request. It has 237 bytes, about 24 s at
    // this pace, so a server with no deadline would still be reading long after the 1 s set above.
    const std::string head = "GET /judge HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(200, 'a');
    const auto started = std::chrono::steady_clock::now();
    bool closed = false;
    for (std::size_t i = 0; i < head.size() && !closed; ++i) {
        slow.send(head.substr(i, 1));
        closed = slow.closedByServer();
    }
    EXPECT_TRUE(closed) << "still open after "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - started)
                               .count()
                        << " ms";
    // Another client is served normally after the slow one.
    HttpTestClient other(port);
    EXPECT_EQ(other.get("/proxy_list.txt?country=DE").status, 200);
}

TEST_F(HttpFrontEndTest, HeldRequestIsAnsweredWhenTheCountrysChecksEnd)
{
    start();
    HttpTestClient client(port);
    // Asked in lower case; the hook below receives the normalised "JP".
    client.send("GET /proxy_list.txt?country=jp HTTP/1.1\r\nHost: x\r\n\r\n");
    // The checks are asked for just after the request is parked.
    ASSERT_TRUE(
        testing::eventually([&] { return frontEnd->heldRequests() == 1 && !asked().empty(); }));
    EXPECT_EQ(asked(), std::vector<std::string>{"JP"});

    // One entry alone does not release the request: it is still held two lines down, until the
    // country's own end arrives.
    frontEnd->publish(snapshotOf({proxy("127.0.0.4", "JP", 30)}));
    frontEnd->holdEnded("DE"); // another country's end leaves it held
    EXPECT_EQ(frontEnd->heldRequests(), 1u);
    frontEnd->holdEnded("JP");
    const auto a = client.read();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "# country=JP type=http count=1 generated=2027-01-15T08:00:00Z\n"
                      "127.0.0.4:8080\n");
    // A country with entries is answered at once, without asking for checks.
    EXPECT_EQ(client.get("/proxy_list.txt?country=JP").status, 200);
    // Still one, from the first request: the second found entries and asked for nothing.
    EXPECT_EQ(asked().size(), 1u);
}

TEST_F(HttpFrontEndTest, HeldRequestIsAnsweredWithWhatThereIsAtTheBound)
{
    // A real, short hold: nobody publishes or calls holdEnded here, so only the bound can end it.
    start(300ms);
    HttpTestClient client(port);
    const auto started = std::chrono::steady_clock::now();
    const auto a = client.get("/proxy_list.txt?country=PL&type=socks4");
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "# country=PL type=socks4 count=0 generated=2027-01-15T08:00:00Z "
                      "note=checking\n# 这个国家的代理还在检查中，请稍后再试\n");
    // Shows that the request was really held and not answered at once with the same text.
    EXPECT_GE(waited, 300ms);
    EXPECT_EQ(frontEnd->heldRequests(), 0u);
}

// A held request ends early once there is something worth sending, timed by the service's
// monotonic clock: the test moves a manual one and never waits the seconds out.
struct EarlyEndCase
{
    const char* name;
    const char* query;
    // One published entry with a limit of two is the case that has to wait for more.
    int published;                     // JP entries published while it is held
    std::chrono::milliseconds advance; // then the clock moves on by this much
    // Zero makes the test look for the checking note instead of counting lines.
    std::size_t entries;               // what the answer holds
};

void PrintTo(const EarlyEndCase& c, std::ostream* out)
{
    *out << c.name;
}

class HeldRequestEnds : public HttpFrontEndTest, public ::testing::WithParamInterface<EarlyEndCase>
{
};

TEST_P(HeldRequestEnds, AtTheFirstOfItsEnds)
{
    const EarlyEndCase& c = GetParam();
    // Passed to the front end below, so 20 s of hold go by as soon as the test advances it.
    ManualClock clock;
    ListenSocket socket("127.0.0.1", 0);
    port = socket.port();
    FrontEndBounds bounds;
    bounds.hold = 20s;
    // How much longer a request waits for more once a first entry is there.
    bounds.afterFirst = 3s;
    // Declared after the clock it reads, so it is gone first.
    const auto held = std::make_unique<HttpFrontEnd>(
        socket, snapshotOf({}), [](const std::string&) {}, bounds, nullptr, &clock);
    HttpTestClient client(port);
    client.send(std::string("GET /proxy_list.txt?") + c.query + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(testing::eventually([&] { return held->heldRequests() == 1; }));

    std::vector<WorkingProxy> found;
    for (int i = 0; i < c.published; ++i)
        found.push_back(proxy("127.0.1." + std::to_string(i + 1), "JP", 10 + i));
    held->publish(snapshotOf(found));
    if (c.advance > 0ms) {
        EXPECT_EQ(held->heldRequests(), 1u) << "answered before its time";
        // Stops 1 ms short of the end and checks, then takes the last step. For the 3 s row the
        // request is still held at 2,999 ms and answered at 3,000, which pins the exact moment.
        clock.advance(c.advance - 1ms);
        EXPECT_EQ(held->heldRequests(), 1u) << "answered before its time";
        clock.advance(1ms);
    }
    const auto a = client.read();
    EXPECT_EQ(a.status, 200);
    std::size_t lines = 0;
    // One line for the header plus one per entry, so two entries make three lines.
    for (char ch : a.body)
        lines += ch == '\n' ? 1 : 0;
    if (c.entries == 0)
        EXPECT_NE(a.body.find(" note=checking\n"), std::string::npos) << a.body;
    else
        EXPECT_EQ(lines, c.entries + 1) << a.body;
    EXPECT_EQ(held->heldRequests(), 0u);
}

// In order: the limit is reached at once; 50 entries are enough when no limit is given; one of two
// waits out the 3 s after the first entry; nothing at all waits for the 20 s bound.
const EarlyEndCase EarlyEndCases[] = {
    {"AsManyAsItsLimitAsks", "country=JP&limit=2", 2, 0ms, 2},
    {"FiftyWithoutALimit", "country=JP", 50, 0ms, 50},
    {"AWhileAfterTheFirstEntry", "country=JP&limit=2", 1, 3s, 1},
    {"AtTheBoundWithNothing", "country=JP", 0, 20s, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, HeldRequestEnds, ::testing::ValuesIn(EarlyEndCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpFrontEndTest, StoppingAnswersHeldRequests)
{
    start(20s);
    HttpTestClient client(port);
    client.send("GET /proxy_list.txt?country=UA HTTP/1.1\r\nHost: x\r\n\r\n");
    // UA is held although it is not among the countries being checked: its answer could still
    // change if the engine looks again.
    ASSERT_TRUE(testing::eventually([&] { return frontEnd->heldRequests() == 1; }));
    // Destroying the front end must release the request now and not after its 20 s. Both an answer
    // and a plain close are accepted.
    frontEnd.reset();
    const auto a = client.read();
    EXPECT_TRUE(a.status == 200 || client.closedByServer());
}

TEST_F(HttpFrontEndTest, WithoutAHoldHookNothingIsHeld)
{
    // The same request as in the test before, but with no hook it is answered within the client's
    // 2 s, with the result of the checks already made.
    start(20s, false);
    HttpTestClient client(port, 2s);
    EXPECT_EQ(client.get("/proxy_list.txt?country=UA").body,
              "# country=UA type=http count=0 generated=2027-01-15T08:00:00Z note=none-found\n"
              "# 这个国家的候选代理都已检查，目前没有可用的\n");
}

// When every source failed nothing will change within a hold: the answer says so at once, and
// the engine is still asked, as it may try the sources again.
// An answer that nothing can change soon goes at once, and the engine is still told. Every source
// failing is not one: the engine may be trying them again, and it ends the hold when it knows.
struct WithoutEntriesCase
{
    const char* name;
    bool sourcesFailed;
    bool tlsCheckOff;
    const char* query;
    // Matches the end of the first line and, where it continues past the line break, the start of
    // the explanation below it.
    const char* line1End;
    bool held;
};

void PrintTo(const WithoutEntriesCase& c, std::ostream* os)
{
    *os << c.name;
}

class AnswersWithoutEntries : public ::testing::TestWithParam<WithoutEntriesCase>
{
};

TEST_P(AnswersWithoutEntries, GoAtOnceOnlyWhenNothingCanChangeSoon)
{
    const WithoutEntriesCase& c = GetParam();
    ListenSocket socket("127.0.0.1", 0);
    // Declared before the front end, whose callback writes to them, so they are destroyed after
    // it.
    std::vector<std::string> askedFor;
    std::mutex asking;
    HttpFrontEnd frontEnd(
        socket, snapshotOf({}, c.sourcesFailed, c.tlsCheckOff),
        [&](const std::string& country) {
            std::lock_guard lock(asking);
            askedFor.push_back(country);
        },
        FrontEndBounds{.hold = 20s});
    HttpTestClient client(socket.port(), 5s);
    client.send(std::string("GET ") + c.query + " HTTP/1.1\r\nHost: x\r\n\r\n");
    // In each row the engine is asked about DE exactly once. Waiting for that also makes sure the
    // request has been handled before the held count is read.
    ASSERT_TRUE(testing::eventually([&] {
        std::lock_guard lock(asking);
        return askedFor == std::vector<std::string>{"DE"};
    }));
    EXPECT_EQ(frontEnd.heldRequests(), c.held ? 1u : 0u);
    // Releases the held rows so the answer can be read within 5 s; in the other row nothing is
    // waiting.
    frontEnd.holdEnded("DE");
    const auto a = client.read();
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.body.find(c.line1End), std::string::npos) << a.body;
}

// With the TLS check off, an https list cannot gain entries whatever the engine does, so that one
// goes at once. The http query under the same setting is held, which shows that the type matters
// and not the setting alone.
INSTANTIATE_TEST_SUITE_P(
    Table, AnswersWithoutEntries,
    ::testing::Values(
        WithoutEntriesCase{
            "EverySourceFailed", true, false, "/proxy_list.txt?country=DE",
            " note=sources-unreachable\n# 无法获取代理来源（list.example.test：无法连接）", true},
        WithoutEntriesCase{"HttpsWithTheTlsCheckOff", false, true,
                           "/proxy_list.txt?country=DE&type=https",
                           " note=cannot-check-https\n# HTTPS 检查已关闭", false},
        WithoutEntriesCase{"HttpWithTheTlsCheckOff", false, true, "/proxy_list.txt?country=DE",
                           " note=no-candidates\n", true}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tessivar::service
