// The nvqqx_testserver program as an application's own tests start it: given nothing but an
// address of its own, it serves a whole session, and a subscription receives live updates;
// restarted with the key and the counter it printed, it lets a running application recover.
// Started by a user who may not bind port 443, it says what to do.

#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/ConsumerTestSupport.h"
#include "support/SubscribeOutcomes.h"
#include "support/TestServerProcess.h"
#include "testservers/BroadcastServer.h"
#include "testservers/LoopbackAddress.h"

// The sanitizers slow the consumer and the server (both built with them) several times over.
#if defined(__SANITIZE_THREAD__)
#define NVQQX_TEST_THREAD_SANITIZER 1
#elif defined(__SANITIZE_ADDRESS__)
#define NVQQX_TEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NVQQX_TEST_THREAD_SANITIZER 1
#elif __has_feature(address_sanitizer)
#define NVQQX_TEST_ADDRESS_SANITIZER 1
#endif
#endif

namespace Norvane::Quessel {
namespace {

using consumer_test_support::DataLog;
using consumer_test_support::dispatch_until;
using test_support::SubscribeOutcomes;
using test_support::TestServerProcess;

TEST(TestServerProgram, PublishesLiveUpdatesWithItsDefaultOptions) {
    ScopedWorkingDirectory dir("nvqqx_testserver_program_");
    consumer_test_support::LogRecorder::Scope log;
    TestServerProcess server(
        {"--host", TestServers::process_loopback_address(), "--ca-file", dir.path() + "/ca.pem"});
    ASSERT_TRUE(server.ready()) << "the program did not print ready";
    ASSERT_EQ(setenv("SSL_CERT_FILE", server.value("ca_file").c_str(), 1), 0);
    // The records decode with the program's field map, as an application's that fetched it.
    ASSERT_TRUE(TestServers::BroadcastServer::install_field_map(
        TestServers::BroadcastServer::default_field_map()));

    QXConsumer consumer(QXConsumerOptions{});
    DataLog data;
    uint64_t socket = 0;
    ASSERT_EQ(
        consumer.register_callback("", &DataLog::receive<QXConsumer::MARKET_DATA>, &data, socket),
        Error::NoError);
    ASSERT_EQ(consumer.authenticate(server.value("auth_host"), server.value("user"),
                                    server.value("serial"), server.value("key_id"),
                                    server.value("key"), server.value("counter"), dir.path(), true),
              Error::NoError);
    ASSERT_EQ(consumer.connect(), Error::NoError);
    ASSERT_EQ(consumer.log_in(false), Error::NoError);
    // No snapshot: whatever arrives is a live update.
    ASSERT_EQ(consumer.subscribe("7|EQ|", QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME),
              Error::NoError);

    EXPECT_TRUE(dispatch_until(consumer, [&] { return !data.of(QXConsumer::MARKET_DATA).empty(); }))
        << "no live update within the guard";
    EXPECT_EQ(consumer.disconnect(), Error::NoError);
}

// The ports an application's configuration names: the authentication server's 7000 unless
// --auth-port says otherwise, and with --broadcast-port BASE the broadcast server's six from BASE
// on: control, recovery, snapshot, the two data ports and the compressed one.
TEST(TestServerProgram, ListensOnPort7000AndOnSixBroadcastPortsFromTheBase) {
    ScopedWorkingDirectory dir("nvqqx_testserver_ports_");
    const std::string host = TestServers::process_loopback_address();
    TestServerProcess server(
        {"--host", host, "--ca-file", dir.path() + "/ca.pem", "--broadcast-port", "35200"});
    ASSERT_TRUE(server.ready()) << "the program did not print ready";
    EXPECT_EQ(server.value("auth_host"), host + ":7000");
    EXPECT_EQ(server.value("broadcast_control"), "tcp://" + host + ":35200");
    EXPECT_EQ(server.value("broadcast_recovery"), "tcp://" + host + ":35201");
    EXPECT_EQ(server.value("broadcast_snapshot"), "tcp://" + host + ":35202");
    EXPECT_EQ(server.value("broadcast_host"), "tcp://" + host);
    EXPECT_EQ(server.value("data_ports"), "35203 35204 35205");
}

// A feed handler that subscribes to its whole universe at start-up: 10,000 asynchronous
// subscriptions queued at once, then one synchronous subscription of a real instrument. Every one
// is answered, within the default time-out (the commands' own time-outs would report it
// otherwise), data flows, and the program is still running and ends normally.
TEST(TestServerProgram, TenThousandSubscriptionsAtOnceAreAllAnsweredAndDataFlows) {
#ifdef NVQQX_TEST_THREAD_SANITIZER
    GTEST_SKIP() << "ThreadSanitizer slows the consumer and the server too far for the default "
                    "time-out (49 of 10,000 answered within it): the rate is the test here";
#endif
    ScopedWorkingDirectory dir("nvqqx_testserver_universe_");
    consumer_test_support::LogRecorder::Scope log;
    TestServerProcess server(
        {"--host", TestServers::process_loopback_address(), "--ca-file", dir.path() + "/ca.pem"});
    ASSERT_TRUE(server.ready()) << "the program did not print ready";
    ASSERT_EQ(setenv("SSL_CERT_FILE", server.value("ca_file").c_str(), 1), 0);
    ASSERT_TRUE(TestServers::BroadcastServer::install_field_map(
        TestServers::BroadcastServer::default_field_map()));

    SubscribeOutcomes outcomes;  // outlives the consumer's event thread
    DataLog data;
    QXConsumer consumer(QXConsumerOptions{});
    consumer.event_cb(&SubscribeOutcomes::on_event, &outcomes);
    uint64_t socket = 0;
    ASSERT_EQ(
        consumer.register_callback("", &DataLog::receive<QXConsumer::MARKET_DATA>, &data, socket),
        Error::NoError);
    ASSERT_EQ(consumer.authenticate(server.value("auth_host"), server.value("user"),
                                    server.value("serial"), server.value("key_id"),
                                    server.value("key"), server.value("counter"), dir.path(), true),
              Error::NoError);
    ASSERT_EQ(consumer.connect(), Error::NoError);
    ASSERT_EQ(consumer.log_in(false), Error::NoError);

#ifdef NVQQX_TEST_ADDRESS_SANITIZER
    constexpr size_t kUniverse = 2000;  // at a fifth of the speed, as long as 10,000 take
#else
    constexpr size_t kUniverse = 10000;
#endif
    for (size_t i = 0; i < kUniverse; ++i) {
        // None is a prefix of another, nor of a published instrument.
        consumer.subscribe_async("9|UNIVERSE|" + std::to_string(i) + "|", QXConsumer::NO_SNAPSHOT,
                                 QXConsumer::REAL_TIME);
    }
    const Error real =
        consumer.subscribe("7|EQ|GB|VOD|", QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME);
    EXPECT_EQ(real, Error::NoError);
    // Bounded only so that a failure cannot hang: each command's own time-out ends it sooner.
    EXPECT_TRUE(outcomes.wait_for(kUniverse, std::chrono::seconds(120)))
        << outcomes.ok() + outcomes.failed() << " answered";
    EXPECT_EQ(outcomes.ok(), kUniverse)
        << outcomes.failed() << " failed, the first: " << outcomes.first_failure();
    EXPECT_TRUE(dispatch_until(consumer, [&] {
        return !data.of(QXConsumer::MARKET_DATA)["7|EQ|GB|VOD|"].empty();
    })) << "no live update of the real instrument";
    EXPECT_TRUE(consumer.is_subscribed("9|UNIVERSE|" + std::to_string(kUniverse - 1) + "|"));
    EXPECT_EQ(consumer.disconnect(), Error::NoError);
    EXPECT_TRUE(server.stop()) << "the program did not run to a normal end";
}

// A universe queued with a time-out far too short for it (1 s), as a feed handler on a machine
// too loaded for its time-out meets it: many are answered and many time out, some while the server
// already has them. Every SUBSCRIBE event tells what holds as it is delivered (ok: subscribed;
// failed: not subscribed, whatever the server grants later), and a topic reported failed is
// subscribed again at once.
TEST(TestServerProgram, SubscriptionsThatTimeOutLeaveNothingLiveAndSubscribeAgain) {
#ifdef NVQQX_TEST_THREAD_SANITIZER
    GTEST_SKIP() << "ThreadSanitizer slows the consumer and the server too far: nearly every "
                    "subscription would time out, and the races this looks for would not be met";
#endif
    ScopedWorkingDirectory dir("nvqqx_testserver_time_outs_");
    consumer_test_support::LogRecorder::Scope log;
    TestServerProcess server(
        {"--host", TestServers::process_loopback_address(), "--ca-file", dir.path() + "/ca.pem"});
    ASSERT_TRUE(server.ready()) << "the program did not print ready";
    ASSERT_EQ(setenv("SSL_CERT_FILE", server.value("ca_file").c_str(), 1), 0);

    QXConsumer* consumer_seen = nullptr;
    // Outlives the consumer's event thread; asked only once the consumer is made.
    SubscribeOutcomes outcomes(
        [&consumer_seen](const std::string& topic) { return consumer_seen->is_subscribed(topic); });
    QXConsumer consumer(QXConsumerOptions{});
    consumer_seen = &consumer;
    consumer.event_cb(&SubscribeOutcomes::on_event, &outcomes);
    ASSERT_EQ(consumer.authenticate(server.value("auth_host"), server.value("user"),
                                    server.value("serial"), server.value("key_id"),
                                    server.value("key"), server.value("counter"), dir.path(), true),
              Error::NoError);
    ASSERT_EQ(consumer.connect(), Error::NoError);
    ASSERT_EQ(consumer.log_in(false), Error::NoError);

#ifdef NVQQX_TEST_ADDRESS_SANITIZER
    constexpr size_t kUniverse = 3000;
#else
    constexpr size_t kUniverse = 15000;
#endif
    std::vector<std::string> topics;
    for (size_t i = 0; i < kUniverse; ++i) {
        topics.push_back("9|UNIVERSE|" + std::to_string(i) + "|");
    }
    consumer.timeout_sec(1);
    for (const std::string& topic : topics) {
        consumer.subscribe_async(topic, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME);
    }
    ASSERT_TRUE(outcomes.wait_for(kUniverse, std::chrono::seconds(120)));
    consumer.timeout_sec(30);
    EXPECT_EQ(outcomes.disagreement(), "");
    // Late grants come after the last event: once they have, the same still holds.
    EXPECT_EQ(consumer.subscribe("7|EQ|GB|VOD|", QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME),
              Error::NoError);
    size_t live = 0;
    for (const std::string& topic : topics) {
        live += consumer.is_subscribed(topic) ? 1 : 0;
    }
    EXPECT_EQ(live, outcomes.ok());
    const std::vector<std::string> failed = outcomes.failed_topics();
    std::cout << outcomes.ok() << " of " << kUniverse << " answered ok within 1 s\n";
    if (!failed.empty()) {
        EXPECT_EQ(
            consumer.subscribe(failed.front(), QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME),
            Error::NoError);
        EXPECT_TRUE(consumer.is_subscribed(failed.front()));
    }
    EXPECT_EQ(consumer.disconnect(), Error::NoError);
    EXPECT_TRUE(server.stop()) << "the program did not run to a normal end";
}

// What the program wrote to its standard error stream, and how it ended.
struct Ended {
    std::string error_text;
    int status = -1;
};

// Runs the program with the given options, as user and group 65534 (nobody), who may bind no
// port below the system's unprivileged start, when as_nobody; stops it when it is still running
// at the guard.
Ended run_program(std::vector<std::string> arguments, bool as_nobody) {
    Ended ended;
    arguments.insert(arguments.begin(), NVQQX_TESTSERVER_PROGRAM);
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(&argument[0]);
    }
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) {
        return ended;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // Only calls that are safe in the child of a process with threads, up to exec.
        dup2(fds[1], STDERR_FILENO);
        close(fds[0]);
        close(fds[1]);
        if (!as_nobody ||
            (setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0)) {
            execv(argv[0], argv.data());
        }
        _exit(127);
    }
    close(fds[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pid > 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd item{fds[0], POLLIN, 0};
        if (poll(&item, 1, 100) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t got = read(fds[0], buffer, sizeof buffer);
        if (got <= 0) {
            break;  // the program ended
        }
        ended.error_text.append(buffer, static_cast<size_t>(got));
    }
    close(fds[0]);
    if (pid > 0) {
        kill(pid, SIGTERM);  // no effect once it has ended
        waitpid(pid, &ended.status, 0);
    }
    return ended;
}

TEST(TestServerProgram, SaysWhatToDoWhenItMayNotBindPort443) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to start the program as user 65534";
    }
    int unprivileged_start = 1024;
    std::ifstream("/proc/sys/net/ipv4/ip_unprivileged_port_start") >> unprivileged_start;
    if (unprivileged_start <= 443) {
        GTEST_SKIP() << "every user may bind port 443 here (net.ipv4.ip_unprivileged_port_start "
                     << unprivileged_start << ")";
    }
    const std::string host = TestServers::process_loopback_address();
    const Ended ended = run_program({"--host", host}, true);

