#include "datapath/LatencyTracker.h"

#include <atomic>
#include <chrono>
#include <iomanip>
#include <mutex>
#include <sstream>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "protocol/WallClock.h"
#include "yrd/TimerManager.h"
#include "zarn/zarn_Log.h"
#include "zarn/zarn_LogDeferral.h"

namespace Norvane {
namespace Quessel {

const std::map<int, std::string>& latency_stage_names = *new std::map<int, std::string>{
    {SUBSCRIBER, "Subscriber"},         {WORKER, "Worker"},
    {CALLBACK_QUEUE, "Callback Queue"}, {DISPATCH, "Dispatch"},
    {CALLBACK_TIME, "Callback Time"},
};

namespace {

// Raises `max` to `value`; a concurrent larger value is never replaced by a smaller one.
void raise_to(std::atomic<uint64_t>& max, uint64_t value) {
    uint64_t seen = max.load(std::memory_order_relaxed);
    while (seen < value && !max.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

}  // namespace

// Everything the report handler touches, kept alive by the handler while it runs; the handler
// holds it only weakly while it waits.
struct LatencyTracker::State {
    std::atomic<bool> enabled{false};
    std::atomic<Observer*> observer{nullptr};
    std::atomic<uint64_t> timestamp_max_ms[LATENCY_STAGE_COUNT] = {};
    std::atomic<uint64_t> receive_max_ms[LATENCY_STAGE_COUNT] = {};

    std::mutex mutex;  // guards what follows
    int64_t interval_sec = 0;
    // Bumped by every arming and by disable: an expiry whose handler could no longer be
    // cancelled is recognised as stale and neither reports nor re-arms.
    uint64_t arming = 0;
    bool alive = true;  // false once the tracker object is destroyed
    // Declared before the timer: the timer must go before its manager.
    std::shared_ptr<yrd::TimerManager> timer_manager;
    std::unique_ptr<boost::asio::steady_timer> timer;

    void reset_maxima() {
        for (int i = 0; i < LATENCY_STAGE_COUNT; ++i) {
            timestamp_max_ms[i].exchange(0, std::memory_order_relaxed);
            receive_max_ms[i].exchange(0, std::memory_order_relaxed);
        }
    }

    // Resets the maxima and arms the timer for the interval; called with the mutex held.
    void restart_timer(const std::shared_ptr<State>& self) {
        reset_maxima();
        const uint64_t armed = ++arming;
        timer->expires_after(std::chrono::seconds(interval_sec));  // cancels a pending wait
        yrd::TimerManager::asyncWait(*timer, std::weak_ptr<State>(self),
                                     [armed, self_weak = std::weak_ptr<State>(self)](
                                         State& state, const boost::system::error_code& error) {
                                         state.on_timer(error, armed, self_weak);
                                     });
    }

    void on_timer(const boost::system::error_code& error, uint64_t armed,
                  const std::weak_ptr<State>& self_weak) {
        if (error == boost::asio::error::operation_aborted) {
            return;
        }
        std::shared_ptr<State> self = self_weak.lock();
        // The application's enable and disable wait for the mutex: the report reaches an
        // application's logging callback once it is let go.
        const zarn::LogDeferral deferral;
        std::lock_guard<std::mutex> lock(mutex);
        // A disable, a newer enable or the tracker's destruction came first: stop here.
        if (!self || !alive || armed != arming || !enabled.load(std::memory_order_relaxed)) {
            return;
        }
        report();
        restart_timer(self);
    }

    void report() const { ZARN_LOG(zarn::ZARN_LOG_INFO, report_text()); }

    std::string report_text() const {
        std::ostringstream line;
        line << "Latencies (ms):";
        for (int stage = 0; stage < CALLBACK_TIME; ++stage) {
            line << ' ' << LatencyTracker::stage_name(stage) << " [" << std::setw(4)
                 << timestamp_max_ms[stage].load(std::memory_order_relaxed) << " (" << std::setw(3)
                 << receive_max_ms[stage].load(std::memory_order_relaxed) << ")]";
        }
        line << ' ' << LatencyTracker::stage_name(CALLBACK_TIME) << " [" << std::setw(4)
             << timestamp_max_ms[CALLBACK_TIME].load(std::memory_order_relaxed) << ']';
        return line.str();
    }
};

LatencyTracker::LatencyTracker(int64_t interval_sec,
                               std::shared_ptr<yrd::TimerManager> timer_manager)
    : state_(std::make_shared<State>()) {
    state_->interval_sec = interval_sec;
    state_->timer_manager = std::move(timer_manager);
    if (state_->timer_manager) {
        state_->timer =
            std::make_unique<boost::asio::steady_timer>(state_->timer_manager->ioContext());
    }
}

LatencyTracker::~LatencyTracker() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->alive = false;
    state_->enabled.store(false, std::memory_order_relaxed);
    ++state_->arming;
    if (state_->timer) {
        state_->timer->cancel();
    }
}

void LatencyTracker::enable(unsigned interval_sec) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->interval_sec = interval_sec;
    state_->enabled.store(true, std::memory_order_relaxed);
    if (state_->timer) {
        state_->restart_timer(state_);
    } else {
        state_->reset_maxima();
    }
}

void LatencyTracker::disable() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    ++state_->arming;
    if (state_->timer) {
        state_->timer->cancel();
    }
    state_->enabled.store(false, std::memory_order_relaxed);
}

void LatencyTracker::set_observer(Observer* observer) {
    state_->observer.store(observer, std::memory_order_release);
}

void LatencyTracker::record(LatencyStage stage, uint64_t timestamp_ns, uint64_t receive_ns) {
    State& state = *state_;
    const bool enabled = state.enabled.load(std::memory_order_relaxed);
    // Acquire, so that a record which finds the observer finds it constructed; on the usual
    // processors this is the same plain load as a relaxed one.
    Observer* const observer = state.observer.load(std::memory_order_acquire);
    if (!enabled && observer == nullptr) {
        return;
    }
    const unsigned index = static_cast<unsigned>(stage);
    if (index >= static_cast<unsigned>(LATENCY_STAGE_COUNT)) {
        return;
    }
    const uint64_t now = now_ns();
    if (observer != nullptr) {
        observer->observe(stage, timestamp_ns, now);
        if (!enabled) {
            return;
        }
    }
    // A time of 0 is "no time" (the channels' records carry none), not a delay since 1970.
    if (timestamp_ns != 0) {
        raise_to(state.timestamp_max_ms[index],
                 timestamp_ns < now ? (now - timestamp_ns) / 1000000u : 0);
    }
    if (receive_ns != 0) {
        raise_to(state.receive_max_ms[index], receive_ns < now ? (now - receive_ns) / 1000000u : 0);
    }
}

std::string LatencyTracker::stage_name(int stage) {
    const auto it = latency_stage_names.find(stage);
    return it != latency_stage_names.end() ? it->second : std::to_string(stage);
}

}  // namespace Quessel
}  // namespace Norvane
