// The logging callback at the end of a consumer and at the end of the process, and the event
// callback at the end of the process. An application's callback that takes its time (100 us a
// line, as one that writes to a file or a logger of its own may) and keeps its lines in state that
// the process's exit destroys: every line that a consumer's threads logged has reached it when the
// consumer's destruction returns, and no thread of the library calls it once main has returned,
// with or without a log open. The servers run in a process of their own, so that every line of
// the test's process is the library's (but for the event callback's test: see there).

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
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
#include "support/ScopedWorkingDirectory.h"
#include "support/TestServerProcess.h"
#include "testservers/LiveEnvironment.h"
#include "testservers/LoopbackAddress.h"
#include "zarn/zarn_Log.h"

namespace Norvane::Quessel {
namespace {

constexpr auto kBound = std::chrono::seconds(120);

// Exit codes of a process that did not end as it should.
enum Failure {
    SESSION_FAILED = 3,
    NOT_ANSWERED = 4,
    CALLED_AFTER_MAIN = 5,
    CALLED_ON_DESTROYED_STATE = 6,
    LINES_AFTER_DESTRUCTION = 7,
};

// Set as the test's process leaves its "main" (std::exit, as main's return does).
std::atomic<bool> g_main_returned{false};

// Leaves the test's "main" as main's return does. The flag is set by the exit itself, in the
// first of its handlers (registered last), not just before it: a library thread may call a
// callback up to the moment the exit begins, and one that began between a flag set here and the
// exit would be no fault of the library's.
[[noreturn]] void leave_main() {
    std::atexit([] { g_main_returned = true; });
    std::exit(0);
}
// Set as the process's exit destroys the callback's state.
std::atomic<bool> g_state_destroyed{false};

// The application's logging callback and its state: a static object that the process's exit
// destroys, as an application's log file or logger object would be.
class SlowLog {
public:
    // The rest of the exit takes a while, as an application's may: a library thread that calls
    // the callback meanwhile is caught.
    ~SlowLog() {
        g_state_destroyed = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

    // A call that began before main returned may end after it; none may begin after it, nor use
    // the state once the exit has destroyed it (checked at each line of a batch).
    static void callback(const LogMessage* messages, size_t count) {
        if (g_main_returned.load()) {
            std::fprintf(stderr, "the logging callback was called after main returned\n");
            std::_Exit(CALLED_AFTER_MAIN);
        }
        for (size_t i = 0; i < count; ++i) {
            if (g_state_destroyed.load()) {
                std::fprintf(stderr, "the logging callback used state the exit destroyed\n");
                std::_Exit(CALLED_ON_DESTROYED_STATE);
            }
            std::this_thread::sleep_for(cost());
            std::lock_guard<std::mutex> lock(state().mutex_);
            state().lines_.push_back(messages[i].get_text());
        }
    }
    static void set_cost(std::chrono::microseconds cost) {
        std::lock_guard<std::mutex> lock(state().mutex_);
        state().cost_ = cost;
    }
    static std::chrono::microseconds cost() {
        std::lock_guard<std::mutex> lock(state().mutex_);
        return state().cost_;
    }
    static size_t lines() {
        std::lock_guard<std::mutex> lock(state().mutex_);
        return state().lines_.size();
    }

private:
    static SlowLog& state();

    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::chrono::microseconds cost_{100};
};

SlowLog g_slow_log;  // made before main, destroyed by the process's exit

SlowLog& SlowLog::state() {
    return g_slow_log;
}

// Counts the SUBSCRIBE events.
class Answers {
public:
    static void on_event(const Event& event, void* closure) {
        auto* self = static_cast<Answers*>(closure);
        std::lock_guard<std::mutex> lock(self->mutex_);
        if (event.type() == Event::SUBSCRIBE) {
            ++self->count_;
            self->cv_.notify_all();
        }
    }
    bool wait(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kBound, [&] { return count_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    size_t count_ = 0;
};

// What went wrong, and the exit code that says so in a process of its own.
struct Outcome {
    Failure failure;
    std::string why;
};

[[noreturn]] void end_with(const Outcome& outcome) {
    std::fprintf(stderr, "%s\n", outcome.why.c_str());
    std::exit(outcome.failure);
}

// A logged-in consumer of the test server program's, with verbose logging and the slow
// callback, subscribed to `topics` topics at once; with a log open (the writer thread hands the
// lines over) or not (a delivery thread of the library's does). The consumer is destroyed: the
// callback must then hold every line it will ever receive from it. An empty why when all went
// well.
Outcome subscribe_and_destroy(size_t topics, bool log_open) {
    ScopedWorkingDirectory dir("nvqqx_logging_end_");
    test_support::TestServerProcess server(
        {"--host", TestServers::process_loopback_address(), "--ca-file", dir.path() + "/ca.pem"});
    if (!server.ready() || setenv("SSL_CERT_FILE", server.value("ca_file").c_str(), 1) != 0) {
        return {SESSION_FAILED, "the test server program did not start"};
    }
    if (log_open && QXConsumer::log_open(dir.path() + "/consumer.log", false) != Error::NoError) {
        return {SESSION_FAILED, "the log did not open"};
    }
    QXConsumer::enable_verbose_logging();
    QXConsumer::set_logging_callback(&SlowLog::callback);
    Answers answers;
    auto consumer = std::make_unique<QXConsumer>(QXConsumerOptions());
    consumer->event_cb(&Answers::on_event, &answers);
    if (consumer->authenticate(server.value("auth_host"), server.value("user"),
                               server.value("serial"), server.value("key_id"), server.value("key"),
                               server.value("counter"), dir.path(), true) != Error::NoError ||
        consumer->connect() != Error::NoError || consumer->log_in(false) != Error::NoError) {
        return {SESSION_FAILED, "the session did not start"};
    }
    for (size_t i = 0; i < topics; ++i) {
        consumer->subscribe_async("9|UNIVERSE|" + std::to_string(i) + "|", QXConsumer::NO_SNAPSHOT,
                                  QXConsumer::REAL_TIME);
    }
    if (!answers.wait(topics)) {
        return {NOT_ANSWERED, "not every subscription was answered"};
    }
    consumer->disconnect();
    consumer.reset();
    const size_t at_destruction = SlowLog::lines();
    // Lines that the destruction left for later would arrive meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const size_t later = SlowLog::lines();
    if (later != at_destruction) {
        return {LINES_AFTER_DESTRUCTION, std::to_string(at_destruction) +
                                             " lines at the consumer's destruction, " +
                                             std::to_string(later) + " 300 ms later"};
    }
    return {};
}

struct Ending {
    const char* name;
    bool log_open;
};

void PrintTo(const Ending& ending, std::ostream* out) {
    *out << ending.name;
}

class LoggingAtTheEndDeathTest : public ::testing::TestWithParam<Ending> {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        setenv("LOGGER_NO_POSTOFFICE", "1", 1);
    }
};

// The application: a slow callback, many subscriptions with verbose logging, the
// consumer destroyed and main returning. The process ends normally; the callback had every line
// when the destruction returned, and no call came after main returned.
TEST_P(LoggingAtTheEndDeathTest, ASlowCallbackHasEveryLineAtTheDestructionAndNoneAfterMain) {
    EXPECT_EXIT(
        {
            const Outcome outcome = subscribe_and_destroy(1000, GetParam().log_open);
            if (!outcome.why.empty()) {
                end_with(outcome);
            }
            leave_main();
        },
        ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Sinks, LoggingAtTheEndDeathTest,
                         ::testing::Values(Ending{"DeliveryThread", false},
                                           Ending{"WriterThread", true}),
                         [](const ::testing::TestParamInfo<Ending>& info) {
                             return std::string(info.param.name);
                         });

// A log still open at the end, with lines waiting for its writer thread as main returns: the
// writer goes on writing them, but never calls the callback after main returned, nor on what the
// exit destroyed.
TEST(LoggingAtExitDeathTest, TheWriterThreadNeverCallsTheCallbackAfterMain) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("LOGGER_NO_POSTOFFICE", "1", 1);
            const std::string log = "/tmp/nvqqx_logging_exit_" + std::to_string(getpid()) + ".log";
            if (QXConsumer::log_open(log, false) != Error::NoError) {
                end_with({SESSION_FAILED, "the log did not open"});
            }
            QXConsumer::set_logging_callback(&SlowLog::callback);
            for (int i = 0; i < 3000; ++i) {
                ZARN_LOG(zarn::ZARN_LOG_INFO, "line " << i << " of the application's");
            }
            std::remove(log.c_str());
            leave_main();
        },
        ::testing::ExitedWithCode(0), "");
}

// A call of the callback that waits for a lock which the exiting thread holds (exit does not
// unwind, so a lock held as exit is called stays held) can never end: the exit waits for it only
// a while, then goes on and the process ends.
std::mutex g_application_lock;
std::atomic<bool> g_in_waiting_call{false};

void waiting_callback(const LogMessage* /*messages*/, size_t /*count*/) {
    g_in_waiting_call = true;
    std::lock_guard<std::mutex> lock(g_application_lock);
}

TEST(LoggingAtExitDeathTest, ACallWaitingForWhatTheExitingThreadHoldsDoesNotHoldTheExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("LOGGER_NO_POSTOFFICE", "1", 1);
            QXConsumer::set_logging_callback(&waiting_callback);
            g_application_lock.lock();
            std::thread([] {
                ZARN_LOG(zarn::ZARN_LOG_INFO, "a line of an application's thread");
            }).detach();
            const auto deadline = std::chrono::steady_clock::now() + kBound;
            while (!g_in_waiting_call.load() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (!g_in_waiting_call.load()) {
                end_with({NOT_ANSWERED, "the line did not reach the callback"});
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The application's event callback and what it uses: a consumer that is still alive as main
// returns (a static one, destroyed by the exit) has events queued for a callback that takes its
// time. No event is delivered once main has returned: the exit destroys what the callback uses
// (the state below, destroyed first and slowly), and the event thread goes on until the
// consumer's own destruction stops it.
std::atomic<size_t> g_events{0};

void slow_event(const Event& /*event*/, void* /*closure*/) {
    if (g_main_returned.load()) {
        std::fprintf(stderr, "the event callback was called after main returned\n");
        std::_Exit(CALLED_AFTER_MAIN);
    }
    ++g_events;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// The callback's state as the exit destroys it, before the consumer: it takes a while.
struct EventState {
    ~EventState() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }
};

TEST(EventCallbackAtExitDeathTest, NoEventIsDeliveredOnceMainHasReturned) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("LOGGER_NO_POSTOFFICE", "1", 1);
            ScopedWorkingDirectory dir("nvqqx_events_end_");
            // In this process: a call of the callback after main ends the process at once, and
            // a server program of its own would outlive it.
            static TestServers::LiveEnvironment env;
            env.auth().trust_test_ca();
            static std::unique_ptr<QXConsumer> consumer =
                std::make_unique<QXConsumer>(QXConsumerOptions());
            consumer->event_cb(&slow_event, nullptr);
            const auto& account = env.auth().options().account;
            if (consumer->authenticate(env.auth().auth_host(), account.user, account.serial,
                                       account.key_id, env.auth().key_hex(), "0", dir.path(),
                                       true) != Error::NoError ||
                consumer->connect() != Error::NoError ||
                consumer->log_in(false) != Error::NoError) {
                end_with({SESSION_FAILED, "the session did not start"});
            }
            for (int i = 0; i < 2000; ++i) {
                consumer->subscribe_async("9|UNIVERSE|" + std::to_string(i) + "|",
                                          QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME);
            }
            const auto deadline = std::chrono::steady_clock::now() + kBound;
            while (g_events.load() < 100 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            static EventState state;  // destroyed first, while events still wait
            leave_main();
        },
        ::testing::ExitedWithCode(0), "");
}

// In the test's own process (and so under ThreadSanitizer too): a consumer destroyed while its
// lines still wait for a slow callback hands them all over first.
TEST(LoggingAtTheEnd, AConsumersDestructionHandsEveryLineOfItsThreadsOver) {
    setenv("LOGGER_NO_POSTOFFICE", "1", 1);
    SlowLog::set_cost(std::chrono::microseconds(20));
    const Outcome outcome = subscribe_and_destroy(200, false);
    QXConsumer::set_logging_callback(nullptr);
    QXConsumer::disable_verbose_logging();
    EXPECT_EQ(outcome.why, "");
}

}  // namespace
}  // namespace Norvane::Quessel
