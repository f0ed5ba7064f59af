// Signals that reach a session's threads while they wait (a child's end, a timer, a Ctrl-C that
// the application handles, a profiler's tick), with the application's handler installed with
// SA_RESTART and without: no call fails because of one, no wait is cut short, and every message
// published meanwhile is delivered once.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "Error.h"
#include "QXConsumer.h"
#include "QXConsumerOptions.h"
#include "SignalStorm.h"
#include "support/ConsumerTestSupport.h"
#include "support/EngineSessionSupport.h"
#include "support/ScopedWorkingDirectory.h"
#include "support/TestServerProcess.h"
#include "testservers/LoopbackAddress.h"

namespace Norvane::Quessel {
namespace {

using consumer_test_support::ConsumerSessionTest;
using consumer_test_support::DataLog;
using consumer_test_support::LogRecorder;
using zarn_test::SignalStorm;

const ::testing::Environment* const field_map =
    ::testing::AddGlobalTestEnvironment(new engine_test_support::FieldMapEnvironment);

enum class Serve { DISPATCH, DISPATCH_FD };

std::string restart_name(bool restart) {
    return restart ? "WithRestart" : "WithoutRestart";
}

// The number of messages each instrument received, and whether every instrument's sequence
// numbers run on by one from its first message: nothing lost, nothing twice, nothing reordered.
::testing::AssertionResult each_once_in_order(const DataLog::Topics& received,
                                              const std::vector<std::string>& instruments,
                                              size_t at_least) {
    for (const std::string& instrument : instruments) {
        const auto found = received.find(instrument);
        if (found == received.end()) {
            return ::testing::AssertionFailure() << instrument << ": nothing";
        }
        const std::vector<long long>& sequences = found->second;
        for (size_t i = 1; i < sequences.size(); ++i) {
            if (sequences[i] != sequences[i - 1] + 1) {
                return ::testing::AssertionFailure()
                       << instrument << ": message " << i << " has sequence " << sequences[i]
                       << " after " << sequences[i - 1];
            }
        }
        if (sequences.size() < at_least) {
            return ::testing::AssertionFailure()
                   << instrument << ": " << sequences.size() << " messages of " << at_least;
        }
    }
    return ::testing::AssertionSuccess();
}

// The errors that the calls returned, and the ERROR lines logged, while a storm went on.
class Failures {
public:
    void note(const std::string& call, const Error& error) {
        if (error != Error::NoError) {
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back(call + " returned " + std::to_string(error.code()) + " " +
                            error.description());
        }
    }
    void note_line(const zarn::LogRecord& record) {
        if (record.level == zarn::ZARN_LOG_ERROR) {
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back("ERROR line: " + record.text);
        }
    }
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> seen_;
};

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += "\n  " + line;
    }
    return text;
}

// Signals sent to the application's own thread, which logs in, subscribes and dispatches.
class SignalsToTheDispatchingThread
    : public ConsumerSessionTest,
      public ::testing::WithParamInterface<std::tuple<Serve, bool>> {
protected:
    Serve serve() const { return std::get<0>(GetParam()); }
    bool restart() const { return std::get<1>(GetParam()); }

    // One turn of the application's loop, each failure noted.
    void serve_once(Failures& failures) {
        if (serve() == Serve::DISPATCH) {
            failures.note("dispatch", consumer_->dispatch(20));
            return;
        }
        pollfd item{static_cast<int>(market_socket_), POLLIN, 0};
        if (poll(&item, 1, 20) > 0) {
            failures.note("dispatch_fd", consumer_->dispatch_fd(market_socket_));
        }
    }
};

TEST_P(SignalsToTheDispatchingThread, NoCallFailsAndEveryMessageArrivesOnce) {
    build(2);
    Failures failures;
    SignalStorm storm(restart(), SignalStorm::Target::kThread);
    log_in();
    failures.note("subscribe",
                  consumer_->subscribe("7|", QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME));
    failures.note("subscribe",
                  consumer_->subscribe("8|", QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME));
    ASSERT_TRUE(failures.seen().empty()) << joined(failures.seen());

    // Published once every subscription is in place: each instrument's updates 1 to kUpdates
    // reach the application, every one of them once.
    constexpr size_t kUpdates = 300;
    const std::vector<std::string> instruments = server().instruments("");
    server().publish({}, kUpdates, 3000);
    const auto deadline = std::chrono::steady_clock::now() + consumer_test_support::kGuard;
    while (!each_once_in_order(data_.of(QXConsumer::MARKET_DATA), instruments, kUpdates) &&
           std::chrono::steady_clock::now() < deadline && failures.seen().size() < 10) {
        serve_once(failures);
    }
    const int received = SignalStorm::received();
    storm.stop();
    EXPECT_TRUE(failures.seen().empty()) << joined(failures.seen());
    const DataLog::Topics delivered = data_.of(QXConsumer::MARKET_DATA);
    EXPECT_TRUE(each_once_in_order(delivered, instruments, kUpdates));
    for (const std::string& instrument : instruments) {
        const auto found = delivered.find(instrument);
        ASSERT_NE(found, delivered.end()) << instrument;
        ASSERT_FALSE(found->second.empty()) << instrument;
        EXPECT_EQ(found->second.front(), 1) << instrument;
        EXPECT_EQ(found->second.back(), static_cast<long long>(kUpdates)) << instrument;
    }
    EXPECT_GT(received, 100) << "the signals did not reach the dispatching thread";
}

