// The public QXConsumer without a server: construction and destruction, the settings and their
// rules, and data delivery's registrations as the application sees them.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Error.h"
#include "Event.h"
#include "QXConsumer.h"
#include "QXConsumerOptions.h"
#include "support/ConsumerTestSupport.h"
#include "support/ThreadCount.h"
#include "zarn/zarn_DebugCategory.h"

namespace Norvane::Quessel {
namespace {

using consumer_test_support::LogRecorder;
using thread_count_support::settled_thread_count;
using thread_count_support::stable_thread_count;
using thread_count_support::thread_count;

const char kCreated[] = "Created new QXConsumer with API version 1.3.0 and the following options: ";

TEST(ConsumerConstruction, EachConstructorBuildsALiveConsumerAndLogsItsOptions) {
    struct Case {
        const char* name;
        std::function<std::unique_ptr<QXConsumer>()> make;
        QXConsumerOptions expected;
    };
    QXConsumerOptions four_workers;
    four_workers.set_worker_count(4).set_high_watermark(0);
    QXConsumerOptions with_watermark;
    with_watermark.set_worker_count(2).set_high_watermark(500);
    QXConsumerOptions compressed;
    compressed.set_worker_count(3).set_enable_compression(true);
    const std::vector<Case> cases = {
        // The first integer is read by nothing.
        {"two integers", [] { return std::make_unique<QXConsumer>(7, 4); }, four_workers},
        {"three integers", [] { return std::make_unique<QXConsumer>(0, 2, 500); }, with_watermark},
        {"options", [&] { return std::make_unique<QXConsumer>(compressed); }, compressed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogRecorder::Scope log;
        std::unique_ptr<QXConsumer> consumer = c.make();
        std::ostringstream options;
        options << c.expected;
        const auto created = LogRecorder::instance().lines_with(kCreated);
        ASSERT_EQ(created.size(), 1u);
        EXPECT_EQ(created[0], kCreated + options.str());
        EXPECT_FALSE(consumer->authenticated());
        EXPECT_FALSE(consumer->connected());
        EXPECT_FALSE(consumer->logged_in());
    }
}

TEST(ConsumerConstruction, DestructionEndsEveryThreadItStarted) {
    const int baseline = thread_count();
    {
        QXConsumer consumer(0, 4);
        EXPECT_GT(thread_count(), baseline);
    }
    EXPECT_EQ(settled_thread_count(baseline), baseline);
}

// An option outside its range is refused by the constructor with the option and its range,
// before any component starts (nothing logs that it failed to start, and no thread is left); a
// value at either end of a range builds. A worker count of 0 or less gives one worker.
TEST(ConsumerConstruction, OptionsOutOfRangeAreRefusedBeforeAnythingStarts) {
    using Set = std::function<void(QXConsumerOptions&)>;
    const auto workers = [](int n) { return [n](QXConsumerOptions& o) { o.set_worker_count(n); }; };
    const auto mark = [](int n) { return [n](QXConsumerOptions& o) { o.set_high_watermark(n); }; };
    const auto interval = [](int n) {
        return [n](QXConsumerOptions& o) { o.set_data_channel_heartbeat_interval(n); };
    };
    const auto timeout = [](int n) {
        return [n](QXConsumerOptions& o) { o.set_data_channel_heartbeat_timeout(n); };
    };
    const auto ttl = [](int n) {
        return [n](QXConsumerOptions& o) { o.set_data_channel_heartbeat_ttl(n); };
    };
    const std::string workers_range = " is out of range: at most 128 (0 or less gives 1 worker)";
    const std::string mark_range = " is out of range: 0 (no limit) to 2147483647 messages";
    const std::string interval_range = " is out of range: 0 (no heartbeats) to 2147483647 ms";
    const std::string timeout_range = " is out of range: 0 (none) to 2147483647 ms";
    const std::string ttl_range = " is out of range: 0 (none) to 6553599 ms";
    const struct {
        const char* name;
        Set set;
        std::string refusal;  // empty: builds
    } cases[] = {
        {"worker count -3", workers(-3), ""},
        {"worker count 0", workers(0), ""},
        {"worker count 128", workers(128), ""},
        {"worker count 129", workers(129),
         "QXConsumerOptions::set_worker_count(129)" + workers_range},
        {"worker count 300", workers(300),
         "QXConsumerOptions::set_worker_count(300)" + workers_range},
        {"high watermark 0", mark(0), ""},
        {"high watermark max", mark(2147483647), ""},
        {"high watermark -5", mark(-5), "QXConsumerOptions::set_high_watermark(-5)" + mark_range},
        {"heartbeat interval 0", interval(0), ""},
        {"heartbeat interval -1", interval(-1),
         "QXConsumerOptions::set_data_channel_heartbeat_interval(-1)" + interval_range},
        {"heartbeat timeout 0", timeout(0), ""},
        {"heartbeat timeout -1", timeout(-1),
         "QXConsumerOptions::set_data_channel_heartbeat_timeout(-1)" + timeout_range},
        {"heartbeat ttl 0", ttl(0), ""},
        {"heartbeat ttl 6553599", ttl(6553599), ""},
        {"heartbeat ttl -1", ttl(-1),
         "QXConsumerOptions::set_data_channel_heartbeat_ttl(-1)" + ttl_range},
        {"heartbeat ttl 6553600", ttl(6553600),
         "QXConsumerOptions::set_data_channel_heartbeat_ttl(6553600)" + ttl_range},
    };
    const int baseline = thread_count();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const QXConsumerOptions::Mode mode :
             {QXConsumerOptions::LIVE, QXConsumerOptions::REPLAY}) {
            QXConsumerOptions options;
            options.set_mode(mode, "tcp://127.0.0.1:5500");
            c.set(options);
            LogRecorder::Scope log;
            std::string refusal;
            try {
                QXConsumer consumer(options);
            } catch (const std::invalid_argument& e) {
                refusal = e.what();
            } catch (const std::exception& e) {
                refusal = std::string("not std::invalid_argument: ") + e.what();
            }
            EXPECT_EQ(refusal, c.refusal) << "mode " << mode;
            if (!c.refusal.empty()) {
                EXPECT_TRUE(LogRecorder::instance().contains("Unable to create the consumer: " +
                                                             c.refusal));
                EXPECT_FALSE(LogRecorder::instance().contains("Unable to start"));
                EXPECT_FALSE(LogRecorder::instance().contains("Created new"));
            }
            EXPECT_EQ(settled_thread_count(baseline), baseline);
        }
    }
    // The constructors that take numbers check them alike.
    EXPECT_THROW(QXConsumer(0, 1, -5), std::invalid_argument);
    EXPECT_THROW(QXConsumer(0, 129), std::invalid_argument);
}

TEST(ConsumerConstruction, ReplayModeBuildsAConsumerThatStopsEveryThread) {
    const int baseline = thread_count();
    QXConsumerOptions options;
    options.set_mode(QXConsumerOptions::REPLAY, "tcp://127.0.0.1:5500");
    {
        QXConsumer consumer(options);
        EXPECT_GT(thread_count(), baseline);
        EXPECT_FALSE(consumer.connected());
    }
    EXPECT_EQ(settled_thread_count(baseline), baseline);
}

// Every mode other than LIVE builds the replay engine: the REConsumer creation line, and no
// heartbeat thread (one thread fewer than a live consumer of as many workers).
TEST(ConsumerConstruction, ModesOtherThanLiveBuildTheReplayEngineWithoutHeartbeats) {
    const int baseline = stable_thread_count();
    int live_threads = 0;
    {
        QXConsumer live(0, 1);
        live_threads = stable_thread_count() - baseline;
    }
    ASSERT_EQ(settled_thread_count(baseline), baseline);
    for (const int mode : {static_cast<int>(QXConsumerOptions::REPLAY), 5}) {
        SCOPED_TRACE(mode);
        QXConsumerOptions options;
        options.set_worker_count(1).set_mode(static_cast<QXConsumerOptions::Mode>(mode),
                                             "tcp://127.0.0.1:5500");
        std::ostringstream printed;
        printed << options;
        LogRecorder::Scope log;
        {
            QXConsumer consumer(options);
            EXPECT_EQ(stable_thread_count() - baseline, live_threads - 1);
            const auto created = LogRecorder::instance().lines_with("Created new ");
            ASSERT_EQ(created.size(), 1u);
            EXPECT_EQ(created[0],
                      "Created new REConsumer with API version 1.3.0 and the following options: " +
                          printed.str());
        }
        EXPECT_EQ(settled_thread_count(baseline), baseline);
    }
}

// Set in a forked child only. A sanitizer build's leak checker runs at exit and stops every
// thread to scan the heap: in a child of a process with threads it waits for an allocator lock
// that a thread of the parent held at the fork, for good, and counts what only the parent's
// threads referred to as leaked. It asks this hook first.
bool g_in_forked_child = false;

}  // namespace
}  // namespace Norvane::Quessel

