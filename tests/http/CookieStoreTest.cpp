#include "CookieStore.h"

#include "Limits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessivar {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

const CookieStore::Clock::time_point Now = sys_days{2024y / January / 1} + 12h;

struct CookieCase
{
    const char* name;
    // Header values as sent; a leading "2:" marks a Set-Cookie2 header.
    std::vector<std::string> headers;
    std::string fromHost;
    std::string fromTarget;
    std::string toHost;
    std::string toTarget;
    seconds later;
    std::string expected;
};

class CookieRuleTest : public ::testing::TestWithParam<CookieCase>
{
};

TEST_P(CookieRuleTest, StoreSendsWhatTheRulesAllow)
{
    const CookieCase& row = GetParam();
    CookieStore store;
    for (const std::string& header : row.headers) {
        if (header.starts_with("2:"))
            store.setCookie2(header.substr(2), row.fromHost, row.fromTarget, Now);
        else
            store.setCookie(header, row.fromHost, row.fromTarget, Now);
    }
    EXPECT_EQ(store.cookieHeader(row.toHost, row.toTarget, Now + row.later), row.expected);
}

const std::string Host = "www.example.org";

INSTANTIATE_TEST_SUITE_P(
    Rules, CookieRuleTest,
    ::testing::Values(
        CookieCase{"HostOnly", {"sid=1"}, Host, "/x", Host, "/y", 0s, "sid=1"},
        CookieCase{"HostInAnyCase", {"sid=1"}, "WWW.Example.org", "/", Host, "/", 0s, "sid=1"},
        CookieCase{"HostOnlyNotForSubdomain", {"sid=1"}, Host, "/", "a." + Host, "/", 0s, ""},
        CookieCase{"HostOnlyNotForOtherHost", {"sid=1"}, Host, "/", "example.org", "/", 0s, ""},
        CookieCase{"DomainEqualToHost",
                   {"sid=1; Domain=WWW.example.org"},
                   Host,
                   "/",
                   Host,
                   "/",
                   0s,
                   "sid=1"},
        CookieCase{"ParentDomainReachesSiblings",
                   {"sid=1; domain=.example.org"},
                   Host,
                   "/",
                   "list.example.org",
                   "/",
                   0s,
                   "sid=1"},
        CookieCase{"ParentDomainReachesParent",
                   {"sid=1; Domain=.example.org"},
                   Host,
                   "/",
                   "example.org",
                   "/",
                   0s,
                   "sid=1"},
        CookieCase{
            "UnrelatedDomainRefused", {"sid=1; Domain=.other.org"}, Host, "/", Host, "/", 0s, ""},
        CookieCase{"GrandparentRefused",
                   {"sid=1; Domain=.example.org"},
                   "a.www.example.org",
                   "/",
                   "a.www.example.org",
                   "/",
                   0s,
                   ""},
        CookieCase{"TopLevelDomainRefused",
                   {"sid=1; Domain=.org"},
                   "example.org",
                   "/",
                   "example.org",
                   "/",
                   0s,
                   ""},
        CookieCase{"IpHostGetsNoDomainCookie",
                   {"sid=1; Domain=.0.0.1"},
                   "127.0.0.1",
                   "/",
                   "127.0.0.1",
                   "/",
                   0s,
                   ""},
        CookieCase{
            "SameNameAndDomainReplaced", {"sid=1", "sid=2"}, Host, "/", Host, "/", 0s, "sid=2"},
        CookieCase{"SameNameOtherDomainKept",
                   {"sid=1", "sid=2; Domain=.example.org"},
                   Host,
                   "/",
                   Host,
                   "/",
                   0s,
                   "sid=1; sid=2"},
        CookieCase{"DefaultPathIsTheDirectory",
                   {"a=1"},
                   Host,
                   "/dir/page?x=/y/z",
                   Host,
                   "/dir/other",
                   0s,
                   "a=1"},
        CookieCase{"DefaultPathExcludesOtherDirectories",
                   {"a=1"},
                   Host,
                   "/dir/page",
                   Host,
                   "/other",
                   0s,
                   ""},
        CookieCase{
            "PathMatchesBelowIt", {"a=1; Path=/dir"}, Host, "/", Host, "/dir/list?q=1", 0s, "a=1"},
        CookieCase{"PathIsNoMerePrefix", {"a=1; Path=/dir"}, Host, "/", Host, "/directory", 0s, ""},
        CookieCase{"LongerPathFirst",
                   {"a=1; Path=/", "b=2; Path=/x"},
                   Host,
                   "/",
                   Host,
                   "/x/y",
                   0s,
                   "b=2; a=1"},
        CookieCase{"EmptyValueNeverSent", {"a=", "b=2"}, Host, "/", Host, "/", 0s, "b=2"},
        CookieCase{"SecureNeverSent", {"a=1; Secure", "b=2"}, Host, "/", Host, "/", 0s, "b=2"},
        CookieCase{"WithoutEqualsIgnored", {"justaname", "b=2"}, Host, "/", Host, "/", 0s, "b=2"},
        CookieCase{"MaxAgeStillValid", {"a=1; Max-Age=60"}, Host, "/", Host, "/", 59s, "a=1"},
        CookieCase{"MaxAgeRunOut", {"a=1; Max-Age=60"}, Host, "/", Host, "/", 61s, ""},
        CookieCase{"MaxAgeZeroDeletes", {"a=1", "a=1; Max-Age=0"}, Host, "/", Host, "/", 0s, ""},
        CookieCase{"PastExpiresDeletes",
                   {"a=1", "a=2; Expires=Thu, 01 Jan 1970 00:00:00 GMT"},
                   Host,
                   "/",
                   Host,
                   "/",
                   0s,
                   ""},
        CookieCase{"FutureExpiresKept",
                   {"a=1; Expires=Fri, 01-Jan-2100 00:00:00 GMT"},
                   Host,
                   "/",
                   Host,
                   "/",
                   0s,
                   "a=1"},
        CookieCase{"ExpiresRunsOut",
                   {"a=1; Expires=Mon, 01 Jan 2024 12:00:30 GMT"},
                   Host,
                   "/",
                   Host,
                   "/",
                   31s,
                   ""},
        CookieCase{"MaxAgeBeatsExpires",
                   {"a=1; Max-Age=10; Expires=Fri, 01 Jan 2100 00:00:00 GMT"},
                   Host,
                   "/",
                   Host,
                   "/",
                   20s,
                   ""},
        CookieCase{"UnreadableExpiresIsASessionCookie",
                   {"a=1; Expires=someday"},
                   Host,
                   "/",
                   Host,
                   "/",
                   0s,
                   "a=1"},
        CookieCase{"SetCookie2ListAndQuotes",
                   {"2:a=\"1\"; Version=1, b=2; Path=\"/\""},
                   Host,
                   "/",
                   Host,
                   "/",
                   0s,
                   "a=\"1\"; b=2"},
        CookieCase{"AtTheSizeBound",
                   {"a=" + std::string(limits::MaxCookieBytes - 1, 'v')},
                   Host,
                   "/",
                   Host,
                   "/",
                   0s,
                   "a=" + std::string(limits::MaxCookieBytes - 1, 'v')},
        CookieCase{"PastTheSizeBoundRefusedWhole",
                   {"b=2", "a=" + std::string(limits::MaxCookieBytes, 'v')},
                   Host,
                   "/",
                   Host,
                   "/",
                   0s,
                   "b=2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CookieBoundsTest, OldestCookieOfADomainMakesRoom)
{
    CookieStore store;
    for (std::size_t i = 0; i <= limits::MaxCookiesPerDomain; ++i)
        store.setCookie("c" + std::to_string(i) + "=v", Host, "/", Now);
    store.setCookie("other=v", "list.example.org", "/", Now);
    EXPECT_EQ(store.cookies().size(), limits::MaxCookiesPerDomain + 1);
    const std::string header = store.cookieHeader(Host, "/", Now);
    EXPECT_EQ(header.find("c0="), std::string::npos);
    EXPECT_NE(header.find("c50=v"), std::string::npos);
    EXPECT_EQ(store.cookieHeader("list.example.org", "/", Now), "other=v");
}

TEST(CookieBoundsTest, OldestCookieOverallMakesRoom)
{
    CookieStore store;
    for (std::size_t i = 0; i <= limits::MaxCookiesTotal; ++i)
        store.setCookie("c=" + std::to_string(i), "h" + std::to_string(i) + ".example.org", "/",
                        Now);
    EXPECT_EQ(store.cookies().size(), limits::MaxCookiesTotal);
    EXPECT_EQ(store.cookieHeader("h0.example.org", "/", Now), "");
    EXPECT_EQ(store.cookieHeader("h300.example.org", "/", Now), "c=300");
}

TEST(HttpDateTest, TheThreeFormsReadTheSame)
{
    const auto expected = sys_days{1994y / November / 6} + 8h + 49min + 37s;
    EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), expected);
    EXPECT_EQ(parseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), expected);
    EXPECT_EQ(parseHttpDate("Sun Nov  6 08:49:37 1994"), expected);
    EXPECT_EQ(parseHttpDate("tomorrow"), std::nullopt);
    EXPECT_EQ(parseHttpDate("Sun, 31 Feb 1994 08:49:37 GMT"), std::nullopt);
    EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 8:49 GMT"), std::nullopt);
}

} // namespace
} // namespace tessivar
