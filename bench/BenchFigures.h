#pragma once

// Figures for the goals table that ends `make bench`: a benchmark appends "name value" lines to
// the file that the environment variable BENCH_FIGURES names (nothing when it is not set), and
// scripts/bench-goals.sh sets each figure that bench/goals.txt names beside its goal. Google
// Benchmark programs need none of this: make bench has them write their results as CSV.

#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench {

inline void record_figure(const std::string& name, double value) {
    const char* path = std::getenv("BENCH_FIGURES");
    if (path == nullptr || *path == '\0') {
        return;
    }
    if (FILE* out = std::fopen(path, "a")) {
        std::fprintf(out, "%s %.9g\n", name.c_str(), value);
        std::fclose(out);
    }
}

}  // namespace bench
