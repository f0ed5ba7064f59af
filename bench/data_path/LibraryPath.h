#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "Error.h"
#include "Frames.h"
#include "HopRecorder.h"
#include "Stats.h"
#include "ThreadCensus.h"
#include "channels/ComponentFactories.h"
#include "datapath/Collector.h"
#include "datapath/LatencyTracker.h"
#include "datapath/Subscriber.h"
#include "datapath/Worker.h"
#include "yrd/LockingUuidGenerator.h"
#include "yrd/TimerManager.h"

namespace Norvane::Quessel::data_path_bench {

// Stretches of more than this with no callback are counted as well as the longest.
constexpr uint64_t kLongGapNs = 5000000;

// What the application's callback counts and records.
struct AppState {
    std::atomic<uint64_t> delivered{0};
    bool record_latency = false;
    std::vector<uint64_t> latencies;  // ns, reserved before recording starts
    uint64_t missing_genesis = 0;
    // The stretches between consecutive callbacks on any dispatching thread, while measured.
    std::atomic<bool> track_gaps{false};
    std::atomic<uint64_t> last_callback_ns{0};  // steady clock
    std::atomic<uint64_t> longest_gap_ns{0};
    std::atomic<uint64_t> long_gaps{0};
};

struct BacklogResult {
    size_t backlog = 0;
    size_t steady = 0;     // messages sent at the steady rate
    double drained_s = 0;  // from the first dispatch until the backlog was delivered
    double longest_gap_ms = 0;
    uint64_t long_gaps = 0;  // stretches over kLongGapNs
    double rss_before_mb = 0, rss_peak_mb = 0, rss_after_mb = 0;
};

// The library's own path, as a consumer sets it up: a publisher in the server's place, one
// Subscriber spreading the topic "7|" over `worker_count` Workers, the Collector with a few
// registrations (so that routing makes a real pass over prefixes), and the application's
// callback for "7|AB|GB|", which the calling thread dispatches.
class LibraryPath {
public:
    // `dispatch_prefixes`: more callbacks of the application, each with a queue of its own, for
    // several threads to dispatch at once.
    explicit LibraryPath(size_t worker_count,
                         const std::vector<std::string>& dispatch_prefixes = {});
    ~LibraryPath();
    LibraryPath(const LibraryPath&) = delete;
    LibraryPath& operator=(const LibraryPath&) = delete;

    // Delivers what the publisher sends until `until` messages have arrived.
    void dispatch_until(uint64_t until);

    // One run at saturation: the rate, with the threads' use and the allocations counted into
    // the totals.
    double saturation(const Frames& frames);
    // As many messages as a run at saturation, with nothing measured: a run whose only purpose is
    // that the path has just been busy.
    void saturate_unmeasured(const Frames& frames);

    // From the header's timestamp to the callback, at `rate` msg/s; with `hops`, what each hop
    // inside the library adds too, from the latency tracker's stage records of each message.
    LatencyResult latency(const Frames& frames, double rate, HopLatencies* hops = nullptr);

    // Queues `backlog` messages sent as fast as the library takes them while nobody dispatches;
    // then `dispatchers` threads dispatch while the publisher sends `steady` more at `rate`
    // msg/s. Measures the longest stretch between two callbacks from the first dispatch to the
    // last message, and resident memory before, once the backlog is queued and at the end.
    BacklogResult after_backlog(const Frames& frames, size_t backlog, double rate, size_t steady,
                                size_t dispatchers);

    uint64_t missing_genesis() const { return app_.missing_genesis; }
    uint64_t dropped() const { return subscriber_->get_dropped_messages(); }
    double allocations_per_message() const;
    // The last run's, after the earlier ones brought the pools to their working sizes.
    double last_run_allocations_per_message() const { return last_run_allocations_per_message_; }
    uint64_t measured() const { return measured_; }
    const ThreadCensus& census() const { return census_; }

    // The CPU time per delivered message of the busiest thread of the library in the last run,
    // and its label. Not counted: the publisher's and the server's threads, and libzmq's I/O
    // thread, which reads the tcp stream for the raw XSUB just as much.
    double busiest_cpu_ns_last_run(std::string& which) const;
    static bool counts_as_library(const std::string& label);

private:
    static void check(const Error& e, const char* what);

    ThreadCensus census_;
    zmq::context_t server_;
    zmq::socket_t publisher_;
    yrd::LockingUuidGenerator uuids_;
    std::shared_ptr<yrd::TimerManager> timers_;
    ComponentFactories factories_;
    HopRecorder recorder_;  // before the tracker, which may hand records to it: outlives it
    std::shared_ptr<LatencyTracker> tracker_;
    std::shared_ptr<yrd::ISocket> dealer_;
    std::vector<std::shared_ptr<Worker>> workers_;
    std::shared_ptr<Subscriber> subscriber_;
    std::unique_ptr<Collector> collector_;
    AppState app_;
    AppState ignored_;
    uint64_t allocations_ = 0;
    uint64_t measured_ = 0;
    double last_run_allocations_per_message_ = 0;
};

}  // namespace Norvane::Quessel::data_path_bench
