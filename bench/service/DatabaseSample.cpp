// What deciding on a downloaded country database costs: it is done on the loop's thread when a
// download ends, and at a start that finds a download kept in the state folder. The candidates'
// sample read from a state of 10 sources of 100,000 candidates each; the address-space sample
// compared on the bundled database; and the candidates' sample compared. Goal: all of it well
// under the loop's 50 ms stall bound.

#include "CountryAgreement.h"
#include "CountryDatabase.h"
#include "ServiceLimits.h"
#include "Store.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace tessivar::service;
namespace fs = std::filesystem;

constexpr int Sources = 10;
constexpr int PerSource = 100'000;

// A state written once for the whole run, removed at exit.
class BigState
{
public:
    BigState()
        : m_dir(fs::temp_directory_path() /
                ("tessivar-bench-database-sample-" + std::to_string(::getpid())))
    {
        fs::create_directories(m_dir);
        Store store(file());
        std::vector<SourceSpec> specs;
        for (int s = 0; s < Sources; ++s)
            specs.push_back({"http://127.0.0.1/" + std::to_string(s) + ".txt", ProxyType::Http});
        const auto records = store.syncSources(specs);
        const TimePoint now =
            std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
        for (int s = 0; s < Sources; ++s) {
            std::vector<FoundCandidate> found;
            found.reserve(PerSource);
            for (int i = 0; i < PerSource; ++i) {
                // Overlapping lists, as real ones are: every source shares a tenth with the next.
                const unsigned n = static_cast<unsigned>(s * PerSource * 9 / 10 + i);
                found.push_back(
                    {Candidate{"10." + std::to_string(n >> 16 & 255) + "." +
                                   std::to_string(n >> 8 & 255) + "." + std::to_string(n & 255),
                               static_cast<std::uint16_t>(1024 + i % 50000), ProxyType::Http},
                     ""});
            }
            FetchWrite write = store.writeFetched(records[static_cast<std::size_t>(s)].id, "", "",
                                                  static_cast<std::uint64_t>(s), now);
            write.add(found.data(), found.size());
            write.finish();
        }
    }
    ~BigState()
    {
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }
    fs::path file() const { return m_dir / "state.sqlite3"; }

private:
    fs::path m_dir;
};

const BigState& bigState()
{
    static const BigState state;
    return state;
}

const CountryDatabase& bundled()
{
    static const CountryDatabase database(fs::read_symlink("/proc/self/exe").parent_path() /
                                          "../share/tessivar/geo-whois-asn-country.mmdb");
    return database;
}

void CandidateSample(benchmark::State& state)
{
    Store store(bigState().file());
    for (auto _ : state)
        benchmark::DoNotOptimize(store.sampleAddresses(limits::DatabaseSampleSize));
}
BENCHMARK(CandidateSample)->Unit(benchmark::kMillisecond);

void AddressSpaceComparison(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(compareAddressSpace(bundled(), bundled()));
}
BENCHMARK(AddressSpaceComparison)->Unit(benchmark::kMillisecond);

void CandidateComparison(benchmark::State& state)
{
    const std::vector<std::string> sample =
        Store(bigState().file()).sampleAddresses(limits::DatabaseSampleSize);
    for (auto _ : state)
        benchmark::DoNotOptimize(compareCountries(bundled(), bundled(), sample));
}
BENCHMARK(CandidateComparison)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
