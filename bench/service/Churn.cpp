// A week of churn: the real engine and store (on disk, in a fresh folder) against a simulated
// network and a clock that jumps a refresh at the end of each round. One source answers every
// fetch with CHURN new candidates and one working proxy of its own; another lists the same 5,000
// candidates, 200 of which work. Every check ends at once. At the end of each simulated day it
// prints the candidates stored, the state's size on disk, the median and the longest round's time
// (the median, as the machine may be shared), and the peak memory that day.
//
// Usage: tessivar-bench-churn [DAYS] [CHURN]   (defaults: 7, 20000)

#include "Clock.h"
#include "EngineNetwork.h"
#include "ServiceEngine.h"
#include "ServiceLimits.h"
#include "Store.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace tessivar::service;
using Steady = std::chrono::steady_clock;

// These URLs only tell the two sources apart in SimulatedNetwork::fetch; nothing is contacted.
constexpr const char* ChurnUrl = "http://127.0.0.1:1/churn.txt";
constexpr const char* SteadyUrl = "http://127.0.0.1:1/steady.txt";
constexpr std::size_t SteadyCandidates = 5000;
constexpr std::size_t SteadyWorking = 200;

// Both readings come from one counter, so wall time and monotonic time jump together; the
// monotonic one starts at 100,000,000 seconds. The counter is atomic because the main thread
// advances it while the engine runs on its own thread.
class JumpingClock final : public Clock
{
public:
    TimePoint now() const override { return TimePoint(std::chrono::seconds(m_seconds.load())); }
    Monotonic monotonicNow() const override
    {
        return Monotonic(std::chrono::seconds(m_seconds.load() - 1'700'000'000));
    }
    void advance(std::chrono::seconds by) { m_seconds += by.count(); }

private:
    std::atomic<std::int64_t> m_seconds{1'800'000'000};
};

std::string address(std::size_t n)
{
    return "127." + std::to_string(n >> 16 & 255) + '.' + std::to_string(n >> 8 & 255) + '.' +
           std::to_string(n & 255);
}

// Answers on the engine's thread, at the next turn, as the real network does.
class SimulatedNetwork final : public EngineNetwork
{
public:
    explicit SimulatedNetwork(std::size_t churn) : m_churn(churn) {}

    void fetch(const SourceRequest& request, SourceFetcher::Done done) override
    {
        SourceResult result;
        result.status = SourceResult::Status::Fetched;
        result.httpStatus = 200;
        if (request.url == ChurnUrl) {
            result.body = address(1) + ":8080\n"; // its one working proxy, in every answer
            for (std::size_t i = 0; i < m_churn; ++i)
                result.body += address(0x100000 + m_next++ % 0xe00000) + ":3128\n";
        } else {
            for (std::size_t i = 0; i < SteadyCandidates; ++i)
                result.body += address(0x10000 + i) + ":3128\n";
        }
        // The answer is only queued here; runOnce delivers it on a later turn, so the callback
        // never runs inside the engine's own call.
        m_ready.emplace_back(
            [done = std::move(done), result = std::move(result)] { done(result); });
    }
    void profileTarget(std::function<void(TargetProfile)> done) override
    {
        TargetProfile profile;
        profile.judges = {JudgeProfile{"http://127.0.0.1:1/judge",
                                       true,
                                       "127.0.0.1",
                                       JudgeFormat::Echo,
                                       true,
                                       true,
                                       false,
                                       {}}};
        m_ready.emplace_back([done = std::move(done), profile] { done(profile); });
    }
    void setProfile(TargetProfile) override {}
    void check(const Candidate& candidate, ProxyChecker::Done done, Priority) override
    {
        const std::string& a = candidate.address;
        const bool works = a == address(1) ||
                           (a.rfind("127.1.0.", 0) == 0 && std::stoul(a.substr(8)) < SteadyWorking);
        CheckOutcome outcome{
            candidate, works, {}, {}, {}, Anonymity::Elite, works ? "" : "refused"};
        if (works) {
            outcome.readyToSendTime = std::chrono::milliseconds(50);
            outcome.totalTime = std::chrono::milliseconds(100);
            outcome.exitAddress = candidate.address;
            outcome.exitVerified = true;
        }
        m_ready.emplace_back([done = std::move(done), outcome] { done(outcome); });
    }
    void runOnce(std::chrono::milliseconds wait) override
    {
        // Queued answers are delivered without waiting. Only an empty queue sleeps, until a wakeup
        // or the end of the wait; several wakeups before that count as one.
        if (m_ready.empty()) {
            std::unique_lock lock(m_mutex);
            m_woken.wait_for(lock, wait, [this] { return m_wakeups > 0; });
            m_wakeups = 0;
            return;
        }
        // The batch is moved out first, because a callback may queue further work: that lands in
        // m_ready for the next turn and leaves this loop's iterators valid.
        auto ready = std::move(m_ready);
        m_ready.clear();
        for (auto& run : ready)
            run();
    }
    void wakeup() override
    {
        std::lock_guard lock(m_mutex);
        // Counted under the lock, so a wakeup that comes before runOnce starts to wait is still
        // seen there.
        ++m_wakeups;
        m_woken.notify_all();
    }

private:
    std::size_t m_churn;
    std::size_t m_next = 0;
    // Has no lock: it belongs to the thread that runs the engine, and the main thread calls only
    // wakeup() while that one is running.
    std::deque<std::function<void()>> m_ready;
    std::mutex m_mutex;
    std::condition_variable m_woken;
    int m_wakeups = 0;
};

// VmHWM is the peak resident size in kB, so a value of 204800 is returned as 200. Without that
// line the result is 0.
double peakMib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtod(line.c_str() + 6, nullptr) / 1024;
    return 0;
}

void resetPeak()
{
    // Writing 5 makes Linux reset the peak to the current resident size, so each day's figure
    // stands alone. The temporary stream is flushed and closed at the end of the statement.
    std::ofstream("/proc/self/clear_refs") << "5";
}

} // namespace

int main(int argc, char** argv)
{
    const int days = argc > 1 ? std::atoi(argv[1]) : 7;
    const std::size_t churn = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20'000;
    EngineSettings settings;
    settings.sources = {SourceSpec{ChurnUrl, ProxyType::Http},
                        SourceSpec{SteadyUrl, ProxyType::Http}};
    settings.allowPrivateAddresses = true;
    settings.version = "bench";
    const auto refresh = std::chrono::duration_cast<std::chrono::seconds>(settings.refresh);
    // Whole rounds only: a refresh of 30 minutes would give 48.
    const int roundsADay = static_cast<int>(std::chrono::hours(24) / refresh);

    const auto folder =
        std::filesystem::temp_directory_path() / ("tessivar-churn-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto file = folder / "state.sqlite3";
    {
        // This scope closes the store and the reader before the folder is removed.
        Store store(file);
        SimulatedNetwork network(churn);
        JumpingClock clock;
        std::mutex mutex;
        std::condition_variable roundEnded;
        int rounds = 0;
        EngineHooks hooks;
        hooks.log = [&](const std::string& line) {
            // Rounds are counted by this piece of the engine's log text. If its wording changes,
            // the count stands still and the main loop waits forever.
            if (line.find(" 轮：") == std::string::npos)
                return;
            std::lock_guard lock(mutex);
            ++rounds;
            roundEnded.notify_all();
        };
        ServiceEngine engine(settings, network, store, clock, hooks);
        std::thread thread([&] { engine.run(); });
        StoreReader reader(file);

        std::printf("churn: %zu new candidates a fetch, refresh %lld min, %d rounds a day\n", churn,
                    static_cast<long long>(refresh.count() / 60), roundsADay);
        std::printf("day  candidates  state MiB  median round s  longest round s  peak MiB\n");
        resetPeak();
        std::vector<double> times;
        for (int round = 1; round <= days * roundsADay; ++round) {
            const auto started = Steady::now();
            {
                std::unique_lock lock(mutex);
                // The count may already have reached this round before the wait begins, hence the
                // comparison instead of a bare wait for the signal.
                roundEnded.wait(lock, [&] { return rounds >= round; });
            }
            const double took = std::chrono::duration<double>(Steady::now() - started).count();
            times.push_back(took);
            if (round % roundsADay == 0) {
                // After sorting, the middle element is the median (the upper one of two for an
                // even count: index 24 of 48) and the last is the longest.
                std::sort(times.begin(), times.end());
                std::uintmax_t bytes = 0;
                // Sums the whole folder, so files that SQLite keeps beside the database count too.
                for (const auto& entry : std::filesystem::directory_iterator(folder))
                    bytes += entry.file_size();
                std::printf("%3d  %10zu  %9.1f  %14.2f  %15.2f  %8.1f\n", round / roundsADay,
                            reader.counts(clock.now()).candidates,
                            static_cast<double>(bytes) / (1 << 20), times[times.size() / 2],
                            times.back(), peakMib());
                std::fflush(stdout);
                resetPeak();
                times.clear();
            }
            // Time moves before the wakeup, so that the woken engine already finds the refresh
            // due.
            clock.advance(refresh);
            network.wakeup();
        }
        // The engine must leave run() before the join can return, and the join must come before
        // the objects it uses are destroyed.
        engine.stop();
        thread.join();
    }
    std::filesystem::remove_all(folder);
    return 0;
}