    ASSERT_TRUE(WIFEXITED(ended.status)) << "status " << ended.status << ": " << ended.error_text;
    EXPECT_EQ(WEXITSTATUS(ended.status), 1) << ended.error_text;
    const std::string& text = ended.error_text;
    EXPECT_NE(text.find("cannot listen on " + host + ":443: Permission denied"), std::string::npos)
        << text;
    // The three ways out, each as a command to type.
    EXPECT_NE(text.find("run the program as root"), std::string::npos) << text;
    EXPECT_NE(text.find("sudo sysctl -w net.ipv4.ip_unprivileged_port_start=443"),
              std::string::npos)
        << text;
    char* program = realpath(NVQQX_TESTSERVER_PROGRAM, nullptr);
    ASSERT_NE(program, nullptr);
    EXPECT_NE(text.find("sudo setcap cap_net_bind_service=+ep " + std::string(program)),
              std::string::npos)
        << text;
    free(program);
}

// Given an option it does not know, the program says so and lists its options, whether a value
// follows or not; an option it knows without its value is told as such.
TEST(TestServerProgram, NamesAnUnknownOptionAndListsItsOptions) {
    const struct {
        std::vector<std::string> arguments;
        std::string first_line;
    } cases[] = {
        {{"--bogus"}, "unknown option --bogus"},
        {{"--bogus", "7"}, "unknown option --bogus"},
        {{"--host", "127.0.0.1", "-x"}, "unknown option -x"},
        {{"--publish-rate"}, "missing value after --publish-rate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first_line);
        const Ended ended = run_program(c.arguments, false);
        ASSERT_TRUE(WIFEXITED(ended.status))
            << "status " << ended.status << ": " << ended.error_text;
        EXPECT_EQ(WEXITSTATUS(ended.status), 2) << ended.error_text;
        EXPECT_EQ(ended.error_text.substr(0, ended.error_text.find('\n')), c.first_line)
            << ended.error_text;
        for (const char* option :
             {"--host", "--auth-port", "--ca-file", "--user", "--serial", "--key-id", "--key",
              "--counter", "--broadcast-port", "--publish-rate", "--replay-port", "--help"}) {
            EXPECT_NE(ended.error_text.find(std::string("[") + option), std::string::npos)
                << option << " is not listed: " << ended.error_text;
        }
    }
}

// The README's way to try connection recovery: the program stops under a running application and
// starts again with the same options, the key it printed at its start and the counter it printed
// as it stopped, on the same ports. The application's channels reconnect, the new server refuses
// the session it does not know, and the recovery logs in with the application's counter file:
// CONNECTION_RECOVERY without error, and live updates again.
TEST(TestServerProgram, RestartedWithThePrintedKeyAndCounterARunningSessionRecovers) {
    ScopedWorkingDirectory dir("nvqqx_testserver_restart_");
    consumer_test_support::LogRecorder::Scope log;
    const std::vector<std::string> options = {
        "--host",           TestServers::process_loopback_address(),
        "--ca-file",        dir.path() + "/ca.pem",
        "--broadcast-port", "35100"};
    auto first = std::make_unique<TestServerProcess>(options);
    ASSERT_TRUE(first->ready()) << "the program did not print ready";
    ASSERT_EQ(setenv("SSL_CERT_FILE", first->value("ca_file").c_str(), 1), 0);
    ASSERT_TRUE(TestServers::BroadcastServer::install_field_map(
        TestServers::BroadcastServer::default_field_map()));

    consumer_test_support::EventRecorder events;  // outlives the consumer's event thread
    DataLog data;
    QXConsumer consumer(QXConsumerOptions{});
    consumer.heartbeat_interval_sec(1);  // the restarted server learns of the session soon
    consumer.event_cb(&consumer_test_support::EventRecorder::on_event, &events);
    uint64_t socket = 0;
    ASSERT_EQ(
        consumer.register_callback("", &DataLog::receive<QXConsumer::MARKET_DATA>, &data, socket),
        Error::NoError);
    ASSERT_EQ(consumer.authenticate(first->value("auth_host"), first->value("user"),
                                    first->value("serial"), first->value("key_id"),
                                    first->value("key"), first->value("counter"), dir.path(), true),
              Error::NoError);
    ASSERT_EQ(consumer.connect(), Error::NoError);
    ASSERT_EQ(consumer.log_in(false), Error::NoError);
    ASSERT_EQ(consumer.subscribe("7|EQ|", QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME),
              Error::NoError);
    const auto received = [&] {
        size_t count = 0;
        for (const auto& topic : data.of(QXConsumer::MARKET_DATA)) {
            count += topic.second.size();
        }
        return count;
    };
    ASSERT_TRUE(dispatch_until(consumer, [&] { return received() > 0; }));

    const std::string key = first->value("key");
    ASSERT_TRUE(first->stop());
    const std::string counter = first->value("counter");
    EXPECT_NE(counter, "0") << "the counter it reached";
    std::vector<std::string> restart = options;
    restart.insert(restart.end(), {"--key", key, "--counter", counter});
    TestServerProcess second(restart);
    ASSERT_TRUE(second.ready()) << "the program did not print ready";

    Event recovered;
    ASSERT_TRUE(events.wait_type(Event::CONNECTION_RECOVERY, recovered));
    EXPECT_EQ(recovered.error(), Error::NoError);
    EXPECT_TRUE(consumer.is_subscribed("7|EQ|"));
    const size_t before = received();
    EXPECT_TRUE(dispatch_until(consumer, [&] { return received() > before; }))
        << "no live update after the recovery";
    EXPECT_EQ(consumer.disconnect(), Error::NoError);
}

}  // namespace
}  // namespace Norvane::Quessel
