#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Stats.h"
#include "datapath/LatencyTracker.h"

namespace Norvane::Quessel::data_path_bench {

// Each hop runs from one stage record to the next; the first from the header's timestamp, the
// time the publisher sent the message.
enum Hop : size_t {
    HOP_SERVER_SUBSCRIBER,  // on the wire, and until the Subscriber's read takes it
    HOP_SUBSCRIBER_WORKER,  // the rest of the Subscriber's read, the in-process hop, the Worker
    HOP_WORKER_QUEUE,       // decode and push, the collector's wake-up, routing
    HOP_QUEUE_CALLBACK,     // the dispatching thread's wake-up and drain, up to the callback
    HOP_COUNT
};
inline const char* const kHopNames[HOP_COUNT] = {
    "server -> Subscriber",
    "Subscriber -> Worker",
    "Worker -> callback queue (decode, push, wake, route)",
    "callback queue -> callback (dispatch)",
};
inline const char* const kHopKeys[HOP_COUNT] = {"server_subscriber", "subscriber_worker",
                                                "worker_queue", "queue_callback"};

struct HopLatencies {
    std::array<LatencyResult, HOP_COUNT> hops;
    size_t matched = 0;    // messages with one record at every stage
    size_t unmatched = 0;  // messages that reached dispatch without one record at each stage
};

// Keeps the tracker's records of one latency run in storage reserved before it starts: each
// record takes a slot with one atomic increment, so the recording threads neither lock nor
// allocate. A message's records are matched up afterwards by its header timestamp.
class HopRecorder : public LatencyTracker::Observer {
public:
    // Room for `messages` messages (and some more) at each stage; forgets the previous run.
    void arm(size_t messages);

    void observe(LatencyStage stage, uint64_t timestamp_ns, uint64_t now) override;

    // The hops of the messages that reached dispatch, once every one of them has been delivered;
    // the first tenth by timestamp is a warm-up and left out, as from the end-to-end figures.
    HopLatencies hops();

private:
    struct Record {
        uint64_t timestamp_ns = 0;
        uint64_t now_ns = 0;
    };
    struct Stage {
        std::vector<Record> records;
        std::atomic<size_t> used{0};
    };
    static constexpr size_t kStages = DISPATCH + 1;  // SUBSCRIBER, WORKER, CALLBACK_QUEUE, DISPATCH
    std::array<Stage, kStages> stages_;
};

}  // namespace Norvane::Quessel::data_path_bench
