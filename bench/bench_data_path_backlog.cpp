// After a backlog on the market-data path over tcp loopback: the application dispatches nothing
// while a burst is queued (the publisher, an XPUB in the server's place, blocks once the library
// is 1000 messages behind), then a few threads dispatch while the publisher sends a steady
// 100,000 msg/s over 500 topics; the longest stretch with no callback on any of those threads,
// and resident memory before, at the backlog's peak and once it is gone; beside the longest
// stretch with nothing received of a raw libzmq XSUB at the same rate and topics (no backlog),
// which is what the machine itself leaves a receiver.
// The figures that bench/goals.txt names also go to the file BENCH_FIGURES names (BenchFigures.h).
// BENCH_QUICK=1 in the environment makes a smaller backlog and a shorter steady phase
// (data_path/Settings.h).
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "BenchFigures.h"
#include "data_path/Frames.h"
#include "data_path/LibraryPath.h"
#include "data_path/Publisher.h"
#include "data_path/RawSubscriber.h"
#include "data_path/Settings.h"
#include "data_path/Stats.h"
#include "data_path/System.h"

namespace {

constexpr int kBacklogTopics = 500;

std::string figure(const std::string& name) {
    return "bench_data_path_backlog/" + name;
}

}  // namespace

int main() {
    using namespace Norvane::Quessel::data_path_bench;
    const Settings& s = settings();
    const Clock::time_point begin = Clock::now();
    load_dictionary();
    print_head("data path, after a backlog: " + std::to_string(s.backlog) +
               " messages queued, then a steady rate for " +
               std::to_string(s.steady_duration.count()) + " ms");
    print_publisher();

    RawSubscriber raw;
    // After a backlog: 2 Workers, three callbacks with queues of their own (100, 100 and 300
    // of the topics, so that the busiest queue still wakes its dispatcher every 2 ms or so
    // at the default notification limits) and three dispatching threads.
    constexpr double kSteadyRate = 100000;
    constexpr size_t kDispatchers = 3;
    const Frames backlog_topics(kBacklogTopics);
    const size_t steady =
        static_cast<size_t>(kSteadyRate * std::chrono::duration<double>(s.steady_duration).count());
    // The same rate and topics to the raw XSUB first: its longest stretch is the machine's.
    uint64_t raw_long_stretches = 0;
    const double raw_longest_ms =
        raw.longest_stretch_ms(backlog_topics, kSteadyRate, steady, kLongGapNs, raw_long_stretches);
    BacklogResult result;
    {
        LibraryPath path(2, {"7|AB|GB|S00", "7|AB|GB|S01"});
        result = path.after_backlog(backlog_topics, s.backlog, kSteadyRate, steady, kDispatchers);
        if (path.dropped() != 0) {
            std::printf("  (dropped %" PRIu64 ")\n", path.dropped());
        }
    }
    std::printf(
        "\nafter a backlog: %zu messages queued with nobody dispatching, then %zu threads "
        "dispatch while %.0f msg/s arrive over %d topics for %.1f s (2 Workers)\n",
        result.backlog, kDispatchers, kSteadyRate, kBacklogTopics,
        static_cast<double>(result.steady) / kSteadyRate);
    std::printf("  backlog delivered after:                   %9.2f s\n", result.drained_s);
    std::printf(
        "  longest stretch with no callback:          %9.2f ms (%" PRIu64
        " stretches over %.0f ms), from the first dispatch until the last message is sent\n",
        result.longest_gap_ms, result.long_gaps, static_cast<double>(kLongGapNs) / 1e6);
    std::printf(
        "  raw libzmq XSUB at the same rate and topics, longest stretch with nothing "
        "received: %.2f ms (%" PRIu64 " stretches over %.0f ms)\n",
        raw_longest_ms, raw_long_stretches, static_cast<double>(kLongGapNs) / 1e6);
    bench::record_figure(figure("raw_longest_gap_ms"), raw_longest_ms);
    std::printf(
        "  resident memory: before %.1f MB, backlog queued %.1f MB, backlog gone %.1f MB "
        "(at the end of the steady phase)\n",
        result.rss_before_mb, result.rss_peak_mb, result.rss_after_mb);
    bench::record_figure(figure("longest_gap_ms"), result.longest_gap_ms);
    bench::record_figure(figure("rss_before_mb"), result.rss_before_mb);
    bench::record_figure(figure("rss_peak_mb"), result.rss_peak_mb);
    bench::record_figure(figure("rss_after_mb"), result.rss_after_mb);
    std::printf("\ntotal run time %.1f s\n", seconds_between(begin, Clock::now()));
    return 0;
}
