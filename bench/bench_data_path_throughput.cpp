// Messages per second along the whole market-data path over tcp loopback: a publisher thread
// (XPUB, in the server's place, with a server's send high-water mark of 1000 and blocking sends,
// so nothing is dropped) sends live updates of about 20 fields to one Subscriber, which spreads
// them over 1 or 4 Workers; the Collector routes them to the application's callback, which the
// main thread dispatches. The publisher sends pre-built frames (the body without a copy, the
// header's time read once every 64 messages), so that it is faster than any receiver; what it
// reaches is printed.
//
// Each figure is the median of RUNS runs with their min and max; a ratio is taken run by run,
// from runs made one after the other in the same process, and reported the same way.
//   - One busy topic: a raw libzmq XSUB receiving the same frames without decoding (the
//     baseline, and what the publisher reaches), the ceiling of the library's own layout
//     without decoding (tcp XSUB, one thread that forwards the frames with the Worker id in
//     front and the receive time behind on an inproc PUB, what one read finds waiting sent
//     together, as the Subscriber does, and one reader that only receives), and 1 Worker
//     delivering through dispatch: its rate against both, the CPU time per delivered message of
//     each thread (from the thread's own clock), futex system calls per delivered message of
//     each thread (a hand-off between threads that needs none is futex-free), heap allocations
//     per delivered message (operator new of every thread but the publisher's), over all runs
//     and over the last, which follows a run of the same path at once (see run_path).
//     The same topic through 4 Workers too, three of which the topic hash leaves idle: its
//     rate against 1 Worker's, run by run.
//   - 100 topics: the raw XSUB, 1 Worker and 4 Workers. For each thread, the times it went to
//     sleep per delivered message as well: the wake-ups of each hop.
// The figures that bench/goals.txt names also go to the file BENCH_FIGURES names (BenchFigures.h).
// BENCH_QUICK=1 in the environment makes one short run of each (data_path/Settings.h).
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "BenchFigures.h"
#include "data_path/Fail.h"
#include "data_path/Frames.h"
#include "data_path/LibraryPath.h"
#include "data_path/Publisher.h"
#include "data_path/RawSubscriber.h"
#include "data_path/Settings.h"
#include "data_path/Stats.h"
#include "data_path/System.h"
#include "datapath/Subscriber.h"

