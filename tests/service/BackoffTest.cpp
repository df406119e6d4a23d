/*
 * A table of cases checks doubledWait, which starts from a first wait, doubles it for each failure
 * after the first and never exceeds a given most.
 */
#include "Backoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>

namespace tessivar::service {
namespace {

using namespace std::chrono_literals;

struct WaitCase
{
    const char* name;
    std::chrono::seconds first;
    unsigned failuresInRow;
    std::chrono::seconds most;
    std::chrono::seconds wait;
};

void PrintTo(const WaitCase& c, std::ostream* os)
{
    *os << c.name;
}

class DoubledWait : public ::testing::TestWithParam<WaitCase>
{
};

TEST_P(DoubledWait, DoublesPerFailureUpToTheMost)
{
    const WaitCase& c = GetParam();
    EXPECT_EQ(doubledWait(c.first, c.failuresInRow, c.most).count(), c.wait.count());
}

// Four failures mean three doublings, 60 * 8 = 480 seconds. Six would give 60 * 32 = 1920, so the
// answer is the cap of 1800. The cap also wins over the first wait, as 10 does over 60.
INSTANTIATE_TEST_SUITE_P(
    Table, DoubledWait,
    ::testing::Values(WaitCase{"NoFailureYet", 60s, 0, 1800s, 60s},
                      WaitCase{"FirstFailure", 60s, 1, 1800s, 60s},
                      WaitCase{"FourthFailure", 60s, 4, 1800s, 480s},
                      WaitCase{"JustPastTheMost", 60s, 6, 1800s, 1800s},
                      // Far more doublings than the wait has bits: it stays at the most.
                      WaitCase{"EndlessFailures", 60s, 4'000'000'000u, 1800s, 1800s},
                      WaitCase{"MostBelowTheFirst", 60s, 3, 10s, 10s}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tessivar::service
