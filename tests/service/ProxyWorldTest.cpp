// The loopback world the service's end-to-end tests stand on: every kind of fake proxy, driven
// by libcurl as the service drives it, against the fake judge.

#include "ProxyWorld.h"

#include "CurlGet.h"
#include "SourceServer.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using tessivar::test::curlGet;
using tessivar::test::FakeJudge;
using tessivar::test::FakeProxyKind;
using tessivar::test::FakeProxyOptions;
using tessivar::test::Fetched;
using tessivar::test::ProxyWorld;
using tessivar::test::SourceServer;

// GET `url`, through `proxy` ("socks5://127.1.0.1:1080") when given, with short timeouts.
Fetched fetch(const std::string& url, const std::string& proxy = {}, bool tunnel = false,
              const std::string& header = {})
{
    // The braces fill the options by position: proxy, tunnel, header, timeout. An empty proxy
    // means a direct request. Two seconds leave room for the 300 ms of the Slow row and bound the
    // wait in the Stalling one.
    return curlGet(url, {proxy, tunnel, header, std::chrono::milliseconds(2000)});
}

// Without a newline, find gives npos and substr returns the whole text, so an empty body yields an
// empty line.
std::string firstLine(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}

struct ProxyCase
{
    // Also the suffix of the generated test name, so it must be unique in the table and a valid
    // gtest name, without spaces or dashes.
    const char* name;
    FakeProxyOptions options;
    const char* scheme; // how the client speaks to it
    bool tunnel;
    bool reachesJudge;  // the judge's answer comes back, naming the proxy as the caller
    const char* echoed; // a line the judge's echo holds, when it does
};

// Rows print as their names (and so do the test names CTest lists).
void PrintTo(const ProxyCase& c, std::ostream* out)
{
    *out << c.name;
}

class FakeProxyTest : public testing::TestWithParam<ProxyCase>
{
protected:
    FakeJudge m_judge{"127.0.0.2"};
    ProxyWorld m_world;
};

TEST_P(FakeProxyTest, AnswersAsItsKindDoes)
{
    const ProxyCase& c = GetParam();
    const std::size_t proxy = m_world.add("127.1.0.7", c.options);
    const Fetched fetched = fetch(m_judge.url(), std::string(c.scheme) + m_world.endpoint(proxy),
                                  c.tunnel, "X-Probe: token-123");
    if (c.reachesJudge) {
        ASSERT_EQ(fetched.result, CURLE_OK) << curl_easy_strerror(fetched.result);
        EXPECT_EQ(fetched.status, 200);
        // The echo starts with the caller's address: the proxy's here, where a direct request
        // would show 127.0.0.1.
        EXPECT_EQ(firstLine(fetched.body), "127.1.0.7");
        // The newlines on both sides make this match a whole header line, not a part of one.
        EXPECT_NE(fetched.body.find("\nX-Probe: token-123\n"), std::string::npos) << fetched.body;
        // Read in this branch only: the failing rows leave it empty, and an empty string is found
        // in any body.
        EXPECT_NE(fetched.body.find(c.echoed), std::string::npos) << fetched.body;
        // curl sends this header to an HTTP proxy it does not tunnel through; a forwarding proxy
        // has to drop it.
        EXPECT_EQ(fetched.body.find("Proxy-Connection"), std::string::npos) << fetched.body;
        EXPECT_EQ(m_judge.requests(), 1);
    } else {
        // A failure may show as a transport error, as a status other than 200, or as a 200 whose
        // body lacks the probe token that an echo of the request would hold.
        EXPECT_TRUE(fetched.result != CURLE_OK || fetched.status != 200 ||
                    fetched.body.find("token-123") == std::string::npos)
            << fetched.body;
        EXPECT_EQ(m_judge.requests(), 0);
    }
    // A refused connection is never accepted. The other kinds accept exactly one, even those that
    // then fail, so a silent retry would show here.
    EXPECT_EQ(m_world.accepts(proxy), c.options.kind == FakeProxyKind::Refusing ? 0 : 1);
}

