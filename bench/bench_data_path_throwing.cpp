// A data callback that throws at every message, against a backlog queued for it: the collector
// and the application's dispatch loop, which catches the callback's exception at each call, with
// no network in between (the messages, updates of about 20 fields, are decoded by the benchmark
// and handed to the collector by a producer's queue, as a Worker hands them). The callback of
// "7|" throws at every message, the one of "8|" never. A backlog is queued for both while nobody
// dispatches ("8|" a tenth of what "7|" has), then one thread dispatches.
//   - Against a backlog: 40,000 queued (2 s of a 20,000 msg/s feed), and the feed goes on, 20,000
//     msg/s for "7|" and a tenth of that for "8|", while the thread dispatches: the rate at which
//     "7|" receives its 40,000, from the first dispatch to its 40,000th message; beside it, the
//     share of what was queued for "8|" meanwhile that "8|" received, and the same rate for a
//     callback of "7|" that does not throw.
//   - Whatever the backlog: with no feed, the rate at which the thrower receives 40,000 queued
//     against 1,000 queued (ten such catch-ups timed together), run by run: near 1 when a throw
//     costs the same whatever waits behind it.
// Each figure is the median of RUNS runs with their min and max, the ratio taken run by run.
// The figures that bench/goals.txt names also go to the file BENCH_FIGURES names (BenchFigures.h).
// BENCH_QUICK=1 in the environment makes one run (data_path/Settings.h).
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchFigures.h"
#include "QXConsumer.h"
#include "data_path/Fail.h"
#include "data_path/Frames.h"
#include "data_path/Settings.h"
#include "data_path/Stats.h"
#include "data_path/System.h"
#include "datapath/Collector.h"
#include "datapath/IDataQueue.h"
#include "datapath/NotifyQueue.h"
#include "datapath/QueuedMessage.h"
#include "datapath/SourcedDataQueue.h"
#include "md/MD_Message.h"
#include "yrd/TimerManager.h"
#include "zarn/zarn_networking.h"

namespace Norvane::Quessel::data_path_bench {
namespace {

constexpr size_t kBacklog = 40000;
constexpr size_t kSmallBacklog = 1000;
// Catch-ups of the small backlog timed together, so that its rate covers a stretch of time near
// the large one's rather than a few milliseconds.
constexpr size_t kSmallRounds = 10;
constexpr double kFeedPerS = 20000;  // for "7|"; "8|" gets a tenth of it
constexpr size_t kOtherShare = 10;
constexpr size_t kFeedChunk = 20;  // messages the feed hands over at a time: one every 1 ms
constexpr int kGuardMs = 10000;

std::string figure(const std::string& name) {
    return "bench_data_path_throwing/" + name;
}

// What the application's callback throws: no text, so that the throw itself allocates no more
// than the runtime does for any exception.
struct CallbackFault : std::exception {
    const char* what() const noexcept override { return "callback fault"; }
};

struct Counted {
    bool throws = false;
    uint64_t delivered = 0;  // one dispatching thread
};

void on_data(const std::string&, MD::MD_Message&, void* closure) {
    auto* counted = static_cast<Counted*>(closure);
    ++counted->delivered;
    if (counted->throws) {
        throw CallbackFault();
    }
}

// A producer as a Worker is to the collector: a notification queue that the benchmark fills.
class FilledProducer : public IDataQueue {
public:
    explicit FilledProducer(const std::shared_ptr<yrd::TimerManager>& timers) {
        if (!queue_.open(timers)) {
            fail("throwing: no notification queue");
        }
    }
    uint64_t get_notify_socket() override { return queue_.get_notify_socket(); }
    bool drain(QueuedBatch& out) override { return queue_.drain(out); }
    void push(QueuedBatch& batch) { queue_.push(batch); }

private:
    NotifyQueue queue_;
};

std::unique_ptr<QueuedMessage> decoded(const std::string& topic, const std::string& body) {
    auto record = std::make_unique<QueuedMessage>();
    record->topic = topic;
    record->message = MD::MD_Message::createFromBytes(
        reinterpret_cast<const unsigned char*>(body.data()), static_cast<unsigned>(body.size()));
    if (!record->message) {
        fail("throwing: a body that does not decode");
    }
    return record;
}

// Message n of "7|", and behind every tenth one a message of "8|"; returns how many of "8|".
size_t add_messages(const Frames& frames, size_t n, size_t count, QueuedBatch& batch) {
    size_t other = 0;
    for (size_t end = n + count; n < end; ++n) {
        const size_t i = n % frames.topics.size();
        batch.push_back(decoded(frames.topics[i], frames.bodies[i]));
        if (n % kOtherShare == 0) {
            batch.push_back(decoded("8|" + frames.topics[i].substr(2), frames.bodies[i]));
            ++other;
        }
    }
    return other;
}

bool readable(uint64_t fd, int timeout_ms) {
    int revents = 0;
    return zarn::sys_poll1(fd, zarn::SYS_POLL_READ, &revents, timeout_ms) == 0 &&
           (revents & zarn::SYS_POLL_READ) != 0;
}

struct RunResult {
    double per_s = 0;  // the backlog of "7|" over the time from the first dispatch
    // What "8|" received by then, against what was queued for it by then.
    double other_share = 0;
};

// `backlog` messages queued for "7|" (and a tenth of that for "8|") while nobody dispatches, then
// one thread dispatches until "7|" has them all, while the feed, if any, goes on.
RunResult catch_up(const Frames& frames, size_t backlog, bool throws, bool feed) {
    auto timers = std::make_shared<yrd::TimerManager>();
    auto producer = std::make_shared<FilledProducer>(timers);
    Collector collector({SourcedDataQueue(producer, QXConsumer::MARKET_DATA)}, nullptr, timers);
    collector.start();
    Counted seven, eight, last;
    seven.throws = throws;
    uint64_t fd = 0;
    uint64_t last_fd = 0;
    if (collector.register_callback("7|", on_data, &seven, QXConsumer::MARKET_DATA, fd) !=
            Error::NoError ||
        collector.register_callback("8|", on_data, &eight, QXConsumer::MARKET_DATA, fd) !=
            Error::NoError ||
        collector.register_callback("9|", on_data, &last, QXConsumer::MARKET_DATA, last_fd) !=
            Error::NoError) {
        fail("throwing: register");
    }

    QueuedBatch batch;
    batch.reserve(backlog + backlog / kOtherShare + 2);
    const size_t other_backlog = add_messages(frames, 0, backlog, batch);
    // Routed in order: once "9|" is readable, everything before it is queued for its callback.
    batch.push_back(decoded("9|AB|GB|LAST", frames.bodies[0]));
    producer->push(batch);
    if (!readable(last_fd, kGuardMs)) {
        fail("throwing: the backlog was not routed");
    }

    std::atomic<bool> stop{false};
    std::atomic<size_t> other_fed{0};
    std::thread feeder;
    if (feed) {
        feeder = std::thread([&] {
            const auto period = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(static_cast<double>(kFeedChunk) / kFeedPerS));
            QueuedBatch chunk;
            Clock::time_point next = Clock::now();
            for (size_t n = backlog; !stop.load(std::memory_order_relaxed); n += kFeedChunk) {
                const size_t other = add_messages(frames, n, kFeedChunk, chunk);
                producer->push(chunk);
                other_fed.fetch_add(other, std::memory_order_relaxed);
                next += period;
                std::this_thread::sleep_until(next);
            }
        });
    }

    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + std::chrono::seconds(120);
    while (seven.delivered < backlog) {
        try {
            const Error e = collector.dispatch(kGuardMs);
            if (e != Error::NoError) {
                fail("throwing: dispatch: %s", e.description().c_str());
            }
        } catch (const CallbackFault&) {
            // The application's loop goes on.
        }
        if (Clock::now() > deadline) {
            fail("throwing: only %" PRIu64 " of %zu delivered", seven.delivered, backlog);
        }
    }
    RunResult result;
    result.per_s = static_cast<double>(backlog) / seconds_between(start, Clock::now());
    const size_t other_queued = other_backlog + other_fed.load(std::memory_order_relaxed);
    result.other_share = static_cast<double>(eight.delivered) / static_cast<double>(other_queued);
    stop = true;
    if (feeder.joinable()) {
        feeder.join();
    }
    collector.stop();
    return result;
}

}  // namespace
}  // namespace Norvane::Quessel::data_path_bench

