#pragma once

#include <chrono>
#include <cstddef>

namespace Norvane::Quessel::data_path_bench {

// How long each section of the data-path benchmarks runs. BENCH_QUICK=1 in the environment makes
// one short run of each, for trying changes (its spreads are then a single run's).
struct Settings {
    size_t runs = 5;
    size_t warmup = 200000;
    size_t measured = 2000000;
    std::chrono::milliseconds latency_duration{1000};
    // After a backlog: its size, then the steady phase (long enough for the pools to see several
    // trim periods go by with the backlog gone).
    size_t backlog = 300000;
    std::chrono::milliseconds steady_duration{8000};
};

// Read from the environment once.
const Settings& settings();

}  // namespace Norvane::Quessel::data_path_bench