INSTANTIATE_TEST_SUITE_P(
    DispatchAndDispatchFd, SignalsToTheDispatchingThread,
    ::testing::Combine(::testing::Values(Serve::DISPATCH, Serve::DISPATCH_FD), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<Serve, bool>>& info) {
        return std::string(std::get<0>(info.param) == Serve::DISPATCH ? "Dispatch" : "DispatchFd") +
               restart_name(std::get<1>(info.param));
    });

// A dispatch with a time-out and nothing to deliver waits its whole time-out however many
// signals come, and ends while they still come.
class SignalsDuringAQuietDispatch : public ConsumerSessionTest,
                                    public ::testing::WithParamInterface<bool> {};

TEST_P(SignalsDuringAQuietDispatch, WaitsItsWholeTimeOutAndSucceeds) {
    build(1);
    log_in();
    SignalStorm storm(GetParam(), SignalStorm::Target::kThread);
    ASSERT_TRUE(storm.wait_received(5));
    constexpr long kTimeoutMs = 300;
    const auto start = std::chrono::steady_clock::now();
    const Error result = consumer_->dispatch(kTimeoutMs);
    const auto waited = std::chrono::steady_clock::now() - start;
    const bool during_storm = storm.running();
    const int received = SignalStorm::received();
    storm.stop();
    EXPECT_EQ(result, Error::NoError);
    EXPECT_GE(waited, std::chrono::milliseconds(kTimeoutMs));
    EXPECT_TRUE(during_storm) << "the wait went on for as long as the signals came";
    EXPECT_GT(received, 10);
}

INSTANTIATE_TEST_SUITE_P(RestartOrNot, SignalsDuringAQuietDispatch, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return restart_name(info.param);
                         });

// A signal sent to the process lands on any thread that does not block it: the library's own
// among them (the authenticating thread with its HTTPS and key-exchange connections, the
// channels' threads, the collector's, the logger's). Here every thread of the test's process is
// signalled, with the servers in a process of their own: a whole session runs, and nothing
// fails, nothing is logged as an error and no message is lost.
class SignalsToEveryThread : public ::testing::TestWithParam<bool> {};

TEST_P(SignalsToEveryThread, ASessionRunsThroughAsIfNoSignalCame) {
    ScopedWorkingDirectory dir("nvqqx_signals_");
    const std::string host = TestServers::process_loopback_address();
    test_support::TestServerProcess server(
        {"--host", host, "--ca-file", dir.path() + "/ca.pem", "--publish-rate", "1200"});
    ASSERT_TRUE(server.ready()) << "the test server program did not print ready";
    ASSERT_EQ(setenv("SSL_CERT_FILE", server.value("ca_file").c_str(), 1), 0);

    LogRecorder::Scope log;
    Failures failures;
    LogRecorder::instance().set_hook(
        [&failures](const zarn::LogRecord& record) { failures.note_line(record); });
    DataLog data;
    {
        QXConsumerOptions options;
        options.set_worker_count(2);
        QXConsumer consumer(options);
        uint64_t socket = 0;
        ASSERT_EQ(consumer.register_callback("", &DataLog::receive<QXConsumer::MARKET_DATA>, &data,
                                             socket),
                  Error::NoError);

        SignalStorm storm(GetParam(), SignalStorm::Target::kEveryThread, pthread_self(),
                          std::chrono::milliseconds(1));
        failures.note(
            "authenticate",
            consumer.authenticate(server.value("auth_host"), server.value("user"),
                                  server.value("serial"), server.value("key_id"),
                                  server.value("key"), server.value("counter"), dir.path(), true));
        failures.note("connect", consumer.connect());
        failures.note("log_in", consumer.log_in(false));
        failures.note("subscribe",
                      consumer.subscribe("7|", QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME));
        failures.note("subscribe",
                      consumer.subscribe("8|", QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME));
        ASSERT_TRUE(failures.seen().empty()) << joined(failures.seen());

        // The server publishes all along: each instrument's messages run on by one from the
        // first, whenever that came.
        const std::vector<std::string> instruments =
            TestServers::BroadcastServer::default_instruments();
        constexpr size_t kMessages = 100;
        const auto deadline = std::chrono::steady_clock::now() + consumer_test_support::kGuard;
        while (!each_once_in_order(data.of(QXConsumer::MARKET_DATA), instruments, kMessages) &&
               std::chrono::steady_clock::now() < deadline && failures.seen().size() < 10) {
            failures.note("dispatch", consumer.dispatch(20));
        }
        failures.note("unsubscribe", consumer.unsubscribe("8|"));
        failures.note("disconnect", consumer.disconnect());
        const int received = SignalStorm::received();
        storm.stop();
        EXPECT_TRUE(each_once_in_order(data.of(QXConsumer::MARKET_DATA), instruments, kMessages));
        EXPECT_GT(received, 1000) << "the signals did not reach the threads";
    }
    LogRecorder::instance().set_hook(nullptr);
    EXPECT_TRUE(failures.seen().empty()) << joined(failures.seen());
}

INSTANTIATE_TEST_SUITE_P(RestartOrNot, SignalsToEveryThread, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return restart_name(info.param);
                         });

}  // namespace
}  // namespace Norvane::Quessel
