// The latency tracker: maxima per stage, the report line, the report timer's life, and the
// observer that sees each record. Reports are read from the log; the timer thread is held or
// synchronised with instead of timed.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "datapath/LatencyTracker.h"
#include "protocol/WallClock.h"
#include "support/LockingLoggingCallback.h"
#include "yrd/TimerManager.h"
#include "zarn/zarn_Log.h"

namespace {

using Norvane::Quessel::LatencyStage;
using Norvane::Quessel::LatencyTracker;
using Norvane::Quessel::now_ns;
using Norvane::Quessel::test_support::LockingLoggingCallback;
namespace stage = Norvane::Quessel;

constexpr int kGuardSec = 10;

std::mutex log_mutex;
std::condition_variable log_changed;
std::vector<std::string> reports;

void capture_sink(const zarn::LogRecord* records, size_t count) {
    std::lock_guard<std::mutex> lock(log_mutex);
    for (size_t i = 0; i < count; ++i) {
        if (records[i].level == zarn::ZARN_LOG_INFO &&
            records[i].text.rfind("Latencies (ms):", 0) == 0) {
            reports.push_back(records[i].text);
        }
    }
    log_changed.notify_all();
}

size_t report_count() {
    std::lock_guard<std::mutex> lock(log_mutex);
    return reports.size();
}

// Waits (with a guard) until at least n reports have been written; returns report n - 1.
std::string wait_for_report(size_t n) {
    std::unique_lock<std::mutex> lock(log_mutex);
    const bool arrived = log_changed.wait_for(lock, std::chrono::seconds(kGuardSec),
                                              [n] { return reports.size() >= n; });
    EXPECT_TRUE(arrived) << "no report " << n;
    return arrived ? reports[n - 1] : std::string();
}

uint64_t ms_ago(uint64_t ms) {
    return now_ns() - ms * 1000000u;
}

struct StageEntry {
    uint64_t since_timestamp;
    uint64_t since_receive;  // not printed for the last stage
};

// The five entries of a report line, in stage order; checks the line's layout on the way.
std::vector<StageEntry> parse_report(const std::string& line) {
    static const std::regex layout(
        "Latencies \\(ms\\): Subscriber \\[ *(\\d+) \\( *(\\d+)\\)\\] Worker \\[ *(\\d+) \\( "
        "*(\\d+)\\)\\] Callback Queue \\[ *(\\d+) \\( *(\\d+)\\)\\] Dispatch \\[ *(\\d+) \\( "
        "*(\\d+)\\)\\] Callback Time \\[ *(\\d+)\\]");
    std::smatch m;
    std::vector<StageEntry> out;
    if (!std::regex_match(line, m, layout)) {
        ADD_FAILURE() << "unexpected report: " << line;
        return out;
    }
    for (int s = 0; s < 4; ++s) {
        out.push_back({std::stoull(m[1 + 2 * s]), std::stoull(m[2 + 2 * s])});
    }
    out.push_back({std::stoull(m[9]), 0});
    return out;
}

// Runs on the timer thread until released: handlers that become due meanwhile wait.
class TimerThreadHold {
public:
    explicit TimerThreadHold(yrd::TimerManager& timers) {
        std::promise<void> started;
        std::future<void> running = started.get_future();
        std::shared_future<void> release = release_.get_future().share();
        boost::asio::post(timers.ioContext(), [&started, release] {
            started.set_value();
            release.wait();
        });
        running.wait();
    }
    ~TimerThreadHold() { release_.set_value(); }

private:
    std::promise<void> release_;
};

// Returns once every timer that expired before the call has run its handler.
void timer_barrier(yrd::TimerManager& timers) {
    boost::asio::steady_timer barrier(timers.ioContext());
    barrier.expires_after(std::chrono::milliseconds(0));
    std::promise<void> done;
    barrier.async_wait([&done](const boost::system::error_code&) { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(kGuardSec)),
              std::future_status::ready);
}

class LatencyTrackerTest : public ::testing::Test {
protected:
    void SetUp() override {
        previous_sink_ = zarn::Logger::set_sink(&capture_sink);
        zarn::Logger::severity = zarn::ZARN_LOG_ALL;
        std::lock_guard<std::mutex> lock(log_mutex);
        reports.clear();
    }
    void TearDown() override {
        tracker_.reset();
        zarn::Logger::set_sink(previous_sink_);
    }

