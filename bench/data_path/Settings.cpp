/*
 * Builds the benchmarks' run lengths on the first call and hands every caller the same object.
 */
#include "Settings.h"

#include <cstdlib>

namespace Norvane::Quessel::data_path_bench {

const Settings& settings() {
    static const Settings from_environment = [] {
        Settings s;
        const char* quick = std::getenv("BENCH_QUICK");
        // Only the first character is looked at; latency_duration keeps its default in quick runs
        // too.
        if (quick != nullptr && quick[0] == '1') {
            s.runs = 1;
            s.warmup = 50000;
            s.measured = 500000;
            s.backlog = 100000;
            s.steady_duration = std::chrono::milliseconds(5000);
        }
        return s;
    }();
    return from_environment;
}

}  // namespace Norvane::Quessel::data_path_bench
