// When writes that failed for want of room are tried again.

#include "WriteTrouble.h"

#include "ServiceLimits.h"

#include <gtest/gtest.h>

namespace tessivar::service {
namespace {

using namespace std::chrono_literals;

TEST(WriteTroubleTest, OnlyARetryThatFailsPutsTheNextOneOff)
{
    WriteTrouble trouble;
    const Clock::Monotonic t0{};
    EXPECT_TRUE(trouble.failed("full", t0));
    // Writes that did not wait for the retry fail in the same minute: the retry stays.
    EXPECT_FALSE(trouble.failed("full", t0));
    EXPECT_FALSE(trouble.failed("still full", t0 + limits::StoreRetryFirst / 2));
    EXPECT_EQ(trouble.problem, "still full");
    EXPECT_FALSE(trouble.mayTry(t0 + limits::StoreRetryFirst - 1ms));
    ASSERT_TRUE(trouble.mayTry(t0 + limits::StoreRetryFirst));

    // The retry fails: the wait doubles from there.
    const Clock::Monotonic t1 = t0 + limits::StoreRetryFirst;
    EXPECT_FALSE(trouble.failed("full", t1));
    EXPECT_FALSE(trouble.mayTry(t1 + 2 * limits::StoreRetryFirst - 1ms));
    EXPECT_TRUE(trouble.mayTry(t1 + 2 * limits::StoreRetryFirst));

    EXPECT_TRUE(trouble.written());
    EXPECT_FALSE(trouble.written()) << "only the first write after failures ends them";
    EXPECT_TRUE(trouble.mayTry(t1));
    EXPECT_TRUE(trouble.failed("full", t1)) << "a new run of failures starts from the first wait";
    EXPECT_TRUE(trouble.mayTry(t1 + limits::StoreRetryFirst));
}

TEST(WriteTroubleTest, TheWaitStopsGrowingAtItsBound)
{
    WriteTrouble trouble;
    Clock::Monotonic now{};
    for (int retry = 0; retry < 40; ++retry) {
        trouble.failed("full", now);
        now = *trouble.retryAt;
    }
    EXPECT_EQ(trouble.backoff, limits::StoreRetryMost);
}

} // namespace
} // namespace tessivar::service
