/*
 * Drives HttpClient::Get against a scripted loopback server and checks the bytes it sends, the
 * body or error it gives back and how many connections it makes. A test queues scripts on the
 * server first and then calls Get, since the scripts decide what each connection reads, sends and
 * how it ends. Tables cover answers, failures and addresses; single tests cover connection reuse,
 * cookies, split input and the connect wait. The client keeps its connection and cookies between
 * calls, so several tests make two or three calls on one client and judge the later ones. A
 * hand-made Connection stands in for the socket where a write has to fail at a chosen moment.
 */
#include "HttpClient.h"

#include "Connection.h"
#include "Errors.h"
#include "HttpAddress.h"
#include "ScriptedServer.h"

#include <asio.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

namespace tessivar {
namespace {

using namespace std::chrono_literals;
using test::okResponse;
using test::Script;
using test::ScriptedServer;

// Generous waits for the paths that must not time out (the sanitizer build is slow); the
// tests of the bounds shrink the one they are about.
HttpClient::Timeouts testTimeouts()
{
    HttpClient::Timeouts t;
    t.connect = 5s;
    t.read = 5s;
    t.exchange = 20s;
    // Error bodies have a wait of their own, separate from the read wait above; the
    // ErrorBodyStalls row shrinks only this one.
    t.errorBodyRead = 2s;
    return t;
}

std::string expectedRequest(const ScriptedServer& server, const std::string& target,
                            const std::string& cookieLine = {})
{
    // The request is compared byte for byte, so the order and spelling of the header lines count.
    // The Cookie line comes last and is left out whole when there is nothing to send; the final
    // empty line ends the head either way.
    return "GET " + target + " HTTP/1.1\r\nContent-Type: text/html\r\nHost: 127.0.0.1:" +
           std::to_string(server.port()) +
           "\r\nAccept: text/html, */*\r\nUser-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n" +
           (cookieLine.empty() ? "" : "Cookie: " + cookieLine + "\r\n") + "\r\n";
}

// The error a call raised, or nothing; with its kind checked by the caller.
template <typename Call> std::exception_ptr failureOf(Call&& call)
{
    try {
        // Only SearchError and classes derived from it are caught. Another exception passes
        // through and fails the test, so a null result means that the call succeeded.
        call();
    } catch (const SearchError&) {
        return std::current_exception();
    }
    return nullptr;
}

// GoogleTest makes a new object for each test, so no connection, cookie or script carries over
// from one test or table row to the next.
class HttpClientTest : public ::testing::Test
{
protected:
    std::string get(const std::string& path = "/proxy_list.txt?country=DE")
    {
        // The buffer is new on each call while the client stays the same, so what a second call
        // sees of the first comes from the kept connection and the cookies. Errors of Get pass
        // straight to the caller.
        BodyBuffer buffer;
        client.Get(server.baseUrl() + path, buffer);
        return std::string(buffer.view());
    }