extern "C" int __lsan_is_turned_off() {
    return Norvane::Quessel::g_in_forked_child ? 1 : 0;
}

namespace Norvane::Quessel {
namespace {

// A child forked after a consumer was made has none of the consumer's threads: destroying the
// consumer there joins nothing, releases nothing and returns, and the child exits through the
// usual exit path. It reports through its exit status; an alarm ends it if the destruction hangs.
TEST(ConsumerAfterFork, AChildThatDestroysAConsumerMadeBeforeTheForkEndsNormally) {
    for (const QXConsumerOptions::Mode mode :
         {QXConsumerOptions::LIVE, QXConsumerOptions::REPLAY}) {
        SCOPED_TRACE(mode == QXConsumerOptions::LIVE ? "live" : "replay");
        QXConsumerOptions options;
        options.set_worker_count(2).set_mode(mode, "tcp://127.0.0.1:5500");
        auto consumer = std::make_unique<QXConsumer>(options);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            g_in_forked_child = true;
            ::alarm(60);
            consumer.reset();
            std::exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
                                    : "exit status " + std::to_string(WEXITSTATUS(status)));
    }
}

// --- settings ----------------------------------------------------------------------------

class ConsumerSettingsTest : public ::testing::Test {
protected:
    LogRecorder::Scope log_;
    QXConsumer consumer_{0, 1};
};

TEST_F(ConsumerSettingsTest, DefaultsAndValuesStoredUnchecked) {
    EXPECT_EQ(consumer_.timeout_sec(), 30u);
    EXPECT_EQ(consumer_.heartbeat_interval_sec(), 5u);
    EXPECT_EQ(consumer_.heartbeat_timeout_sec(), 30u);
    EXPECT_EQ(consumer_.max_snapshot_queue_size(), 100000u);
    EXPECT_EQ(consumer_.snapshot_timeout_sec(), 180u);

    for (unsigned value : {0u, 1u, 4000000000u}) {
        consumer_.timeout_sec(value);
        consumer_.max_snapshot_queue_size(value);
        consumer_.snapshot_timeout_sec(value);
        EXPECT_EQ(consumer_.timeout_sec(), value);
        EXPECT_EQ(consumer_.max_snapshot_queue_size(), value);
        EXPECT_EQ(consumer_.snapshot_timeout_sec(), value);
    }
    EXPECT_TRUE(LogRecorder::instance().lines_with("duration must").empty());
}

// The two heartbeat values keep interval < time-out, interval >= 1 and time-out >= 2: each
// setter corrects its own value against the other one as it stands, with a warning.
TEST_F(ConsumerSettingsTest, HeartbeatSettersCorrectAgainstEachOther) {
    const std::string interval_low = "Heartbeat interval duration must not be less than 1 second";
    const std::string timeout_low = "Heartbeat timeout duration must not be less than 2 seconds";
    auto interval_high = [](unsigned timeout, unsigned set) {
        return "New heartbeat interval duration must be less than timeout duration of " +
               std::to_string(timeout) + ", setting interval to maximum value of " +
               std::to_string(set);
    };
    auto timeout_high = [](unsigned interval, unsigned set) {
        return "New heartbeat timeout duration must be greater than interval duration of " +
               std::to_string(interval) + ", setting timeout to minimum value of " +
               std::to_string(set);
    };
    struct Call {
        bool interval;  // else the time-out
        unsigned value;
    };
    struct Case {
        const char* name;
        std::vector<Call> calls;  // from the defaults: interval 5, time-out 30
        unsigned interval;
        unsigned timeout;
        std::vector<std::string> warnings;
    };
    const std::vector<Case> cases = {
        {"interval 0", {{true, 0}}, 1, 30, {interval_low}},
        {"interval 30", {{true, 30}}, 29, 30, {interval_high(30, 29)}},
        {"interval 29", {{true, 29}}, 29, 30, {}},
        {"interval 4000000000", {{true, 4000000000u}}, 29, 30, {interval_high(30, 29)}},
        {"time-out 1", {{false, 1}}, 5, 6, {timeout_low, timeout_high(5, 6)}},
        {"time-out 0", {{false, 0}}, 5, 6, {timeout_low, timeout_high(5, 6)}},
        {"time-out 5", {{false, 5}}, 5, 6, {timeout_high(5, 6)}},
        {"time-out 6", {{false, 6}}, 5, 6, {}},
        {"interval 1, time-out 2", {{true, 1}, {false, 2}}, 1, 2, {}},
        {"interval 40 then time-out 60",
         {{true, 40}, {false, 60}},
         29,
         60,
         {interval_high(30, 29)}},
        {"time-out 60 then interval 40", {{false, 60}, {true, 40}}, 40, 60, {}},
        {"time-out 2 then interval 5", {{false, 2}, {true, 5}}, 5, 6, {timeout_high(5, 6)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Back to the defaults, in an order that no earlier case can refuse.
        consumer_.heartbeat_timeout_sec(1000);
        consumer_.heartbeat_interval_sec(5);
        consumer_.heartbeat_timeout_sec(30);
        LogRecorder::instance().clear();
        for (const auto& call : c.calls) {
            if (call.interval) {
                consumer_.heartbeat_interval_sec(call.value);
            } else {
                consumer_.heartbeat_timeout_sec(call.value);
            }
        }
        EXPECT_EQ(consumer_.heartbeat_interval_sec(), c.interval);
        EXPECT_EQ(consumer_.heartbeat_timeout_sec(), c.timeout);
        EXPECT_EQ(LogRecorder::instance().lines_with("duration must"), c.warnings);
    }
}

// Two threads setting the heartbeat values at the same moment never leave an interval at or above
// the time-out. From interval 3 and time-out 30, interval 20 and time-out 4 in either order give
// (20, 21) or (3, 4); a time-out checked against the old interval but stored after the new
// interval would give (20, 4).
TEST_F(ConsumerSettingsTest, RacingHeartbeatSettersKeepTheIntervalBelowTheTimeout) {
    zarn::Logger::severity = zarn::ZARN_LOG_ERROR;  // the warnings are not the point here
    std::atomic<int> round{0};
    std::atomic<int> ready{0};
    constexpr int kRounds = 3000;
    std::thread intervals([&] {
        for (int r = 1; r <= kRounds; ++r) {
            while (round.load() != r) {
            }
            ++ready;
            while (ready.load() != 2) {
            }
            consumer_.heartbeat_interval_sec(20);
            round.store(-r);
        }
    });
    int violations = 0;
    for (int r = 1; r <= kRounds; ++r) {
        consumer_.heartbeat_timeout_sec(30);
        consumer_.heartbeat_interval_sec(3);
        ready = 0;
        round.store(r);
        ++ready;
        while (ready.load() != 2) {
        }
        consumer_.heartbeat_timeout_sec(4);
        while (round.load() != -r) {
        }
        violations += consumer_.heartbeat_interval_sec() >= consumer_.heartbeat_timeout_sec();
    }
    intervals.join();
    EXPECT_EQ(violations, 0);
}

TEST_F(ConsumerSettingsTest, TraceLinesNameEachSettingAndItsValue) {
    zarn::Logger::debug_mask = zarn::DEB_TRACE;
    int closure = 0;
    auto callback = [](const Event&, void*) {};
    consumer_.timeout_sec(12);
    consumer_.heartbeat_timeout_sec(40);
    consumer_.heartbeat_interval_sec(7);
    consumer_.max_snapshot_queue_size(900);
    consumer_.snapshot_timeout_sec(60);
    consumer_.event_cb(callback, &closure);
    consumer_.enable_latency_tracking(3);
    consumer_.disable_latency_tracking();
    std::ostringstream handler;
    handler << "set_event_handler({ callback [" << reinterpret_cast<const void*>(+callback)
            << "] closure [" << static_cast<void*>(&closure) << "] })";
    for (const std::string& expected :
         {std::string("timeout_sec(12)"), std::string("heartbeat_timeout_sec(40)"),
          std::string("heartbeat_interval_sec(7)"), std::string("max_snapshot_queue_size(900)"),
          std::string("snapshot_timeout_sec(60)"), handler.str(),
          std::string("enable_latency_tracking(3)"), std::string("disable_latency_tracking()")}) {
        EXPECT_EQ(LogRecorder::instance().lines_with(expected).size(), 1u) << expected;
    }
}

// A report interval of 0 would re-arm the report timer at once, for ever, on the thread that
// also runs every time-out: it is taken as one second, with a warning. Reports then come a second
// apart: none within the first fifth of a second (where 0 gave thousands), then one.
TEST_F(ConsumerSettingsTest, LatencyReportsAreAtLeastOneSecondApart) {
    const std::string report = "Latencies (ms):";
    consumer_.enable_latency_tracking(0);
    EXPECT_EQ(LogRecorder::instance()
                  .lines_with("Latency report interval must not be less than 1 second")
                  .size(),
              1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(LogRecorder::instance().lines_with(report).size(), 0u);
    EXPECT_TRUE(LogRecorder::instance().wait_for(report));
    consumer_.disable_latency_tracking();
}

// Each asynchronous operation reports to the callback (and closure) current when it was called,
// whenever its event arrives.
struct CallbackLog {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<char, void*>> calls;  // which callback, with which closure

    void add(char which, void* closure) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.emplace_back(which, closure);
        cv.notify_all();
    }
    bool wait_count(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, consumer_test_support::kGuard,
                           [&] { return calls.size() >= count; });
    }
};
CallbackLog callback_log;

TEST_F(ConsumerSettingsTest, EventsGoToTheCallbackCurrentAtTheCall) {
    auto first = [](const Event& event, void* closure) {
        EXPECT_EQ(event.type(), Event::STOP);
        callback_log.add('A', closure);
    };
    auto second = [](const Event& event, void* closure) {
        EXPECT_EQ(event.type(), Event::STOP);
        callback_log.add('B', closure);
    };
    int closure = 0;
    consumer_.event_cb(first);
    consumer_.stop_async();
    consumer_.stop_async();
    consumer_.event_cb(second, &closure);  // the two STOPs above keep the first callback
    consumer_.stop_async();
    ASSERT_TRUE(callback_log.wait_count(3));
    const std::vector<std::pair<char, void*>> expected = {
        {'A', nullptr}, {'A', nullptr}, {'B', &closure}};
    std::lock_guard<std::mutex> lock(callback_log.mutex);
    EXPECT_EQ(callback_log.calls, expected);
}

// --- data delivery -------------------------------------------------------------------------

void ignore_data(const std::string&, MD::MD_Message&, void*) {}

class ConsumerDataDeliveryTest : public ::testing::Test {
protected:
    void TearDown() override {
        consumer_.set_notify_queue_message_limit(100);
        consumer_.set_notify_queue_time_limit_ms(10);
    }
    QXConsumer consumer_{0, 1};
};

// The overloads without a source are MARKET_DATA's; each failure leaves the output as it was.
TEST_F(ConsumerDataDeliveryTest, RegistrationsByPrefixAndSource) {
    uint64_t market = 0;
    ASSERT_EQ(consumer_.register_callback("AB", ignore_data, nullptr, market), Error::NoError);
    uint64_t recovery = 0;
    ASSERT_EQ(
        consumer_.register_callback("AB", ignore_data, nullptr, QXConsumer::RECOVERY, recovery),
        Error::NoError);
    EXPECT_NE(market, recovery);

    uint64_t found = 0;
    EXPECT_EQ(consumer_.get_notify_socket("AB", found), Error::NoError);
    EXPECT_EQ(found, market);
    EXPECT_EQ(consumer_.get_notify_socket("AB", QXConsumer::MARKET_DATA, found), Error::NoError);
    EXPECT_EQ(found, market);
    EXPECT_EQ(consumer_.get_notify_socket("AB", QXConsumer::RECOVERY, found), Error::NoError);
    EXPECT_EQ(found, recovery);

    const auto source = [](int value) { return static_cast<QXConsumer::DataSource>(value); };
    struct Case {
        const char* name;
        std::function<Error(uint64_t&)> call;
        Error expected;
    };
    const std::vector<Case> cases = {
        {"null callback",
         [&](uint64_t& out) { return consumer_.register_callback("X", nullptr, nullptr, out); },
         Error(Error::INVALID, "Callback must not be null")},
        {"source 3",
         [&](uint64_t& out) {
             return consumer_.register_callback("X", ignore_data, nullptr, source(3), out);
         },
         Error(Error::INVALID, "Source [3] is invalid")},
        {"same prefix and source",
         [&](uint64_t& out) {
             return consumer_.register_callback("AB", ignore_data, nullptr, out);
         },
         Error(Error::INVALID, "Callback for [AB] already registered for source [0]")},
        {"unknown prefix", [&](uint64_t& out) { return consumer_.get_notify_socket("A", out); },
         Error(Error::NOT_FOUND,
               "Callback for [A] for source [0] not registered, topics known: AB ")},
        {"unknown source",
         [&](uint64_t& out) { return consumer_.get_notify_socket("AB", source(5), out); },
         Error(Error::INVALID, "Source [5] is invalid")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t out = 4242;
        EXPECT_EQ(c.call(out), c.expected);
        EXPECT_EQ(out, 4242u);
    }

    EXPECT_EQ(consumer_.unregister_callback("A"),
              Error(Error::NOT_FOUND,
                    "Topic prefix [A]  for source [0] is not associated with a callback"));
    EXPECT_EQ(consumer_.unregister_callback("AB", QXConsumer::OUT_OF_BAND_SNAPSHOT),
              Error(Error::NOT_FOUND,
                    "Topic prefix [AB]  for source [2] is not associated with a callback"));
    EXPECT_EQ(consumer_.unregister_callback("AB"), Error::NoError);
    EXPECT_EQ(consumer_.get_notify_socket("AB", found).code(), Error::NOT_FOUND);
    EXPECT_EQ(consumer_.unregister_callback(recovery), Error::NoError);
    EXPECT_EQ(consumer_.unregister_callback(recovery),
              Error(Error::NOT_FOUND, "File descriptor [" + std::to_string(recovery) +
                                          "] is not associated with a callback"));
    // Gone from both maps: the pair can be registered again.
    EXPECT_EQ(consumer_.register_callback("AB", ignore_data, nullptr, QXConsumer::RECOVERY, found),
              Error::NoError);
}

TEST_F(ConsumerDataDeliveryTest, DispatchWithNothingQueuedCallsNoCallback) {
    static int calls = 0;
    auto count = [](const std::string&, MD::MD_Message&, void*) { ++calls; };
    uint64_t socket = 0;
    ASSERT_EQ(consumer_.register_callback("", count, nullptr, socket), Error::NoError);
    EXPECT_EQ(consumer_.dispatch(0), Error::NoError);
    EXPECT_EQ(consumer_.dispatch_fd(socket), Error::NoError);
    EXPECT_EQ(calls, 0);
    const uint64_t unknown = socket + 1000;
    EXPECT_EQ(consumer_.dispatch_fd(unknown),
              Error(Error::INVALID,
                    "File descriptor [" + std::to_string(unknown) + "] is invalid for dispatch"));
}

// The limits belong to the process: a change through one consumer is every consumer's.
TEST_F(ConsumerDataDeliveryTest, NotificationLimitsAreSharedByEveryConsumer) {
    EXPECT_EQ(consumer_.get_notify_queue_message_limit(), 100u);
    EXPECT_EQ(consumer_.get_notify_queue_time_limit_ms(), 10);
    QXConsumer other(0, 1);
    other.set_notify_queue_message_limit(1);
    other.set_notify_queue_time_limit_ms(-5);
    EXPECT_EQ(consumer_.get_notify_queue_message_limit(), 1u);
    EXPECT_EQ(consumer_.get_notify_queue_time_limit_ms(), -5);
}

TEST_F(ConsumerDataDeliveryTest, TraceLinesNameTheArgumentsBeforeTheCall) {
    LogRecorder::Scope log(zarn::DEB_TRACE);
    int closure = 0;
    uint64_t socket = 77;
    ASSERT_EQ(
        consumer_.register_callback("A|B", ignore_data, &closure, QXConsumer::RECOVERY, socket),
        Error::NoError);
    consumer_.unregister_callback("A|B", QXConsumer::RECOVERY);
    consumer_.unregister_callback(socket);
    consumer_.set_notify_queue_message_limit(50);
    consumer_.set_notify_queue_time_limit_ms(3);
    std::ostringstream registered;
    registered << "register_callback(\"A|B\", " << reinterpret_cast<const void*>(&ignore_data)
               << ", " << static_cast<void*>(&closure) << ", 1, 77)";
    for (const std::string& expected :
         {registered.str(), std::string("unregister_callback(\"A|B\", 1)"),
          "unregister_callback(" + std::to_string(socket) + ")",
          std::string("set_notify_queue_message_limit(50)"),
          std::string("set_notify_queue_time_limit_ms(3)")}) {
        EXPECT_EQ(LogRecorder::instance().lines_with(expected).size(), 1u) << expected;
    }
}

}  // namespace
}  // namespace Norvane::Quessel
