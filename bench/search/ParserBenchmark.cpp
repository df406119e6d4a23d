// Speed of the list parser on a large answer, every entry handed to a callback as the search
// command takes them. Collecting the entries in a vector is left out on purpose: its time is
// that of allocating and touching tens of megabytes of views, not of parsing.

#include "ProxyListBody.h"
#include "ProxyListParser.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

const std::string& body()
{
    static const std::string body = tessivar::bench::makeProxyListBody();
    return body;
}

void BM_ExtractProxyEntries(benchmark::State& state)
{
    const std::string& text = body();
    std::size_t entries = 0;
    std::size_t entryBytes = 0;
    for (auto _ : state) {
        entries = 0;
        entryBytes = 0;
        tessivar::ExtractProxyEntries(text, [&](std::string_view entry) {
            ++entries;
            entryBytes += entry.size();
        });
        benchmark::DoNotOptimize(entries);
        benchmark::DoNotOptimize(entryBytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["body_MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_ExtractProxyEntries)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
