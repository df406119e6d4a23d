#include "TargetHealth.h"

#include "ServiceLimits.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::service {
namespace {

using namespace std::chrono_literals;

// A target whose probes the test ends by hand, on a clock the test moves.
class TargetHealthTest : public ::testing::Test
{
protected:
    // What one check that asked was told; nothing while it waits.
    std::optional<bool>& ask(Clock::Monotonic since)
    {
        answers.push_back(std::make_unique<std::optional<bool>>());
        std::optional<bool>* answer = answers.back().get();
        health.ask(since, [answer](bool healthy) { *answer = healthy; });
        return *answer;
    }

    void endProbe(bool healthy)
    {
        ASSERT_FALSE(probes.empty()) << "no probe is under way";
        auto ended = std::move(probes.front());
        probes.erase(probes.begin());
        ended(healthy, healthy ? "" : "超时未应答");
    }

    Clock::Monotonic start{std::chrono::hours(1)};
    Clock::Monotonic now = start;
    std::vector<TargetHealth::ProbeEnded> probes; // under way, oldest first
    int probesStarted = 0;
    std::vector<std::string> logged;
    std::vector<std::unique_ptr<std::optional<bool>>> answers;
    TargetHealth health{true, "检查目标 http://127.0.0.2/judge",
                        [this](TargetHealth::ProbeEnded ended) {
                            ++probesStarted;
                            probes.push_back(std::move(ended));
                        },
                        [this] { return now; },
                        [this](const std::string& line) { logged.push_back(line); }};
};

// Checks that failed up to a probe interval before a probe started share its answer; one that
// failed later waits for the next probe, which starts when this one ends.
TEST_F(TargetHealthTest, AProbeAnswersTheChecksOfItsIntervalAndLaterOnesWaitForTheNext)
{
    health.newRound(true);
    std::optional<bool>& first = ask(start);
    ASSERT_EQ(probesStarted, 1);
    now = start + 10ms;
    std::optional<bool>& withinInterval = ask(start + limits::JudgeProbeInterval);
    std::optional<bool>& afterIt = ask(start + limits::JudgeProbeInterval + 1ms);
    EXPECT_EQ(probesStarted, 1) << "one request at a time";

    endProbe(true);
    EXPECT_EQ(first, std::optional<bool>(true));
    EXPECT_EQ(withinInterval, std::optional<bool>(true));
    EXPECT_FALSE(afterIt.has_value()) << "answered by a probe that started before it failed";
    ASSERT_EQ(probesStarted, 2);
    endProbe(true);
    EXPECT_EQ(afterIt, std::optional<bool>(true));
    EXPECT_TRUE(logged.empty());
}

TEST_F(TargetHealthTest, AFailedProbeDropsTheTargetForTheRestOfTheRoundOnly)
{
    health.newRound(true);
    std::optional<bool>& failed = ask(start);
    endProbe(false);
    EXPECT_EQ(failed, std::optional<bool>(false));
    EXPECT_FALSE(health.healthy());
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged.front().find("超时未应答"), std::string::npos) << logged.front();

    EXPECT_EQ(ask(start + 1h), std::optional<bool>(false)) << "not asked again this round";
    EXPECT_EQ(probesStarted, 1);

    health.newRound(true);
    EXPECT_TRUE(health.healthy());
    EXPECT_FALSE(ask(start + 1h).has_value());
    EXPECT_EQ(probesStarted, 2);
}

// A probe that was under way when a new round began speaks for the old round: its failure does
// not drop the target the new profile found answering.
TEST_F(TargetHealthTest, AProbeOfAnEarlierRoundChangesNothing)
{
    health.newRound(true);
    std::optional<bool>& waiting = ask(start);
    health.newRound(true);
    endProbe(false);
    EXPECT_EQ(waiting, std::optional<bool>(false));
    EXPECT_TRUE(health.healthy());
    EXPECT_TRUE(logged.empty());
}

} // namespace
} // namespace tessivar::service