namespace Norvane::Quessel::data_path_bench {
namespace {

constexpr int kManyTopics = 100;

std::string figure(const std::string& name) {
    return "bench_data_path_throughput/" + name;
}

// ---------------------------------------------------------------------------------------------
// Ceiling of the library's layout without decoding: tcp XSUB, one forwarding thread that adds
// the reader's 16-byte id in front and an 8-byte receive time behind and publishes the frames on
// inproc, N readers that receive whole messages and count them.

double layout_ceiling(const Frames& frames, size_t readers) {
    zmq::context_t server;
    zmq::context_t client(1);
    uint16_t port = 0;
    zmq::socket_t publisher = make_publisher(server, port);
    zmq::socket_t xsub(client, zmq::socket_type::xsub);
    xsub.set(zmq::sockopt::linger, 0);
    zmq::socket_t pub(client, zmq::socket_type::pub);
    pub.set(zmq::sockopt::sndhwm, 0);
    pub.set(zmq::sockopt::linger, 0);
    pub.bind("inproc://ceiling");

    const size_t total = settings().warmup + settings().measured;
    // The readers count in steps of kStep: the run ends once all but their last steps are in.
    constexpr size_t kStep = 256;
    const size_t last = total - readers * kStep;
    std::atomic<size_t> received{0};
    std::atomic<bool> stop{false};
    Clock::time_point start;
    Clock::time_point end;
    std::atomic<size_t> ready{0};
    std::vector<std::thread> reader_threads;
    for (size_t r = 0; r < readers; ++r) {
        reader_threads.emplace_back([&, r] {
            zmq::socket_t sub(client, zmq::socket_type::sub);
            sub.set(zmq::sockopt::rcvhwm, 0);
            sub.set(zmq::sockopt::linger, 0);
            sub.set(zmq::sockopt::rcvtimeo, 100);
            unsigned char id[16] = {};
            id[0] = static_cast<unsigned char>(r + 1);
            sub.set(zmq::sockopt::subscribe, zmq::buffer(id, sizeof id));
            sub.connect("inproc://ceiling");
            ready.fetch_add(1);
            zmq::message_t frame;
            // Counted in steps, so that the readers do not share a counter per message.
            size_t local = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                if (!sub.recv(frame)) {
                    continue;
                }
                while (frame.more()) {
                    (void)sub.recv(frame);
                }
                if (++local < kStep) {
                    continue;
                }
                const size_t before = received.fetch_add(local);
                const size_t after = before + local;
                local = 0;
                if (before < settings().warmup && after >= settings().warmup) {
                    start = Clock::now();
                }
                if (before < last && after >= last) {
                    end = Clock::now();
                    stop = true;
                }
            }
        });
    }
    while (ready.load() < readers) {
        std::this_thread::yield();
    }
    xsub.connect("tcp://127.0.0.1:" + std::to_string(port));
    const std::string subscribe = std::string(1, '\x01') + "7|";
    xsub.send(zmq::buffer(subscribe));
    if (!wait_subscription(publisher)) {
        fail("ceiling: no subscription");
    }
    // Like the Subscriber: what one read finds waiting (up to 1000 messages) is sent together.
    std::thread forwarder([&] {
        struct Span {
            size_t first, count, reader;
            uint64_t time;
        };
        std::vector<zmq::message_t> held;
        std::vector<Span> spans;
        held.reserve(8000);
        spans.reserve(1000);
        size_t n = 0;
        while (n < total) {
            for (bool first = true; n < total && spans.size() < 1000; first = false) {
                const size_t at = held.size();
                held.emplace_back();
                if (!xsub.recv(held.back(),
                               first ? zmq::recv_flags::none : zmq::recv_flags::dontwait)) {
                    held.pop_back();
                    break;
                }
                while (held.back().more()) {
                    held.emplace_back();
                    (void)xsub.recv(held.back());
                }
                const uint64_t h = Subscriber::topic_hash(held[at].data(), held[at].size());
                spans.push_back(Span{at, held.size() - at, h % readers, wall_ns()});
                ++n;
            }
            for (const Span& span : spans) {
                unsigned char id[16] = {};
                id[0] = static_cast<unsigned char>(span.reader + 1);
                pub.send(zmq::buffer(id, sizeof id), zmq::send_flags::sndmore);
                for (size_t i = 0; i < span.count; ++i) {
                    pub.send(held[span.first + i], zmq::send_flags::sndmore);
                }
                pub.send(zmq::buffer(&span.time, sizeof span.time), zmq::send_flags::none);
            }
            held.clear();
            spans.clear();
        }
    });
    std::thread sender([&] { publish(frames, publisher, total); });
    sender.join();
    forwarder.join();
    for (std::thread& reader : reader_threads) {
        reader.join();
    }
    if (received.load() < last) {
        std::fprintf(stderr, "ceiling: only %zu of %zu received\n", received.load(), total);
        return 0;
    }
    return static_cast<double>(last - settings().warmup) / seconds_between(start, end);
}

void print_usage(const LibraryPath& path) {
    const double messages = static_cast<double>(path.measured());
    double cpu_total = 0;
    double sleeps_total = 0;
    double futex_total = 0;
    bool futex_counted = false;
    std::printf("    %-26s %12s %12s %12s\n", "thread", "CPU ns/msg", "sleeps/msg", "futex/msg");
    for (const auto& entry : path.census().usage()) {
        const double cpu = static_cast<double>(entry.second.cpu_ns) / messages;
        const double sleeps = static_cast<double>(entry.second.sleeps) / messages;
        const double futex = static_cast<double>(entry.second.futex) / messages;
        if (entry.second.futex_counted) {
            std::printf("    %-26s %12.0f %12.4f %12.4f\n", entry.first.c_str(), cpu, sleeps,
                        futex);
        } else {
            std::printf("    %-26s %12.0f %12.4f %12s\n", entry.first.c_str(), cpu, sleeps, "n/a");
        }
        if (entry.first.find("not counted") == std::string::npos) {
            cpu_total += cpu;
            sleeps_total += sleeps;
            futex_total += futex;
            futex_counted = futex_counted || entry.second.futex_counted;
        }
    }
    if (futex_counted) {
        std::printf("    %-26s %12.0f %12.4f %12.4f\n", "client side, all threads", cpu_total,
                    sleeps_total, futex_total);
    } else {
        std::printf("    %-26s %12.0f %12.4f %12s\n", "client side, all threads", cpu_total,
                    sleeps_total, "n/a");
        std::printf(
            "    (futex calls are counted through the kernel's syscall tracepoint, which needs "
            "tracefs: as root, mount -t tracefs nodev /sys/kernel/tracing)\n");
    }
}

// 1 and 4 Workers over the same topics, run by run beside the raw receiver: their rates, each
// against the raw XSUB, 4 against 1, and each path's allocations and threads. `key` is the
// section's figure prefix ("one_topic", "topics_100"); `one_reported`: the section has shown
// 1 Worker's figures already.
void report_workers(const std::string& key, const std::vector<double>& raw_rates,
                    const std::vector<double>& one_rates, const std::vector<double>& four_rates,
                    const LibraryPath& one_worker, const LibraryPath& four_workers,
                    bool one_reported) {
    std::vector<double> one_x_raw, four_x_raw, x_one;
    for (size_t r = 0; r < raw_rates.size(); ++r) {
        one_x_raw.push_back(one_rates[r] / raw_rates[r]);
        four_x_raw.push_back(four_rates[r] / raw_rates[r]);
        x_one.push_back(four_rates[r] / one_rates[r]);
    }
    if (!one_reported) {
        report("1 Worker, delivered through dispatch:", one_rates, "msg/s",
               figure(key + "/workers_1/delivered_per_s"));
        report("  against the raw XSUB (run by run):", one_x_raw, "x",
               figure(key + "/workers_1/x_raw"));
    }
    report("4 Workers, delivered through dispatch:", four_rates, "msg/s",
           figure(key + "/workers_4/delivered_per_s"));
    report("  against the raw XSUB (run by run):", four_x_raw, "x",
           figure(key + "/workers_4/x_raw"));
    report("  4 Workers against 1 (run by run):", x_one, "x",
           figure(key + "/workers_4/x_workers_1"));
    for (const LibraryPath* path : {&one_worker, &four_workers}) {
        const size_t workers = path == &one_worker ? 1 : 4;
        if (workers == 1 && one_reported) {
            continue;
        }
        std::printf("  %zu Worker%s: heap allocations per delivered message %.3f (last run %.3f)\n",
                    workers, workers == 1 ? "" : "s", path->allocations_per_message(),
                    path->last_run_allocations_per_message());
        bench::record_figure(
            figure(key + "/workers_" + std::to_string(workers) + "/allocs_per_msg_last_run"),
            path->last_run_allocations_per_message());
        if (path->dropped() != 0) {
            std::printf("  (dropped %" PRIu64 ")\n", path->dropped());
        }
        std::printf("  per thread, over the measured runs:\n");
        print_usage(*path);
    }
}

// One run of `path` at saturation, the `r`th of the loop. The loop runs the receivers in turn, so
// that each ratio is taken between runs made one after the other, under the same conditions of
// the machine; meanwhile a path stays idle, for about 7 s with one topic (three other receivers'
// runs) and 3 to 4 s with 100 topics. That is longer than, or as long as, its pools keep what its
// busiest moments had in use once they stop coming back (4 to 5 s, so that a consumer whose
// traffic stops gives its memory back): a run after such a pause grows the pools again, in its
// warm-up and after. The last run, whose allocations are the figure of a path in steady state,
// follows a run of its own path at once instead (not measured); what the earlier runs grow again
// after their pause is in the figure of all runs.
double run_path(LibraryPath& path, const Frames& frames, size_t r) {
    if (r + 1 == settings().runs) {
        path.saturate_unmeasured(frames);
    }
    return path.saturation(frames);
}

}  // namespace
}  // namespace Norvane::Quessel::data_path_bench

