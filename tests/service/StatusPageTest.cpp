// The status page and status.json with texts from outside: a source's URL and its last error
// come from whoever runs the source, and must land as text, never as markup or broken JSON.

#include "StatusPage.h"

#include "ListSnapshot.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

namespace tessivar::service {
namespace {

struct HostileCase
{
    const char* name;
    std::string url;
    std::string error;
};

void PrintTo(const HostileCase& c, std::ostream* os)
{
    *os << c.name;
}

class StatusPageHostileTexts : public ::testing::TestWithParam<HostileCase>
{
};

TEST_P(StatusPageHostileTexts, LandAsTextInThePageAndTheJson)
{
    const HostileCase& c = GetParam();
    ServiceStatus status;
    SourceRecord source;
    source.id = 1;
    source.url = c.url;
    source.lastError = c.error;
    status.sources.push_back(source);
    const ListSnapshot snapshot({}, Clock::TimePoint(std::chrono::seconds(1'800'000'000)), status);

    const std::string& page = snapshot.statusPage();
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("<img"), std::string::npos);
    for (const std::string& text : {c.url, c.error}) {
        if (text.find_first_of("<>\"&") != std::string::npos) {
            EXPECT_EQ(page.find(text), std::string::npos) << "unescaped in the page: " << text;
        }
    }

    nlohmann::json json;
    ASSERT_NO_THROW(json = nlohmann::json::parse(snapshot.statusJson())) << snapshot.statusJson();
    ASSERT_EQ(json["sources"].size(), 1u);
    EXPECT_EQ(json["sources"][0]["error"], c.error);
    EXPECT_TRUE(json["sources"][0]["url"].is_string());
}

const HostileCase HostileCases[] = {
    {"MarkupInTheError", "http://127.0.0.1:1/list.txt", "<script>alert(1)</script> & more"},
    {"AttributeBreakoutInTheUrl", "http://127.0.0.1:1/\"><img src=x onerror=alert(1)>.txt",
     "refused"},
    {"BackslashesAndQuotesInTheError", "http://127.0.0.1:1/a\\b.txt",
     "C:\\lists\\new \"quoted\" \\u0041"},
    {"ControlCharactersInTheError", "http://127.0.0.1:1/list.txt", "line\nbreak\ttab\x01\x1f end"},
};

INSTANTIATE_TEST_SUITE_P(Table, StatusPageHostileTexts, ::testing::ValuesIn(HostileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each source's own facts, and why it is fetched only once a day when it is.
struct StaleSourceCase
{
    const char* name;
    std::chrono::hours unchangedFor;
    unsigned roundsWithoutWorking;
    std::string said; // empty: not stale, and nothing said
};

void PrintTo(const StaleSourceCase& c, std::ostream* os)
{
    *os << c.name;
}

class StatusPageStaleSources : public ::testing::TestWithParam<StaleSourceCase>
{
};

TEST_P(StatusPageStaleSources, SayWhyInBothForms)
{
    const StaleSourceCase& c = GetParam();
    const Clock::TimePoint now(std::chrono::seconds(1'800'000'000));
    ServiceStatus status;
    SourceRecord source;
    source.id = 1;
    source.url = "http://127.0.0.1:1/list.txt";
    source.lastSuccess = now;
    source.contentChanged = now - c.unchangedFor;
    source.candidateCount = 12;
    source.roundWorking = 3;
    source.roundsWithoutWorking = c.roundsWithoutWorking;
    status.sources.push_back(source);
    const ListSnapshot snapshot({}, now, status);

    const nlohmann::json json = nlohmann::json::parse(snapshot.statusJson());
    const auto& shown = json["sources"][0];
    EXPECT_EQ(shown["candidates"], 12);
    EXPECT_EQ(shown["roundWorking"], 3);
    EXPECT_EQ(shown["roundsWithoutWorking"], c.roundsWithoutWorking);
    EXPECT_TRUE(shown["contentChanged"].is_string()) << shown.dump();
    if (c.said.empty()) {
        EXPECT_TRUE(shown["stale"].is_null()) << shown.dump();
        EXPECT_EQ(snapshot.statusPage().find("已过时"), std::string::npos);
    } else {
        EXPECT_EQ(shown["stale"], c.said);
        EXPECT_NE(snapshot.statusPage().find(c.said), std::string::npos);
    }
}

const StaleSourceCase StaleSourceCases[] = {
    {"Fresh", std::chrono::hours(7 * 24 - 1), 9, ""},
    {"Unchanged", std::chrono::hours(7 * 24), 0,
     "已过时：候选 7 天以上没有变化，改为每 24 小时获取一次"},
    {"Unproductive", std::chrono::hours(1), 12,
     "已过时：连续 12 轮没有一个候选可用，改为每 24 小时获取一次"},
};

INSTANTIATE_TEST_SUITE_P(Table, StatusPageStaleSources, ::testing::ValuesIn(StaleSourceCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tessivar::service
