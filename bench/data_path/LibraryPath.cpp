/*
 * Runs the library's own data path in one process, from a publisher through a Subscriber, Workers
 * and a Collector to a callback, and measures its throughput, latency, allocations and recovery
 * from a backlog. The constructor builds and subscribes the whole path, and the runs then reuse it
 * one after another. Each run publishes from a thread of its own and dispatches until
 * app_.delivered has grown by the number sent. That counter is not reset between runs, so targets
 * are reckoned from its value at the start, and messages left over from one run would spoil the
 * next.
 */
#include "LibraryPath.h"

#include <cinttypes>
#include <cstdio>
#include <thread>

#include "Allocations.h"
#include "Fail.h"
#include "Publisher.h"
#include "Settings.h"
#include "System.h"
#include "channels/SocketSettings.h"
#include "datapath/SourcedDataQueue.h"
#include "md/MD_Message.h"
#include "yrd/ZmqMonitorFactory.h"
#include "yrd/ZmqPollFactory.h"
#include "yrd/ZmqSocketAdapterFactory.h"

namespace Norvane::Quessel::data_path_bench {

namespace {

// Raises `max` to `value`; a concurrent larger value is never replaced by a smaller one.
void raise_to(std::atomic<uint64_t>& max, uint64_t value) {
    uint64_t seen = max.load(std::memory_order_relaxed);
    // A failed exchange reloads `seen`, so the test is repeated against the newest value. Raising
    // 5 to 9 while another thread stores 12 fails once, then stops at 12.
    while (seen < value && !max.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

void on_data(const std::string&, MD::MD_Message& message, void* closure) {
    auto* app = static_cast<AppState*>(closure);
    if (app->track_gaps.load(std::memory_order_relaxed)) {
        // The exchange orders the callbacks of all threads: each gap is from the one before.
        const uint64_t now = steady_ns();
        const uint64_t previous = app->last_callback_ns.exchange(now);
        // Another thread may have read a later time and exchanged it first; such a pair is
        // skipped, as the unsigned difference would wrap.
        if (now > previous) {
            raise_to(app->longest_gap_ns, now - previous);
            if (now - previous > kLongGapNs) {
                app->long_gaps.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
    if (app->record_latency) {
        long long genesis = 0;
        if (message.get(kGenesis, genesis) && genesis > 0) {
            const uint64_t now = wall_ns();
            const uint64_t sent = static_cast<uint64_t>(genesis);
            // Samples beyond the reserved room are dropped, so that the vector does not grow and
            // allocate during a run.
            if (app->latencies.size() < app->latencies.capacity()) {
                app->latencies.push_back(now > sent ? now - sent : 0);
            }
        } else {
            ++app->missing_genesis;
        }
    }
    // Counted last and with release order: whoever reads the new count with acquire also sees what
    // this callback recorded.
    app->delivered.fetch_add(1, std::memory_order_release);
}

}  // namespace

// Each part is followed at once by the census label for its threads. A part added here needs its
// label in the same place, or its threads may go under the next one's name.
LibraryPath::LibraryPath(size_t worker_count, const std::vector<std::string>& dispatch_prefixes) {
    census_.label(current_tid(), "dispatcher (application)");
    census_.label_new("other");
    uint16_t port = 0;
    publisher_ = make_publisher(server_, port);
    census_.label_new("server (not counted)");
    timers_ = std::make_shared<yrd::TimerManager>();
    census_.label_new("timer");
    factories_.socket_factory = std::make_shared<yrd::ZmqSocketAdapterFactory>(1, 1024);
    factories_.poll_factory = std::make_shared<yrd::ZmqPollFactory>();
    factories_.monitor_factory = std::make_shared<yrd::ZmqMonitorFactory>();
    tracker_ = std::make_shared<LatencyTracker>(1, timers_);
    dealer_ = factories_.socket_factory->createShared(ZMQ_DEALER);
    const int zero = 0;
    dealer_->setsockopt(ZMQ_LINGER, &zero, sizeof(zero));
    census_.label_new("zmq I/O");

    std::vector<boost::uuids::uuid> ids;
    std::vector<SourcedDataQueue> producers;
    for (size_t i = 0; i < worker_count; ++i) {
        ids.push_back(uuids_.generate());
        auto worker = std::make_shared<Worker>(
            [](const std::shared_ptr<ServerMessage>&) {},
            [](const std::string&, unsigned, const Error&, const std::string&) {}, ids.back(), 0,
            factories_, tracker_, timers_);
        worker->start();
        census_.label_new("worker " + std::to_string(i));
        workers_.push_back(worker);
        producers.emplace_back(worker, QXConsumer::MARKET_DATA);
    }
    subscriber_ = std::make_shared<Subscriber>([](bool) {}, uuids_.generate(), port, ids, 0, false,
                                               factories_, tracker_, SocketSettings{});
    subscriber_->start();
    census_.label_new("subscriber");
    // The Workers are connected before the Subscriber is connected to the server, so the way
    // onward exists when data starts to come in.
    for (const auto& worker : workers_) {
        check(worker->connect(dealer_, subscriber_->get_publisher_address()), "connect");
    }
    check(subscriber_->connect(dealer_, "tcp://127.0.0.1"), "connect");
    collector_ = std::make_unique<Collector>(producers, tracker_, timers_);
    collector_->start();
    census_.label_new("collector");

    // A few registrations, so that routing makes a real pass over prefixes.
    uint64_t fd = 0;
    // These report to ignored_, so whatever is routed to them leaves app_.delivered alone.
    for (const char* other : {"", "7|", "8|", "7|AB|US|", "9|"}) {
        check(collector_->register_callback(other, on_data, &ignored_, QXConsumer::MARKET_DATA, fd),
              "register");
    }
    // Every topic that topic_of makes begins with this prefix, so this is the registration whose
    // callbacks the runs count.
    check(collector_->register_callback("7|AB|GB|", on_data, &app_, QXConsumer::MARKET_DATA, fd),
          "register");
    for (const std::string& prefix : dispatch_prefixes) {
        check(collector_->register_callback(prefix, on_data, &app_, QXConsumer::MARKET_DATA, fd),
              "register");
    }
    // Subscribed last, when the callbacks are in place. Messages published before the publisher
    // sees the subscription would be lost, and the runs would wait for them in vain.
    check(subscriber_->subscribe(dealer_, "7|"), "subscribe");
    if (!wait_subscription(publisher_)) {
        fail("path: no subscription");
    }
}

LibraryPath::~LibraryPath() {
    // The Collector goes first, because it was built on the Workers' queues. The command socket is
    // closed only after the parts that were connected through it, and the shared tracker is
    // released last.
    collector_.reset();
    subscriber_.reset();
    workers_.clear();
    dealer_->close();
    dealer_.reset();
    publisher_.close();
    tracker_.reset();
}

// `until` is an absolute value of the delivered counter, not a number of further messages. The 60
// seconds cover the whole call, and running out ends the program.
void LibraryPath::dispatch_until(uint64_t until) {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
    while (app_.delivered.load(std::memory_order_acquire) < until) {
        collector_->dispatch(100);
        if (Clock::now() > deadline) {
            fail("path: only %" PRIu64 " of %" PRIu64 " delivered", app_.delivered.load(), until);
        }
    }
}

double LibraryPath::saturation(const Frames& frames) {
    const size_t total = settings().warmup + settings().measured;
    const uint64_t first = app_.delivered.load();
    std::atomic<pid_t> sender_tid{0};
    std::thread sender([&] {
        sender_tid = current_tid();
        publish(frames, publisher_, total);
    });
    // The publisher's thread has to be labelled before the census begins, so its id is awaited
    // here.
    while (sender_tid.load() == 0) {
        std::this_thread::yield();
    }
    census_.label(sender_tid.load(), "publisher (not counted)");
    // Warm-up: pools, queues and pipes reach their working sizes.
    dispatch_until(first + settings().warmup);
    census_.begin();
    // Read after census_.begin(), so that what the census allocates there stays out of the figure.
    const uint64_t allocations = g_allocations.load();
    const uint64_t publisher_allocations = g_publisher_allocations.load();
    const Clock::time_point start = Clock::now();
    dispatch_until(first + total);
    const Clock::time_point end = Clock::now();
    // Read before the census closes the run: its own tables would be counted otherwise.
    const uint64_t run_allocations = g_allocations.load() - allocations -
                                     (g_publisher_allocations.load() - publisher_allocations);
    census_.end();
    // Summed over all measured runs for allocations_per_message, while the figure below is for
    // this run alone.
    allocations_ += run_allocations;
    measured_ += settings().measured;
    last_run_allocations_per_message_ =
        static_cast<double>(run_allocations) / static_cast<double>(settings().measured);
    sender.join();
    return static_cast<double>(settings().measured) / seconds_between(start, end);
}

// Sends the same load as saturation but touches neither the census nor the allocation totals, so
// it leaves the averages as they were.
void LibraryPath::saturate_unmeasured(const Frames& frames) {
    const size_t total = settings().warmup + settings().measured;
    const uint64_t first = app_.delivered.load();
    std::thread sender([&] { publish(frames, publisher_, total); });
    dispatch_until(first + total);
    sender.join();
}

LatencyResult LibraryPath::latency(const Frames& frames, double rate, HopLatencies* hops) {
    // A rate of 10000 per second over 2 seconds gives 20000 messages.
    const size_t count = static_cast<size_t>(
        rate * std::chrono::duration<double>(settings().latency_duration).count());
    app_.latencies.clear();
    // Reserved before recording is switched on, as on_data keeps no more samples than the
    // capacity.
    app_.latencies.reserve(count);
    app_.record_latency = true;
    if (hops != nullptr) {
        // Armed before the tracker is given the recorder, since arming replaces the storage that
        // the recording threads write to.
        recorder_.arm(count);
        tracker_->set_observer(&recorder_);
    }
    const uint64_t before = app_.delivered.load();
    std::thread sender([&] { publish_paced(frames, publisher_, rate, count); });
    dispatch_until(before + count);
    sender.join();
    app_.record_latency = false;
    if (hops != nullptr) {
        // Every message is delivered: no record of this run can still be in progress.
        tracker_->set_observer(nullptr);
        *hops = recorder_.hops();
    }
    return latency_of(app_.latencies);
}

// Lets `backlog` messages pile up while nobody dispatches, then drains them with several threads
// while a steady flow keeps arriving. Memory is read before, at the peak and after.
BacklogResult LibraryPath::after_backlog(const Frames& frames, size_t backlog, double rate,
                                         size_t steady, size_t dispatchers) {
    BacklogResult result;
    result.backlog = backlog;
    result.steady = steady;
    result.rss_before_mb = resident_mb();
    const uint64_t first = app_.delivered.load();
    std::thread burst([&] { publish(frames, publisher_, backlog); });
    burst.join();
    // The sends block once the library is 1000 behind: the last of them are queued soon.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    result.rss_peak_mb = resident_mb();

    app_.longest_gap_ns = 0;
    app_.long_gaps = 0;
    // The first gap is measured from here, not from the last callback of an earlier run, which
    // would show up as one long pause.
    app_.last_callback_ns = steady_ns();
    app_.track_gaps = true;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    const Clock::time_point start = Clock::now();
    for (size_t i = 0; i < dispatchers; ++i) {
        threads.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                // A short wait, so that each thread soon looks at the stop flag again.
                collector_->dispatch(10);
            }
        });
    }
    // Stretches are counted while the steady rate lasts: once the publisher has sent its
    // last message, the last few wait for the notification rule's time limit (fewer than
    // its message limit are left), which is the rule at the end of a flow, not a pause.
    std::thread sender([&] {
        publish_paced(frames, publisher_, rate, steady);
        app_.track_gaps = false;
    });
    // Allows the steady flow its own duration plus a minute: 50000 messages at 10000 per second
    // give 65 seconds.
    const Clock::time_point deadline =
        start +
        std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(static_cast<double>(steady) / rate)) +
        std::chrono::seconds(60);
    bool drained = false;
    while (app_.delivered.load(std::memory_order_acquire) < first + backlog + steady) {
        // The backlog counts as drained when that many callbacks have run, whichever messages they
        // were for. The loop looks about once a millisecond, which limits how fine this time is.
        if (!drained && app_.delivered.load(std::memory_order_acquire) >= first + backlog) {
            drained = true;
            result.drained_s = seconds_between(start, Clock::now());
        }
        if (Clock::now() > deadline) {
            fail("backlog: only %" PRIu64 " of %zu delivered", app_.delivered.load() - first,
                 backlog + steady);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    app_.track_gaps = false;
    sender.join();
    // Raised only when everything is delivered. The threads use locals of this function by
    // reference, so they are joined before it returns.
    stop = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    result.longest_gap_ms = static_cast<double>(app_.longest_gap_ns.load()) / 1e6;
    result.long_gaps = app_.long_gaps.load();
    result.rss_after_mb = resident_mb();
    return result;
}

double LibraryPath::allocations_per_message() const {
    // An average over all measured saturation runs, and 0 before the first.
    return measured_ == 0 ? 0 : static_cast<double>(allocations_) / measured_;
}

// Finds the library thread with the most CPU time per measured message: 2 seconds of CPU over
// 1000000 messages are 2000 ns. `which` stays as it was when no such thread used any.
double LibraryPath::busiest_cpu_ns_last_run(std::string& which) const {
    double busiest = 0;
    for (const auto& entry : census_.last_run()) {
        if (!counts_as_library(entry.first)) {
            continue;
        }
        const double cpu =
            static_cast<double>(entry.second.cpu_ns) / static_cast<double>(settings().measured);
        if (cpu > busiest) {
            busiest = cpu;
            which = entry.first;
        }
    }
    return busiest;
}

bool LibraryPath::counts_as_library(const std::string& label) {
    // Relies on the label texts given above: the server and the publisher are left out by the
    // words in their brackets, the other two by an exact match. Rewording a label changes which
    // threads count.
    return label.find("not counted") == std::string::npos && label != "other" && label != "zmq I/O";
}

// Set-up cannot go on without any of its steps, so an error ends the program with the step's name
// and the library's description.
void LibraryPath::check(const Error& e, const char* what) {
    if (e != Error::NoError) {
        fail("%s: %s", what, e.description().c_str());
    }
}

}  // namespace Norvane::Quessel::data_path_bench
