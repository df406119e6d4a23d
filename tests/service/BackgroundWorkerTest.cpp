#include "BackgroundWorker.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace tessivar::service {
namespace {

// While one job runs, the ones posted wait; they then run the lowest rank first and, among equal
// ranks, in the order they came: a short list posted behind long ones and a count is read first.
TEST(BackgroundWorkerTest, RunsWaitingJobsLowestRankFirstThenInTheOrderPosted)
{
    std::promise<void> release;
    std::vector<std::string> order; // written by the worker's thread only
    BackgroundWorker worker(nullptr);
    auto running = worker.post([gate = release.get_future().share()] { gate.wait(); });

    const struct
    {
        const char* name;
        std::size_t rank;
    } posted[] = {{"count", std::numeric_limits<std::size_t>::max()},
                  {"long list", 2'700'000},
                  {"other long list", 2'700'000},
                  {"short list", 120},
                  {"empty list", 0}};
    std::vector<std::future<void>> done;
    for (const auto& job : posted)
        done.push_back(worker.post([&order, name = job.name] { order.push_back(name); }, job.rank));
    release.set_value();
    running.get();
    for (auto& d : done)
        d.get();
    EXPECT_EQ(order, (std::vector<std::string>{"empty list", "short list", "long list",
                                               "other long list", "count"}));
}

} // namespace
} // namespace tessivar::service
