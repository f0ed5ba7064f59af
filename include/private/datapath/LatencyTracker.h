#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace yrd {
class TimerManager;
}  // namespace yrd

namespace Norvane {
namespace Quessel {

// The stages of the data path at which message delays are measured.
enum LatencyStage : int {
    SUBSCRIBER = 0,      // "Subscriber": a data message arrives from the server
    WORKER = 1,          // "Worker": a worker takes a message from a subscriber
    CALLBACK_QUEUE = 2,  // "Callback Queue": the collector queues it for a callback
    DISPATCH = 3,        // "Dispatch": just before the application's callback
    CALLBACK_TIME = 4,   // "Callback Time": once after the last callback of one dispatch
};
constexpr int LATENCY_STAGE_COUNT = 5;

// The printed stage names, by stage number; built at start-up, never changed nor destroyed (a
// consumer still alive at the exit reports while the exit destroys static objects).
extern const std::map<int, std::string>& latency_stage_names;

// Records the largest delays of market-data messages per stage and, while enabled, logs one
// INFO line per interval with the maxima since the previous line. Shared by every subscriber,
// worker and the collector of one consumer.
//
// Thread safety: record is lock-free and may be called from any thread; enable and disable
// take the tracker's mutex; reports run on the timer manager's thread and never on a destroyed
// tracker, and reach an application's logging callback with the mutex free.
class LatencyTracker {
public:
    // Sees each record as it is made, for a measurement that follows single messages from stage
    // to stage where the tracker itself keeps only maxima. Called on the recording thread, inside
    // the data path: it must be quick, must not block and must not throw.
    class Observer {
    public:
        virtual ~Observer() = default;
        // `timestamp_ns` is the time the stage was recorded with (a message's header timestamp;
        // for CALLBACK_TIME the start of the dispatch), `now_ns` the time of the record (both
        // nanoseconds since 1970, system clock).
        virtual void observe(LatencyStage stage, uint64_t timestamp_ns, uint64_t now_ns) = 0;
    };

    LatencyTracker(int64_t interval_sec, std::shared_ptr<yrd::TimerManager> timer_manager);
    ~LatencyTracker();
    LatencyTracker(const LatencyTracker&) = delete;
    LatencyTracker& operator=(const LatencyTracker&) = delete;

    // Sets the interval, enables recording, resets the maxima and (re-)arms the report timer.
    void enable(unsigned interval_sec);
    // Stops recording and reporting; the maxima keep their values until the next enable.
    void disable();

    // Hands every record from now on to `observer` as well, whether or not the tracker is
    // enabled; nullptr removes it. The tracker does not own it: the caller keeps it alive until
    // no record can still be running (the data path stopped, or the tracker destroyed). Without
    // an observer a record costs one more atomic load.
    void set_observer(Observer* observer);

    // Raises the stage's maxima with the delays since timestamp_ns and since receive_ns
    // (nanoseconds since 1970, system clock). A time of 0 is no time and is not recorded; a
    // time at or after now counts as 0; a stage outside LatencyStage is ignored, by the observer
    // too.
    void record(LatencyStage stage, uint64_t timestamp_ns, uint64_t receive_ns);

    // The printed name of a stage, or the number's decimal text.
    static std::string stage_name(int stage);

    struct State;  // defined in the source; shared with the report timer's handler

private:
    std::shared_ptr<State> state_;
};

}  // namespace Quessel
}  // namespace Norvane
