// A consumer that the application does not destroy before the process ends (one left to the exit,
// or a static one that the exit destroys), logged in, with market data flowing, heartbeats every
// second and verbose logging, as the process ends: main returns, exit is called on another thread,
// or quick_exit is called. The exit destroys the application's static objects (one of them takes a
// second, as one that flushes a file does), OpenSSL's state and the library's own tables; from the
// application's end on, the consumer's threads must touch none of it, nor call the application:
// the process ends normally, and neither the logging nor the event callback is called once the
// application's end has begun. Each ending runs in a process of its own (a death test); the
// servers run in a program of their own, so that every thread in that process but the
// application's is the library's.

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Event.h"
#include "LogMessage.h"
#include "QXConsumer.h"
#include "QXConsumerOptions.h"
#include "support/ScopedWorkingDirectory.h"
#include "support/TestServerProcess.h"
#include "testservers/BroadcastServer.h"
#include "testservers/LoopbackAddress.h"

namespace Norvane::Quessel {
namespace {

constexpr auto kBound = std::chrono::seconds(60);

// Exit codes of a process that did not end as it should, other than by a signal.
enum Failure {
    SESSION_FAILED = 3,
    NOTHING_FLOWED = 4,
    CALLED_AFTER_THE_END = 5,
};

[[noreturn]] void fail(Failure failure, const char* why) {
    std::fprintf(stderr, "%s\n", why);
    std::_Exit(failure);
}

// Set once the application's end is under way: at the start of the destruction of the static
// object below, which the exit destroys after everything made once main had begun, or in the
// application's own quick_exit handler.
std::atomic<bool> g_ended{false};
std::atomic<size_t> g_lines{0};
std::atomic<size_t> g_events{0};

void on_lines(const LogMessage* /*messages*/, size_t count) {
    if (g_ended.load()) {
        fail(CALLED_AFTER_THE_END, "the logging callback was called after the application's end");
    }
    g_lines += count;
}

void on_event(const Event& /*event*/, void* /*closure*/) {
    if (g_ended.load()) {
        fail(CALLED_AFTER_THE_END, "the event callback was called after the application's end");
    }
    ++g_events;
    // Takes its time, so that events still wait as the process ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void on_data(const std::string& /*topic*/, MD::MD_Message& /*message*/, void* /*closure*/) {}

// Made before main in this order, so destroyed in the other: the application's slow object first
// (after whatever the process made once main had begun: OpenSSL's state, if the library made it
// then), then the static consumer.
std::unique_ptr<QXConsumer> g_static_consumer;
QXConsumer* g_left_to_the_exit = nullptr;  // never destroyed

// An application that uses OpenSSL itself may start it before main (in a static object's
// constructor), so that OpenSSL's clean-up at the exit comes after the application's statics.
// Asked for by the test's process through the environment.
const bool g_openssl_made_before_main =
    std::getenv("NVQQX_EXIT_TEST_OPENSSL_BEFORE_MAIN") != nullptr &&
    OPENSSL_init_ssl(0, nullptr) == 1;

struct SlowStatic {
    ~SlowStatic() {
        if (armed) {
            g_ended = true;
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }
    bool armed = false;
};
SlowStatic g_slow_static;

// The server program, run by the test's own process for the process of each ending, which finds
// what it needs in the environment: a program that the ending's process ran itself would outlive
// it whenever it did not end normally, and hold its output open, for which the test waits.
const char* const kServerValues[] = {"auth_host", "user",    "serial",  "key_id",
                                     "key",       "counter", "ca_file", "topics"};

std::string server_value(const std::string& name) {
    const char* value = std::getenv(("NVQQX_EXIT_TEST_" + name).c_str());
    return value != nullptr ? value : "";
}

class ServerForTheEnding {
public:
    ServerForTheEnding() {
        if (!server_value("auth_host").empty()) {
            return;  // the ending's own process: the test's runs the program
        }
        dir_ = std::make_unique<ScopedWorkingDirectory>("nvqqx_consumer_exit_server_");
        server_ = std::make_unique<test_support::TestServerProcess>(
            std::vector<std::string>{"--host", TestServers::process_loopback_address(), "--ca-file",
                                     dir_->path() + "/ca.pem", "--publish-rate", "1000"});
        for (const char* name : kServerValues) {
            setenv((std::string("NVQQX_EXIT_TEST_") + name).c_str(),
                   server_->ready() ? server_->value(name).c_str() : "", 1);
        }
    }
    ~ServerForTheEnding() {
        if (server_) {
            for (const char* name : kServerValues) {
                unsetenv((std::string("NVQQX_EXIT_TEST_") + name).c_str());
            }
        }
    }
    ServerForTheEnding(const ServerForTheEnding&) = delete;
    ServerForTheEnding& operator=(const ServerForTheEnding&) = delete;

private:
    std::unique_ptr<ScopedWorkingDirectory> dir_;
    std::unique_ptr<test_support::TestServerProcess> server_;
};

// A logged-in consumer of the server program's, heartbeats every second, verbose logging on,
// subscribed to every instrument that the program publishes (a thousand updates a second), with
// a data callback registered that nothing dispatches; returns once lines, events and heartbeats
// have come.
QXConsumer& start_session(bool static_consumer) {
    setenv("LOGGER_NO_POSTOFFICE", "1", 1);
    // Removed by the exit, after the consumer's last use of it.
    static ScopedWorkingDirectory dir("nvqqx_consumer_exit_");
    if (server_value("auth_host").empty() ||
        setenv("SSL_CERT_FILE", server_value("ca_file").c_str(), 1) != 0) {
        fail(SESSION_FAILED, "the test server program did not start");
    }
    // The fields that the program publishes.
    TestServers::BroadcastServer::install_field_map(
        TestServers::BroadcastServer::default_field_map());
    QXConsumer::enable_verbose_logging();
    QXConsumer::set_logging_callback(&on_lines);
    QXConsumer* consumer = nullptr;
    if (static_consumer) {
        g_static_consumer = std::make_unique<QXConsumer>(QXConsumerOptions());
        consumer = g_static_consumer.get();
    } else {
        g_left_to_the_exit = new QXConsumer(QXConsumerOptions());
        consumer = g_left_to_the_exit;
    }
    consumer->event_cb(&on_event, nullptr);
    consumer->heartbeat_interval_sec(1);
    uint64_t notify_socket = 0;
    if (consumer->register_callback("", &on_data, nullptr, notify_socket) != Error::NoError ||
        consumer->authenticate(server_value("auth_host"), server_value("user"),
                               server_value("serial"), server_value("key_id"), server_value("key"),
                               server_value("counter"), dir.path(), true) != Error::NoError ||
        consumer->connect() != Error::NoError || consumer->log_in(false) != Error::NoError) {
        fail(SESSION_FAILED, "the session did not start");
    }
    std::istringstream topics(server_value("topics"));
    for (std::string topic; topics >> topic;) {
        if (consumer->subscribe(topic, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME) !=
            Error::NoError) {
            fail(SESSION_FAILED, "a subscription failed");
        }
    }
    // Two heartbeats sent and answered, a second apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    // Events and lines in flight as the process ends: a thousand subscriptions, each answered
    // with an event that the slow event callback keeps queued for a few seconds, and logged.
    for (int i = 0; i < 1000; ++i) {
        consumer->subscribe_async("9|UNIVERSE|" + std::to_string(i) + "|", QXConsumer::NO_SNAPSHOT,
                                  QXConsumer::REAL_TIME);
    }
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while ((g_events.load() < 50 || g_lines.load() < 50) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (g_events.load() < 50 || g_lines.load() < 50) {
        fail(NOTHING_FLOWED, "no events or lines came");
    }
    return *consumer;
}

struct Ending {
    const char* name;
    bool static_consumer;           // held by a static object, which the exit destroys
    bool exit_on_another_thread;    // else main returns (exit on the process's initial thread)
    bool openssl_made_before_main;  // by the application
};

void PrintTo(const Ending& ending, std::ostream* out) {
    *out << ending.name;
}

class ConsumerAtTheExitDeathTest : public ::testing::TestWithParam<Ending> {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(ConsumerAtTheExitDeathTest, ItsThreadsTouchNothingTheExitDestroysAndCallNoCallback) {
    const Ending& ending = GetParam();
    const ServerForTheEnding server;
    if (ending.openssl_made_before_main) {
        setenv("NVQQX_EXIT_TEST_OPENSSL_BEFORE_MAIN", "1", 1);
    }
    EXPECT_EXIT(
        {
            start_session(ending.static_consumer);
            g_slow_static.armed = true;
            if (ending.exit_on_another_thread) {
                std::thread([] { std::exit(0); }).detach();
                for (;;) {
                    pause();
                }
            }
            std::exit(0);  // as main's return does
        },
        ::testing::ExitedWithCode(0), "");
    unsetenv("NVQQX_EXIT_TEST_OPENSSL_BEFORE_MAIN");
}

INSTANTIATE_TEST_SUITE_P(
    Endings, ConsumerAtTheExitDeathTest,
    ::testing::Values(Ending{"MainReturns", false, false, false},
                      Ending{"ExitOnAnotherThread", false, true, false},
                      Ending{"StaticConsumer", true, false, false},
                      Ending{"OpenSslMadeBeforeMain", false, false, true},
                      Ending{"OpenSslMadeBeforeMainExitOnAnotherThread", false, true, true}),
    [](const ::testing::TestParamInfo<Ending>& info) { return std::string(info.param.name); });

// quick_exit destroys nothing, but runs the handlers that the application registered with
// at_quick_exit, which may free what its callbacks use: none is called once they run.
void application_quick_exit_handler() {
    g_ended = true;
    // Lines and events would keep coming meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

TEST(ConsumerAtQuickExitDeathTest, NoCallbackOnceTheApplicationsHandlersRun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const ServerForTheEnding server;
    EXPECT_EXIT(
        {
            // Registered first, as an application does at its start: it runs last.
            at_quick_exit(&application_quick_exit_handler);
            start_session(false);
            std::quick_exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace Norvane::Quessel
