// Latency along the whole market-data path over tcp loopback, from the header's timestamp (the
// time the publisher, an XPUB in the server's place, sent the message) to the application's
// callback, at a fixed 10,000 msg/s, beside a raw libzmq XSUB's over the same link in the same
// run; the raw XSUB's and the library's runs take turns. Each figure is the median of RUNS runs
// with their min and max; a ratio is taken run by run, a difference of the two medians (so that
// it can be checked against them).
//   - One busy topic, 1 Worker, with the default notification limits and with the limits set to
//     1 message.
//   - 100 topics, with the notification limit 1 message, the raw XSUB, 1 Worker and 4 Workers,
//     with what each hop inside the library adds: the latency tracker's stage records of each
//     message, matched up by the message's header timestamp (unique per message at a paced
//     rate), give the time from one stage to the next. Beside them, what three threads woken one
//     after the other per message cost the raw XSUB with nothing else in them (the library wakes
//     a Worker, the collector and the application after its receiver): at the third thread, and
//     at the receiver itself, which they slow down too.
// The figures that bench/goals.txt names also go to the file BENCH_FIGURES names (BenchFigures.h).
// BENCH_QUICK=1 in the environment makes one short run of each (data_path/Settings.h).
#include <array>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "BenchFigures.h"
#include "data_path/Frames.h"
#include "data_path/HopRecorder.h"
#include "data_path/LibraryPath.h"
#include "data_path/Publisher.h"
#include "data_path/RawSubscriber.h"
#include "data_path/Settings.h"
#include "data_path/Stats.h"
#include "data_path/System.h"
#include "datapath/NotifyQueue.h"

namespace {

constexpr int kManyTopics = 100;

std::string figure(const std::string& name) {
    return "bench_data_path_latency/" + name;
}

}  // namespace

