// Filling the real result list: 100,000 entries must take well under a second, growing linearly.

#include "TessivarApplication.h"
#include "Unit1.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::unique_ptr<tessivar::TForm1> form;

void BM_FillResultList(benchmark::State& state)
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
    for (auto _ : state) {
        form->clearList();
        form->appendEntries(entries);
        // The box lays out what is visible when it is next painted: include that.
        QCoreApplication::processEvents();
        benchmark::DoNotOptimize(form->lineCount());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_FillResultList)
    ->RangeMultiplier(4)
    ->Range(6'250, 100'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

} // namespace

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    if (::geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX")) {
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    }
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
