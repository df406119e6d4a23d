/*
 * Exercises the query parser, the text a ListSnapshot answers with, the status page and JSON, and
 * the list files written to disk. Several groups are tables: a case struct, a PrintTo that names
 * the case on failure, a parameterized test and its rows. The snapshot tests mostly share one
 * fixture with five proxies and a fixed generation time, so expected answers can be written out as
 * literal text. The file tests write such a snapshot into a temporary folder and compare what is
 * on disk with answer() or body() of the same snapshot.
 */
#include "ListSnapshot.h"

#include "CoreTestSupport.h"
#include "ListFiles.h"
#include "ReadFile.h"
#include "StatusPage.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <tuple>
#include <unistd.h>

namespace tessivar::service {
namespace {

using namespace std::chrono_literals;
using testing::readFile;

// --- the query ---

struct QueryCase
{
    const char* name;
    // Pairs rather than a map, so that a row can give the same key twice, as CountryTwice does,
    // and choose the order of the keys.
    std::vector<std::pair<std::string, std::string>> arguments;
    const char* country; // nullptr: malformed
    ProxyType type = ProxyType::Http;
    std::optional<Anonymity> atLeast;
    // Empty when the query sets no limit. The test compares the optionals themselves, so a missing
    // limit has to stay missing and not turn into a default number.
    std::optional<std::size_t> limit;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// QueryCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const QueryCase& c, std::ostream* os)
{
    *os << c.name;
}

// The defaults are what a query naming only a country must parse to: type http, no minimum
// anonymity and no limit. A row spells out just what differs from that.
QueryCase valid(const char* name, std::vector<std::pair<std::string, std::string>> arguments,
                const char* country, ProxyType type = ProxyType::Http,
                std::optional<Anonymity> atLeast = {}, std::optional<std::size_t> limit = {})
{
    return QueryCase{name, std::move(arguments), country, type, atLeast, limit};
}

// The null country marks the row as one to refuse. The type and the empty filters are fillers: the
// test returns before it compares them.
QueryCase malformed(const char* name, std::vector<std::pair<std::string, std::string>> arguments)
{
    return QueryCase{name, std::move(arguments), nullptr, ProxyType::Http, {}, {}};
}

class ListQueryTest : public ::testing::TestWithParam<QueryCase>
{
};

TEST_P(ListQueryTest, ParsesOrRefusesWithOneLine)
{
    const QueryCase& c = GetParam();
    const auto parsed = parseListQuery(c.arguments);
    if (!c.country) {
        // ASSERT rather than EXPECT: std::get below throws when the variant holds the other
        // alternative, so the test has to stop here if the query was accepted.
        ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
        const auto& reason = std::get<std::string>(parsed);
        EXPECT_FALSE(reason.empty());
        EXPECT_EQ(reason.find('\n'), std::string::npos);
        return;
    }
    // The streamed std::get runs only when the assertion fails, which is when the variant does
    // hold the reason. On success it is never evaluated and so cannot throw.
    ASSERT_TRUE(std::holds_alternative<ListQuery>(parsed)) << std::get<std::string>(parsed);
    const auto& q = std::get<ListQuery>(parsed);
    // The expected code is upper case however the query wrote it: "de" gives DE and "gB" gives GB.
    EXPECT_EQ(q.country, c.country);
    EXPECT_EQ(q.type, c.type);
    EXPECT_EQ(q.atLeast, c.atLeast);
    EXPECT_EQ(q.limit, c.limit);
}

// Case is folded for the country but not for the type: "de" is accepted, "HTTP" is refused. A
// repeated country is refused rather than resolved to the first or last, while an unknown key such
// as "_" is ignored. "5x" shows that a number with trailing text does not count as 5, and the
// twenty digits of LimitHuge exceed the largest 64-bit value, 18446744073709551615, so the parser
// has to notice overflow. The row names become part of the test names, so they must be unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Queries, ListQueryTest,
    ::testing::Values(
        valid("CountryOnlyMeansHttp", {{"country", "DE"}}, "DE"),
        valid("LowerCaseCountry", {{"country", "de"}}, "DE"),
        valid("MixedCaseCountry", {{"country", "gB"}}, "GB"),
        valid("EveryFilter",
              {{"country", "us"}, {"type", "socks5"}, {"anonymity", "elite"}, {"limit", "3"}}, "US",
              ProxyType::Socks5, Anonymity::Elite, 3),
        valid("Anonymous", {{"anonymity", "anonymous"}, {"country", "FR"}}, "FR", ProxyType::Http,
              Anonymity::Anonymous),
        valid("HttpsType", {{"country", "FR"}, {"type", "https"}}, "FR", ProxyType::ConnectTunnel),
        valid("UnknownArgumentIgnored", {{"country", "FR"}, {"_", "123"}}, "FR"),
        malformed("MissingCountry", {{"type", "http"}}),
        malformed("LongerCode", {{"country", "DEU"}}), malformed("OneLetter", {{"country", "D"}}),
        malformed("EmptyCountry", {{"country", ""}}),
        malformed("PathInCountry", {{"country", "../etc/passwd"}}),
        malformed("DigitsCountry", {{"country", "12"}}),
        malformed("NonAsciiCountry", {{"country", "德国"}}),
        malformed("CountryTwice", {{"country", "DE"}, {"country", "FR"}}),
        malformed("UnknownType", {{"country", "DE"}, {"type", "ftp"}}),
        malformed("UpperCaseType", {{"country", "DE"}, {"type", "HTTP"}}),
        malformed("UnknownLevel", {{"country", "DE"}, {"anonymity", "transparent"}}),
        malformed("LimitZero", {{"country", "DE"}, {"limit", "0"}}),
        malformed("LimitNegative", {{"country", "DE"}, {"limit", "-1"}}),
        malformed("LimitNotANumber", {{"country", "DE"}, {"limit", "5x"}}),
        malformed("LimitHuge", {{"country", "DE"}, {"limit", "99999999999999999999"}})),
    [](const auto& info) { return std::string(info.param.name); });

// --- the snapshot ---

WorkingProxy proxy(const std::string& address, std::uint16_t port, const std::string& country,
                   ProxyType type, int totalMs, Anonymity anonymity)
{
    // Fields not passed in, such as tls and plainForged, keep their defaults; the HTTPS test sets
    // those two on the returned object.
    return WorkingProxy{
        Candidate{address, port, type}, country, anonymity, std::chrono::milliseconds(totalMs), {}};
}

class ListSnapshotTest : public ::testing::Test
{
protected:
    // In no particular order, as the store hands them: the snapshot puts the fastest first.
    ListSnapshot snapshot{
        {proxy("127.0.0.3", 8080, "DE", ProxyType::Http, 300, Anonymity::Anonymous),
         proxy("127.0.0.5", 8080, "NL", ProxyType::Http, 10, Anonymity::Elite),
         proxy("127.0.0.4", 1080, "DE", ProxyType::Socks5, 80, Anonymity::Elite),
         proxy("127.0.0.2", 3128, "DE", ProxyType::Http, 120, Anonymity::Elite),
         proxy("127.0.0.9", 80, "DE", ProxyType::Http, 50, Anonymity::Transparent)},
        Clock::TimePoint(std::chrono::seconds(1'800'000'000)),
        ServiceStatus{}};

    // Takes the same defaults as a query that names only a country, so a test writes only the
    // filters it is about.
    std::string answer(const std::string& country, ProxyType type = ProxyType::Http,
                       std::optional<Anonymity> atLeast = {}, std::optional<std::size_t> limit = {})
    {
        return snapshot.answer(ListQuery{country, type, atLeast, limit});
    }
};

TEST_F(ListSnapshotTest, AnswerIsACommentLineThenEntriesFastestFirst)
{
    // Three of the four German proxies are http. Their times are 50, 120 and 300 ms, which puts
    // ports 80, 3128 and 8080 in that order. The transparent one is included because no minimum
    // anonymity was asked for.
    EXPECT_EQ(answer("DE"), "# country=DE type=http count=3 generated=2027-01-15T08:00:00Z\n"
                            "127.0.0.9:80\n127.0.0.2:3128\n127.0.0.3:8080\n");
    EXPECT_EQ(answer("DE", ProxyType::Socks5),
              "# country=DE type=socks5 count=1 generated=2027-01-15T08:00:00Z\n127.0.0.4:1080\n");
}

TEST_F(ListSnapshotTest, FiltersKeepTheOrder)
{
    const std::string head = " generated=2027-01-15T08:00:00Z\n";
    // Of the three http entries only the one at 120 ms is elite.
    EXPECT_EQ(answer("DE", ProxyType::Http, Anonymity::Elite),
              "# country=DE type=http count=1" + head + "127.0.0.2:3128\n");
    // The level is a minimum, not an exact match: asking for anonymous also keeps the elite proxy
    // and drops just the transparent one.
    EXPECT_EQ(answer("DE", ProxyType::Http, Anonymity::Anonymous),
              "# country=DE type=http count=2" + head + "127.0.0.2:3128\n127.0.0.3:8080\n");
    // The count is the number of entries in the answer, so with a limit of 2 it says 2 although
    // three proxies match.
    EXPECT_EQ(answer("DE", ProxyType::Http, std::nullopt, 2),
              "# country=DE type=http count=2" + head + "127.0.0.9:80\n127.0.0.2:3128\n");
    // The limit applies after the anonymity filter. Cut to one entry first, the list would hold
    // only the transparent proxy at 50 ms, and the filter would then leave nothing.
    EXPECT_EQ(answer("DE", ProxyType::Http, Anonymity::Anonymous, 1),
              "# country=DE type=http count=1" + head + "127.0.0.2:3128\n");
}

// --- answers without entries: why, in words for a program and for a person ---

// One source as the engine last saw it: two places, its own and a mirror.
struct SourceCase
{
    // Both this and failed are false until a first fetch has come to a result. A source that is
    // being tried again after a failure keeps both true while trying is set.
    bool ended = false;
    bool failed = false;
    // Index of the place being fetched right now: 0 is the source's own address, 1 the mirror.
    // Empty when no fetch is running.
    std::optional<std::size_t> trying;
    // One entry per place, in the same order as the addresses; an empty text means that place has
    // no failure to report.
    std::vector<std::string> errors{"", ""};
    // Counted from the snapshot's time. The test adds the source's index, so equal values in one
    // row still give different times.
    std::optional<int> nextInMinutes;
    bool everRead = false; // an earlier fetch answered
};

// The HTTPS check: its target passed this round's direct check, failed it, or it is off.
enum class Tls
{
    Passed,
    Failed,
    Off
};

struct EmptyCase
{
    const char* name;
    std::vector<SourceCase> sources;
    // The rows treat the second number as the candidates still due: {3, 1} answers "checking",
    // while {3, 0} answers "none-found" unless a check of Japan is running.
    std::optional<CountryProgress> japan; // nothing: no candidate in Japan
    bool japanChecking = false;
    bool targetAnswers = true;
    std::string note;
    std::string reason; // line 2 after "# "; "{next}" is the next attempt as shown to a person
    bool fetchProxySet = false; // the check target was asked through it too
    Tls tls = Tls::Passed;      // anything but Passed asks for type=https
    // In the rows the first number is the checks made, the second those that could not connect,
    // and the third those that could not be decided: {3, 2, 0} yields "3 checked, 2 unreachable"
    // in the reason, {3, 0, 2} yields "2 undecided".
    RoundChecks japanChecks{};  // how this round's checks of Japan ended
};

void PrintTo(const EmptyCase& c, std::ostream* os)
{
    *os << c.name;
}

class EmptyAnswers : public ::testing::TestWithParam<EmptyCase>
{
};

const SourceCase Read{true, false, {}, {"", ""}, {}, true};
const SourceCase EveryPlaceFailed{true, true, {}, {"无法连接", "超时"}, 2};
// Differs from EveryPlaceFailed only in everRead. That alone moves the answer from
// sources-unreachable to no-candidates, because a list read earlier is known not to hold the
// country.
const SourceCase FailedAfterBeingRead{true, true, {}, {"无法连接", "超时"}, 2, true};
const std::string Advice = "。如果你的网络需要代理才能访问这些地址，请设置 https_proxy 环境变量，"
                           "或在 service.conf 中写 fetch-proxy = 代理地址";

// Builds a ServiceStatus from the row, then asks one snapshot for Japan, which has no entries, and
// for the Netherlands, which has one. The text is compared whole, so an extra line or a missing
// newline fails too.
TEST_P(EmptyAnswers, SayWhy)
{
    const EmptyCase& c = GetParam();
    const TimePoint now(std::chrono::seconds(1'800'000'000));
    ServiceStatus status;
    std::optional<TimePoint> next;
    for (std::size_t i = 0; i < c.sources.size(); ++i) {
        const SourceCase& source = c.sources[i];
        SourcePlaces places;
        // The port and path are there to be left out: the expected reasons name the host alone,
        // such as list0.example.test.
        places.urls = {"https://list" + std::to_string(i) + ".example.test:8443/x.txt",
                       "https://mirror" + std::to_string(i) + ".example.test/x.txt"};
        places.errors = source.errors;
        places.ended = source.ended;
        places.failed = source.failed;
        places.trying = source.trying;
        places.everRead = source.everRead;
        if (source.nextInMinutes) {
            // Adding the index spreads the attempts. Two sources that both say 2 minutes come due
            // after 2 and 3 minutes, so a reason that shows the wrong source's time is caught.
            places.nextAttempt = now + std::chrono::minutes(*source.nextInMinutes + i);
            // Keeps the earliest attempt of all sources. For the first one found, value_or falls
            // back to that same time, so min has nothing else to compare with.
            next = std::min(next.value_or(*places.nextAttempt), *places.nextAttempt);
        }
        status.places[static_cast<std::int64_t>(i + 1)] = places;
    }
    if (c.japan)
        status.countries["JP"] = *c.japan;
    // Another country has a candidate in every row, so an answer of no-candidates for Japan has to
    // come from looking at Japan and not from an empty table.
    status.countries["NL"] = CountryProgress{1, 0};
    if (c.japanChecking)
        status.checking.insert("JP");
    // The profile has a single check target, so when targetAnswers is false no target is left that
    // answers, and the reason quotes this one's host and failure.
    TargetProfile judges;
    judges.judges.push_back(JudgeProfile{});
    judges.judges.back().url = "http://judge.example.test:8080/";
    judges.judges.back().answered = c.targetAnswers;
    judges.judges.back().failure = c.targetAnswers ? "" : "无法连接";
    judges.fetchProxyTried = c.fetchProxySet;
    judges.tlsChecked = c.tls != Tls::Off;
    judges.tlsAnswered = c.tls == Tls::Passed;
    judges.tlsFailure = c.tls == Tls::Failed ? "证书不受信任" : "";
    status.judges = judges;
    status.tlsCheckOff = c.tls == Tls::Off;
    status.roundChecks["JP"] = c.japanChecks;
    // Socks4 keeps the TLS check out of the ordinary rows. The two https rows also set a running
    // check or an unfinished fetch, and still expect cannot-check-https: that reason wins over
    // "checking" and "fetching".
    const ProxyType type = c.tls == Tls::Passed ? ProxyType::Socks4 : ProxyType::ConnectTunnel;

    // The Dutch proxy lets the same status be tested with an answer that has entries, which must
    // carry no note.
    const ListSnapshot snapshot(
        {proxy("127.0.0.5", 80, "NL", ProxyType::Http, 10, Anonymity::Elite)}, now, status);
    std::string reason = c.reason;
    // The time is formatted by shownClock because it depends on the machine's time zone. A row
    // that uses the placeholder needs a source with nextInMinutes set; otherwise next.value()
    // throws.
    if (const std::size_t at = reason.find("{next}"); at != std::string::npos)
        reason.replace(at, 6, shownClock(next.value()));
    const std::string expected = "# country=JP type=" + std::string(proxyTypeName(type)) +
                                 " count=0 generated=2027-01-15T08:00:00Z note=" + c.note + "\n# " +
                                 reason + "\n";
    // For a list without entries, answer() and body() must be identical. With entries they differ,
    // since body() adds a line with the verified count.
    EXPECT_EQ(snapshot.answer(ListQuery{"JP", type, {}, {}}), expected);
    EXPECT_EQ(snapshot.body("JP", type), expected) << "the list file says so too";
    EXPECT_EQ(snapshot.answer(ListQuery{"NL", ProxyType::Http, {}, {}}),
              "# country=NL type=http count=1 generated=2027-01-15T08:00:00Z\n127.0.0.5:80\n")
        << "an answer with entries is unchanged";
}

// Neighbouring rows often differ in one input, which shows where one reason gives way to the next.
// The network hint needs more than half of the checks unable to connect: 2 of 3 adds it, 2 of 4
// does not. Kept candidates under check outrank unreachable sources. When one source was read and
// another never was, the answer may not claim no-candidates: it is "fetching" while the unread one
// is being tried and sources-unreachable otherwise. A new row should set just the fields its
// reason depends on, and the trailing fields have defaults.
INSTANTIATE_TEST_SUITE_P(
    Table, EmptyAnswers,
    ::testing::Values(
        EmptyCase{"NothingFetchedYet",
                  {SourceCase{false, false, 0, {"", ""}, {}}, SourceCase{}},
                  {},
                  false,
                  true,
                  "fetching",
                  "正在获取代理来源（list0.example.test），请稍后再试"},
        EmptyCase{"OneFailedTheOtherStillOnItsWay",
                  {EveryPlaceFailed, SourceCase{false, false, 1, {"超时", ""}, {}}},
                  {},
                  false,
                  true,
                  "fetching",
                  "正在获取代理来源（mirror1.example.test），请稍后再试"},
        EmptyCase{"EveryPlaceOfEverySourceFailed",
                  {EveryPlaceFailed, EveryPlaceFailed},
                  {},
                  false,
                  true,
                  "sources-unreachable",
                  "无法获取代理来源（list0.example.test：无法连接），下次尝试 {next}" + Advice},
        // The proxy is to blame, not the list's host, and the advice is about the proxy.
        EmptyCase{
            "TheFetchProxyCannotBeReached",
            {SourceCase{
                true, true, {}, {"无法连接代理 127.0.0.1:3128", "无法连接代理 127.0.0.1:3128"}, 2}},
            {},
            false,
            true,
            "sources-unreachable",
            "无法获取代理来源（无法连接代理 127.0.0.1:3128），下次尝试 {next}。请检查代理地址"
            "（--fetch-proxy、service.conf 中的 fetch-proxy，或 https_proxy 等环境变量）"
            "是否正确、代理是否在运行；状态页显示正在使用的代理"},
        EmptyCase{"FailedAndTriedAgainOnTheMirror",
                  {SourceCase{true, true, 1, {"无法连接", ""}, {}}, EveryPlaceFailed},
                  {},
                  false,
                  true,
                  "sources-unreachable",
                  "无法获取代理来源（list0.example.test：无法连接），已改用备用地址重试，下次尝试 "
                  "{next}" +
                      Advice},
        EmptyCase{"FailedAndTriedAgainFromTheStart",
                  {SourceCase{true, true, 0, {"", "超时"}, {}}},
                  {},
                  false,
                  true,
                  "sources-unreachable",
                  "无法获取代理来源（mirror0.example.test：超时），正在重试" + Advice},
        EmptyCase{"UnreachableWhileKeptCandidatesAreChecked",
                  {EveryPlaceFailed},
                  CountryProgress{3, 0},
                  true,
                  true,
                  "checking",
                  "这个国家的代理还在检查中，请稍后再试"},
        EmptyCase{"NoneOfTheCountry",
                  {Read, FailedAfterBeingRead},
                  {},
                  false,
                  true,
                  "no-candidates",
                  "代理来源中没有这个国家的候选代理"},
        // The lists that were never read may hold the country: no-candidates would be untrue.
        EmptyCase{"NoneOfTheCountryInTheSourcesRead",
                  {Read, EveryPlaceFailed, EveryPlaceFailed},
                  {},
                  false,
                  true,
                  "sources-unreachable",
                  "有 2 个代理来源一直无法读取（如 list1.example.test：无法连接），"
                  "这个国家的候选代理可能就在其中，下次尝试 {next}" +
                      Advice},
        EmptyCase{"NoneOfTheCountryWhileAnUnreadSourceIsFetched",
                  {Read, SourceCase{true, true, 1, {"无法连接", ""}, {}}},
                  {},
                  false,
                  true,
                  "fetching",
                  "正在获取代理来源（mirror1.example.test），请稍后再试"},
        EmptyCase{"NoSourcesAtAll",
                  {},
                  {},
                  false,
                  true,
                  "no-candidates",
                  "代理来源中没有这个国家的候选代理"},
        EmptyCase{"NoCheckTargetAnswers",
                  {Read},
                  CountryProgress{3, 3},
                  false,
                  false,
                  "cannot-check",
                  "有这个国家的候选代理，但没有检查目标能直接访问（judge.example.test：无法连接），"
                  "无法检查它们是否可用。请用 --check-url 指定一个能访问的检查目标；"
                  "如果你的网络需要代理，请设置 https_proxy 环境变量，或在 service.conf 中写 "
                  "fetch-proxy = 代理地址，检查目标会经它访问"},
        EmptyCase{"NoCheckTargetEvenThroughTheFetchProxy",
                  {Read},
                  CountryProgress{3, 3},
                  false,
                  false,
                  "cannot-check",
                  "有这个国家的候选代理，但没有检查目标能直接或经获取代理访问（judge.example.test："
                  "无法连接），无法检查它们是否可用。请用 --check-url 指定一个能访问的检查目标",
                  true},
        EmptyCase{"ChecksUnderWay",
                  {Read},
                  CountryProgress{3, 0},
                  true,
                  true,
                  "checking",
                  "这个国家的代理还在检查中，请稍后再试"},
        EmptyCase{"SomeStillDueThisRound",
                  {Read},
                  CountryProgress{3, 1},
                  false,
                  true,
                  "checking",
                  "这个国家的代理还在检查中，请稍后再试"},
        // No check can list an https proxy: the answer says so, and never that one is coming.
        EmptyCase{"HttpsWithTheTlsCheckOff",
                  {Read},
                  CountryProgress{3, 3},
                  true,
                  true,
                  "cannot-check-https",
                  "HTTPS 检查已关闭（--check-tls-url none），没有代理能被验证为 https 代理",
                  false,
                  Tls::Off},
        EmptyCase{"HttpsWhileTheTlsTargetFailsThisRound",
                  {SourceCase{false, false, 0, {"", ""}, {}}},
                  {},
                  false,
                  true,
                  "cannot-check-https",
                  "TLS 检查目标本轮未通过直接访问（证书不受信任），无法验证哪些代理能用作 https "
                  "代理。请用 --check-tls-url 指定一个能访问的 HTTPS 目标",
                  false,
                  Tls::Failed},
        EmptyCase{"EveryCandidateChecked",
                  {Read},
                  CountryProgress{3, 0},
                  false,
                  true,
                  "none-found",
                  "这个国家的候选代理都已检查，目前没有可用的"},
        // Most checks never reached a proxy: the network in between is the likely cause.
        EmptyCase{"MostChecksNeverReachedTheProxy",
                  {Read},
                  CountryProgress{3, 0},
                  false,
                  true,
                  "none-found",
                  "这个国家的候选代理都已检查，目前没有可用的。本轮检查的 3 个中有 2 个连不上（连接"
                  "被拒绝或超时）：很可能是所在网络不允许直接连接这些代理（例如只能经公司的代理"
                  "上网；检查总是直接连接代理，不经 fetch-proxy），换用别的代理列表也无济于事",
                  false,
                  Tls::Passed,
                  RoundChecks{3, 2, 0}},
        EmptyCase{"HalfTheChecksNeverReachedTheProxy",
                  {Read},
                  CountryProgress{4, 0},
                  false,
                  true,
                  "none-found",
                  "这个国家的候选代理都已检查，目前没有可用的",
                  false,
                  Tls::Passed,
                  RoundChecks{4, 2, 0}},
        EmptyCase{
            "SomeChecksPutOff",
            {Read},
            CountryProgress{3, 0},
            false,
            true,
            "none-found",
            "这个国家的候选代理都已检查，目前没有可用的。其中 2 个本轮无法判定（没有检查目标经"
            "它们应答），下次刷新时再检查",
            false,
            Tls::Passed,
            RoundChecks{3, 0, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

// A time shown to a person carries its zone.
TEST(ShownClock, CarriesTheZone)
{
    // TZ belongs to the whole process, so the old value is kept and put back for the tests that
    // run later.
    const char* const before = std::getenv("TZ");
    // Copied because setenv may invalidate the pointer getenv returned; after the loop that
    // pointer is only compared with null.
    const std::string saved = before ? before : "";
    const TimePoint t(std::chrono::seconds(1'800'000'000)); // 2027-01-15 08:00:00 UTC
    // A POSIX TZ value counts hours west of UTC, so its sign is the reverse of the one shown:
    // CST-8 is eight hours ahead and turns 08:00 into 16:00, NST+3:30 is behind and gives 04:30.
    // The half hour also checks that minutes of the offset are not dropped.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"UTC0", "08:00 UTC", "2027-01-15 08:00:00 UTC"},
        {"CST-8", "16:00 UTC+08:00", "2027-01-15 16:00:00 UTC+08:00"},
        {"NST+3:30", "04:30 UTC-03:30", "2027-01-15 04:30:00 UTC-03:30"}};
    // tzset has to follow each setenv, or the C library may go on using the zone it read before.
    for (const auto& [zone, clock, dateTime] : cases) {
        ::setenv("TZ", zone, 1);
        ::tzset();
        EXPECT_EQ(shownClock(t), clock) << zone;
        EXPECT_EQ(shownDateTime(t), dateTime) << zone;
    }
    // A variable that was not set is removed again rather than left as an empty one.
    if (before)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

TEST_F(ListSnapshotTest, StatusPageAndJsonCarryTheFigures)
{
    EXPECT_NE(renderStatusPage(snapshot).find("class=\"chart\""), std::string::npos);
    EXPECT_NE(renderStatusPage(snapshot).find("德国 DE"), std::string::npos);
    // The page shown in the window asks for itself again, but not more often than every 30 s.
    EXPECT_NE(renderStatusPage(snapshot).find("<meta http-equiv=\"refresh\" content=\"30\">"),
              std::string::npos);
    // The page has to work without any script; the refresh above is done by the meta element
    // alone.
    EXPECT_EQ(renderStatusPage(snapshot).find("<script"), std::string::npos);
    // The counts match the fixture: three German http proxies and one socks5. https is 0 because
    // none of them has a passed TLS check.
    EXPECT_NE(renderStatusJson(snapshot).find(
                  "\"DE\":{\"http\":3,\"https\":0,\"socks4\":0,\"socks5\":1}"),
              std::string::npos)
        << renderStatusJson(snapshot);
}

// The status page is public; a source's URL may carry a key in its query or its user part.
TEST_F(ListSnapshotTest, StatusShowsSourcesWithoutTheirKeys)
{
    ServiceStatus status;
    SourceRecord source;
    // Holds a secret or a needless part in each place a URL can: user and password, a key
    // parameter and a fragment. The host with its port, the path and the harmless parameter must
    // survive.
    source.url = "https://bob:pw@lists.example:8443/p/http.txt?key=s3cret&protocol=http#top";
    status.sources.push_back(source);
    // No proxies are needed: the sources are shown from the status alone.
    const ListSnapshot withSource({}, snapshot.generatedAt(), status);
    const std::string page = renderStatusPage(withSource);
    const std::string json = renderStatusJson(withSource);
    // The page escapes the ampersand as HTML requires, while the JSON below keeps it as it is. In
    // both the key's name stays and only its value is replaced.
    EXPECT_NE(page.find("lists.example:8443/p/http.txt?key=…&amp;protocol=http"), std::string::npos)
        << page;
    EXPECT_NE(json.find("lists.example:8443/p/http.txt?key=…&protocol=http"), std::string::npos)
        << json;
    for (const std::string& shown : {page, json}) {
        for (const char* hidden : {"s3cret", "bob", "pw@", "#top"})
            EXPECT_EQ(shown.find(hidden), std::string::npos) << hidden;
    }
}

struct AddressCase
{
    const char* name;
    const char* url;
    // The expected text has no scheme; a secret's value appears as a single ellipsis character.
    const char* shown;
};

void PrintTo(const AddressCase& c, std::ostream* os)
{
    *os << c.name;
}

class ShownSourceAddressTest : public ::testing::TestWithParam<AddressCase>
{
};

// Two sources on one host differ in their port, path or query: each is shown as far as it
// differs, every secret left out.
TEST_P(ShownSourceAddressTest, TellsSourcesOnOneHostApart)
{
    EXPECT_EQ(shownSourceAddress(GetParam().url), GetParam().shown);
}

// Parameters are recognized as secret by name regardless of case and of words around it, as
// apiKey, access_token and Password show, while page, request, protocol and country keep their
// values. An at sign after the first slash belongs to the path and is not taken for the end of a
// user part. The host ends at the question mark when there is no path, and IPv6 brackets stay so
// that the port can be told from the address.
INSTANTIATE_TEST_SUITE_P(
    Urls, ShownSourceAddressTest,
    ::testing::Values(
        AddressCase{"Plain", "https://h.example/a/b.txt", "h.example/a/b.txt"},
        AddressCase{"Ipv6WithPort", "http://[::1]:81/l.txt?x=1", "[::1]:81/l.txt?x=1"},
        AddressCase{"QueryWithoutPath", "https://h.example?token=1", "h.example?token=…"},
        AddressCase{"OneApiTwoProtocols",
                    "https://api.example/v2/?request=displayproxies&protocol=socks4&country=all",
                    "api.example/v2/?request=displayproxies&protocol=socks4&country=all"},
        AddressCase{"SecretsOfEveryName",
                    "https://h.example/l?apiKey=1&access_token=2&Password=3&sig=4&page=2",
                    "h.example/l?apiKey=…&access_token=…&Password=…&sig=…&page=2"},
        AddressCase{"AtInPathKept", "http://h.example/@me/l.txt", "h.example/@me/l.txt"}),
    [](const auto& info) { return std::string(info.param.name); });

// An http proxy is listed as https only on a verified TLS answer through it, and one whose plain
// answers were made up as https alone.
TEST(ListSnapshotHttps, OnlyAVerifiedTunnelMakesAnHttpProxyAnHttpsOne)
{
    struct Row
    {
        const char* address;
        TlsResult tls;
        // Takes the proxy off the http list, whatever its TLS result.
        bool plainForged;
        bool http, https;
    };
    // Each proxy is of type Http, so a place in the https list can come only from its TLS result.
    // Passed is the one result that gives it; Tampered counts no more than Failed or NotChecked.
    // The last row fails both conditions and must appear in neither list.
    const Row rows[] = {
        {"127.0.0.2", TlsResult::Passed, false, true, true},
        {"127.0.0.3", TlsResult::Failed, false, true, false},
        {"127.0.0.4", TlsResult::NotChecked, false, true, false},
        {"127.0.0.5", TlsResult::Tampered, false, true, false},
        {"127.0.0.6", TlsResult::Passed, true, false, true},
        {"127.0.0.7", TlsResult::NotChecked, true, false, false},
    };
    std::vector<WorkingProxy> working;
    for (const Row& row : rows) {
        WorkingProxy p = proxy(row.address, 8080, "DE", ProxyType::Http, 100, Anonymity::Elite);
        p.tls = row.tls;
        p.plainForged = row.plainForged;
        working.push_back(p);
    }
    const ListSnapshot snapshot(working, Clock::TimePoint{}, ServiceStatus{});
    const auto listed = [&](ProxyType type, const std::string& address) {
        const std::string body = snapshot.answer(ListQuery{"DE", type, {}, {}});
        return body.find("\n" + address + ":8080\n") != std::string::npos;
    };
    for (const Row& row : rows) {
        EXPECT_EQ(listed(ProxyType::Http, row.address), row.http) << row.address;
        EXPECT_EQ(listed(ProxyType::ConnectTunnel, row.address), row.https) << row.address;
    }
}

TEST_F(ListSnapshotTest, ListFilesCoverEveryTypeForTheTableAndEveryCountryWithEntries)
{
    testing::TempDir dir;
    ListFileWriter(dir.path()).write(snapshot);
    // A file with entries is the answer with the verified count as a second comment line.
    const auto withCount = [](const std::string& answer) {
        // Position just past the first newline, where the extra line goes in. The count is 0
        // although DE has three entries, so it is not the number of entries in the file.
        const std::size_t lineEnd = answer.find('\n') + 1;
        return answer.substr(0, lineEnd) + "# verified=0\n" + answer.substr(lineEnd);
    };
    EXPECT_EQ(readFile(dir.path() / "http" / "DE.txt"), withCount(answer("DE")));
    EXPECT_EQ(readFile(dir.path() / "socks5" / "DE.txt"),
              withCount(answer("DE", ProxyType::Socks5)));
    // In the window's table without entries: the comment line alone, never a missing file.
    EXPECT_EQ(readFile(dir.path() / "socks4" / "CN.txt"), answer("CN", ProxyType::Socks4));
    // Both the type and the country are without entries here, and the file must still exist.
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "https" / "GB.txt"));
    EXPECT_EQ(readFile(dir.path() / "http" / "NL.txt"), withCount(answer("NL")));
    // NO is neither in the table nor in the snapshot, so it gets no file.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "http" / "NO.txt"));
    // Nothing but the lists is left behind.
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path()))
        if (entry.is_regular_file()) {
            ++files;
            EXPECT_EQ(entry.path().extension(), ".txt") << entry.path();
            // A leading dot would mean a temporary file that was not renamed or removed.
            EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
        }
    // Four types times twelve countries makes 48. NL has only an http proxy but still gets a file
    // for each type.
    EXPECT_EQ(files, 4u * 12u); // the table's 11 countries and NL
}

// A list file is rewritten only when its entries changed, and then replaced, never written over:
// a reader that holds the old file (a hard link stands in for it) keeps the old bytes.
TEST_F(ListSnapshotTest, ListFilesAreReplacedOnlyWhenTheirEntriesChange)
{
    testing::TempDir dir;
    const auto de = dir.path() / "http" / "DE.txt";
    ListFileWriter writer(dir.path());
    // write() returns how many files it wrote; in an empty folder that is all 48.
    EXPECT_EQ(writer.write(snapshot), 4u * 12u);
    const std::string before = readFile(de);
    // Both names now refer to the same file on disk. Writing into DE.txt would change held.txt as
    // well, while renaming a new file over DE.txt leaves it alone.
    std::filesystem::create_hard_link(de, dir.path() / "held.txt");

    const auto later = snapshot.generatedAt() + 1min;
    // The same five proxies in another order and one minute later. Once sorted the entries are
    // equal, so only the generated time in the comment line differs.
    const ListSnapshot same(
        {proxy("127.0.0.9", 80, "DE", ProxyType::Http, 50, Anonymity::Transparent),
         proxy("127.0.0.2", 3128, "DE", ProxyType::Http, 120, Anonymity::Elite),
         proxy("127.0.0.3", 8080, "DE", ProxyType::Http, 300, Anonymity::Anonymous),
         proxy("127.0.0.4", 1080, "DE", ProxyType::Socks5, 80, Anonymity::Elite),
         proxy("127.0.0.5", 8080, "NL", ProxyType::Http, 10, Anonymity::Elite)},
        later, ServiceStatus{});
    // A new time alone is no reason to write, so the file keeps its old generated line, as the
    // comparison with the earlier bytes confirms.
    EXPECT_EQ(writer.write(same), 0u);
    // A new writer remembers nothing of earlier calls, so it can return 0 only by comparing with
    // what the folder holds.
    EXPECT_EQ(ListFileWriter(dir.path()).write(same), 0u) << "after a restart, as on disk";
    EXPECT_EQ(readFile(de), before);

    // Two German http proxies are gone while the socks5 and Dutch entries stay, so exactly one
    // file, http/DE.txt, has to be replaced.
    const ListSnapshot changed(
        {proxy("127.0.0.9", 80, "DE", ProxyType::Http, 50, Anonymity::Transparent),
         proxy("127.0.0.4", 1080, "DE", ProxyType::Socks5, 80, Anonymity::Elite),
         proxy("127.0.0.5", 8080, "NL", ProxyType::Http, 10, Anonymity::Elite)},
        later, ServiceStatus{});
    EXPECT_EQ(writer.write(changed), 1u);
    EXPECT_EQ(readFile(de), changed.body("DE", ProxyType::Http));
    EXPECT_EQ(readFile(dir.path() / "held.txt"), before);
}

// Links planted in the lists folder never carry a list outside it.
TEST_F(ListSnapshotTest, PlantedLinksNeverRedirectAListFile)
{
    testing::TempDir dir;
    const auto lists = dir.path() / "lists";
    const auto outside = dir.path() / "outside.txt";
    const auto elsewhere = dir.path() / "elsewhere";
    std::filesystem::create_directories(lists / "http");
    std::filesystem::create_directories(elsewhere);
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the links are made.
    std::ofstream(outside) << "keep me\n";
    // A hidden name of the kind a temporary file for JP.txt could have. A writer that opened it
    // and followed the link would overwrite outside.txt.
    std::filesystem::create_symlink(outside, lists / "http" / ".JP.txt.tmp");
    std::filesystem::create_symlink(outside, lists / "http" / "DE.txt");
    // Here the whole type folder is a link. Files created below it would land in elsewhere, which
    // is why it is refused and not replaced.
    std::filesystem::create_directory_symlink(elsewhere, lists / "socks4");

    try {
        ListFileWriter(lists).write(snapshot);
        // Records a failure without throwing, so the catch below does not swallow it and the
        // remaining checks still run.
        ADD_FAILURE() << "a linked type folder was accepted";
    } catch (const std::runtime_error& e) {
        // The message has to name the folder at fault, so that whoever reads it knows which one to
        // repair.
        EXPECT_NE(std::string(e.what()).find("socks4"), std::string::npos) << e.what();
    }
    EXPECT_EQ(readFile(outside), "keep me\n");
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    // The links themselves gave way to the lists, and the other types were written.
    EXPECT_FALSE(std::filesystem::is_symlink(lists / "http" / "DE.txt"));
    EXPECT_EQ(readFile(lists / "http" / "DE.txt"), snapshot.body("DE", ProxyType::Http));
    EXPECT_EQ(readFile(lists / "http" / "JP.txt"), answer("JP"));
    EXPECT_EQ(readFile(lists / "socks5" / "DE.txt"), snapshot.body("DE", ProxyType::Socks5));
}

struct FolderCase
{
    const char* name;
    // Runs on a fresh folder of mode 0755 and makes the one change the row is about.
    std::function<void(const std::filesystem::path&)> change;
    bool refused;
    bool needsRoot = false;
};

void PrintTo(const FolderCase& c, std::ostream* os)
{
    *os << c.name;
}

// Uses WithParamInterface because ListSnapshotTest already derives from testing::Test;
// TestWithParam would bring in that base a second time.
class ListsFolderTest : public ListSnapshotTest, public ::testing::WithParamInterface<FolderCase>
{
};

// Another user who may write into the lists folder could plant files or links there.
TEST_P(ListsFolderTest, RefusedUnlessOnlyTheServiceUserAndGroupMayWrite)
{
    const FolderCase& c = GetParam();
    if (c.needsRoot && ::geteuid() != 0)
        GTEST_SKIP() << "giving a folder to another user needs root";
    testing::TempDir dir;
    // A folder inside the temporary one, so the change of owner or mode does not touch the
    // temporary folder itself.
    const auto lists = dir.path() / "lists";
    std::filesystem::create_directories(lists);
    // Set explicitly because create_directories is subject to the umask: with a umask of 002 the
    // folder would start as 0775 and already be writable by the group.
    std::filesystem::permissions(lists, std::filesystem::perms(0755));
    c.change(lists);
    if (c.refused) {
        EXPECT_THROW(checkListsDir(lists), std::runtime_error);
        // The writer must refuse on its own, without relying on the caller to have run
        // checkListsDir first, and before it creates anything, as the empty folder shows.
        EXPECT_THROW(ListFileWriter(lists).write(snapshot), std::runtime_error);
        EXPECT_TRUE(std::filesystem::is_empty(lists));
    } else {
        EXPECT_NO_THROW(checkListsDir(lists));
        EXPECT_EQ(ListFileWriter(lists).write(snapshot), 4u * 12u);
    }
}

// Group write access is accepted, write access for others is not. The row with another owner runs
// only as root, who could write there regardless, so its refusal has to come from looking at the
// owner and not from a failed write.
INSTANTIATE_TEST_SUITE_P(
    Folders, ListsFolderTest,
    ::testing::Values(
        FolderCase{"WritableByOthers",
                   [](const auto& d) {
                       // Adds the one bit to what is there, so 0755 becomes 0757 and nothing else
                       // about the folder changes.
                       std::filesystem::permissions(d, std::filesystem::perms::others_write,
                                                    std::filesystem::perm_options::add);
                   },
                   true},
        FolderCase{"OwnedByAnotherUser",
                   [](const auto& d) { EXPECT_EQ(::chown(d.c_str(), 65534, 65534), 0); }, true,
                   true},
        FolderCase{"WritableByGroup",
                   [](const auto& d) {
                       // 0755 becomes 0775, with the owner unchanged.
                       std::filesystem::permissions(d, std::filesystem::perms::group_write,
                                                    std::filesystem::perm_options::add);
                   },
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tessivar::service
