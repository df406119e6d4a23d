// Filling the real window's result list, painted: many ordinary entries, and one huge entry.
// Each reports the resident memory the filled list holds on top of the empty one.

#include "ProcessEnvironment.h"
#include "TessivarApplication.h"
#include "Unit1.h"

#include <QApplication>
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::unique_ptr<tessivar::TForm1> form;

double residentMegabytes()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// Appends the entries as the search does, then lets the window lay out and paint what is
// visible: the list is shown when this returns.
void fill(benchmark::State& state, const std::vector<std::string_view>& entries,
          std::size_t batchSize)
{
    double grown = 0;
    for (auto _ : state) {
        state.PauseTiming();
        form->clearList();
        QApplication::processEvents();
        const double before = residentMegabytes();
        state.ResumeTiming();

        for (std::size_t i = 0; i < entries.size(); i += batchSize) {
            form->appendEntries(
                std::span(entries).subspan(i, std::min(batchSize, entries.size() - i)));
        }
        form->findChild<QWidget*>(QStringLiteral("Memo1"))->repaint();
        QApplication::processEvents();
        benchmark::DoNotOptimize(form->lineCount());

        state.PauseTiming();
        grown = residentMegabytes() - before;
        state.ResumeTiming();
    }
    state.counters["list_MB"] = grown;
}

void BM_OrdinaryEntries(benchmark::State& state)
{
    const auto count = static_cast<std::size_t>(state.range(0));
    std::vector<std::string> storage;
    storage.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        storage.push_back(std::to_string(10 + i % 200) + "." + std::to_string(i % 256) + "." +
                          std::to_string((i / 256) % 256) +
                          ".1:" + std::to_string(1000 + i % 9000) + (i % 3 == 0 ? "\r" : ""));
    }
    const std::vector<std::string_view> entries(storage.begin(), storage.end());
    fill(state, entries, 16384);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_OrdinaryEntries)
    ->RangeMultiplier(10)
    ->Range(10'000, 1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

// One entry of range(0) bytes: an address, then (range(1) == 0) one word without a break
// opportunity, or (range(1) == 1) words of twenty letters and digits.
void BM_OneHugeEntry(benchmark::State& state)
{
    const auto size = static_cast<std::size_t>(state.range(0));
    std::string entry = "1.2.3.4:80 ";
    while (entry.size() < size) {
        entry += state.range(1) == 0 ? "abcdefghij0123456789" : "abcdefghij012345678 ";
    }
    entry.resize(size);
    const std::vector<std::string_view> entries{entry};
    fill(state, entries, 1);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_OneHugeEntry)
    ->ArgNames({"bytes", "words"})
    ->ArgsProduct({{64 << 10, 1 << 20}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char* argv[])
{
    tessivar::prepareHeadlessEnvironment();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    tessivar::TessivarApplication app(argc, argv);
    form = std::make_unique<tessivar::TForm1>("http://127.0.0.1:1/proxy_list.txt?country=",
                                              QStringLiteral("http://127.0.0.1:1/soft/proxy.asp"));
    form->show();
    form->Button4Click();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    form.reset();
    return 0;
}