    // Declared before the client and so destroyed after it: the client has let go of its
    // connection by the time the server is torn down.
    ScriptedServer server;
    HttpClient client{testTimeouts()};
};

TEST_F(HttpClientTest, FirstRequestCarriesExactlyTheFourHeaderLines)
{
    server.enqueue(Script().readRequest().send(okResponse("1.2.3.4:80\n")));
    EXPECT_EQ(get("/proxy_list.txt?country=DE"), "1.2.3.4:80\n");
    // An ASSERT, because the next line indexes the list and would read past its end if no request
    // had arrived.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], expectedRequest(server, "/proxy_list.txt?country=DE"));
}

// ---- Outcomes: one answer per row, on a fresh connection, then the server closes.

struct OutcomeCase
{
    const char* name;
    std::string response;
    // Chooses how the row is judged. A body cut short of its declared length still counts as
    // success, while status 200 with a Location counts as an error.
    bool success;
    std::string expected; // the body on success, the message otherwise
};

class OutcomeTest : public HttpClientTest, public ::testing::WithParamInterface<OutcomeCase>
{
};

TEST_P(OutcomeTest, AnswerEndsAsTheTableSays)
{
    const OutcomeCase& row = GetParam();
    // The server closes after the answer, which ends the bodies that carry no length. Rows with a
    // length or chunks have to find their end themselves.
    server.enqueue(Script().readRequest().send(row.response).close());
    BodyBuffer buffer;
    // The call is made once and its error kept, so that both the error and the untouched buffer
    // can be checked afterwards.
    const auto error = failureOf([&] { client.Get(server.baseUrl() + "/list", buffer); });
    if (row.success) {
        EXPECT_FALSE(error);
        EXPECT_EQ(buffer.view(), row.expected);
    } else {
        ASSERT_TRUE(error);
        try {
            std::rethrow_exception(error);
        } catch (const EIdHTTPProtocolException& e) {
            EXPECT_EQ(std::string(e.what()), row.expected);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "unexpected error: " << e.what();
        }
        EXPECT_EQ(buffer.view(), "") << "the caller's buffer must not receive an error body";
    }
    EXPECT_EQ(server.requests().size(), 1u) << "no second request, no redirect followed";
}

// 100001 bytes in one line, far beyond the 16384 allowed for a header line, to show that the line
// limit does not apply to bodies.
const std::string LongBodyLine = std::string(100000, '7') + "\n";
// The longest header line that is accepted: 7 bytes of "X-Pad: ", 16376 of padding and the
// carriage return make 16384 before the line feed. The HeaderLineOneByteTooLong row further down
// has one byte more and fails.
const std::string HeaderAtLimit = "X-Pad: " + std::string(16384 - 7 - 1, 'p') + "\r\n";

INSTANTIATE_TEST_SUITE_P(
    Outcomes, OutcomeTest,
    ::testing::Values(
        OutcomeCase{"ContentLength", okResponse("1.2.3.4:80\r\n5.6.7.8:8080\r\n"), true,
                    "1.2.3.4:80\r\n5.6.7.8:8080\r\n"},
        OutcomeCase{"ContentLengthZero", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true, ""},
        OutcomeCase{"NoContent204", "HTTP/1.1 204 No Content\r\n\r\n", true, ""},
        OutcomeCase{"ReadToClose", "HTTP/1.1 200 OK\r\n\r\n1.2.3.4:80\n", true, "1.2.3.4:80\n"},
        OutcomeCase{"FixedLengthCutShort",
                    "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(600, '1'), true,
                    std::string(600, '1')},
        OutcomeCase{"Chunked",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "b\r\n1.2.3.4:80\n\r\n00D;ext=1\r\n5.6.7.8:3128\n\r\n0\r\nX-Trailer: t\r\n\r\n",
                    true, "1.2.3.4:80\n5.6.7.8:3128\n"},
        OutcomeCase{"ChunkedWinsOverContentLength",
                    "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: Chunked\r\n\r\n"
                    "3\r\nabc\r\n0\r\n\r\n",
                    true, "abc"},
        OutcomeCase{"LineFeedsOnlyAndHeaderNamesInAnyCase",
                    "HTTP/1.1 200 OK\ncontent-LENGTH: 3\n\nabc", true, "abc"},
        OutcomeCase{"InterimContinueSkipped",
                    "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\nX: y\r\n\r\n" +
                        okResponse("9.9.9.9:1\n"),
                    true, "9.9.9.9:1\n"},
        OutcomeCase{"EveryInterimAnswerSkipped",
                    "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\n"
                    "Link: </s.css>; rel=preload\r\n\r\nHTTP/1.1 199 Misc\r\n\r\n" +
                        okResponse("9.9.9.9:1\n"),
                    true, "9.9.9.9:1\n"},
        OutcomeCase{"SwitchingProtocolsIsFinal",
                    "HTTP/1.1 101 Switching Protocols\r\n\r\n" + okResponse("9.9.9.9:1\n"), false,
                    "HTTP/1.1 101 Switching Protocols"},
        OutcomeCase{"FoldedHeaderLineJoined",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding:\r\n  chunked\r\n\r\n"
                    "3\r\nabc\r\n0\r\n\r\n",
                    true, "abc"},
        OutcomeCase{"EqualContentLengthsAccepted",
                    "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", true,
                    "abc"},
        OutcomeCase{"OneFieldListingTheSameLengthTwice",
                    "HTTP/1.1 200 OK\r\nContent-Length: 3, 3\r\n\r\nabc", true, "abc"},
        OutcomeCase{"EmptyLocationIsNoRedirect",
                    "HTTP/1.1 200 OK\r\nLocation: \r\nContent-Length: 2\r\n\r\nok", true, "ok"},
        OutcomeCase{"HeaderLineAtTheLimit",
                    "HTTP/1.1 200 OK\r\n" + HeaderAtLimit + "Content-Length: 2\r\n\r\nok", true,
                    "ok"},
        OutcomeCase{"LongBodyLineAccepted", okResponse(LongBodyLine), true, LongBodyLine},
        OutcomeCase{"Redirect302",
                    "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/elsewhere\r\n"
                    "Content-Length: 5\r\n\r\nmoved",
                    false, "HTTP/1.1 302 Found"},
        OutcomeCase{"OkWithLocation",
                    "HTTP/1.1 200 OK\r\nLocation: /other\r\nContent-Length: 2\r\n\r\nok", false,
                    "HTTP/1.1 200 OK"},
        OutcomeCase{
            "NotFoundWithHtml",
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 26\r\n\r\n"
            "<html>1.2.3.4:80\n</html>\r\n",
            false, "HTTP/1.1 404 Not Found"},
        OutcomeCase{"BasicChallenge",
                    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\n"
                    "Content-Length: 0\r\n\r\n",
                    false, "HTTP/1.1 401 Unauthorized"},
        OutcomeCase{"NotModifiedWithoutBody", "HTTP/1.1 304 Not Modified\r\n\r\n", false,
                    "HTTP/1.1 304 Not Modified"},
        OutcomeCase{"ErrorBodyReadToClose", "HTTP/1.0 500 Oops\r\n\r\nsomething broke", false,
                    "HTTP/1.0 500 Oops"},
        OutcomeCase{"StatusLineWithoutNumber", "HTTP/1.1 OK\r\nContent-Length: 0\r\n\r\n", false,
                    "HTTP/1.1 OK"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Failures other than status errors.

struct FailureCase
{
    const char* name;
    // A function rather than a finished Script, so that the large answers are built only when
    // their row runs.
    std::function<Script()> script;
    // Changes the generous test waits in place, before the client is made. It is called for each
    // row, so it must not be left empty; rows without a change pass keepTimeouts.
    std::function<void(HttpClient::Timeouts&)> shrink;
    std::string message;
    // Tells whether the error has the class the row expects, as two classes could carry the same
    // text.
    std::function<bool(const SearchError&)> isKind;
};

template <typename Kind> std::function<bool(const SearchError&)> kind()
{
    // The cast also accepts classes derived from Kind. For SearchError itself it could not fail,
    // so the answer is a plain true.
    return [](const SearchError& e) {
        if constexpr (std::is_same_v<Kind, SearchError>)
            return true;
        else
            return dynamic_cast<const Kind*>(&e) != nullptr;
    };
}

// An empty std::function would throw when called, so rows that keep the default waits pass this
// instead.
void keepTimeouts(HttpClient::Timeouts&) {}

class FailureTest : public ::testing::TestWithParam<FailureCase>
{
};

TEST_P(FailureTest, CallFailsWithTheRightKindAndText)
{
    const FailureCase& row = GetParam();
    // Server and client are local here, not taken from the fixture above, because the client gets
    // its waits on construction and each row may change them first.
    ScriptedServer server;
    server.enqueue(row.script());
    HttpClient::Timeouts timeouts = testTimeouts();
    row.shrink(timeouts);
    HttpClient client(timeouts);
    BodyBuffer buffer;
    const auto error = failureOf([&] { client.Get(server.baseUrl() + "/list", buffer); });
    // Stops the test here on success, since rethrowing a null exception pointer is undefined.
    ASSERT_TRUE(error) << "the call succeeded";
    try {
        std::rethrow_exception(error);
    } catch (const SearchError& e) {
        EXPECT_EQ(std::string(e.what()), row.message);
        EXPECT_TRUE(row.isKind(e));
    }
    // These failures strike on a brand-new connection, where the client must report the error and
    // not try again.
    EXPECT_EQ(server.connectionCount(), 1) << "no resend on a new connection";
}

// The status line alone, without the empty line that ends a head. Rows add further header lines or
// the closing "\r\n"; sent as it stands, it is an answer cut off inside its head.
const std::string OkHead = "HTTP/1.1 200 OK\r\n";

// Each row pairs a script with the exact message and error class. Size limits are tried just past
// their edge where possible: 67108865 is 64 MiB plus one byte, refused on the declared length
// before any body arrives. Where a wait is tested, only the waits concerned are shortened, so that
// the row proves which bound ended the call.
INSTANTIATE_TEST_SUITE_P(
    Failures, FailureTest,
    ::testing::Values(
        FailureCase{"ClosedBeforeStatusLine", [] { return Script().readRequest().close(); },
                    keepTimeouts, "Connection Closed Gracefully.", kind<EIdConnClosedGracefully>()},
        FailureCase{"ClosedAfterStatusLine",
                    [] { return Script().readRequest().send(OkHead).close(); }, keepTimeouts,
                    "Connection Closed Gracefully.", kind<EIdConnClosedGracefully>()},
        FailureCase{
            "ClosedInsideHead",
            [] { return Script().readRequest().send(OkHead + "Content-Length: 5\r\n").close(); },
            keepTimeouts, "Connection Closed Gracefully.", kind<EIdConnClosedGracefully>()},
        FailureCase{"ClosedInsideChunkedBody",
                    [] {
                        // The size "10" is hexadecimal and promises 16 bytes, but only 7 come
                        // before the close. A chunked body that breaks off is an error, not a
                        // short success.
                        return Script()
                            .readRequest()
                            .send(OkHead + "Transfer-Encoding: chunked\r\n\r\n10\r\n1.2.3.4")
                            .close();
                    },
                    keepTimeouts, "Connection Closed Gracefully.", kind<EIdConnClosedGracefully>()},
        FailureCase{"ClosedBeforeLastChunk",
                    [] {
                        // The one chunk is complete, but the zero-size chunk that marks the end is
                        // missing, so the client cannot know that the list is whole.
                        return Script()
                            .readRequest()
                            .send(OkHead + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n")
                            .close();
                    },
                    keepTimeouts, "Connection Closed Gracefully.", kind<EIdConnClosedGracefully>()},
        FailureCase{"HeaderLineOneByteTooLong",
                    [] {
                        // The name part and 16377 bytes of padding make 16384, and the carriage
                        // return makes 16385, one more than HeaderAtLimit.
                        return Script()
                            .readRequest()
                            .send(OkHead + "X-Pad: " + std::string(16384 - 7, 'p') +
                                  "\r\nContent-Length: 0\r\n\r\n")
                            .close();
                    },
                    keepTimeouts, "Max line length exceeded.",
                    kind<EIdReadLnMaxLineLengthExceeded>()},
        FailureCase{
            "EndlessLineWithoutLineFeed",
            // The server keeps the connection open: the client must not wait for more.
            [] { return Script().readRequest().send("HTTP/1.1 200 " + std::string(20000, 'x')); },
            keepTimeouts, "Max line length exceeded.", kind<EIdReadLnMaxLineLengthExceeded>()},
        FailureCase{
            "ChunkSizeLineTooLong",
            [] {
                // Read as a number, this size would be just 1. It is the length of the line, more
                // than 16384 digits, that must end the call.
                return Script().readRequest().send(OkHead + "Transfer-Encoding: chunked\r\n\r\n" +
                                                   std::string(16385, '0') + "1\r\n");
            },
            keepTimeouts, "Max line length exceeded.", kind<EIdReadLnMaxLineLengthExceeded>()},
        FailureCase{"MalformedChunkSize",
                    [] {
                        return Script().readRequest().send(
                            OkHead + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n");
                    },
                    keepTimeouts, "The answer's chunked body is malformed.",
                    kind<EMalformedAnswer>()},
        FailureCase{"DifferingContentLengths",
                    [] {
                        // The 61 bytes sent fit the second length, yet neither value may be
                        // picked. Equal lengths given twice are accepted in the table of outcomes.
                        return Script().readRequest().send(
                            OkHead + "Content-Length: 30\r\nContent-Length: 61\r\n\r\n" +
                            std::string(61, '1'));
                    },
                    keepTimeouts,
                    "The answer's length is unknowable: its Content-Length values differ.",
                    kind<EMalformedAnswer>()},
        FailureCase{"ResetBeforeAnswer", [] { return Script().readRequest().reset(); },
                    keepTimeouts, "Socket Error # 10054\r\nConnection reset by peer.",
                    kind<EIdSocketError>()},
        FailureCase{"SuccessBodyStalls",
                    [] {
                        // Half of the declared 10 bytes arrive, then nothing for 5 s. With the
                        // read wait cut to 200 ms the call must fail during the pause and not
                        // return the half it has.
                        return Script()
                            .readRequest()
                            .send(OkHead + "Content-Length: 10\r\n\r\n12345")
                            .pause(5s)
                            .send("67890");
                    },
                    [](HttpClient::Timeouts& t) { t.read = 200ms; }, "Read Timeout",
                    kind<EIdReadTimeout>()},
        FailureCase{"HeadStalls",
                    [] { return Script().readRequest().send(OkHead).pause(5s).send("\r\n"); },
                    [](HttpClient::Timeouts& t) { t.read = 200ms; }, "Read Timeout",
                    kind<EIdReadTimeout>()},
        FailureCase{"ErrorBodyStalls",
                    // The success-path wait is long; the error body's own wait must apply.
                    [] {
                        // The caller gets the read timeout and not the 404, because the error body
                        // is read before the status is reported. The ordinary read wait stays at 5
                        // s.
                        return Script()
                            .readRequest()
                            .send("HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\n<html>")
                            .pause(5s)
                            .close();
                    },
                    [](HttpClient::Timeouts& t) { t.errorBodyRead = 200ms; }, "Read Timeout",
                    kind<EIdReadTimeout>()},
        FailureCase{"TrickleOutlastsTheExchange",
                    [] {
                        Script s;
                        s.readRequest().send(OkHead + "\r\n");
                        // A hundred single bytes 50 ms apart would take about 5 s. No gap comes
                        // near the read wait of 1 s, so only the bound on the whole exchange can
                        // end the call.
                        for (int i = 0; i < 100; ++i)
                            s.send("1").pause(50ms);
                        return s;
                    },
                    [](HttpClient::Timeouts& t) {
                        t.read = 1s;
                        // Shorter than the read wait here, so that it runs out first although
                        // bytes keep coming. The error is the same as for a stalled read.
                        t.exchange = 500ms;
                    },
                    "Read Timeout", kind<EIdReadTimeout>()},
        FailureCase{
            "DeclaredBodyTooLarge",
            [] { return Script().readRequest().send(OkHead + "Content-Length: 67108865\r\n\r\n"); },
            keepTimeouts, "The answer is too large: its body exceeds the limit of 64 MiB.",
            kind<EResponseTooLarge>()},
        FailureCase{"ChunkTooLarge",
                    [] {
                        // Twenty hexadecimal digits are 80 bits, more than a 64-bit size can hold.
                        // The value must be refused as too large; if it wrapped round, it could
                        // pass for a small or valid size.
                        return Script().readRequest().send(OkHead +
                                                           "Transfer-Encoding: chunked\r\n\r\n"
                                                           "ffffffffffffffffffff\r\n");
                    },
                    keepTimeouts, "The answer is too large: its body exceeds the limit of 64 MiB.",
                    kind<EResponseTooLarge>()},
        FailureCase{"BodyToCloseTooLarge",
                    [] {
                        // There is no declared length to refuse, so the client has to count while
                        // it reads: 65 pieces of 1 MiB take the body past 64 MiB.
                        return Script()
                            .readRequest()
                            .send(OkHead + "\r\n")
                            .sendRepeated(std::string(1024 * 1024, '1'), 65)
                            .close();
                    },
                    keepTimeouts, "The answer is too large: its body exceeds the limit of 64 MiB.",
                    kind<EResponseTooLarge>()},
        FailureCase{"HeadsTooLarge",
                    [] {
                        // Each line is 1012 bytes and so well within the line limit, but 1100 of
                        // them make 1113200 bytes, more than the 1048576 allowed for the headers
                        // together.
                        return Script().readRequest().send(OkHead).sendRepeated(
                            "X-Filler: " + std::string(1000, 'f') + "\r\n", 1100);
                    },
                    keepTimeouts, "The answer is too large: its headers exceed the limit of 1 MiB.",
                    kind<EResponseTooLarge>()},
        FailureCase{"EndlessInterimAnswers",
                    [] {
                        // Each interim head is only 130 bytes, but 20000 of them come to 2600000.
                        // The limit must therefore count all heads of one exchange together, or a
                        // server could keep the client skipping them without end.
                        return Script().readRequest().sendRepeated(
                            "HTTP/1.1 100 Continue\r\nX: " + std::string(100, 'c') + "\r\n\r\n",
                            20000);
                    },
                    keepTimeouts, "The answer is too large: its headers exceed the limit of 1 MiB.",
                    kind<EResponseTooLarge>()}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Network failures.

TEST(HttpClientNetworkTest, NothingListeningIsConnectionRefused)
{
    HttpClient client(testTimeouts());
    BodyBuffer buffer;
    const std::string address =
        "http://127.0.0.1:" + std::to_string(test::unusedLoopbackPort()) + "/list";
    try {
        client.Get(address, buffer);
        FAIL() << "the call succeeded";
    } catch (const EIdSocketError& e) {
        // The number and text follow the Winsock codes, where 10061 means refused, so they must
        // not be replaced by the errno of the platform the tests run on.
        EXPECT_EQ(e.lastError(), 10061);
        EXPECT_EQ(std::string(e.what()), "Socket Error # 10061\r\nConnection refused.");
    }
}

TEST(HttpClientNetworkTest, InvalidAddressesAreRefusedBeforeAnyConnection)
{
    HttpClient client(testTimeouts());
    // Among the refused forms are ports outside 1 to 65535, a port that is no number, a user name,
    // a missing scheme and a missing host. A blank or line break must be refused because the
    // target is copied into the request line, where "\r\nX: y" would start a header line of its
    // own.
    for (const std::string address :
         {"ftp://127.0.0.1/x", "https://127.0.0.1/x", "http://", "http:///x", "http://127.0.0.1:0/",
          "http://127.0.0.1:70000/", "http://127.0.0.1:8a/", "http://user@127.0.0.1/",
          "http://127.0.0.1/a b", "http://127.0.0.1/a\r\nX: y", "127.0.0.1/x"}) {
        BodyBuffer buffer;
        EXPECT_THROW(client.Get(address, buffer), EInvalidAddress) << address;
    }
}

struct AddressCase
{
    const char* name;
    std::string address;
    // The name to connect to, without the brackets of an IPv6 literal: "[::1]" gives "::1".
    std::string lookupHost;
    unsigned short port;
    // What goes on the request line: path and query as written, so "%41" stays encoded. A missing
    // path becomes "/", also in front of a query.
    std::string target;
    // The value of the Host line. It keeps the brackets of an IPv6 literal and names the port only
    // when that is not 80, even if the address spelled out ":80".
    std::string hostHeader;
};

class AddressTest : public ::testing::TestWithParam<AddressCase>
{
};

TEST_P(AddressTest, AddressIsTakenApartWithoutRewriting)
{
    const AddressCase& row = GetParam();
    const HttpAddress address = HttpAddress::parse(row.address);
    EXPECT_EQ(address.lookupHost, row.lookupHost);
    EXPECT_EQ(address.port, row.port);
    EXPECT_EQ(address.target, row.target);
    EXPECT_EQ(address.hostHeader, row.hostHeader);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, AddressTest,
    ::testing::Values(AddressCase{"DefaultPort", "http://list.example/proxy_list.txt?country=DE",
                                  "list.example", 80, "/proxy_list.txt?country=DE", "list.example"},
                      AddressCase{"ExplicitDefaultPort", "HTTP://List.Example:80/a", "List.Example",
                                  80, "/a", "List.Example"},
                      AddressCase{"OtherPort", "http://list.example:8080/a?b=%41", "list.example",
                                  8080, "/a?b=%41", "list.example:8080"},
                      AddressCase{"NoPath", "http://list.example", "list.example", 80, "/",
                                  "list.example"},
                      AddressCase{"QueryWithoutPath", "http://list.example?country=DE",
                                  "list.example", 80, "/?country=DE", "list.example"},
                      AddressCase{"Ipv6Literal", "http://[::1]:81/x", "::1", 81, "/x", "[::1]:81"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Connection reuse.

TEST_F(HttpClientTest, KeptConnectionCarriesTheNextSearch)
{
    // Each answer has a known length, so the client can tell where it ends and leave the
    // connection open. Three requests over one connection prove the reuse.
    server.serveForever(okResponse("1.1.1.1:1\n"));
    EXPECT_EQ(get(), "1.1.1.1:1\n");
    EXPECT_EQ(get(), "1.1.1.1:1\n");
    EXPECT_EQ(get(), "1.1.1.1:1\n");
    EXPECT_EQ(server.connectionCount(), 1);
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(HttpClientTest, StatusErrorReadToItsEndKeepsTheConnection)
{
    // The error body comes once with a length and once in chunks. In both cases it must be read to
    // its last byte, or the remainder would be taken for the start of the next answer.
    server.enqueue(Script()
                       .readRequest()
                       .send("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope")
                       .readRequest()
                       .send("HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "4\r\nnope\r\n0\r\n\r\n")
                       .readRequest()
                       .send(okResponse("ok")));
    EXPECT_THROW(get(), EIdHTTPProtocolException);
    EXPECT_THROW(get(), EIdHTTPProtocolException);
    EXPECT_EQ(get(), "ok");
    EXPECT_EQ(server.connectionCount(), 1);
}

class ConnectionCloseTest : public HttpClientTest, public ::testing::WithParamInterface<const char*>
{
};

TEST_P(ConnectionCloseTest, CloseHeaderMakesTheNextSearchConnectAgain)
{
    // GetParam() is a whole header line, placed among the others of an otherwise reusable answer,
    // so that line alone makes the difference.
    const std::string closing =
        std::string("HTTP/1.1 200 OK\r\n") + GetParam() + "\r\nContent-Length: 2\r\n\r\nok";
    // The server would answer a second request on the same connection; the client must not ask.
    server.enqueue(Script().readRequest().send(closing).readRequest().send(okResponse("same")));
    // Meant for the second connection. If the client wrongly kept the first, it would receive
    // "same" and the comparison below would show it.
    server.enqueue(Script().readRequest().send(okResponse("new")));
    EXPECT_EQ(get(), "ok");
    EXPECT_EQ(get(), "new");
    EXPECT_EQ(server.connectionCount(), 2);
}

// The variants cover letter case, surrounding blanks, the Proxy-Connection name and "close" as one
// entry in a list.
INSTANTIATE_TEST_SUITE_P(Headers, ConnectionCloseTest,
                         ::testing::Values("Connection: close", "connection:  CLOSE ",
                                           "Proxy-Connection: Close",
                                           "Connection: keep-alive, close"));

TEST_F(HttpClientTest, IdleConnectionClosedByTheServerIsNotReused)
{
    // The first connection ends its sending side but would still record a request sent on it.
    server.enqueue(Script().readRequest().send(okResponse("first")).halfClose());
    server.enqueue(Script().readRequest().send(okResponse("second")));
    EXPECT_EQ(get(), "first");
    // Makes sure that the server has ended its side before the second search. Without this wait
    // the client might look at the connection too early and find it still alive.
    ASSERT_TRUE(server.waitForScriptsFinished(1, 5s));
    EXPECT_EQ(get(), "second");
    EXPECT_EQ(server.connectionCount(), 2);
    EXPECT_EQ(server.requests().size(), 2u) << "nothing was written to the closed connection";
}

// The parameter is true when the server resets the connection and false when it closes it in the
// ordinary way.
class DeadKeptConnectionTest : public HttpClientTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(DeadKeptConnectionTest, RequestGoesOnceMoreOnANewConnection)
{
    // The second readRequest keeps the connection open until the next request has been sent. The
    // client therefore finds nothing wrong beforehand and learns of the loss only when no answer
    // comes.
    Script first = Script().readRequest().send(okResponse("first")).readRequest();
    server.enqueue(GetParam() ? first.reset() : first.close());
    server.enqueue(Script().readRequest().send(okResponse("second")));
    EXPECT_EQ(get(), "first");
    EXPECT_EQ(get("/again"), "second");
    EXPECT_EQ(server.connectionCount(), 2);
    const auto requests = server.requests();
    // One request for "first", then the same one twice: lost on the old connection and repeated on
    // the new one. The repeat must match the lost request byte for byte.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1], requests[2]);
}

INSTANTIATE_TEST_SUITE_P(ClosedOrReset, DeadKeptConnectionTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Reset" : "Closed"; });

// An answer after which the connection's next byte is unknown must not leave it for the next
// search: the next search connects again and never sees the stale answer.
struct UnusableAfterCase
{
    const char* name;
    std::string response;
};

class UnusableAfterTest : public HttpClientTest,
                          public ::testing::WithParamInterface<UnusableAfterCase>
{
};

TEST_P(UnusableAfterTest, NextSearchConnectsAgain)
{
    // The first connection would go on to answer "stale", so a client that reused it would give
    // itself away in the body as well as in the connection count.
    server.enqueue(
        Script().readRequest().send(GetParam().response).readRequest().send(okResponse("stale")));
    server.enqueue(Script().readRequest().send(okResponse("fresh")));
    // The result of this call is left open on purpose, as some rows succeed and others raise a
    // SearchError. Only the state in which it leaves the connection matters.
    static_cast<void>(failureOf([&] { get(); }));
    EXPECT_EQ(get(), "fresh");
    EXPECT_EQ(server.connectionCount(), 2);
}

// In two rows "JUNK" follows a complete body, so bytes are left over behind an answer whose end is
// known. In the other two the end of the body cannot be determined at all.
INSTANTIATE_TEST_SUITE_P(
    Answers, UnusableAfterTest,
    ::testing::Values(
        UnusableAfterCase{"ErrorAnswerLeavesBytesUnread",
                          "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnopeJUNK"},
        UnusableAfterCase{"ErrorBodyMalformed",
                          "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
        UnusableAfterCase{"SuccessLeavesBytesUnread", okResponse("ok") + "JUNK"},
        UnusableAfterCase{"DifferingContentLengths",
                          "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpClientTest, IdleConnectionThatReceivedBytesIsNotReused)
{
    // The stray bytes come well after the answer, while the connection lies idle.
    server.enqueue(Script()
                       .readRequest()
                       .send(okResponse("first"))
                       .pause(50ms)
                       .send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale"));
    server.enqueue(Script().readRequest().send(okResponse("second")));
    EXPECT_EQ(get(), "first");
    // The stray answer must have been sent before the second search starts; otherwise the
    // connection could still look clean and the test would prove nothing.
    ASSERT_TRUE(server.waitForScriptsFinished(1, 5s));
    EXPECT_EQ(get(), "second");
    EXPECT_EQ(server.connectionCount(), 2);
}

TEST_F(HttpClientTest, AnAnswerCutShortIsNeverSentAgain)
{
    // Unlike a kept connection that dies without a word, this one delivers a status line before it
    // closes. Once part of an answer has come, the request must not be repeated.
    server.enqueue(
        Script().readRequest().send(okResponse("first")).readRequest().send(OkHead).close());
    // Ready to answer a second connection, so that a wrong repeat would show as a success and not
    // as one more failed connection.
    server.serveForever(okResponse("must not be asked"));
    EXPECT_EQ(get(), "first");
    EXPECT_THROW(get(), EIdConnClosedGracefully);
    EXPECT_EQ(server.connectionCount(), 1);
}

TEST_F(HttpClientTest, AfterAFailureTheNextSearchConnectsAgain)
{
    // The line is too long, so the client stops in the middle of the answer. What remains unread
    // makes this connection useless for the next search.
    server.enqueue(Script().readRequest().send(OkHead + "X: " + std::string(20000, 'x')));
    server.enqueue(Script().readRequest().send(okResponse("fine")));
    EXPECT_THROW(get(), EIdReadLnMaxLineLengthExceeded);
    EXPECT_EQ(get(), "fine");
    EXPECT_EQ(server.connectionCount(), 2);
}

// ---- A write that fails, on a kept connection or a new one.

// A connection whose nth write fails with a reset; every connection it opens answers each
// request with "answer <number of the connection>".
class FailingWriteConnection final : public Connection
{
public:
    // Writes are counted from 1 over the whole life of the object, not per connection: with 2, the
    // first request goes through and the next write fails, while a repeat is number 3.
    explicit FailingWriteConnection(int failingWrite) : m_failingWrite(failingWrite) {}

    // Counts the calls of open() and also gives the number in the answers, so a body tells which
    // connection it came over.
    int opens = 0;
    // Holds successful writes only; the one that fails is missing, which the tests allow for when
    // they check its size.
    std::vector<std::string> written;

    // Host and port are ignored, so an open connection fits whatever address is asked for. The
    // tests below use a single address.
    bool leadsTo(std::string_view, unsigned short) const override { return m_open; }
    void open(const std::string&, unsigned short, Clock::time_point) override
    {
        ++opens;
        m_open = true;
        // Drops what was left unread on the previous connection, as a new socket would not deliver
        // it either.
        m_answer.clear();
    }
    void close() override { m_open = false; }
    // An open connection is reported as alive, so the client goes on to use it and meets the fault
    // only in write().
    bool idleConnectionIsDead() override { return !m_open; }
    void interrupt() override {}
    Result write(std::string_view bytes, Clock::time_point) override
    {
        if (++m_writes == m_failingWrite)
            return {Status::Failed, 0, 10054};
        written.emplace_back(bytes);
        m_answer = okResponse("answer " + std::to_string(opens));
        return {Status::Ok, bytes.size(), 0};
    }
    Result readSome(char* data, std::size_t size, Clock::time_point) override
    {
        // Once the answer has been handed out, further reads report the end of the stream and do
        // not block.
        if (m_answer.empty())
            return {Status::EndOfStream, 0, 0};
        // Gives at most what the caller has room for and keeps the rest: of a 60-byte answer, a
        // 40-byte buffer gets 40 now and 20 on the next read.
        const std::size_t n = std::min(size, m_answer.size());
        m_answer.copy(data, n);
        m_answer.erase(0, n);
        return {Status::Ok, n, 0};
    }

private:
    int m_failingWrite;
    int m_writes = 0;
    bool m_open = false;
    std::string m_answer;
};

TEST(HttpClientWriteTest, FailedWriteOnAKeptConnectionIsSentOnceMoreOnANewOne)
{
    auto owned = std::make_unique<FailingWriteConnection>(2);
    // Taken before the pointer is moved away. From then on the client owns the object, so the
    // reference is good only as long as the client lives.
    FailingWriteConnection& connection = *owned;
    HttpClient client(testTimeouts(), std::move(owned));
    BodyBuffer first;
    BodyBuffer second;
    client.Get("http://127.0.0.1:1/list", first);
    client.Get("http://127.0.0.1:1/list", second);
    EXPECT_EQ(first.view(), "answer 1");
    EXPECT_EQ(second.view(), "answer 2");
    EXPECT_EQ(connection.opens, 2);
    // Three writes were tried: the first request, the failed one and its repeat. The failed one is
    // not recorded, and the two that remain are equal because both calls ask for the same address.
    ASSERT_EQ(connection.written.size(), 2u);
    EXPECT_EQ(connection.written[0], connection.written[1]);
}

TEST(HttpClientWriteTest, FailedWriteOnANewConnectionIsTheSocketError)
{
    // The very first write fails. Nothing suggests a connection that went stale while idle, so
    // there is no second attempt and the error reaches the caller.
    auto owned = std::make_unique<FailingWriteConnection>(1);
    FailingWriteConnection& connection = *owned;
    HttpClient client(testTimeouts(), std::move(owned));
    BodyBuffer buffer;
    try {
        client.Get("http://127.0.0.1:1/list", buffer);
        FAIL() << "the call succeeded";
    } catch (const EIdSocketError& e) {
        EXPECT_EQ(e.lastError(), 10054);
    }
    EXPECT_EQ(connection.opens, 1);
}

// ---- Cookies across calls.

TEST_F(HttpClientTest, CookiesOfEveryHeadGoBackOnLaterRequests)
{
    // The cookies come in an interim head, in a successful answer and in a 404, and all three
    // heads must be read for them. The empty and the Secure cookie are taken in but must not
    // appear in later requests.
    server.enqueue(Script()
                       .readRequest()
                       .send("HTTP/1.1 100 Continue\r\nSet-Cookie: early=1\r\n\r\n"
                             "HTTP/1.1 200 OK\r\nSet-Cookie: sid=abc; Path=/\r\n"
                             "set-cookie: empty=; Path=/\r\nSet-Cookie: safe=1; Secure; Path=/\r\n"
                             "Content-Length: 2\r\n\r\nok")
                       .readRequest()
                       .send("HTTP/1.1 404 Not Found\r\nSet-Cookie2: late=\"2\"; Version=1; "
                             "Path=/\r\nContent-Length: 0\r\n\r\n")
                       .readRequest()
                       .send(okResponse("ok")));
    EXPECT_EQ(get("/a/list"), "ok");
    EXPECT_THROW(get("/a/list"), EIdHTTPProtocolException);
    EXPECT_EQ(get("/a/list"), "ok");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0], expectedRequest(server, "/a/list"));
    // "early" has no Path and gets the directory of its request, "/a". That is longer than the "/"
    // of "sid", so it goes first.
    EXPECT_EQ(requests[1], expectedRequest(server, "/a/list", "early=1; sid=abc"));
    EXPECT_EQ(requests[2], expectedRequest(server, "/a/list", "early=1; sid=abc; late=\"2\""));
}

// ---- Byte streams split anywhere.

TEST(HttpClientSplitTest, AnswerSplitAtEveryOffsetGivesTheSameBody)
{
    // Mixes bare line feeds with full line ends and lower with upper case sizes: "b" stands for 11
    // bytes and "E" for 14. A split can thus fall inside a line end, a size line, a chunk or the
    // interim head.
    const std::string response = "HTTP/1.1 100 Continue\r\n\r\n"
                                 "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\r\n"
                                 "Set-Cookie: a=b\r\n\r\n"
                                 "b\r\n1.2.3.4:80\n\r\n"
                                 "E\r\n5.6.7.8:3128\r\n\r\n"
                                 "0\r\n\r\n";
    const std::string expected = "1.2.3.4:80\n5.6.7.8:3128\r\n";
    ScriptedServer server;
    HttpClient client(testTimeouts());
    // Runs from 1 to one less than the size, so neither part is empty. One client serves all
    // rounds, which also lets a fault left behind by one split show in the next.
    for (std::size_t split = 1; split < response.size(); ++split) {
        SCOPED_TRACE("split at " + std::to_string(split));
        // The short pause lets the two parts arrive separately, and the close at the end gives the
        // next round a connection of its own.
        server.enqueue(Script()
                           .readRequest()
                           .send(response.substr(0, split))
                           .pause(1ms)
                           .send(response.substr(split))
                           .close());
        BodyBuffer buffer;
        client.Get(server.baseUrl() + "/list", buffer);
        EXPECT_EQ(buffer.view(), expected);
    }
}

TEST_F(HttpClientTest, LargeBodyArrivesWhole)
{
    std::string body;
    // The running number makes each line different, so a piece lost, doubled or moved anywhere in
    // the 20 MiB changes the result. The size stays well below the 64 MiB limit.
    for (int i = 0; body.size() < 20 * 1024 * 1024; ++i)
        body += std::to_string(i % 256) + ".0.0.1:" + std::to_string(i) + "\n";
    server.enqueue(Script()
                       .readRequest()
                       .send(okResponse(body))
                       .readRequest()
                       .send("HTTP/1.1 200 OK\r\n\r\n" + body)
                       .close());
    // Compared as a plain truth value, so a mismatch does not print two strings of 20 MiB each.
    EXPECT_TRUE(get() == body) << "fixed length";
    EXPECT_TRUE(get() == body) << "read to close";
}

// ---- Connecting.

TEST(HttpClientConnectTest, ConnectionAttemptBoundedByTheConnectWait)
{
    // A listener that never accepts and whose queue is full drops further connection attempts,
    // so the attempt below hangs until the client gives up.
    asio::io_context io;
    asio::ip::tcp::acceptor listener(io);
    // Port 0 lets the system choose a free port; the real number is read back from the listener
    // once it is bound.
    const asio::ip::tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
    listener.open(loopback.protocol());
    listener.bind(loopback);
    listener.listen(0);
    // The sockets have to outlive the call to Get: destroying one would end its attempt and could
    // free a place in the queue.
    std::vector<asio::ip::tcp::socket> fillers;
    for (int i = 0; i < 4; ++i) {
        fillers.emplace_back(io);
        // Started, never waited for: the attempt is under way as soon as it is made.
        fillers.back().async_connect(listener.local_endpoint(), [](const asio::error_code&) {});
    }

    HttpClient::Timeouts timeouts = testTimeouts();
    // Only the connect wait is short; the read and exchange waits keep their longer values, so an
    // end after a fraction of a second must come from this one.
    timeouts.connect = 300ms;
    HttpClient client(timeouts);
    BodyBuffer buffer;
    const auto started = std::chrono::steady_clock::now();
    try {
        client.Get("http://127.0.0.1:" + std::to_string(listener.local_endpoint().port()) + "/",
                   buffer);
        FAIL() << "the call succeeded";
    } catch (const EIdSocketError& e) {
        EXPECT_STREQ(e.what(), "Socket Error # 10060\r\nConnection timed out.");
    }
    // Leaves slow machines plenty of room, yet fails if the 300 ms are ignored, since the usual
    // connect wait of the tests is already 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

} // namespace
} // namespace tessivar