int main() {
    using namespace Norvane::Quessel;
    using namespace Norvane::Quessel::data_path_bench;
    const Settings& s = settings();
    const Clock::time_point begin = Clock::now();
    load_dictionary();
    const Frames one_topic(1);
    const Frames many_topics(kManyTopics);
    const std::string load_at_start = print_head(
        "data path, latency at 10000 msg/s: " + std::to_string(one_topic.bodies[0].size()) +
        "-byte messages (18 fields + 5 added by the Worker), " +
        std::to_string(s.latency_duration.count()) + " ms per run, median of " +
        std::to_string(s.runs) + " runs [min, max]");
    print_publisher();

    RawSubscriber raw;
    {
        std::printf("\none busy topic\n");
        LibraryPath path(1);
        // Latency at a fixed rate, the raw XSUB's and the library's runs taking turns.
        std::vector<double> raw_p99, default_p99, immediate_p99, p99_x_raw;
        LatencyResult raw_latency;
        LatencyResult by_default;
        LatencyResult immediate;
        for (size_t r = 0; r < s.runs; ++r) {
            raw_latency = raw.latency(one_topic, 10000);
            by_default = path.latency(one_topic, 10000);
            const uint64_t message_limit = NotifyQueue::message_limit.exchange(1);
            immediate = path.latency(one_topic, 10000);
            NotifyQueue::message_limit.store(message_limit);
            raw_p99.push_back(raw_latency.p99_us);
            default_p99.push_back(by_default.p99_us);
            immediate_p99.push_back(immediate.p99_us);
            p99_x_raw.push_back(immediate.p99_us / raw_latency.p99_us);
        }
        std::printf("latency at 10000 msg/s (last run: p50, p99.9 in us)\n");
        std::printf("  raw libzmq XSUB:          p50 %7.0f  p99.9 %7.0f\n", raw_latency.p50_us,
                    raw_latency.p999_us);
        std::printf("  default limits:           p50 %7.0f  p99.9 %7.0f\n", by_default.p50_us,
                    by_default.p999_us);
        std::printf("  limit 1 message:          p50 %7.0f  p99.9 %7.0f\n", immediate.p50_us,
                    immediate.p999_us);
        report("p99, raw libzmq XSUB:", raw_p99, "us", figure("one_topic/raw_p99_us"));
        report("p99, 1 Worker, default notification limits:", default_p99, "us",
               figure("one_topic/p99_us_default_limits"));
        report("p99, 1 Worker, notification limit 1 message:", immediate_p99, "us",
               figure("one_topic/p99_us_limit_1"));
        report("  against the raw XSUB's (run by run):", p99_x_raw, "x",
               figure("one_topic/p99_x_raw"));
        if (path.dropped() != 0 || path.missing_genesis() != 0) {
            std::printf("  (dropped %" PRIu64 ", without genesis time %" PRIu64 ")\n",
                        path.dropped(), path.missing_genesis());
        }
    }

    {
        std::printf("\n%d topics\n", kManyTopics);
        LibraryPath one_worker(1);
        LibraryPath four_workers(4);

        // Latency at 10,000 msg/s spread over the topics, with the notification limit 1 message
        // so that the notification rule adds nothing; the raw XSUB and the two paths take turns.
        const std::string load_here = load_average();
        std::vector<double> raw_p50, raw_p99, p99_x_raw;
        // The raw XSUB with three idle threads woken after it: one first thread, and four taking
        // the topics in turn as 4 Workers do.
        std::array<std::vector<double>, 2> relayed_arrival_p50, relayed_arrival_p99,
            relayed_end_p50, relayed_end_p99;
        // What the three wake-ups alone do to the raw p99 that the library's is read against.
        std::vector<double> relayed_p99_x_raw;
        std::array<std::vector<double>, 2> p50, p99;
        std::array<std::array<std::vector<double>, HOP_COUNT>, 2> hop_p50, hop_p99;
        std::array<size_t, 2> unmatched{};
        for (size_t r = 0; r < s.runs; ++r) {
            const LatencyResult raw_latency = raw.latency(many_topics, 10000);
            const std::array<RelayedLatency, 2> relayed = {
                raw.relayed_latency(many_topics, 10000, 1),
                raw.relayed_latency(many_topics, 10000, 4)};
            const uint64_t message_limit = NotifyQueue::message_limit.exchange(1);
            std::array<HopLatencies, 2> hops;
            const std::array<LatencyResult, 2> library = {
                one_worker.latency(many_topics, 10000, &hops[0]),
                four_workers.latency(many_topics, 10000, &hops[1])};
            NotifyQueue::message_limit.store(message_limit);
            raw_p50.push_back(raw_latency.p50_us);
            raw_p99.push_back(raw_latency.p99_us);
            relayed_p99_x_raw.push_back(relayed[0].end.p99_us / raw_latency.p99_us);
            for (size_t w = 0; w < 2; ++w) {
                relayed_arrival_p50[w].push_back(relayed[w].arrival.p50_us);
                relayed_arrival_p99[w].push_back(relayed[w].arrival.p99_us);
                relayed_end_p50[w].push_back(relayed[w].end.p50_us);
                relayed_end_p99[w].push_back(relayed[w].end.p99_us);
                p50[w].push_back(library[w].p50_us);
                p99[w].push_back(library[w].p99_us);
                for (size_t hop = 0; hop < HOP_COUNT; ++hop) {
                    hop_p50[w][hop].push_back(hops[w].hops[hop].p50_us);
                    hop_p99[w][hop].push_back(hops[w].hops[hop].p99_us);
                }
                unmatched[w] += hops[w].unmatched;
            }
            p99_x_raw.push_back(library[0].p99_us / raw_latency.p99_us);
        }
        const auto median = [](const std::vector<double>& runs) { return spread_of(runs).median; };
        std::printf(
            "latency at 10000 msg/s over %d topics, notification limit 1 message: what each hop "
            "adds, us, median of %zu runs\n(load average at the start of the run %s, of this "
            "section %s)\n",
            kManyTopics, s.runs, load_at_start.c_str(), load_here.c_str());
        std::printf("    %-54s %16s %16s\n", "", "1 Worker", "4 Workers");
        std::printf("    %-54s %7s %8s %7s %8s\n", "hop", "p50", "p99", "p50", "p99");
        std::printf("    %-54s %7.1f %8.1f %7.1f %8.1f\n",
                    "raw libzmq XSUB, header -> arrival (the baseline)", median(raw_p50),
                    median(raw_p99), median(raw_p50), median(raw_p99));
        std::printf("    %-54s %7.1f %8.1f %7.1f %8.1f\n",
                    "  with 3 idle threads woken after it, -> arrival",
                    median(relayed_arrival_p50[0]), median(relayed_arrival_p99[0]),
                    median(relayed_arrival_p50[1]), median(relayed_arrival_p99[1]));
        std::printf("    %-54s %7.1f %8.1f %7.1f %8.1f\n",
                    "  with 3 idle threads woken after it, -> the third",
                    median(relayed_end_p50[0]), median(relayed_end_p99[0]),
                    median(relayed_end_p50[1]), median(relayed_end_p99[1]));
        std::printf("    %-54s\n", "  (for 4 Workers, 4 first threads take the topics in turn)");
        for (size_t hop = 0; hop < HOP_COUNT; ++hop) {
            std::printf("    %-54s %7.1f %8.1f %7.1f %8.1f\n", kHopNames[hop],
                        median(hop_p50[0][hop]), median(hop_p99[0][hop]), median(hop_p50[1][hop]),
                        median(hop_p99[1][hop]));
            for (size_t w = 0; w < 2; ++w) {
                const std::string name = "topics_100/workers_" + std::string(w == 0 ? "1" : "4") +
                                         "/hop_" + kHopKeys[hop];
                bench::record_figure(figure(name + "_p50_us"), median(hop_p50[w][hop]));
                bench::record_figure(figure(name + "_p99_us"), median(hop_p99[w][hop]));
            }
        }
        std::printf("    %-54s %7.1f %8.1f %7.1f %8.1f\n", "end-to-end, header -> callback",
                    median(p50[0]), median(p99[0]), median(p50[1]), median(p99[1]));
        if (unmatched[0] + unmatched[1] != 0) {
            std::printf(
                "    (messages without one record at every stage, left out of the hops: "
                "%zu with 1 Worker, %zu with 4)\n",
                unmatched[0], unmatched[1]);
        }
        bench::record_figure(figure("topics_100/workers_1/p50_us"), median(p50[0]));
        bench::record_figure(figure("topics_100/workers_4/p50_us"), median(p50[1]));
        bench::record_figure(figure("topics_100/workers_4/p99_us"), median(p99[1]));
        report("p50, raw libzmq XSUB:", raw_p50, "us", figure("topics_100/raw_p50_us"));
        report("p99, raw libzmq XSUB:", raw_p99, "us", figure("topics_100/raw_p99_us"));
        report("p99, 1 Worker:", p99[0], "us", figure("topics_100/workers_1/p99_us"));
        report_difference("1 Worker, added to the raw p50:", p50[0], raw_p50, "us",
                          figure("topics_100/workers_1/added_p50_us"));
        report("1 Worker, p99 against the raw p99 (run by run):", p99_x_raw, "x",
               figure("topics_100/workers_1/p99_x_raw"));
        report_difference("4 Workers' p50 above 1 Worker's:", p50[1], p50[0], "us",
                          figure("topics_100/workers_4/p50_over_workers_1_us"));
        report("raw XSUB, 3 idle threads woken after it, p50 at the third:", relayed_end_p50[0],
               "us", figure("topics_100/raw_relayed_p50_us"));
        report("  the same with 4 first threads:", relayed_end_p50[1], "us",
               figure("topics_100/raw_relayed_4_p50_us"));
        report_difference("1 Worker, added to that:", p50[0], relayed_end_p50[0], "us",
                          figure("topics_100/workers_1/added_to_relayed_p50_us"));
        report_difference("the same with 4 first threads, above 1:", relayed_end_p50[1],
                          relayed_end_p50[0], "us", figure("topics_100/raw_relayed_4_over_1_us"));
        report_difference("4 Workers, added to that with 4 first threads:", p50[1],
                          relayed_end_p50[1], "us",
                          figure("topics_100/workers_4/added_to_relayed_p50_us"));
        report_difference(
            "raw XSUB, 3 idle threads woken after it, added to the raw p50:", relayed_end_p50[0],
            raw_p50, "us", figure("topics_100/raw_relayed_added_p50_us"));
        report("  its p99 at the third against the raw p99 (run by run):", relayed_p99_x_raw, "x",
               figure("topics_100/raw_relayed_p99_x_raw"));
        for (const LibraryPath* path : {&one_worker, &four_workers}) {
            if (path->dropped() != 0 || path->missing_genesis() != 0) {
                std::printf("  (dropped %" PRIu64 ", without genesis time %" PRIu64 ")\n",
                            path->dropped(), path->missing_genesis());
            }
        }
    }
    std::printf("\ntotal run time %.1f s\n", seconds_between(begin, Clock::now()));
    return 0;
}