using K = FakeProxyKind;
using namespace std::chrono_literals;
INSTANTIATE_TEST_SUITE_P(
    Kinds, FakeProxyTest,
    testing::Values(
        ProxyCase{"Forwarding", {K::Forwarding, 0ms, {}}, "http://", false, true, "\nHost: "},
        ProxyCase{"ForwardingRefusesConnect", {K::Forwarding, 0ms, {}}, "http://", true, false, ""},
        ProxyCase{"ConnectOnly", {K::ConnectOnly, 0ms, {}}, "http://", true, true, "\nHost: "},
        ProxyCase{
            "ConnectOnlyRefusesForwarding", {K::ConnectOnly, 0ms, {}}, "http://", false, false, ""},
        ProxyCase{"Socks4", {K::Socks4, 0ms, {}}, "socks4://", false, true, "\nHost: "},
        ProxyCase{"Socks4a", {K::Socks4, 0ms, {}}, "socks4a://", false, true, "\nHost: "},
        ProxyCase{"Socks5", {K::Socks5, 0ms, {}}, "socks5://", false, true, "\nHost: "},
        ProxyCase{"Socks5Hostname", {K::Socks5, 0ms, {}}, "socks5h://", false, true, "\nHost: "},
        ProxyCase{"Slow", {K::Socks5, 300ms, {}}, "socks5://", false, true, "\nHost: "},
        ProxyCase{"AddsVia",
                  {K::Forwarding, 0ms, {"Via: 1.1 fake"}},
                  "http://",
                  false,
                  true,
                  "\nVia: 1.1 fake\n"},
        ProxyCase{"Transparent",
                  {K::Forwarding, 0ms, {"X-Forwarded-For: {client}"}},
                  "http://",
                  false,
                  true,
                  "\nX-Forwarded-For: 127.0.0.1\n"},
        ProxyCase{"Lying", {K::Lying, 0ms, {}}, "http://", false, false, ""},
        ProxyCase{"Refusing", {K::Refusing, 0ms, {}}, "http://", false, false, ""},
        ProxyCase{"Closing", {K::Closing, 0ms, {}}, "http://", false, false, ""},
        ProxyCase{"Stalling", {K::Stalling, 0ms, {}}, "socks5://", false, false, ""}),
    [](const testing::TestParamInfo<ProxyCase>& info) { return std::string(info.param.name); });

TEST(ProxyWorldTest, ProxiesOnlyLiveOnLoopback)
{
    ProxyWorld world;
    EXPECT_THROW(world.add("10.0.0.1", {}), std::invalid_argument);
    EXPECT_THROW(world.add("192.0.2.1", {}), std::invalid_argument);
    // A rejected address must leave nothing behind, or later indexes would shift.
    EXPECT_EQ(world.size(), 0u);
}

TEST(SourceServerTest, AnswersConditionalRequestsAndAsksToWait)
{
    SourceServer server;
    server.setBody("/list.txt", "127.1.0.1:8080\n");
    const Fetched first = fetch(server.url("/list.txt"));
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, "127.1.0.1:8080\n");

    // The validators it handed out bring a 304 without a body.
    const std::string& headers = first.headers;
    const std::size_t etagAt = headers.find("ETag: ");
    // Must stop the test here: npos + 6 wraps round to 5, and the code below would cut a bogus tag
    // from the headers.
    ASSERT_NE(etagAt, std::string::npos);
    // Skips the 6 characters of "ETag: " and stops before the carriage return. With the header at
    // 20 and the '\r' at 30, the value is 30 - 20 - 6 = 4 characters long, its quotes included, as
    // If-None-Match needs them.
    const std::string etag = headers.substr(etagAt + 6, headers.find('\r', etagAt) - etagAt - 6);
    EXPECT_EQ(fetch(server.url("/list.txt"), {}, false, "If-None-Match: " + etag).status, 304);
    EXPECT_EQ(server.notModified("/list.txt"), 1);

    server.setTooManyRequests("/list.txt", 7);
    EXPECT_EQ(fetch(server.url("/list.txt")).status, 429);
    EXPECT_EQ(fetch(server.url("/other.txt")).status, 404);
    // The 200, the 304 and the 429 all count; the 404 was for another path.
    EXPECT_EQ(server.requests("/list.txt"), 3);
}

} // namespace