    std::shared_ptr<yrd::TimerManager> timers_ = std::make_shared<yrd::TimerManager>();
    std::shared_ptr<LatencyTracker> tracker_ = std::make_shared<LatencyTracker>(1, timers_);

private:
    zarn::Logger::Sink previous_sink_ = nullptr;
};

TEST_F(LatencyTrackerTest, StageNames) {
    const std::vector<std::pair<int, std::string>> names = {
        {stage::SUBSCRIBER, "Subscriber"},
        {stage::WORKER, "Worker"},
        {stage::CALLBACK_QUEUE, "Callback Queue"},
        {stage::DISPATCH, "Dispatch"},
        {stage::CALLBACK_TIME, "Callback Time"},
        {7, "7"},
        {-2, "-2"}};
    for (const auto& n : names) {
        EXPECT_EQ(LatencyTracker::stage_name(n.first), n.second);
    }
}

TEST_F(LatencyTrackerTest, ReportsTheLargestDelaysOfEachIntervalThenResets) {
    // Made while disabled: not counted, whatever the delay.
    tracker_->record(stage::WORKER, 1, 1);
    tracker_->enable(1);

    // Concurrent records of one stage: the largest delay wins.
    std::vector<std::thread> threads;
    for (uint64_t delay_ms : {3000u, 5000u, 1000u, 4000u}) {
        threads.emplace_back([this, delay_ms] {
            for (int i = 0; i < 1000; ++i) {
                tracker_->record(stage::WORKER, ms_ago(delay_ms), ms_ago(delay_ms / 2));
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    // Times of 0 are no times (not 55 years); times ahead of the clock count as 0.
    tracker_->record(stage::DISPATCH, 0, 0);
    tracker_->record(stage::CALLBACK_TIME, 0, ms_ago(9000));
    tracker_->record(stage::CALLBACK_QUEUE, now_ns() + 3600000000000ull, ms_ago(2000));
    // A number that is no stage is ignored.
    tracker_->record(static_cast<LatencyStage>(9), ms_ago(7000), ms_ago(7000));

    const std::vector<StageEntry> first = parse_report(wait_for_report(1));
    ASSERT_EQ(first.size(), 5u);
    // Lower bounds are exact; the upper ones only exclude a wrong (larger or bogus) value.
    EXPECT_EQ(first[stage::SUBSCRIBER].since_timestamp, 0u);
    EXPECT_EQ(first[stage::SUBSCRIBER].since_receive, 0u);
    EXPECT_GE(first[stage::WORKER].since_timestamp, 5000u);
    EXPECT_LT(first[stage::WORKER].since_timestamp, 7000u);
    EXPECT_GE(first[stage::WORKER].since_receive, 2500u);
    EXPECT_LT(first[stage::WORKER].since_receive, 3000u + 1500u);
    EXPECT_EQ(first[stage::CALLBACK_QUEUE].since_timestamp, 0u);
    EXPECT_GE(first[stage::CALLBACK_QUEUE].since_receive, 2000u);
    EXPECT_LT(first[stage::CALLBACK_QUEUE].since_receive, 7000u);
    EXPECT_EQ(first[stage::DISPATCH].since_timestamp, 0u);
    EXPECT_EQ(first[stage::DISPATCH].since_receive, 0u);
    EXPECT_EQ(first[stage::CALLBACK_TIME].since_timestamp, 0u);

    // The next interval had no records.
    EXPECT_EQ(wait_for_report(2),
              "Latencies (ms): Subscriber [   0 (  0)] Worker [   0 (  0)] Callback Queue [   0 "
              "(  0)] Dispatch [   0 (  0)] Callback Time [   0]");
    tracker_->disable();
}

TEST_F(LatencyTrackerTest, DisableStopsTheReports) {
    // An interval of 0 reports as fast as the timer thread runs, until disabled.
    tracker_->enable(0);
    wait_for_report(3);
    tracker_->disable();
    const size_t reported = report_count();
    timer_barrier(*timers_);
    timer_barrier(*timers_);
    EXPECT_EQ(report_count(), reported);

    // Enabled again: one timer reports again.
    tracker_->enable(0);
    wait_for_report(reported + 3);
    tracker_->disable();
}

// A report reaches an application's logging callback once the tracker's mutex is free: the
// callback may take a lock of the application's under which another thread switches the tracking
// off (or on again).
TEST_F(LatencyTrackerTest, AReportReachesTheLoggingCallbackWithTheTrackerFree) {
    const LockingLoggingCallback application;
    for (const bool enable_again : {false, true}) {
        tracker_->enable(0);
        LockingLoggingCallback::run(nullptr, "Latencies (ms):", [&] {
            if (enable_again) {
                tracker_->enable(0);
            }
            tracker_->disable();
        });
        EXPECT_TRUE(LockingLoggingCallback::triggered());
        EXPECT_EQ(LockingLoggingCallback::gave_up(), std::vector<std::string>{})
            << LockingLoggingCallback::deadlock_text(enable_again ? "enable_latency_tracking"
                                                                  : "disable_latency_tracking");
    }
}

TEST_F(LatencyTrackerTest, ExpiryAlreadyDueWhenDisabledOrDestroyedReportsNothing) {
    {
        TimerThreadHold hold(*timers_);
        tracker_->enable(0);  // due at once, its handler waits behind the hold
        tracker_->disable();
    }
    timer_barrier(*timers_);
    timer_barrier(*timers_);
    EXPECT_EQ(report_count(), 0u);

    {
        TimerThreadHold hold(*timers_);
        tracker_->enable(0);
        tracker_.reset();
    }
    timer_barrier(*timers_);
    timer_barrier(*timers_);
    EXPECT_EQ(report_count(), 0u);
}

TEST_F(LatencyTrackerTest, DestroyedWithAPendingReport) {
    tracker_->enable(1);
    tracker_->record(stage::WORKER, ms_ago(10), ms_ago(10));
    tracker_.reset();
    timer_barrier(*timers_);
    EXPECT_EQ(report_count(), 0u);
}

// Keeps every record it is handed, as the benchmark that matches a message's stages does.
class RecordingObserver : public LatencyTracker::Observer {
public:
    struct Seen {
        LatencyStage stage;
        uint64_t timestamp_ns;
        uint64_t now_ns;
    };
    void observe(LatencyStage stage, uint64_t timestamp_ns, uint64_t now) override {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back({stage, timestamp_ns, now});
    }
    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

private:
    std::mutex mutex_;
    std::vector<Seen> seen_;
};

TEST_F(LatencyTrackerTest, ObserverSeesEachRecordWithItsTimeWhetherEnabledOrNot) {
    RecordingObserver observer;
    tracker_->record(stage::WORKER, 11, 11);  // before the observer: not seen
    tracker_->set_observer(&observer);

    struct Case {
        int stage;
        uint64_t timestamp_ns;
        bool seen;
    };
    const std::vector<Case> cases = {
        {stage::SUBSCRIBER, 100, true},
        {stage::WORKER, 100, true},        // the same message one stage on
        {stage::CALLBACK_QUEUE, 0, true},  // no time: still a record of the stage
        {stage::DISPATCH, now_ns() + 3600000000000ull, true},  // ahead of the clock, as given
        {stage::CALLBACK_TIME, 200, true},
        {stage::LATENCY_STAGE_COUNT, 300, false},  // no stage
        {-1, 300, false},
    };
    for (const Case& c : cases) {
        const uint64_t before = now_ns();
        const size_t count = observer.seen().size();
        tracker_->record(static_cast<LatencyStage>(c.stage), c.timestamp_ns, 1);
        const uint64_t after = now_ns();
        const std::vector<RecordingObserver::Seen> seen = observer.seen();
        SCOPED_TRACE("stage " + std::to_string(c.stage));
        ASSERT_EQ(seen.size(), count + (c.seen ? 1 : 0));
        if (c.seen) {
            EXPECT_EQ(seen.back().stage, c.stage);
            EXPECT_EQ(seen.back().timestamp_ns, c.timestamp_ns);
            EXPECT_GE(seen.back().now_ns, before);
            EXPECT_LE(seen.back().now_ns, after);
        }
    }

    // Enabled, the maxima are kept as before and the observer still sees each record.
    tracker_->enable(1);
    tracker_->record(stage::WORKER, ms_ago(5000), ms_ago(4000));
    const std::vector<StageEntry> report = parse_report(wait_for_report(1));
    ASSERT_EQ(report.size(), 5u);
    EXPECT_GE(report[stage::WORKER].since_timestamp, 5000u);
    EXPECT_GE(report[stage::WORKER].since_receive, 4000u);
    tracker_->disable();
    const size_t with_enabled = observer.seen().size();
    ASSERT_EQ(with_enabled, 6u);  // the five stages above and this one
    EXPECT_EQ(observer.seen().back().stage, stage::WORKER);

    // Removed: nothing more reaches it.
    tracker_->set_observer(nullptr);
    tracker_->record(stage::WORKER, 400, 400);
    tracker_->enable(1);
    tracker_->record(stage::WORKER, 500, 500);
    tracker_->disable();
    EXPECT_EQ(observer.seen().size(), with_enabled);
}

// Records of many threads at once, each message with a time of its own: every record reaches the
// observer once, with its stage and time, so a message's stages can be matched up.
TEST_F(LatencyTrackerTest, ObserverGetsEveryRecordOfConcurrentThreads) {
    RecordingObserver observer;
    tracker_->set_observer(&observer);
    constexpr uint64_t kPerThread = 2000;
    const std::vector<LatencyStage> stages = {stage::SUBSCRIBER, stage::WORKER,
                                              stage::CALLBACK_QUEUE, stage::DISPATCH};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < stages.size(); ++t) {
        threads.emplace_back([this, t, &stages] {
            for (uint64_t n = 1; n <= kPerThread; ++n) {
                tracker_->record(stages[t], n, n);
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    std::map<std::pair<int, uint64_t>, int> count;
    for (const RecordingObserver::Seen& seen : observer.seen()) {
        ++count[{seen.stage, seen.timestamp_ns}];
    }
    EXPECT_EQ(count.size(), stages.size() * kPerThread);
    for (const auto& entry : count) {
        EXPECT_EQ(entry.second, 1)
            << "stage " << entry.first.first << " time " << entry.first.second;
    }
    tracker_->set_observer(nullptr);
}

}  // namespace