int main() {
    using namespace Norvane::Quessel::data_path_bench;
    const Settings& s = settings();
    const Clock::time_point begin = Clock::now();
    load_dictionary();
    print_head("data path, a callback that throws at every message against a backlog: " +
               std::to_string(s.runs) + " runs");
    const Frames frames(100);

    // Untimed: the first exceptions of a process find the unwinding tables cold.
    catch_up(frames, kSmallBacklog, true, false);
    std::vector<double> fed_rates, other_shares, plain_rates, large_rates, small_rates, ratios;
    for (size_t run = 0; run < s.runs; ++run) {
        const RunResult fed = catch_up(frames, kBacklog, true, true);
        fed_rates.push_back(fed.per_s);
        other_shares.push_back(fed.other_share);
        plain_rates.push_back(catch_up(frames, kBacklog, false, true).per_s);
        const double large = catch_up(frames, kBacklog, true, false).per_s;
        double small_seconds = 0;
        for (size_t round = 0; round < kSmallRounds; ++round) {
            small_seconds += kSmallBacklog / catch_up(frames, kSmallBacklog, true, false).per_s;
        }
        const double small = kSmallRounds * kSmallBacklog / small_seconds;
        large_rates.push_back(large);
        small_rates.push_back(small);
        ratios.push_back(large / small);
    }
    std::printf(
        "\n\"7|\" throws at every message, \"8|\" never; a backlog queued for both (\"8|\" a "
        "tenth of \"7|\"), then one thread dispatches, catching the exception at each call\n");
    std::printf("40,000 queued, then a feed of %.0f msg/s for \"7|\" and %.0f for \"8|\":\n",
                kFeedPerS, kFeedPerS / kOtherShare);
    report("msg/s to the thrower until it has the 40,000", fed_rates, "msg/s",
           figure("backlog_per_s"));
    report("meanwhile \"8|\": what it received of what was queued for it", other_shares, "x",
           figure("other_served"));
    report("msg/s to a callback of \"7|\" that does not throw", plain_rates, "msg/s",
           figure("not_throwing_per_s"));
    std::printf("no feed, the thrower alone:\n");
    report("40,000 queued: msg/s", large_rates, "msg/s", figure("no_feed_per_s"));
    report("1,000 queued, ten times: msg/s", small_rates, "msg/s", figure("small_backlog_per_s"));
    report("40,000 queued against 1,000 (run by run)", ratios, "x", figure("x_small_backlog"));
    std::printf("\ntotal run time %.1f s\n", seconds_between(begin, Clock::now()));
    return 0;
}
