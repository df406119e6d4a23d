/*
 * Checks which cookies a CookieStore sends back, which it drops and how parseHttpDate reads dates.
 * A table row feeds its headers into a fresh store as if one host had sent them, then compares the
 * Cookie value built for a second host, target and moment. Two further tests overfill the store to
 * see which cookie gives way. The time is passed in with the calls, so results rest on the fixed
 * instant Now.
 */
#include "CookieStore.h"

#include "Limits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessivar {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Noon UTC on 1 January 2024. The table depends on it: the ExpiresRunsOut row names 12:00:30 of
// that day, 30 s ahead, and asks at 31 s.
const CookieStore::Clock::time_point Now = sys_days{2024y / January / 1} + 12h;

const std::string Host = "www.example.org";

// Cookies arrive from fromHost in answer to fromTarget; the test asks what a request to toHost
// and toTarget carries, `later` after they arrived.
struct CookieCase
{
    const char* name;
    // Header values as sent; a leading "2:" marks a Set-Cookie2 header.
    std::vector<std::string> headers;
    // The whole Cookie value, with pairs joined by "; " in sending order. Empty means that no
    // cookie may go with the request.
    std::string expected;
    std::string fromHost = Host;
    std::string fromTarget = "/";
    std::string toHost = Host;
    std::string toTarget = "/";
    // Added to Now for the request alone, as the headers are stored at Now. With Max-Age=60, 59s
    // still finds the cookie and 61s does not.
    seconds later = 0s;
};

class CookieRuleTest : public ::testing::TestWithParam<CookieCase>
{
};

TEST_P(CookieRuleTest, StoreSendsWhatTheRulesAllow)
{
    const CookieCase& row = GetParam();
    CookieStore store;
    // The row's order matters where a later header replaces or deletes an earlier cookie: "a=1"
    // followed by "a=1; Max-Age=0" leaves nothing to send.
    for (const std::string& header : row.headers) {
        if (header.starts_with("2:"))
            store.setCookie2(header.substr(2), row.fromHost, row.fromTarget, Now);
        else
            store.setCookie(header, row.fromHost, row.fromTarget, Now);
    }
    EXPECT_EQ(store.cookieHeader(row.toHost, row.toTarget, Now + row.later), row.expected);
}

