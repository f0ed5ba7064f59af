// The application's logging callback destroys its consumer, at a line of each thread on which the
// library can hand it one: the consumer's own threads (socket, event, heartbeat, timer, workers,
// the collector, the connection monitors, the recovery's retries), the threads that read the
// servers' sockets, the logger's writer thread, and the application's own thread inside a call,
// asynchronous, synchronous or a setting. Each moment runs in a process of its own (a death test):
// the process must end normally once the consumer is gone, where it aborted ("Resource deadlock
// avoided" when a thread of the consumer was to join itself), hung (a thread of the consumer
// waiting for its own destruction) or used freed memory (AddressSanitizer's report, a call going
// on inside the destroyed consumer).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Event.h"
#include "LogMessage.h"
#include "QXConsumer.h"
#include "QXConsumerOptions.h"
#include "support/ConsumerTestSupport.h"
#include "testservers/LiveEnvironment.h"

namespace Norvane::Quessel {
namespace {

using TestServers::BroadcastServer;
using TestServers::LiveEnvironment;

constexpr auto kBound = std::chrono::seconds(20);
const std::string kTopic = "7|EQ|GB|";

// Exit codes of a moment's process that did not end normally, other than by a signal.
enum Failure { SESSION_FAILED = 3, NOT_DESTROYED = 5 };

// The application's logging callback: once armed, the first line that holds both texts (after
// `skip` such lines) makes it destroy the consumer. On a thread other than the one that made the
// application's call, it waits for that call to return first: the application does not destroy a
// consumer under its own call on another thread.
class Destroyer {
public:
    static Destroyer& instance() {
        static Destroyer* destroyer = new Destroyer;  // library threads may log after main
        return *destroyer;
    }
    static void callback(const LogMessage* messages, size_t count) {
        instance().take(messages, count);
    }

    void arm(QXConsumer* consumer, const std::string& line, const std::string& and_line, int skip) {
        std::lock_guard<std::mutex> lock(mutex_);
        consumer_ = consumer;
        line_ = line;
        and_line_ = and_line;
        skip_ = skip;
        caller_ = std::this_thread::get_id();
    }
    void caller_returned() {
        std::lock_guard<std::mutex> lock(mutex_);
        returned_ = true;
        cv_.notify_all();
    }
    bool wait_destroyed() {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kBound, [this] { return destroyed_; });
    }
    // Waits until a line holding the text has come.
    bool wait_for(const std::string& text) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kBound, [&] {
            return std::any_of(seen_.begin(), seen_.end(), [&](const std::string& line) {
                return line.find(text) != std::string::npos;
            });
        });
    }

private:
    void take(const LogMessage* messages, size_t count) {
        QXConsumer* consumer = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            for (size_t i = 0; i < count; ++i) {
                seen_.push_back(messages[i].get_text());
            }
            cv_.notify_all();
            for (size_t i = 0; i < count && consumer_ != nullptr && consumer == nullptr; ++i) {
                const std::string& text = messages[i].get_text();
                if (text.find(line_) != std::string::npos &&
                    text.find(and_line_) != std::string::npos && skip_-- <= 0) {
                    std::swap(consumer, consumer_);
                }
            }
            if (consumer == nullptr) {
                return;
            }
            if (std::this_thread::get_id() != caller_) {
                cv_.wait_for(lock, kBound, [this] { return returned_; });
            }
        }
        delete consumer;
        std::lock_guard<std::mutex> lock(mutex_);
        destroyed_ = true;
        cv_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    QXConsumer* consumer_ = nullptr;
    std::string line_;
    std::string and_line_;
    int skip_ = 0;
    std::thread::id caller_;
    bool returned_ = false;
    bool destroyed_ = false;
    std::vector<std::string> seen_;
};

// A logged-in consumer against servers of its own, its trace lines on.
struct Session {
    Session() {
        env.auth().trust_test_ca();
        BroadcastServer::install_field_map(BroadcastServer::default_field_map());
        consumer = std::make_unique<QXConsumer>(QXConsumerOptions());
        const auto& account = env.auth().options().account;
        if (consumer->authenticate(env.auth().auth_host(), account.user, account.serial,
                                   account.key_id, env.auth().key_hex(), "0", dir.path(),
                                   true) != Error::NoError ||
            consumer->connect() != Error::NoError || consumer->log_in(false) != Error::NoError) {
            std::exit(SESSION_FAILED);
        }
    }

    ScopedWorkingDirectory dir{"nvqqx_destroyed_by_log_"};
    LiveEnvironment env;
    std::unique_ptr<QXConsumer> consumer;
};

struct Moment {
    const char* name;
    const char* line;                                 // the line that destroys the consumer
    const char* and_line;                             // which it holds as well
    int skip;                                         // after that many such lines
    std::function<void(Session&)> prepare;            // before the callback is armed
    std::function<void(QXConsumer&, Session&)> call;  // the application's call then
};

