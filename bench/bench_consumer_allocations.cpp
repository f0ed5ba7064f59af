// Heap allocations per message through a whole replay-mode consumer at flood rate, through the
// public interface: a replay host in this process publishes 20-field updates as fast as the
// consumer takes them (data_path/FloodHost.h), and every operator new of the process but the
// host's is counted (data_path/Allocations.h) over each consumer's whole life, from before it is
// made until it is destroyed. Runs go in pairs, a short one and a long one, each with a fresh
// consumer: what the long run's extra messages cost, per message, is the figure, since a
// consumer's set-up and the pools' growth to their working size cancel out. In a steady flood it
// should be 0: every message, queued record and decoder's object comes back from the pools.
//
// The same runs count every call of the C heap's allocation functions as well (MallocCalls.h), as
// an allocator put in front of the application's heap sees them: libzmq's own included, which
// takes a receive buffer from the heap for each read off a connection and copies the message
// that does not fit in its end. A raw libzmq XSUB flooded the same way, in pairs of the same
// runs, shows what any libzmq receiver pays for that, beside what the consumer adds to it.
//
// For 1 topic through 1 Worker and 100 topics through 4 Workers: each pair's figures, their
// medians (recorded for the goals table, bench/BenchFigures.h) and the consumer's msg/s in the
// long runs. Runs of 300,000 and 1,300,000 messages, 5 pairs; BENCH_QUICK=1 makes it 1 pair.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchFigures.h"
#include "MallocCalls.h"
#include "data_path/FloodHost.h"
#include "data_path/Frames.h"
#include "data_path/Stats.h"
#include "zarn/zarn_Log.h"
#include "zarn/zarn_Logger.h"

namespace Norvane::Quessel::data_path_bench {
namespace {

constexpr uint64_t kShort = 300000;
constexpr uint64_t kLong = 1300000;

void quiet(const zarn::LogRecord*, size_t) {}

double per_message(uint64_t short_run, uint64_t long_run) {
    return (static_cast<double>(long_run) - static_cast<double>(short_run)) /
           static_cast<double>(kLong - kShort);
}

// A raw libzmq XSUB's malloc calls per message, pair by pair, flooded over `topics` topics.
std::vector<double> raw_malloc_calls(int topics, size_t pairs) {
    FloodHost host(topics);
    host.run_raw(kShort / 10);
    std::vector<double> figures;
    for (size_t pair = 0; pair < pairs; ++pair) {
        const uint64_t before = receiver_malloc_calls();
        host.run_raw(kShort);
        const uint64_t after_short = receiver_malloc_calls();
        host.run_raw(kLong);
        const uint64_t after_long = receiver_malloc_calls();
        figures.push_back(per_message(after_short - before, after_long - after_short));
    }
    return figures;
}

void measure(int topics, int workers, size_t pairs) {
    FloodHost host(topics);
    // The first consumer of the process also makes what every later one shares: left out.
    host.run_consumer(workers, kShort / 10);
    std::vector<double> allocations, malloc_calls, rates;
    for (size_t pair = 0; pair < pairs; ++pair) {
        uint64_t short_run = 0;
        uint64_t long_run = 0;
        const uint64_t before = receiver_malloc_calls();
        host.run_consumer(workers, kShort, &short_run);
        const uint64_t after_short = receiver_malloc_calls();
        rates.push_back(host.run_consumer(workers, kLong, &long_run));
        const uint64_t after_long = receiver_malloc_calls();
        allocations.push_back(per_message(short_run, long_run));
        malloc_calls.push_back(per_message(after_short - before, after_long - after_short));
        std::printf("  pair %zu: %llu and %llu allocations: %.4f per message; %.4f malloc calls\n",
                    pair + 1, static_cast<unsigned long long>(short_run),
                    static_cast<unsigned long long>(long_run), allocations.back(),
                    malloc_calls.back());
        std::fflush(stdout);
    }
    const std::string key = "bench_consumer_allocations/topics_" + std::to_string(topics) +
                            "/workers_" + std::to_string(workers);
    const Spread spread = spread_of(allocations);
    std::printf("  %-64s %10.4f allocs/msg [%.4f, %.4f]\n",
                "heap allocations per message:", spread.median, spread.min, spread.max);
    bench::record_figure(key + "/allocs_per_msg", spread.median);
    report("malloc calls per message, libzmq's included:", malloc_calls, "calls/msg",
           key + "/malloc_calls_per_msg");
    const std::vector<double> raw = raw_malloc_calls(topics, pairs);
    report("a raw libzmq XSUB's malloc calls per message:", raw, "calls/msg",
           key + "/raw_malloc_calls_per_msg");
    report_difference("the consumer's beyond the raw XSUB's:", malloc_calls, raw, "calls/msg",
                      key + "/malloc_calls_beyond_raw");
    report("delivered (long runs):", rates, "msg/s", key + "/delivered_per_s");
}

}  // namespace
}  // namespace Norvane::Quessel::data_path_bench

int main() {
    using namespace Norvane::Quessel::data_path_bench;
    const char* quick = std::getenv("BENCH_QUICK");
    const size_t pairs = quick != nullptr && quick[0] == '1' ? 1 : 5;
    zarn::Logger::set_sink(&quiet);
    zarn::Logger::severity = zarn::ZARN_LOG_ERROR;
    load_dictionary();
    print_head(
        "heap allocations per message through a whole replay-mode consumer, flooded: "
        "runs of " +
        std::to_string(kShort) + " and " + std::to_string(kLong) + " messages, median of " +
        std::to_string(pairs) + " pairs [min, max]");
    const struct { int topics, workers; } configurations[] = {{1, 1}, {100, 4}};
    for (const auto& c : configurations) {
        std::printf("\n%d topic%s, %d Worker%s\n", c.topics, c.topics == 1 ? "" : "s", c.workers,
                    c.workers == 1 ? "" : "s");
        measure(c.topics, c.workers, pairs);
    }
    return 0;
}
