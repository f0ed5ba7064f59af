/*
 * Turns the raw numbers of the runs into the figures that are printed and recorded. Latencies in
 * ns lose their warm-up, are sorted and come out as percentiles in microseconds, while the values
 * of several runs are reduced to a median with its extremes. Every figure that is printed is also
 * recorded under its name.
 */
#include "Stats.h"

#include <algorithm>
#include <cstdio>

#include <thread>

#include "BenchFigures.h"
#include "System.h"

namespace Norvane::Quessel::data_path_bench {

// No values give all zeros. With an even count the median is the upper of the two middle values:
// 1, 2, 3, 4 gives 3.
Spread spread_of(std::vector<double> values) {
    Spread s;
    if (values.empty()) {
        return s;
    }
    std::sort(values.begin(), values.end());
    s.min = values.front();
    s.max = values.back();
    s.median = values[values.size() / 2];
    return s;
}

LatencyResult percentiles_of(std::vector<uint64_t> samples) {
    std::sort(samples.begin(), samples.end());
    auto percentile = [&](double p) {
        if (samples.empty()) {
            return 0.0;
        }
        // With 1000 samples p99 is the sorted sample at index 990; the minimum keeps the index
        // inside the array.
        const size_t at = std::min(samples.size() - 1,
                                   static_cast<size_t>(p * static_cast<double>(samples.size())));
        return static_cast<double>(samples[at]) / 1000.0;
    };
    LatencyResult result;
    result.samples = samples.size();
    result.p50_us = percentile(0.50);
    result.p99_us = percentile(0.99);
    result.p999_us = percentile(0.999);
    return result;
}

LatencyResult latency_of(const std::vector<uint64_t>& latencies) {
    // Needs the latencies in order of arrival, so the cut comes before the sort: of 25 samples the
    // first 2 go.
    return percentiles_of(std::vector<uint64_t>(
        latencies.begin() + static_cast<std::ptrdiff_t>(latencies.size() / 10), latencies.end()));
}

Spread report(const char* what, const std::vector<double>& runs, const char* unit,
              const std::string& figure) {
    const Spread s = spread_of(runs);
    const bool big = s.median >= 1000;
    // Medians from 1000 up are printed without decimals, smaller ones with three.
    std::printf(big ? "  %-64s %10.0f %-5s [%.0f, %.0f]\n" : "  %-64s %10.3f %-5s [%.3f, %.3f]\n",
                what, s.median, unit, s.min, s.max);
    bench::record_figure(figure, s.median);
    return s;
}

double report_difference(const char* what, const std::vector<double>& minuend,
                         const std::vector<double>& subtrahend, const char* unit,
                         const std::string& figure) {
    const double from = spread_of(minuend).median;
    const double less = spread_of(subtrahend).median;
    const double difference = from - less;
    std::printf("  %-64s %10.3f %-5s (medians %.3f - %.3f)\n", what, difference, unit, from, less);
    bench::record_figure(figure, difference);
    return difference;
}

std::string print_head(const std::string& what) {
    const std::string load = load_average();
    std::printf("%s\n", what.c_str());
    std::printf("load average at the start (1, 5, 15 min): %s on %u cores\n", load.c_str(),
                std::thread::hardware_concurrency());
    return load;
}

}  // namespace Norvane::Quessel::data_path_bench