// A failure names the moment, not its bytes.
void PrintTo(const Moment& moment, std::ostream* out) {
    *out << moment.name;
}

void request_file(QXConsumer& consumer, Session&) {
    consumer.request_file_async("field_map.txt");
}

void subscribe(QXConsumer& consumer, Session&) {
    consumer.subscribe_async(kTopic, QXConsumer::SNAPSHOT, QXConsumer::REAL_TIME);
}

const Moment kMoments[] = {
    {"SocketThread", "Processing command of type REQUEST_FILE", "", 0, nullptr, request_file},
    {"EventThread", "Sending event of type REQUEST_FILE", "", 0, nullptr, request_file},
    {"HeartbeatThread", "Created heartbeat with id", "", 0,
     [](Session& s) { s.consumer->heartbeat_interval_sec(1); }, nullptr},
    {"TimerThread", "Latencies (ms):", "", 0,
     [](Session& s) { s.consumer->enable_latency_tracking(1); }, nullptr},
    {"WorkerThread", "on_server_message(", " streaming", 0, nullptr, subscribe},
    {"ControlChannelThread", "on_server_message(", " control", 0, nullptr, request_file},
    {"SubscriberThread", "Connected subscriber", "", 0, nullptr, subscribe},
    {"ConnectionMonitorThread", "Market Data Channel", "connected: true", 0, nullptr, subscribe},
    {"CollectorThread", "No callback matches topic", "", 0, nullptr,
     [](QXConsumer& consumer, Session& s) {
         consumer.subscribe_async(kTopic, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME);
         s.env.broadcast().publish({kTopic}, 1000000, 100);
     }},
    // The recovery's log-in times out, and its answer comes late: the retry, on the retry thread,
    // finds the session logged in and goes on to resubscribe.
    {"RecoveryRetryThread", "Attempting to recover 1 subscription(s)", "", 0,
     [](Session& s) {
         if (s.consumer->subscribe(kTopic, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME) !=
             Error::NoError) {
             std::exit(SESSION_FAILED);
         }
         s.consumer->timeout_sec(1);
         s.env.broadcast().set_reply(BroadcastServer::LOGIN,
                                     BroadcastServer::Reply::with(BroadcastServer::Reply::HOLD));
     },
     [](QXConsumer&, Session& s) {
         BroadcastServer& server = s.env.broadcast();
         server.force_disconnect(server.connections().back(), "maintenance");
         if (!Destroyer::instance().wait_for("Connection recovery failed at LOGIN")) {
             std::exit(SESSION_FAILED);
         }
         server.set_reply(BroadcastServer::LOGIN, BroadcastServer::Reply());
         server.release(BroadcastServer::LOGIN);
     }},
    {"WriterThread", "Processing command of type REQUEST_FILE", "", 0,
     [](Session& s) {
         if (QXConsumer::log_open(s.dir.path() + "/consumer.log", false) != Error::NoError) {
             std::exit(SESSION_FAILED);
         }
     },
     request_file},
    {"ApplicationThreadInAnAsynchronousCall", "request_file(\"", "", 0, nullptr, request_file},
    {"ApplicationThreadInASynchronousCall", "subscribe(\"", "", 0, nullptr,
     [](QXConsumer& consumer, Session&) {
         consumer.subscribe(kTopic, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME);
     }},
    {"ApplicationThreadInASetting", "timeout_sec(", "", 0, nullptr,
     [](QXConsumer& consumer, Session&) { consumer.timeout_sec(7); }},
};

// Runs in the moment's own process: the consumer goes at the moment's line, and the process then
// ends normally.
void destroyed_at(const Moment& moment) {
    QXConsumer::enable_verbose_logging();
    QXConsumer::set_logging_callback(&Destroyer::callback);
    auto session = std::make_unique<Session>();
    if (moment.prepare) {
        moment.prepare(*session);
    }
    QXConsumer* consumer = session->consumer.release();
    Destroyer::instance().arm(consumer, moment.line, moment.and_line, moment.skip);
    if (moment.call) {
        moment.call(*consumer, *session);
    }
    Destroyer::instance().caller_returned();
    if (!Destroyer::instance().wait_destroyed()) {
        std::exit(NOT_DESTROYED);
    }
    // The servers stop before the process's exit handlers run, which free what they use.
    session.reset();
    QXConsumer::log_close();
    std::exit(0);
}

