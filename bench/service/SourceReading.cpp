// Speed of reading a fetched source: 16 MiB (the largest a source may be) of distinct candidates
// as an ADDRESS:PORT list, as a table with the address and the port in neighbouring cells, and as
// a JSON array in a page's script. Each is read whole (no cap on the candidates), so that the
// times compare the readings of the same size. Goal: a page of either of the last two shapes
// within 1.5 times the ADDRESS:PORT list.

#include "CandidateScan.h"
#include "ServiceLimits.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using tessivar::service::extractCandidates;
using tessivar::service::ProxyType;

std::string address(std::uint32_t i)
{
    return "10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) + "." +
           std::to_string(i & 255);
}

// Entries made by `entry` until the page is full; `head` and `tail` around them.
template <typename Entry>
std::string page(const std::string& head, Entry entry, const std::string& tail)
{
    const std::size_t size = tessivar::service::limits::MaxSourceBytes;
    std::string text = head;
    text.reserve(size);
    for (std::uint32_t i = 0;; ++i) {
        const std::string next = entry(i);
        if (text.size() + next.size() + tail.size() > size)
            break;
        text += next;
    }
    return text + tail;
}

const std::string& plainList()
{
    static const std::string text = page(
        "",
        [](std::uint32_t i) { return address(i) + ":" + std::to_string(1024 + i % 50000) + "\n"; },
        "");
    return text;
}

const std::string& table()
{
    static const std::string text = page(
        "<html><body><table><thead><tr><th>IP</th><th>PORT</th><th>类型</th></tr></thead><tbody>\n",
        [](std::uint32_t i) {
            return "<tr>\n\t<td>" + address(i) + "</td>\n\t<td>" +
                   std::to_string(1024 + i % 50000) + "</td>\n\t<td>HTTP</td>\n</tr>\n";
        },
        "</tbody></table></body></html>\n");
    return text;
}

const std::string& scriptArray()
{
    static const std::string text = page(
        "<html><body><script>\nconst fpsList = [",
        [](std::uint32_t i) {
            return "{\"ip\": \"" + address(i) + "\", \"port\": \"" +
                   std::to_string(1024 + i % 50000) + "\", \"speed\": 2}, ";
        },
        "];\n</script></body></html>\n");
    return text;
}

void read(benchmark::State& state, const std::string& text)
{
    std::size_t found = 0;
    for (auto _ : state) {
        found = extractCandidates(text, ProxyType::Http).size();
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["candidates"] = static_cast<double>(found);
}

void BM_ReadAddressPortList(benchmark::State& state)
{
    read(state, plainList());
}
BENCHMARK(BM_ReadAddressPortList)->Unit(benchmark::kMillisecond);

void BM_ReadTable(benchmark::State& state)
{
    read(state, table());
}
BENCHMARK(BM_ReadTable)->Unit(benchmark::kMillisecond);

void BM_ReadScriptArray(benchmark::State& state)
{
    read(state, scriptArray());
}
BENCHMARK(BM_ReadScriptArray)->Unit(benchmark::kMillisecond);

// What tells whether a source changed, on top of each reading: a hash of the most candidates a
// source may give.
void BM_HashLargestList(benchmark::State& state)
{
    const auto candidates = extractCandidates(plainList(), ProxyType::Http,
                                              tessivar::service::limits::MaxCandidatesPerSource);
    for (auto _ : state)
        benchmark::DoNotOptimize(tessivar::service::candidatesHash(candidates));
    state.counters["candidates"] = static_cast<double>(candidates.size());
}
BENCHMARK(BM_HashLargestList)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
