#include "SourceFetcher.h"

#include "MadeUpHost.h"
#include "ScriptedServer.h"
#include "ServiceLimits.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace tessivar::service {
namespace {

using namespace std::chrono_literals;
using test::okResponse;
using test::Script;
using test::ScriptedServer;
using Status = SourceResult::Status;

SourceResult fetchNow(const SourceRequest& request, std::chrono::milliseconds timeout = 20s,
                      FetchSettings settings = {})
{
    TransferLoop loop(4);
    settings.connectTimeout = 5s;
    settings.timeout = timeout;
    SourceFetcher fetcher(loop, settings);
    std::optional<SourceResult> result;
    fetcher.fetch(request, [&](SourceResult r) { result = std::move(r); });
    loop.runUntilIdle();
    EXPECT_TRUE(result.has_value());
    return result.value_or(SourceResult{});
}

std::string response(const std::string& statusLine, const std::string& headers,
                     const std::string& body = {})
{
    return "HTTP/1.1 " + statusLine + "\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string httpDate(std::time_t when)
{
    char text[64];
    std::tm tm{};
    gmtime_r(&when, &tm);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}

class SourceFetcherTest : public ::testing::Test
{
protected:
    std::string url(const std::string& path = "/list.txt") const { return server.baseUrl() + path; }
    ScriptedServer server;
};

TEST_F(SourceFetcherTest, FetchedBodyCarriesTheNewValidators)
{
    server.enqueue(Script().readRequest().send(
        response("200 OK", "ETag: \"v2\"\r\nLast-Modified: Tue, 15 Dec 2026 10:00:00 GMT\r\n",
                 "127.0.0.4:80\n")));
    const SourceResult r = fetchNow({url(), "", ""});
    EXPECT_EQ(r.status, Status::Fetched);
    EXPECT_EQ(r.httpStatus, 200);
    EXPECT_EQ(r.body, "127.0.0.4:80\n");
    EXPECT_EQ(r.etag, "\"v2\"");
    EXPECT_EQ(r.lastModified, "Tue, 15 Dec 2026 10:00:00 GMT");
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string head = server.requests()[0];
    EXPECT_EQ(head.find("If-None-Match"), std::string::npos);
    // As a browser set to Chinese asks, under the service's own name.
    EXPECT_NE(head.find("\r\nAccept-Language: zh-CN,"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nAccept: text/html,"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nUser-Agent: tessivar-service/"), std::string::npos) << head;
}

TEST_F(SourceFetcherTest, ConditionalRequestAnswered304IsNotModified)
{
    server.enqueue(Script().readRequest().send(response("304 Not Modified", "ETag: \"v2\"\r\n")));
    const SourceResult r = fetchNow({url(), "\"v1\"", "Mon, 14 Dec 2026 10:00:00 GMT"});
    EXPECT_EQ(r.status, Status::NotModified);
    EXPECT_TRUE(r.body.empty());
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string head = server.requests()[0];
    EXPECT_NE(head.find("\r\nIf-None-Match: \"v1\"\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nIf-Modified-Since: Mon, 14 Dec 2026 10:00:00 GMT\r\n"),
              std::string::npos)
        << head;
}

TEST_F(SourceFetcherTest, RedirectIsFollowedAndOnlyTheFinalValidatorsCount)
{
    server.enqueue(Script()
                       .readRequest()
                       .send(response("301 Moved Permanently",
                                      "Location: /moved.txt\r\nETag: \"redirect\"\r\n"))
                       .close());
    server.enqueue(Script().readRequest().send(response("200 OK", "", "127.0.0.8:3128\n")));
    const SourceResult r = fetchNow({url(), "", ""});
    EXPECT_EQ(r.status, Status::Fetched);
    EXPECT_EQ(r.body, "127.0.0.8:3128\n");
    EXPECT_EQ(r.etag, "");
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_TRUE(server.requests()[1].starts_with("GET /moved.txt "));
}

TEST_F(SourceFetcherTest, EndlessRedirectsFail)
{
    server.serveForever(response("302 Found", "Location: /again.txt\r\n"));
    const SourceResult r = fetchNow({url(), "", ""});
    EXPECT_EQ(r.status, Status::Failed);
    EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(limits::MaxSourceRedirects) + 1);
}

// ---- Which proxy carries a fetch: one row each. The list's host is a name that only the proxy
// knows (nothing resolves .test), so a fetch that bypassed the proxy fails.

struct ProxyCase
{
    const char* name;
    bool environmentProxy; // http_proxy names the proxy (else a dead port)
    bool optionProxy;      // the settings name the proxy
    bool optionDead;       // the settings name a dead port
    bool viaProxy;         // the proxy carried the fetch
};

void PrintTo(const ProxyCase& c, std::ostream* out)
{
    *out << c.name;
}

class SourceFetcherProxy : public SourceFetcherTest, public ::testing::WithParamInterface<ProxyCase>
{
};

TEST_P(SourceFetcherProxy, CarriesTheFetchAsConfigured)
{
    const ProxyCase& c = GetParam();
    ScriptedServer proxy;
    proxy.enqueue(Script().readRequest().send(okResponse("127.0.0.4:80\n")).close());
    const std::string dead = "http://127.0.0.1:" + std::to_string(test::unusedLoopbackPort());
    ::setenv("http_proxy", c.environmentProxy ? proxy.baseUrl().c_str() : dead.c_str(), 1);
    FetchSettings settings;
    if (c.optionProxy)
        settings.proxy = proxy.baseUrl();
    if (c.optionDead)
        settings.proxy = dead;
    const SourceResult r =
        fetchNow({"http://" + test::madeUpHost("lists") + "/http.txt", "", ""}, 20s, settings);
    ::unsetenv("http_proxy");
    EXPECT_EQ(r.status == Status::Fetched, c.viaProxy) << r.failure;
    if (c.viaProxy) {
        ASSERT_EQ(proxy.requests().size(), 1u);
        EXPECT_TRUE(proxy.requests()[0].starts_with("GET http://" + test::madeUpHost("lists") +
                                                    "/http.txt "))
            << proxy.requests()[0];
    }
}

const ProxyCase ProxyCases[] = {
    {"FromTheEnvironment", true, false, false, true},
    {"OptionOverridesTheEnvironment", false, true, false, true},
    {"DeadOptionIsNotBypassed", true, false, true, false},
};

INSTANTIATE_TEST_SUITE_P(Table, SourceFetcherProxy, ::testing::ValuesIn(ProxyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A proxy that cannot be reached is blamed by its host and port, never the list's host, and
// without its password.

struct UnreachableProxyCase
{
    const char* name;
    std::string proxy; // "{port}" is a free port of 127.0.0.1
    bool fromEnvironment;
    std::string failure;
};

void PrintTo(const UnreachableProxyCase& c, std::ostream* out)
{
    *out << c.name;
}

class SourceFetcherUnreachableProxy : public SourceFetcherTest,
                                      public ::testing::WithParamInterface<UnreachableProxyCase>
{
};

TEST_P(SourceFetcherUnreachableProxy, IsNamedInTheFailure)
{
    const UnreachableProxyCase& c = GetParam();
    const std::string port = std::to_string(test::unusedLoopbackPort());
    const auto withPort = [&](std::string text) {
        if (const std::size_t at = text.find("{port}"); at != std::string::npos)
            text.replace(at, 6, port);
        return text;
    };
    FetchSettings settings;
    if (c.fromEnvironment)
        ::setenv("http_proxy", withPort(c.proxy).c_str(), 1);
    else
        settings.proxy = withPort(c.proxy);
    const SourceResult r =
        fetchNow({"http://" + test::madeUpHost("lists") + "/http.txt", "", ""}, 20s, settings);
    ::unsetenv("http_proxy");
    EXPECT_EQ(r.status, Status::Failed);
    EXPECT_EQ(r.failure, withPort(c.failure));
}

const UnreachableProxyCase UnreachableProxyCases[] = {
    {"NothingListensAtTheOnesGiven", "http://user:secret@127.0.0.1:{port}", false,
     "无法连接代理 127.0.0.1:{port}"},
    {"NothingListensAtTheEnvironments", "127.0.0.1:{port}", true, "无法连接代理 127.0.0.1:{port}"},
    // A name no resolver is asked about.
    {"ItsNameResolvesNowhere", "http://" + test::madeUpHost("proxy") + ":3128", false,
     "无法连接代理 " + test::madeUpHost("proxy") + ":3128（无法解析代理的主机名）"},
};

INSTANTIATE_TEST_SUITE_P(Table, SourceFetcherUnreachableProxy,
                         ::testing::ValuesIn(UnreachableProxyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Where a redirect may lead: the list's own literal address and port only, unless private
// addresses are allowed; the same with a proxy carrying the fetch. None of these targets
// listens, so only the policy's reason tells that the fetch never tried. Through the proxy the
// list's host is a name only the proxy knows, and the proxy answers the redirect itself: it must
// be asked for nothing more when the target is refused.

struct RedirectCase
{
    const char* name;
    std::string location; // "{port}" is a free port of 127.0.0.1
    bool allowPrivate;
    bool refusedByPolicy;
    // The target is outside 127.0.0.0/8, or is read so by a parser that does not know octal: it
    // is tried only through the loopback proxy, so that no fault can send the fetch there.
    bool onlyThroughTheProxy = false;
};

void PrintTo(const RedirectCase& c, std::ostream* out)
{
    *out << c.name;
}

class SourceFetcherRedirect : public SourceFetcherTest,
                              public ::testing::WithParamInterface<std::tuple<RedirectCase, bool>>
{
};

TEST_P(SourceFetcherRedirect, IsCheckedAgainstTheAddressPolicy)
{
    const auto& [c, throughProxy] = GetParam();
    std::string location = c.location;
    const std::size_t at = location.find("{port}");
    if (at != std::string::npos)
        location.replace(at, 6, std::to_string(test::unusedLoopbackPort()));
    const std::string redirect = response("302 Found", "Location: " + location + "\r\n");
    ScriptedServer proxy;
    FetchSettings settings;
    settings.allowPrivateAddresses = c.allowPrivate;
    std::string first = url();
    if (throughProxy) {
        proxy.enqueue(Script().readRequest().send(redirect).close());
        proxy.enqueue(Script().readRequest().send(okResponse("127.0.0.4:80\n")).close());
        settings.proxy = proxy.baseUrl();
        first = "http://" + test::madeUpHost("lists") + "/list.txt";
    } else {
        server.enqueue(Script().readRequest().send(redirect));
    }
    const SourceResult r = fetchNow({first, "", ""}, 20s, settings);
    EXPECT_EQ(r.failure.find("不予连接") != std::string::npos, c.refusedByPolicy) << r.failure;
    if (!throughProxy) {
        EXPECT_EQ(r.status, Status::Failed);
    } else if (c.refusedByPolicy) {
        EXPECT_EQ(r.status, Status::Failed);
        EXPECT_EQ(proxy.requests().size(), 1u) << proxy.requests().back();
    } else {
        // Whatever the proxy can reach, it is asked for.
        EXPECT_EQ(r.status, Status::Fetched) << r.failure;
        ASSERT_EQ(proxy.requests().size(), 2u);
        EXPECT_NE(proxy.requests()[1].find(" http://"), std::string::npos);
    }
}

const RedirectCase RedirectCases[] = {
    {"OtherLoopbackAddress", "http://127.0.0.3:{port}/", false, true},
    {"LocalhostByName", "http://localhost:{port}/", false, true},
    {"SameAddressOtherPort", "http://127.0.0.1:{port}/", false, true},
    {"DecimalInteger", "http://2130706433:{port}/", false, true},
    {"HexadecimalOctet", "http://0x7f.0.0.3:{port}/", false, true},
    {"HexadecimalInteger", "http://0x7f000003/", false, true},
    {"OctalOctet", "http://0177.0.0.3/", false, true, true},
    {"ShortForm", "http://127.1:{port}/", false, true},
    {"Ipv6Loopback", "http://[::1]:{port}/", false, true},
    {"Ipv4MappedIpv6", "http://[::ffff:127.0.0.3]:{port}/", false, true},
    {"PrivateNetwork", "http://10.1.2.3/", false, true, true},
    {"CloudMetadata", "http://169.254.169.254/latest/meta-data/", false, true, true},
    {"HttpsToLoopback", "https://127.0.0.3:{port}/", false, true},
    {"AllowedWhenPrivateAddressesAre", "http://127.0.0.3:{port}/", true, false},
    // A name no resolver here knows: the proxy may.
    {"NameOnlyTheProxyKnows", "http://" + test::madeUpHost("mirror") + "/list.txt", false, false},
};

std::vector<std::tuple<RedirectCase, bool>> redirectRows()
{
    std::vector<std::tuple<RedirectCase, bool>> rows;
    for (const RedirectCase& c : RedirectCases) {
        if (!c.onlyThroughTheProxy)
            rows.emplace_back(c, false);
        rows.emplace_back(c, true);
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Table, SourceFetcherRedirect, ::testing::ValuesIn(redirectRows()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "ThroughAProxy" : "Directly");
                         });

TEST_F(SourceFetcherTest, CredentialsStayWithTheirHost)
{
    ScriptedServer other;
    other.enqueue(Script().readRequest().send(okResponse("127.0.0.4:80\n")).close());
    server.enqueue(Script().readRequest().send(
        response("302 Found", "Location: " + other.baseUrl() + "/list.txt\r\n")));
    FetchSettings settings;
    settings.allowPrivateAddresses = true;
    const std::string withCredentials =
        "http://user:secret@127.0.0.1:" + std::to_string(server.port()) + "/list.txt";
    const SourceResult r = fetchNow({withCredentials, "", ""}, 20s, settings);
    EXPECT_EQ(r.status, Status::Fetched) << r.failure;
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_NE(server.requests()[0].find("Authorization: Basic"), std::string::npos);
    ASSERT_EQ(other.requests().size(), 1u);
    EXPECT_EQ(other.requests()[0].find("Authorization"), std::string::npos) << other.requests()[0];
}

TEST_F(SourceFetcherTest, OversizedResponseHeadIsReportedAsSuch)
{
    server.enqueue(Script().readRequest().send(
        "HTTP/1.1 200 OK\r\nX-Padding: " + std::string(300 * 1024, 'a') +
        "\r\nContent-Length: 0\r\n\r\n"));
    const SourceResult r = fetchNow({url(), "", ""});
    EXPECT_EQ(r.status, Status::Failed);
    EXPECT_NE(r.failure.find("应答头过大"), std::string::npos) << r.failure << " / " << r.detail;
}

// ---- Answers that are not a list: one row each.

struct RefusalCase
{
    const char* name;
    std::string answer;
    Status status;
    std::optional<std::chrono::seconds> retryAfter;
};

void PrintTo(const RefusalCase& c, std::ostream* out)
{
    *out << c.name;
}

class SourceFetcherRefusal : public SourceFetcherTest,
                             public ::testing::WithParamInterface<RefusalCase>
{
};

TEST_P(SourceFetcherRefusal, IsReportedWithoutABody)
{
    const RefusalCase& c = GetParam();
    server.enqueue(Script().readRequest().send(c.answer));
    const SourceResult r = fetchNow({url(), "", ""});
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.body.empty());
    EXPECT_FALSE(r.failure.empty());
    EXPECT_EQ(r.retryAfter, c.retryAfter);
}

const RefusalCase RefusalCases[] = {
    {"TooManyRequestsWithSeconds",
     response("429 Too Many Requests", "Retry-After: 120\r\n", "slow down"), Status::RetryLater,
     std::chrono::seconds(120)},
    {"UnavailableWithPastDate",
     response("503 Service Unavailable", "Retry-After: Wed, 21 Oct 2015 07:28:00 GMT\r\n"),
     Status::RetryLater, std::chrono::seconds(0)},
    {"UnavailableWithoutRetryAfter", response("503 Service Unavailable", ""), Status::RetryLater,
     std::nullopt},
    {"UnreadableRetryAfter", response("429 Too Many Requests", "Retry-After: soon\r\n"),
     Status::RetryLater, std::nullopt},
    {"NotFound", response("404 Not Found", "", "gone"), Status::Failed, std::nullopt},
    {"ServerError", response("500 Internal Server Error", "Retry-After: 5\r\n"), Status::Failed,
     std::nullopt},
    {"DeclaredLengthOverTheBound",
     "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(limits::MaxSourceBytes + 1) +
         "\r\n\r\n",
     Status::Failed, std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Table, SourceFetcherRefusal, ::testing::ValuesIn(RefusalCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SourceFetcherTest, RetryAfterAsAFutureDateIsTheWaitUntilThen)
{
    server.enqueue(Script().readRequest().send(response(
        "503 Service Unavailable", "Retry-After: " + httpDate(std::time(nullptr) + 600) + "\r\n")));
    const SourceResult r = fetchNow({url(), "", ""});
    ASSERT_EQ(r.status, Status::RetryLater);
    ASSERT_TRUE(r.retryAfter.has_value());
    EXPECT_GE(*r.retryAfter, 590s);
    EXPECT_LE(*r.retryAfter, 600s);
}

// The bound holds for a body whose length is not announced, and a body of exactly the bound is
// still a list.
TEST_F(SourceFetcherTest, ChunkedBodyIsCutOffJustPastTheBound)
{
    const std::string chunk = "10000\r\n" + std::string(0x10000, '1') + "\r\n";
    const std::size_t chunksAtBound = limits::MaxSourceBytes / 0x10000;
    server.enqueue(Script()
                       .readRequest()
                       .send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
                       .sendRepeated(chunk, chunksAtBound)
                       .send("0\r\n\r\n"));
    server.enqueue(Script()
                       .readRequest()
                       .send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
                       .sendRepeated(chunk, chunksAtBound)
                       .send("1\r\n1\r\n0\r\n\r\n"));

    const SourceResult atBound = fetchNow({url(), "", ""});
    EXPECT_EQ(atBound.status, Status::Fetched) << atBound.failure;
    EXPECT_EQ(atBound.body.size(), limits::MaxSourceBytes);

    const SourceResult over = fetchNow({url(), "", ""});
    EXPECT_EQ(over.status, Status::Failed);
    EXPECT_NE(over.failure.find("16 MiB"), std::string::npos) << over.failure;
    EXPECT_TRUE(over.body.empty());
}

TEST_F(SourceFetcherTest, StalledServerFailsAtTheTimeout)
{
    server.enqueue(Script()
                       .readRequest()
                       .send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n1.2")
                       .pause(30s));
    const auto started = std::chrono::steady_clock::now();
    const SourceResult r = fetchNow({url(), "", ""}, 300ms);
    EXPECT_EQ(r.status, Status::Failed);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(SourceFetcherTest, NothingListeningFails)
{
    const SourceResult r =
        fetchNow({"http://127.0.0.1:" + std::to_string(test::unusedLoopbackPort()) + "/", "", ""});
    EXPECT_EQ(r.status, Status::Failed);
    EXPECT_FALSE(r.failure.empty());
}

} // namespace
} // namespace tessivar::service