// One byte short of the bound because the name counts too: "a" and Big together make exactly
// MaxCookieBytes, the equals sign not counted. With one more "v" the cookie must be dropped whole,
// not cut.
const std::string Big = std::string(limits::MaxCookieBytes - 1, 'v');

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Rules, CookieRuleTest,
    ::testing::Values(
        CookieCase{.name = "HostOnly", .headers = {"sid=1"}, .expected = "sid=1", .fromTarget = "/x", .toTarget = "/y"},
        CookieCase{.name = "HostInAnyCase", .headers = {"sid=1"}, .expected = "sid=1", .fromHost = "WWW.Example.org"},
        CookieCase{.name = "HostOnlyNotForSubdomain", .headers = {"sid=1"}, .expected = "", .toHost = "a." + Host},
        CookieCase{.name = "HostOnlyNotForOtherHost", .headers = {"sid=1"}, .expected = "", .toHost = "example.org"},
        CookieCase{.name = "DomainEqualToHost", .headers = {"sid=1; Domain=WWW.example.org"}, .expected = "sid=1"},
        CookieCase{.name = "ParentDomainReachesSiblings", .headers = {"sid=1; domain=.example.org"}, .expected = "sid=1", .toHost = "list.example.org"},
        CookieCase{.name = "ParentDomainReachesParent", .headers = {"sid=1; Domain=.example.org"}, .expected = "sid=1", .toHost = "example.org"},
        CookieCase{.name = "UnrelatedDomainRefused", .headers = {"sid=1; Domain=.other.org"}, .expected = ""},
        CookieCase{.name = "GrandparentRefused", .headers = {"sid=1; Domain=.example.org"}, .expected = "", .fromHost = "a.www.example.org", .toHost = "a.www.example.org"},
        CookieCase{.name = "TopLevelDomainRefused", .headers = {"sid=1; Domain=.org"}, .expected = "", .fromHost = "example.org", .toHost = "example.org"},
        CookieCase{.name = "IpHostGetsNoDomainCookie", .headers = {"sid=1; Domain=.0.0.1"}, .expected = "", .fromHost = "127.0.0.1", .toHost = "127.0.0.1"},
        CookieCase{.name = "SameNameAndDomainReplaced", .headers = {"sid=1", "sid=2"}, .expected = "sid=2"},
        CookieCase{.name = "SameNameOtherDomainKept", .headers = {"sid=1", "sid=2; Domain=.example.org"}, .expected = "sid=1; sid=2"},
        CookieCase{.name = "DefaultPathIsTheDirectory", .headers = {"a=1"}, .expected = "a=1", .fromTarget = "/dir/page?x=/y/z", .toTarget = "/dir/other"},
        CookieCase{.name = "DefaultPathExcludesOtherDirectories", .headers = {"a=1"}, .expected = "", .fromTarget = "/dir/page", .toTarget = "/other"},
        CookieCase{.name = "PathMatchesBelowIt", .headers = {"a=1; Path=/dir"}, .expected = "a=1", .toTarget = "/dir/list?q=1"},
        CookieCase{.name = "PathIsNoMerePrefix", .headers = {"a=1; Path=/dir"}, .expected = "", .toTarget = "/directory"},
        CookieCase{.name = "LongerPathFirst", .headers = {"a=1; Path=/", "b=2; Path=/x"}, .expected = "b=2; a=1", .toTarget = "/x/y"},
        CookieCase{.name = "EmptyValueNeverSent", .headers = {"a=", "b=2"}, .expected = "b=2"},
        CookieCase{.name = "SecureNeverSent", .headers = {"a=1; Secure", "b=2"}, .expected = "b=2"},
        CookieCase{.name = "WithoutEqualsIgnored", .headers = {"justaname", "b=2"}, .expected = "b=2"},
        CookieCase{.name = "MaxAgeStillValid", .headers = {"a=1; Max-Age=60"}, .expected = "a=1", .later = 59s},
        CookieCase{.name = "MaxAgeRunOut", .headers = {"a=1; Max-Age=60"}, .expected = "", .later = 61s},
        CookieCase{.name = "MaxAgeZeroDeletes", .headers = {"a=1", "a=1; Max-Age=0"}, .expected = ""},
        CookieCase{.name = "PastExpiresDeletes", .headers = {"a=1", "a=2; Expires=Thu, 01 Jan 1970 00:00:00 GMT"}, .expected = ""},
        CookieCase{.name = "FutureExpiresKept", .headers = {"a=1; Expires=Fri, 01-Jan-2100 00:00:00 GMT"}, .expected = "a=1"},
        CookieCase{.name = "Year9999Kept", .headers = {"a=1; Expires=Fri, 31 Dec 9999 23:59:59 GMT"}, .expected = "a=1"},
        CookieCase{.name = "Year1601Deletes", .headers = {"a=1", "a=2; Expires=Mon, 01 Jan 1601 00:00:00 GMT"}, .expected = ""},
        CookieCase{.name = "ExpiresRunsOut", .headers = {"a=1; Expires=Mon, 01 Jan 2024 12:00:30 GMT"}, .expected = "", .later = 31s},
        CookieCase{.name = "MaxAgeBeatsExpires", .headers = {"a=1; Max-Age=10; Expires=Fri, 01 Jan 2100 00:00:00 GMT"}, .expected = "", .later = 20s},
        CookieCase{.name = "UnreadableExpiresIsASessionCookie", .headers = {"a=1; Expires=someday"}, .expected = "a=1"},
        CookieCase{.name = "SetCookie2ListAndQuotes", .headers = {"2:a=\"1\"; Version=1, b=2; Path=\"/\""}, .expected = "a=\"1\"; b=2"},
        CookieCase{.name = "AtTheSizeBound", .headers = {"a=" + Big}, .expected = "a=" + Big},
        CookieCase{.name = "PastTheSizeBoundRefusedWhole", .headers = {"b=2", "a=" + Big + "v"}, .expected = "b=2"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(CookieBoundsTest, OldestCookieOfADomainMakesRoom)
{
    // The loop includes the bound itself, so one cookie too many arrives and c0 has to go. They
    // share one arrival time, so the order of arrival must decide which is oldest.
    CookieStore store;
    for (std::size_t i = 0; i <= limits::MaxCookiesPerDomain; ++i)
        store.setCookie("c" + std::to_string(i) + "=v", Host, "/", Now);
    // A sibling host has a count of its own. This cookie pushes none out, hence the bound plus one
    // below.
    store.setCookie("other=v", "list.example.org", "/", Now);
    EXPECT_EQ(store.cookies().size(), limits::MaxCookiesPerDomain + 1);
    const std::string header = store.cookieHeader(Host, "/", Now);
    EXPECT_EQ(header.find("c0="), std::string::npos);
    // Relies on a bound of at least 50; at exactly 50, c50 is the last cookie set.
    EXPECT_NE(header.find("c50=v"), std::string::npos);
    EXPECT_EQ(store.cookieHeader("list.example.org", "/", Now), "other=v");
}

TEST(CookieBoundsTest, OldestCookieOverallMakesRoom)
{
    // Each cookie comes from a host of its own, so only the total bound can push one out. The
    // value tells whose cookie came back; the check on h300 needs a bound of at least 300.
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
    // The second form below gives the year as 94, which must be read as 1994; the third pads the
    // day with a blank and names no zone.
    const auto expected = sys_days{1994y / November / 6} + 8h + 49min + 37s;
    EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), expected);
    EXPECT_EQ(parseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), expected);
    EXPECT_EQ(parseHttpDate("Sun Nov  6 08:49:37 1994"), expected);
    // The ends of the years a date may name.
    EXPECT_EQ(parseHttpDate("Fri, 31 Dec 9999 23:59:59 GMT"),
              sys_days{9999y / December / 31} + 23h + 59min + 59s);
    EXPECT_EQ(parseHttpDate("Mon, 01 Jan 1601 00:00:00 GMT"), sys_days{1601y / January / 1});
    // Unreadable text gives an empty optional, not an exception. The next two are near misses: 31
    // February fits the form but is no calendar day, and 8:49 lacks its seconds.
    EXPECT_EQ(parseHttpDate("tomorrow"), std::nullopt);
    EXPECT_EQ(parseHttpDate("Sun, 31 Feb 1994 08:49:37 GMT"), std::nullopt);
    EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 8:49 GMT"), std::nullopt);
}

} // namespace
} // namespace tessivar
