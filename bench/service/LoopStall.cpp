// The longest stall of the engine's transfer loop while a fetch of 200,000 candidates is stored.
// The real engine, store (on disk, in a fresh folder) and libcurl network run against a loopback
// source server listing 200,000 addresses in two lists of 100,000 (one source's most). A stall is
// the time between two turns of the transfer loop: the callbacks of one turn plus whatever the
// engine did before the next. Measuring goes on until both lists are stored and a second more.
//
// Prints the longest stall and the goal; exits 1 when the goal is missed.
// Usage: tessivar-bench-loop-stall [CANDIDATES]   (default 200000)

#include "Clock.h"
#include "EngineNetwork.h"
#include "ServiceEngine.h"
#include "ServiceLimits.h"
#include "SourceServer.h"
#include "Store.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>

namespace {

using namespace tessivar::service;
using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds Goal{50};

// Wraps the real network and times the engine's turns around it.
class TimedNetwork final : public EngineNetwork
{
public:
    TimedNetwork(EngineNetwork& inner, std::size_t fetches) : m_inner(inner), m_fetches(fetches) {}

    void setEngine(ServiceEngine& engine) { m_engine = &engine; }
    // Whether every list is in the store; asked on the engine's thread, between turns.
    void setStored(std::function<bool()> stored) { m_allStored = std::move(stored); }

    void fetch(const SourceRequest& request, SourceFetcher::Done done) override
    {
        m_inner.fetch(request, [this, done = std::move(done)](const SourceResult& result) {
            timed([&] { done(result); });
            ++m_fetched;
        });
    }
    void profileTarget(std::function<void(TargetProfile)> done) override
    {
        m_inner.profileTarget([this, done = std::move(done)](TargetProfile p) {
            timed([&] { done(std::move(p)); });
        });
    }
    void setProfile(TargetProfile profile) override { m_inner.setProfile(std::move(profile)); }
    void check(const Candidate& candidate, ProxyChecker::Done done, Priority priority) override
    {
        m_inner.check(
            candidate,
            [this, done = std::move(done)](const CheckOutcome& outcome) {
                timed([&] { done(outcome); });
            },
            priority);
    }

    void runOnce(milliseconds wait) override
    {
        const auto now = Steady::now();
        if (m_lastTurnEnded) {
            const auto stall = m_callbacks + (now - *m_lastTurnEnded);
            ++m_turns;
            if (stall > Goal)
                ++m_overGoal;
            if (stall > m_longest)
                m_longest = std::chrono::duration_cast<milliseconds>(stall);
        }
        if (m_fetched == m_fetches && !m_storedAt && m_allStored())
            m_storedAt = now;
        if (m_storedAt && now - *m_storedAt > std::chrono::seconds(1))
            m_engine->stop();
        m_callbacks = {};
        m_inner.runOnce(wait);
        m_lastTurnEnded = Steady::now();
    }
    void wakeup() override { m_inner.wakeup(); }

    milliseconds longest() const { return m_longest; }
    std::size_t turns() const { return m_turns; }
    std::size_t overGoal() const { return m_overGoal; }
    bool stored() const { return m_storedAt.has_value(); }

private:
    template <typename F> void timed(F&& callback)
    {
        const auto started = Steady::now();
        callback();
        m_callbacks += Steady::now() - started;
    }

    EngineNetwork& m_inner;
    ServiceEngine* m_engine = nullptr;
    std::function<bool()> m_allStored;
    std::size_t m_fetches;
    std::size_t m_fetched = 0;
    std::optional<Steady::time_point> m_lastTurnEnded;
    std::optional<Steady::time_point> m_storedAt;
    Steady::duration m_callbacks{};
    milliseconds m_longest{0};
    std::size_t m_turns = 0;
    std::size_t m_overGoal = 0;
};

std::string addresses(std::size_t first, std::size_t count)
{
    std::string list;
    for (std::size_t i = first; i < first + count; ++i)
        list += "127." + std::to_string(i >> 16 & 255) + '.' + std::to_string(i >> 8 & 255) + '.' +
                std::to_string(i & 255) + ":3128\n";
    return list;
}

} // namespace

int main(int argc, char** argv)
{
    const std::size_t candidates = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200'000;
    // Nothing from the environment may steer a fetch away from loopback.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"})
        ::unsetenv(name);

    tessivar::test::SourceServer server;
    EngineSettings settings;
    for (std::size_t first = 0x10000; first < 0x10000 + candidates;
         first += limits::MaxCandidatesPerSource) {
        const std::string path = "/list" + std::to_string(settings.sources.size()) + ".txt";
        const std::size_t count =
            std::min(limits::MaxCandidatesPerSource, 0x10000 + candidates - first);
        server.setBody(path, addresses(first, count));
        settings.sources.push_back(SourceSpec{server.url(path), ProxyType::Http});
    }
    settings.allowPrivateAddresses = true;
    settings.version = "bench";

    const auto folder = std::filesystem::temp_directory_path() /
                        ("tessivar-loop-stall-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    milliseconds longest{0};
    std::size_t turns = 0;
    std::size_t overGoal = 0;
    bool stored = false;
    {
        Store store(folder / "state.sqlite3");
        // Every candidate refuses the connection at once: the checks keep the loop busy without
        // waiting on anyone.
        CheckSettings checks;
        checks.judgeUrls = {server.url("/judge")};
        checks.connectTimeout = milliseconds(2000);
        checks.timeout = milliseconds(4000);
        FetchSettings fetching;
        fetching.allowPrivateAddresses = true;
        CurlNetwork curl(settings.concurrency + limits::ExtraTransfers, checks, fetching);
        TimedNetwork network(curl, settings.sources.size());
        const SystemClock clock;
        ServiceEngine engine(settings, network, store, clock, EngineHooks{});
        network.setEngine(engine);
        network.setStored([&store, candidates] {
            std::size_t linked = 0;
            for (const SourceRecord& source : store.sources())
                linked += source.lastSuccess ? source.candidateCount : 0;
            return linked == candidates;
        });
        engine.run();
        longest = network.longest();
        turns = network.turns();
        overGoal = network.overGoal();
        stored = network.stored() && store.counts(clock.now()).candidates == candidates;
    }
    std::filesystem::remove_all(folder);

    if (!stored) {
        std::printf("loop stall: the %zu candidates were not all stored\n", candidates);
        return 1;
    }
    std::printf("loop stall while storing %zu candidates: longest %lld ms (goal <= %lld ms), "
                "%zu of %zu turns over the goal\n",
                candidates, static_cast<long long>(longest.count()),
                static_cast<long long>(Goal.count()), overGoal, turns);
    return longest <= Goal ? 0 : 1;
}
