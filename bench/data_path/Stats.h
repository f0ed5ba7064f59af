#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Figures of several runs, and latency percentiles.

namespace Norvane::Quessel::data_path_bench {

struct Spread {
    double median = 0, min = 0, max = 0;
};

Spread spread_of(std::vector<double> values);

struct LatencyResult {
    size_t samples = 0;
    double p50_us = 0, p99_us = 0, p999_us = 0;
};

// Percentiles of samples in ns, taken as they are.
LatencyResult percentiles_of(std::vector<uint64_t> samples);

// Percentiles of latencies in ns; the first tenth is a warm-up and left out.
LatencyResult latency_of(const std::vector<uint64_t>& latencies);

// A figure of the runs: "median [min, max]" printed after `what`, the median recorded as
// `figure` for the goals table (bench/BenchFigures.h).
Spread report(const char* what, const std::vector<double>& runs, const char* unit,
              const std::string& figure);

// A difference of two figures of the runs: the median of `minuend` less the median of
// `subtrahend`, printed after `what` beside the two medians and recorded as `figure`. It is taken
// of the medians and not run by run, so that a reader can check it against the two medians,
// which the goals table shows beside it. Returns the difference.
double report_difference(const char* what, const std::vector<double>& minuend,
                         const std::vector<double>& subtrahend, const char* unit,
                         const std::string& figure);

// The head of a benchmark's output: `what`, then the machine's load average and cores, so that
// noise can be told from the library. Returns the load average.
std::string print_head(const std::string& what);

}  // namespace Norvane::Quessel::data_path_bench
