// Cost of writing a price as its short decimal (MD::frac_double_to_string), beside the C
// library's "%.15g" text of the same value as the baseline.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "md/FracDouble.h"

namespace {

// Prices as a feed carries them: few decimals, a range of magnitudes, some negative.
std::vector<double> prices() {
    std::vector<double> out;
    for (int i = 0; i < 1024; ++i) {
        out.push_back((i % 7 == 0 ? -1 : 1) * (i * 13.0 + (i % 100) / 100.0 + 0.05));
    }
    return out;
}

void BM_FracDoubleToString(benchmark::State& state) {
    const std::vector<double> values = prices();
    size_t i = 0;
    for (auto _ : state) {
        std::string text = MD::frac_double_to_string(values[i++ & 1023]);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_FracDoubleToString);

void BM_SnprintfBaseline(benchmark::State& state) {
    const std::vector<double> values = prices();
    size_t i = 0;
    for (auto _ : state) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%.15g", values[i++ & 1023]);
        std::string text(buffer);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_SnprintfBaseline);

}  // namespace

BENCHMARK_MAIN();