int main() {
    using namespace Norvane::Quessel::data_path_bench;
    const Settings& s = settings();
    const Clock::time_point begin = Clock::now();
    load_dictionary();
    const Frames one_topic(1);
    const Frames many_topics(kManyTopics);
    print_head("data path, messages per second: " + std::to_string(one_topic.bodies[0].size()) +
               "-byte messages (18 fields + 5 added by the Worker), " + std::to_string(s.measured) +
               " measured after " + std::to_string(s.warmup) + " warm-up, median of " +
               std::to_string(s.runs) + " runs [min, max]");
    print_publisher();

    RawSubscriber raw;
    {
        std::printf("\none busy topic\n");
        std::vector<double> publisher, raw_rates, ceiling, rates, x_raw, x_ceiling, busiest,
            ceiling_x_raw;
        std::string busiest_thread;
        std::vector<double> four_rates;
        LibraryPath path(1);
        LibraryPath four_workers(4);
        for (size_t r = 0; r < s.runs; ++r) {
            double publisher_rate = 0;
            raw_rates.push_back(raw.saturation(one_topic, publisher_rate));
            publisher.push_back(publisher_rate);
            ceiling.push_back(layout_ceiling(one_topic, 1));
            rates.push_back(run_path(path, one_topic, r));
            four_rates.push_back(run_path(four_workers, one_topic, r));
            x_raw.push_back(rates.back() / raw_rates.back());
            x_ceiling.push_back(rates.back() / ceiling.back());
            ceiling_x_raw.push_back(ceiling.back() / raw_rates.back());
            busiest.push_back(path.busiest_cpu_ns_last_run(busiest_thread));
        }
        report("publisher, sending to the raw XSUB:", publisher, "msg/s",
               figure("one_topic/publisher_per_s"));
        report("raw libzmq XPUB->XSUB, no decoding:", raw_rates, "msg/s",
               figure("one_topic/raw_per_s"));
        report("layout ceiling, no decoding:", ceiling, "msg/s", figure("one_topic/ceiling_per_s"));
        // What the Subscriber's inproc hop to its Worker leaves of the raw rate, before any work.
        report("  against the raw XSUB (run by run):", ceiling_x_raw, "x",
               figure("one_topic/ceiling_x_raw"));
        report("1 Worker, delivered through dispatch:", rates, "msg/s",
               figure("one_topic/delivered_per_s"));
        report("  against the raw XSUB (run by run):", x_raw, "x", figure("one_topic/x_raw"));
        report("  against the layout ceiling (run by run):", x_ceiling, "x",
               figure("one_topic/x_ceiling"));
        report(("busiest library thread (" + busiest_thread + "), CPU:").c_str(), busiest, "ns/msg",
               figure("one_topic/busiest_cpu_ns"));
        std::printf("  heap allocations per delivered message:   %9.3f (last run %.3f)\n",
                    path.allocations_per_message(), path.last_run_allocations_per_message());
        bench::record_figure(figure("one_topic/allocs_per_msg_last_run"),
                             path.last_run_allocations_per_message());
        if (path.dropped() != 0) {
            std::printf("  (dropped %" PRIu64 ")\n", path.dropped());
        }
        std::printf("  per thread, over the measured runs:\n");
        print_usage(path);
        // The same topic through 4 Workers, three of which the topic hash leaves idle.
        report_workers("one_topic", raw_rates, rates, four_rates, path, four_workers, true);
    }

    {
        std::printf("\n%d topics\n", kManyTopics);
        std::vector<double> raw_rates, one_rates, four_rates;
        LibraryPath one_worker(1);
        LibraryPath four_workers(4);
        for (size_t r = 0; r < s.runs; ++r) {
            double publisher_rate = 0;
            raw_rates.push_back(raw.saturation(many_topics, publisher_rate));
            one_rates.push_back(run_path(one_worker, many_topics, r));
            four_rates.push_back(run_path(four_workers, many_topics, r));
        }
        report("raw libzmq XPUB->XSUB, no decoding:", raw_rates, "msg/s",
               figure("topics_100/raw_per_s"));
        report_workers("topics_100", raw_rates, one_rates, four_rates, one_worker, four_workers,
                       false);
    }
    std::printf(
        "allocations: operator new calls of every thread but the publisher's (libzmq's own "
        "malloc calls are not seen); sleeps: the times a thread went to sleep (voluntary context "
        "switches), each a wake-up that another thread or a timer paid for; futex: futex system "
        "calls; all per delivered message\n");
    std::printf("\ntotal run time %.1f s\n", seconds_between(begin, Clock::now()));
    return 0;
}