class LoggingCallbackDestroysConsumerDeathTest : public ::testing::TestWithParam<Moment> {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(LoggingCallbackDestroysConsumerDeathTest, AndTheProcessEndsNormally) {
    EXPECT_EXIT(destroyed_at(GetParam()), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Moments, LoggingCallbackDestroysConsumerDeathTest,
                         ::testing::ValuesIn(kMoments),
                         [](const ::testing::TestParamInfo<Moment>& info) {
                             return std::string(info.param.name);
                         });

// The logging callback destroys a consumer while that consumer's event callback replaces the
// logging callback: the destruction waits for the event callback to return, and the replacement
// for the call of the callback it replaces, which is the destruction. Meanwhile another consumer
// keeps delivering events (of subscriptions refused for want of a session), whose calls end all
// the time. The replacement gives up on the call it waits for all the same, and everything ends.
class ReplacedWhileDestroying {
public:
    static ReplacedWhileDestroying& instance() {
        static ReplacedWhileDestroying* state = new ReplacedWhileDestroying;  // threads may outlive
        return *state;
    }

    // The first line that a consumer's thread hands over once the event callback is in its call
    // (on the delivery thread) destroys the consumer.
    static void destroying_callback(const LogMessage* /*messages*/, size_t /*count*/) {
        ReplacedWhileDestroying& self = instance();
        QXConsumer* consumer = nullptr;
        {
            std::lock_guard<std::mutex> lock(self.mutex_);
            if (!self.in_event_callback_ || self.consumer_ == nullptr) {
                return;
            }
            std::swap(consumer, self.consumer_);
            self.destroying_ = true;
            self.cv_.notify_all();
        }
        delete consumer;
    }
    static void quiet_callback(const LogMessage* /*messages*/, size_t /*count*/) {}

    // The doomed consumer's event callback: once the destruction has begun, replaces the logging
    // callback.
    static void replacing_event(const Event& /*event*/, void* /*closure*/) {
        ReplacedWhileDestroying& self = instance();
        {
            std::unique_lock<std::mutex> lock(self.mutex_);
            if (self.in_event_callback_) {
                return;  // its later events
            }
            self.in_event_callback_ = true;
            if (!self.cv_.wait_for(lock, kBound, [&] { return self.destroying_; })) {
                return;
            }
        }
        QXConsumer::set_logging_callback(&ReplacedWhileDestroying::quiet_callback);
        std::lock_guard<std::mutex> lock(self.mutex_);
        self.replaced_ = true;
        self.cv_.notify_all();
    }
    static void counted_event(const Event& /*event*/, void* /*closure*/) {
        ++instance().other_events_;
    }

    void arm(QXConsumer* consumer) {
        std::lock_guard<std::mutex> lock(mutex_);
        consumer_ = consumer;
    }
    bool replaced() {
        std::lock_guard<std::mutex> lock(mutex_);
        return replaced_;
    }
    bool destroyed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return destroying_ && consumer_ == nullptr;
    }
    size_t other_events() const { return other_events_.load(); }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    QXConsumer* consumer_ = nullptr;
    bool in_event_callback_ = false;
    bool destroying_ = false;
    bool replaced_ = false;
    std::atomic<size_t> other_events_{0};
};

TEST(LoggingCallbackDestroysConsumer,
     ItsEventCallbackReplacingTheLoggingCallbackEndsWhileOthersDeliver) {
    ReplacedWhileDestroying& state = ReplacedWhileDestroying::instance();
    QXConsumer::enable_verbose_logging();
    QXConsumer::set_logging_callback(&ReplacedWhileDestroying::destroying_callback);
    auto other = std::make_unique<QXConsumer>(QXConsumerOptions());
    other->event_cb(&ReplacedWhileDestroying::counted_event, nullptr);
    auto* doomed = new QXConsumer(QXConsumerOptions());
    doomed->event_cb(&ReplacedWhileDestroying::replacing_event, nullptr);
    state.arm(doomed);
    doomed->subscribe_async(kTopic, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME);

    // The other consumer's events come until the replacement returns.
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    size_t asked = 0;
    while (!state.replaced() && std::chrono::steady_clock::now() < deadline) {
        other->subscribe_async(kTopic, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME);
        ++asked;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool replaced = state.replaced();
    // Whatever came of it, the destruction ends once the replacement has returned.
    const auto destroyed_by = std::chrono::steady_clock::now() + kBound + kBound;
    while (!state.destroyed() && std::chrono::steady_clock::now() < destroyed_by) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    other.reset();
    QXConsumer::set_logging_callback(nullptr);
    QXConsumer::disable_verbose_logging();
    EXPECT_TRUE(replaced) << "set_logging_callback still waited after "
                          << std::chrono::seconds(kBound).count() << " s, while "
                          << state.other_events() << " events of the other consumer were delivered";
    EXPECT_TRUE(state.destroyed());
    EXPECT_GT(asked, 0u);
}

}  // namespace
}  // namespace Norvane::Quessel
