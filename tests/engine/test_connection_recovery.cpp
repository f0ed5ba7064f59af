// Connection recovery against the test servers: each kind of loss replays the session
// (authenticate without rewinding the counter, connect, log in, resubscribe what is remembered),
// refused resubscriptions, a loss during an attempt, the back-off, the OTP service refusing, the
// application's unsubscribe and subscribe during an attempt, and the application's DISCONNECT and
// the engine's destruction ending an attempt.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "channels/ChannelMapping.h"
#include "channels/ConsumerChannelTypes.h"
#include "channels/ControlChannel.h"
#include "channels/SocketSettings.h"
#include "datapath/Subscriber.h"
#include "engine/CallbackThreadRegistry.h"
#include "engine/StatusLogLimiter.h"
#include "protocol/ServerMessages.h"
#include "support/EngineSessionSupport.h"
#include "support/Gate.h"
#include "support/LockingLoggingCallback.h"
#include "support/SanitizerBuild.h"
#include "support/SubscribeOutcomes.h"
#include "testservers/BroadcastFrames.h"
#include "testservers/HttpAction.h"
#include "zarn/zarn_DebugCategory.h"

namespace Norvane::Quessel {
namespace {

using test_support::kSanitized;

using namespace engine_test_support;
using Reply = BroadcastServer::Reply;
using TestServers::BroadcastFrames;
using TestServers::HttpAction;

const ::testing::Environment* const field_map_environment =
    ::testing::AddGlobalTestEnvironment(new FieldMapEnvironment);

const std::string kGb = "7|EQ|GB|";
const std::string kIbm = "7|EQ|US|IBM|";
const std::string kFx = "8|FX|XX|EURUSD|";

// The channels a CONNECTION_CHANGED event names as not connected, without why.
std::set<std::string> not_connected(const Event& event) {
    std::set<std::string> channels;
    const std::string named = event.get_value("NOTCONNECTED");
    for (size_t at = 0; at < named.size();) {
        const size_t end = named.find("; ", at);
        const std::string channel = named.substr(at, end - at);
        channels.insert(channel.substr(0, channel.find(')') + 1));
        at = end == std::string::npos ? named.size() : end + 2;
    }
    return channels;
}

// The CONNECTED values of the CONNECTION_CHANGED events after the first `from`, a "0" that
// follows a "0" left out: such an event tells of channels lost after the one before was made,
// and must name one that the one before did not.
std::vector<std::string> connected_changes(const std::vector<Event>& events, size_t from) {
    std::vector<std::string> changes;
    std::set<std::string> told;
    size_t seen = 0;
    for (const Event& event : events) {
        if (event.type() != Event::CONNECTION_CHANGED || seen++ < from) {
            continue;
        }
        const std::string connected = event.get_value("CONNECTED");
        const std::set<std::string> named = not_connected(event);
        if (connected == "0" && !changes.empty() && changes.back() == "0") {
            EXPECT_FALSE(std::includes(told.begin(), told.end(), named.begin(), named.end()))
                << "a further CONNECTED \"0\" named no channel lost since the one before: "
                << event.get_value("NOTCONNECTED");
        } else {
            changes.push_back(connected);
        }
        told = named;
    }
    return changes;
}

class RecoveryTest : public LiveSessionTest {
protected:
    void TearDown() override {
        engine_.reset();  // before the delays it records into go
        LiveSessionTest::TearDown();
    }

    // Logged in with kGb and kIbm subscribed (in other spellings) and kFx subscribed and
    // unsubscribed again; every retry wait recorded and as long as wait_.
    void start_session(bool heartbeats = false) {
        build();
        engine_->recoverer.set_wait_length([this](int delay_sec) {
            std::lock_guard<std::mutex> lock(mutex_);
            delays_.push_back(delay_sec);
            cv_.notify_all();
            return wait_;
        });
        if (heartbeats) {
            // Short enough for a silence test, and kept alive by a heartbeat every second.
            engine_->channels->get_control_channel()->set_heartbeat_timeout_sec(
                std::chrono::seconds(2));
            {
                std::lock_guard<std::mutex> lock(engine_->settings_mutex);
                engine_->heartbeat_interval_sec = 1;
            }
            engine_->heartbeat_thread = std::thread([this] { engine_->heartbeat_loop(); });
        }
        log_in();
        for (const char* topic : {"7|eq|gb", "7|EQ|US|IBM|", "8|fx|xx|eurusd|"}) {
            ASSERT_EQ(
                engine_->subscribe(topic, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME, false),
                Error::NoError);
        }
        // Another spelling of the same topic: it is forgotten all the same.
        ASSERT_EQ(engine_->unsubscribe("8|FX|XX|EURUSD", false), Error::NoError);
        // The socket thread's trace shows the order of the commands it runs.
        zarn::Logger::severity = zarn::ZARN_LOG_DEBUG;
        zarn::Logger::debug_mask = zarn::DEB_TRACE;
    }

    void set_wait(std::chrono::milliseconds wait) {
        std::lock_guard<std::mutex> lock(mutex_);
        wait_ = wait;
    }
    std::vector<int> delays() {
        std::lock_guard<std::mutex> lock(mutex_);
        return delays_;
    }
    bool wait_for_delays(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kGuard, [&] { return delays_.size() >= count; });
    }

    // The next counter in the counter file.
    std::string counter_on_disk() {
        std::ifstream file(dir_ + "/" + env_->auth().options().account.key_id + ".data");
        std::string key, counter;
        std::getline(file, key);
        std::getline(file, counter);
        return counter;
    }

    // The session commands the socket thread ran since the log was last cleared, in order.
    static std::vector<std::string> session_commands() {
        static const std::string kPrefix = "Processing command of type ";
        std::vector<std::string> found;
        for (const std::string& line : LogLines::instance().all()) {
            const size_t at = line.find(kPrefix);
            if (at == std::string::npos) {
                continue;
            }
            const size_t start = at + kPrefix.size();
            const std::string type = line.substr(start, line.find(',', start) - start);
            for (const char* kept :
                 {"AUTHENTICATE", "CONNECT", "LOGIN", "SUBSCRIBE", "UNSUBSCRIBE", "DISCONNECT"}) {
                if (type == kept) {
                    found.push_back(type);
                }
            }
        }
        return found;
    }

    // Loses the connection as the server forcing a disconnection.
    void force_loss() { server().force_disconnect(connection_id(), "maintenance"); }

    // Every way a connection is lost (silence needs start_session(true)).
    struct Loss {
        const char* name;
        std::function<void(const std::string& id)> cause;
    };
    std::vector<Loss> losses() {
        return {
            {"forced disconnection",
             [&](const std::string& id) { server().force_disconnect(id, "x"); }},
            {"request refused: no connection",
             [&](const std::string& id) {
                 server().send_request_response(id, std::string(16, '\x02'),
                                                "REQUEST_FAIL_NO_CONNECTION", "unknown connection");
             }},
            {"heartbeat silence", [&](const std::string& id) { server().set_silent(id, true); }},
        };
    }

    // The messages received so far of the instruments under a topic.
    size_t received_under(const std::string& prefix) {
        size_t count = 0;
        for (const auto& topic : received_.of(QXConsumer::MARKET_DATA)) {
            count += topic.first.compare(0, prefix.size(), prefix) == 0 ? topic.second.size() : 0;
        }
        return count;
    }

    // How many of the lines hold the text.
    static size_t lines_with(const std::vector<std::string>& lines, const std::string& text) {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        });
    }

    // The n-th CONNECTION_RECOVERY event (0 first), once it came.
    Event recovery_event(size_t n = 0, std::chrono::seconds guard = kGuard) {
        Event event;
        EXPECT_TRUE(events_.wait(Event::CONNECTION_RECOVERY, event, n, guard));
        return event;
    }

    // A new session's authentication, forced to the counter the service expects (the recovery's
    // logins, refused or not, moved it on).
    Error authenticate_again(bool async) {
        const auto& account = env_->auth().options().account;
        return engine_->authenticate(env_->auth().auth_host(), account.user, account.serial,
                                     account.key_id, env_->auth().key_hex(),
                                     std::to_string(env_->auth().otp().counter()), dir_, true,
                                     async);
    }

    // A topic of a universe of many, none a prefix of another.
    static std::string universe_topic(size_t i) { return "9|UNIVERSE|" + std::to_string(i) + "|"; }
    // Subscribes the first n topics of the universe, all at once, each answered ok. The socket
    // thread's trace is off from here on: it would write lines by the hundred thousand.
    void subscribe_universe(size_t n) {
        zarn::Logger::severity = zarn::ZARN_LOG_INFO;
        zarn::Logger::debug_mask = 0;
        test_support::SubscribeOutcomes answers;
        for (size_t i = 0; i < n; ++i) {
            ASSERT_EQ(engine_->subscribe(universe_topic(i), QXConsumer::NO_SNAPSHOT,
                                         QXConsumer::REAL_TIME, true, answers.handler()),
                      Error::NoError);
        }
        ASSERT_TRUE(answers.wait_for(n, std::chrono::seconds(60)));
        ASSERT_EQ(answers.ok(), n) << answers.first_failure();
    }
    // The connection the server saw other than those given, once it has made `count` requests
    // of the type; empty when none did in time.
    std::string connection_with(const std::set<std::string>& others, const std::string& type,
                                size_t count) {
        std::string found;
        server().wait_for(
            [&] {
                for (const std::string& id : server().connections()) {
                    if (others.count(id) == 0 && server().count_requests(id, type) >= count) {
                        found = id;
                        return true;
                    }
                }
                return false;
            },
            std::chrono::seconds(30));
        return found;
    }
    // The SUBSCRIBE events that failed.
    size_t failed_subscribes() {
        size_t failed = 0;
        for (const Event& event : events_.all()) {
            failed += event.type() == Event::SUBSCRIBE && event.error() != Error::NoError;
        }
        return failed;
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<int> delays_;
    std::chrono::milliseconds wait_{0};
};

// Each loss closes the session once and replays it: AUTHENTICATE with the counter file going on
// from where it was (no code refused), CONNECT, LOGIN and one SUBSCRIBE per remembered topic, then
// exactly one CONNECTION_RECOVERY event without error and no SUBSCRIBE event.
TEST_F(RecoveryTest, EachLossReplaysTheSessionOnce) {
    start_session(true);
    size_t recoveries = 0;
    for (const Loss& loss : losses()) {
        SCOPED_TRACE(loss.name);
        const std::string old_id = connection_id();
        const std::string counter = counter_on_disk();
        const size_t otp_requests = env_->auth().otp().requests();
        const size_t subscribe_events = events_.count(Event::SUBSCRIBE);
        const auto subscribers = engine_->subscriptions.get_subscribers();
        LogLines::instance().clear();

        loss.cause(old_id);
        const Event recovered = recovery_event(recoveries++);
        EXPECT_EQ(recovered.error(), Error::NoError);
        EXPECT_GT(std::stoll("0" + recovered.get_value("LASTHEARTBEAT")), 0);
        drain();

        EXPECT_EQ(LogLines::instance().count("Connection closed"), 1u);
        const std::vector<std::string> expected = {"AUTHENTICATE", "CONNECT", "LOGIN", "SUBSCRIBE",
                                                   "SUBSCRIBE"};
        EXPECT_EQ(session_commands(), expected);
        EXPECT_EQ(env_->auth().otp().requests(), otp_requests + 1);
        EXPECT_EQ(std::stoll(counter_on_disk()), std::stoll(counter) + 1);
        EXPECT_EQ(events_.count(Event::CONNECTION_RECOVERY), recoveries);
        EXPECT_EQ(events_.count(Event::SUBSCRIBE), subscribe_events);

        const std::string new_id = connection_id();
        EXPECT_NE(new_id, old_id);
        EXPECT_TRUE(engine_->logged_in());
        EXPECT_TRUE(engine_->subscriptions.contains(kGb));
        EXPECT_TRUE(engine_->subscriptions.contains(kIbm));
        EXPECT_FALSE(engine_->subscriptions.contains(kFx));
        EXPECT_EQ(server().count_requests(new_id, "login_request"), 1u);
        EXPECT_EQ(server().count_requests(new_id, "subscribe_request"), 2u);
        // The same ports again: their subscribers serve the new connection.
        EXPECT_EQ(engine_->subscriptions.get_subscribers(), subscribers);
        EXPECT_TRUE(delays().empty());
        EXPECT_FALSE(engine_->recoverer.busy());
    }
}

// Servers that come back on other ports: the recovery resubscribes there, and the subscriber of
// each old data port, which no subscription uses any more, is closed (left, it retries its port
// for ever), and nothing is kept of it. The application sees the channels go down, one
// CONNECTION_RECOVERY without error, and the channels up again; data flows from the new ports.
TEST_F(RecoveryTest, ServersBackOnOtherDataPortsCloseTheOldSubscribers) {
    start_session(true);  // the stopped server's silence ends the session
    struct Old {
        std::weak_ptr<Subscriber> subscriber;
        boost::uuids::uuid id;
        uint16_t port;
    };
    std::vector<Old> old;
    for (const auto& subscriber : engine_->subscriptions.get_subscribers()) {
        old.push_back({subscriber, subscriber->get_id(), subscriber->get_port()});
    }
    ASSERT_EQ(old.size(), 2u);  // kGb and kIbm each have a port of their own
    const size_t changes = events_.count(Event::CONNECTION_CHANGED);

    env_->restart_broadcast_on_other_ports();
    EXPECT_EQ(recovery_event().error(), Error::NoError);
    drain();  // what the recovery queued before its event is handled

    for (const Old& subscriber : old) {
        SCOPED_TRACE(subscriber.port);
        // Destroyed: its thread, its connection monitor and its retries have ended.
        EXPECT_TRUE(subscriber.subscriber.expired());
        EXPECT_FALSE(engine_->channel_mapping->get(subscriber.id));
        EXPECT_FALSE(engine_->subscriptions.get_subscriber(subscriber.port));
        // Its status lines forgot it: its last state, not connected (its port gone), reported
        // at a time before its last line, would be news, not a repeat.
        std::lock_guard<std::mutex> lock(engine_->status_mutex);
        uint64_t repeats = 0;
        EXPECT_TRUE(engine_->status_log.should_log(subscriber.id, false,
                                                   StatusLogLimiter::Clock::time_point(), repeats));
    }
    std::set<uint16_t> ports;
    for (const std::string& topic : {kGb, kIbm}) {
        const auto subscription = engine_->subscriptions.get_subscription(topic);
        ASSERT_TRUE(subscription) << topic;
        EXPECT_EQ(subscription->port, server().port_for(topic, false));
        EXPECT_EQ(engine_->subscriptions.get_subscriber(subscription->port),
                  subscription->subscriber);
        ports.insert(subscription->port);
    }
    EXPECT_EQ(engine_->subscriptions.get_subscribers().size(), ports.size());

    // Down, then up once every channel in use is connected again.
    Event changed;
    for (size_t n = changes;; ++n) {
        ASSERT_TRUE(events_.wait(Event::CONNECTION_CHANGED, changed, n));
        if (changed.get_value("CONNECTED") == "1") {
            break;
        }
    }
    EXPECT_EQ(connected_changes(events_.all(), changes), (std::vector<std::string>{"0", "1"}));
    EXPECT_TRUE(engine_->connection_info->all_channels_connected());
    EXPECT_EQ(events_.count(Event::CONNECTION_RECOVERY), 1u);
    EXPECT_EQ(events_.count(Event::SUBSCRIBE), 0u);

    const size_t expected = 3 * server().instruments(kGb).size();
    server().publish({kGb}, 3);
    EXPECT_TRUE(
        dispatch_until([&] { return received_.count(QXConsumer::MARKET_DATA) >= expected; }));
    // No report of a closed subscriber came after it had gone.
    EXPECT_EQ(LogLines::instance().count("No details for channel"), 0u);

    // Nor did the connected state keep its last report: registered again as a subscriber in
    // use, an old id has no report that could count.
    ASSERT_TRUE(engine_->channel_mapping->add({old[0].id, ConsumerChannelTypes::MARKET_DATA}));
    engine_->connection_info->set_subscribers_in_use({old[0].id});
    EXPECT_TRUE(engine_->connection_info->all_channels_connected());
}

// The broadcast server stops and comes back on the same ports, where the channels reconnect by
// themselves: the server has forgotten the session, refuses the first request that reaches it
// for lack of a connection, and the session is closed and recovered, with a warning and without
// an error line. The heartbeats of the time the server was away are not held for it and
// delivered, late, once it is back. The application sees the channels go down, perhaps up again
// as they reconnect, down as the session closes, and up once it is recovered.
TEST_F(RecoveryTest, AServerRestartedOnTheSamePortsIsRecoveredWithoutAnError) {
    start_session(true);
    // A heartbeat a second; the silence stays far off.
    engine_->channels->get_control_channel()->set_heartbeat_timeout_sec(std::chrono::seconds(10));
    const std::string old_id = connection_id();
    const size_t heartbeats = server().count_requests(old_id, "heartbeat");
    ASSERT_TRUE(server().wait_for(
        [&] { return server().count_requests(old_id, "heartbeat") > heartbeats; }));
    const size_t changes = events_.count(Event::CONNECTION_CHANGED);
    LogLines::instance().clear();

    env_->stop_broadcast();
    Event down;
    ASSERT_TRUE(events_.wait(Event::CONNECTION_CHANGED, down, changes));
    EXPECT_EQ(down.get_value("CONNECTED"), "0");
    // The heartbeat thread goes on while the server is away.
    const size_t created = LogLines::instance().count("Created heartbeat with id ");
    ASSERT_TRUE(LogLines::instance().wait_for("Created heartbeat with id ", created + 2));
    env_->start_broadcast_again();

    EXPECT_EQ(recovery_event().error(), Error::NoError);
    drain();
    EXPECT_TRUE(engine_->logged_in());
    EXPECT_NE(connection_id(), old_id);
    EXPECT_TRUE(engine_->subscriptions.contains(kGb));
    EXPECT_TRUE(engine_->subscriptions.contains(kIbm));
    EXPECT_EQ(events_.count(Event::CONNECTION_RECOVERY), 1u);

    EXPECT_EQ(LogLines::instance().at_least(zarn::ZARN_LOG_ERROR), std::vector<std::string>{});
    const std::vector<std::string> warnings = LogLines::instance().at_least(zarn::ZARN_LOG_WARN);
    ASSERT_FALSE(warnings.empty());
    for (const std::string& warning : warnings) {
        EXPECT_NE(warning.find("The server no longer knows this connection "
                               "(REQUEST_FAIL_NO_CONNECTION: Unknown connection)"),
                  std::string::npos)
            << warning;
    }

    // Down first, then alternating (with a further "0" for channels lost after a "0"), and up
    // at the end.
    std::vector<std::string> connected = connected_changes(events_.all(), changes);
    if (connected.back() != "1") {
        Event up;
        ASSERT_TRUE(
            events_.wait(Event::CONNECTION_CHANGED, up, events_.count(Event::CONNECTION_CHANGED)));
        connected = connected_changes(events_.all(), changes);
    }
    EXPECT_EQ(connected.front(), "0");
    EXPECT_EQ(connected.back(), "1");
    for (size_t i = 1; i < connected.size(); ++i) {
        EXPECT_NE(connected[i], connected[i - 1]) << i;
    }
}

// Subscription churn from an application thread while the broadcast server restarts on the same
// ports: the churn's subscribe request of the time the server was away is held by ZeroMQ and
// reaches the restarted server first, which refuses it for lack of a connection. The session is
// recovered; the refused call gets the server's refusal, and the only lines at ERROR are those
// of the churn's own failed calls (the refusal itself is a warning, as for a heartbeat).
TEST_F(RecoveryTest, ARestartDuringSubscriptionChurnLogsNoErrorOfItsOwn) {
    start_session(true);
    // A heartbeat a second; the silence stays far off.
    engine_->channels->get_control_channel()->set_heartbeat_timeout_sec(std::chrono::seconds(10));
    const std::string old_id = connection_id();
    const size_t heartbeats = server().count_requests(old_id, "heartbeat");
    ASSERT_TRUE(server().wait_for(
        [&] { return server().count_requests(old_id, "heartbeat") > heartbeats; }));

    std::mutex mutex;
    std::condition_variable cv;
    bool stop = false;
    bool paused = false;
    bool calling = false;
    std::vector<Error> outcomes;  // what the churn's calls returned
    std::thread churn([&] {
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                calling = false;
                cv.notify_all();
                cv.wait(lock, [&] { return stop || !paused; });
                if (stop) {
                    return;
                }
                calling = true;
            }
            for (const bool subscribing : {true, false}) {
                const Error outcome = subscribing ? engine_->subscribe(kFx, QXConsumer::NO_SNAPSHOT,
                                                                       QXConsumer::REAL_TIME, false)
                                                  : engine_->unsubscribe(kFx, false);
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    outcomes.push_back(outcome);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    });
    const auto set_paused = [&](bool pause) {
        std::unique_lock<std::mutex> lock(mutex);
        paused = pause;
        cv.notify_all();
        // Paused between two rounds: the first call after it is a subscribe.
        return !pause || cv.wait_for(lock, kGuard, [&] { return !calling; });
    };
    const size_t changes = events_.count(Event::CONNECTION_CHANGED);
    ASSERT_TRUE(set_paused(true));
    LogLines::instance().clear();

    env_->stop_broadcast();
    Event down;
    EXPECT_TRUE(events_.wait(Event::CONNECTION_CHANGED, down, changes));
    // The churn's subscribe request goes out while the server is away, once the control channel
    // has reported its own connection down (the first "0" may name another channel): sent before
    // that report, the request would be among those the drop ends at once with code 10.
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (engine_->connection_info->channel_connected(engine_->control_channel_id) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(engine_->connection_info->channel_connected(engine_->control_channel_id));
    drain();  // the drop's own command, if any, is handled first
    set_paused(false);
    EXPECT_TRUE(LogLines::instance().wait_for("Processing command of type SUBSCRIBE"));
    env_->start_broadcast_again();
    EXPECT_EQ(recovery_event().error(), Error::NoError);
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
        cv.notify_all();
    }
    churn.join();
    drain();
    EXPECT_TRUE(engine_->logged_in());

    const Error refused(Error::INVALID, "REQUEST_FAIL_NO_CONNECTION: Unknown connection");
    EXPECT_NE(std::find(outcomes.begin(), outcomes.end(), refused), outcomes.end())
        << ::testing::PrintToString(outcomes);
    // Each failed call of the churn's is logged, as the socket thread or the time-out writes it.
    std::vector<std::string> own;
    for (const Error& outcome : outcomes) {
        const std::string code = std::to_string(outcome.code());
        own.push_back(code + " handling SUBSCRIBE: " + outcome.description());
        own.push_back(code + " handling UNSUBSCRIBE: " + outcome.description());
        if (outcome.code() == Error::TIMEOUT) {
            own.push_back(outcome.description());
        }
    }
    for (const std::string& line : LogLines::instance().at_least(zarn::ZARN_LOG_ERROR)) {
        EXPECT_TRUE(std::any_of(own.begin(), own.end(), [&](const std::string& call) {
            return line.find(call) != std::string::npos;
        })) << line;
    }
}

// A server that restarted refuses every request the session had on its way to it, for lack of a
// connection: the first refusal closes the session and starts its recovery, and those that follow
// are of the closed session. One warning and one recovery per loss, however many requests were
// on their way; the refused calls end as the close ends them.
TEST_F(RecoveryTest, ARestartThatRefusesManyRequestsIsOneLossInTheLog) {
    start_session(true);
    engine_->channels->get_control_channel()->set_heartbeat_timeout_sec(std::chrono::seconds(10));
    env_->stop_broadcast();
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (engine_->connection_info->channel_connected(engine_->control_channel_id) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(engine_->connection_info->channel_connected(engine_->control_channel_id));
    drain();  // the drop's own command, if any, is handled first
    LogLines::instance().clear();
    // Sent while the server is away: ZeroMQ holds them for the connection.
    const size_t calls = 20;
    for (size_t i = 0; i < calls; ++i) {
        ASSERT_EQ(engine_->subscribe("9|AWAY|" + std::to_string(i) + "|", QXConsumer::NO_SNAPSHOT,
                                     QXConsumer::REAL_TIME, true),
                  Error::NoError);
    }
    drain();
    env_->start_broadcast_again();
    EXPECT_EQ(recovery_event().error(), Error::NoError);
    for (size_t i = 0; i < calls; ++i) {
        Event event;
        ASSERT_TRUE(events_.wait(Event::SUBSCRIBE, event, i));
        EXPECT_NE(event.error(), Error::NoError);
    }
    drain();
    EXPECT_EQ(LogLines::instance().count("The server no longer knows this connection"), 1u);
    EXPECT_EQ(LogLines::instance().count("Attempting to recover connection"), 1u);
    EXPECT_EQ(LogLines::instance().count("Attempted recovery, but there is already an ongoing"),
              0u);
    EXPECT_EQ(events_.count(Event::CONNECTION_RECOVERY), 1u);
    EXPECT_TRUE(engine_->logged_in());
}

// The application unsubscribes from kGb, one of the topics the recovery restores, while the
// recovery runs: the call succeeds, in its synchronous form and with an UNSUBSCRIBE event without
// error in its asynchronous one, at each point the recovery can have reached with kGb; the
// recovery ends without error and without a SUBSCRIBE event, kGb is not subscribed, no data of
// it arrives, and a new subscription to it is not refused as overlapping.
struct UnsubscribeCase {
    const char* name;
    enum Stage {
        BEFORE_RESUBSCRIBING,  // the recovery's LOGIN held: nothing resubscribed yet
        QUEUED,                // its SUBSCRIBE of kGb queued behind the application's UNSUBSCRIBE
        IN_FLIGHT,             // its SUBSCRIBE of kGb sent, the server's permission held
        GRANTED,               // granted, the server's subscribe response held
    } stage;
    bool async;
};

class UnsubscribeDuringRecoveryTest : public RecoveryTest,
                                      public ::testing::WithParamInterface<UnsubscribeCase> {
protected:
    // The first connection other than old_id on which the server saw `count` requests of the type.
    std::string wait_for_requests(const std::string& old_id, const std::string& type,
                                  size_t count) {
        std::string found;
        EXPECT_TRUE(server().wait_for([&] {
            for (const std::string& id : server().connections()) {
                if (id != Command::to_upper(old_id) && server().count_requests(id, type) >= count) {
                    found = id;
                    return true;
                }
            }
            return false;
        }));
        return found;
    }

    // Holds the event thread in the application's callback on an event of its own, until the
    // gate opens.
    void hold_event_thread() {
        engine_->set_event_handler({[](const Event& event, void* closure) {
                                        auto* self =
                                            static_cast<UnsubscribeDuringRecoveryTest*>(closure);
                                        EventLog::on_event(event, &self->events_);
                                        if (event.get_value("TOPIC") == kNever) {
                                            self->held_.open();
                                            self->release_.wait();
                                        }
                                    },
                                    this});
        // Refused at once (never subscribed): its event is the application's own.
        ASSERT_EQ(engine_->unsubscribe(kNever, true), Error::NoError);
        ASSERT_TRUE(held_.wait());
    }

    static constexpr const char* kNever = "9|NEVER|";
    test_support::Gate held_;     // the event thread is held
    test_support::Gate release_;  // lets it go on
};

TEST_P(UnsubscribeDuringRecoveryTest, SucceedsAndTheRecoveryDoesNotRestoreTheTopic) {
    const UnsubscribeCase& c = GetParam();
    start_session();
    const std::string old_id = connection_id();
    switch (c.stage) {
        case UnsubscribeCase::BEFORE_RESUBSCRIBING:
        case UnsubscribeCase::QUEUED:
            server().set_reply(BroadcastServer::LOGIN, Reply::with(Reply::HOLD));
            break;
        case UnsubscribeCase::IN_FLIGHT:
            server().set_topic_reply(kGb, Reply::with(Reply::HOLD), 1);
            break;
        case UnsubscribeCase::GRANTED:
            server().set_reply(BroadcastServer::SUBSCRIBE_RESPONSE, Reply::with(Reply::HOLD));
            break;
    }
    const size_t gb_received = received_under(kGb);
    force_loss();

    std::unique_lock<std::mutex> socket_thread_held;
    switch (c.stage) {
        case UnsubscribeCase::BEFORE_RESUBSCRIBING:
            wait_for_requests(old_id, "login_request", 1);
            // A subscription made now is refused: to a topic the recovery restores, as
            // overlapping; to another, as the session is not logged in yet.
            EXPECT_EQ(
                engine_->subscribe(kIbm, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME, false),
                Error(Error::INVALID,
                      "Unable to have overlapping subscriptions, unsubscribe from " + kIbm +
                          " before subscribing to " + kIbm));
            EXPECT_EQ(
                engine_->subscribe(kFx, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME, false),
                Error(Error::INVALID, "Must be logged in before subscribing"));
            break;
        case UnsubscribeCase::QUEUED:
            wait_for_requests(old_id, "login_request", 1);
            // The recovery's LOGIN completes, but its answer waits on the event thread, behind
            // the application's own event; then the socket thread waits (for the pending map)
            // with the application's UNSUBSCRIBE taken or next, and the recovery queues its
            // SUBSCRIBEs behind it.
            hold_event_thread();
            server().set_reply(BroadcastServer::LOGIN, Reply());
            server().release(BroadcastServer::LOGIN);
            ASSERT_TRUE(dispatch_until([&] {
                std::lock_guard<std::mutex> lock(engine_->pending_mutex);
                return engine_->logged_in() && engine_->pending.empty();
            }));
            socket_thread_held = std::unique_lock<std::mutex>(engine_->pending_mutex);
            break;
        case UnsubscribeCase::IN_FLIGHT:
            wait_for_requests(old_id, "subscribe_request", 2);
            break;
        case UnsubscribeCase::GRANTED: {
            wait_for_requests(old_id, "subscribe_request", 2);
            ASSERT_TRUE(dispatch_until([&] {
                const auto subscription = engine_->subscriptions.get_subscription(kGb);
                return subscription && subscription->state == PENDING_SUBSCRIBE;
            }));
            break;
        }
    }

    Error unsubscribed = engine_->unsubscribe(kGb, c.async);
    if (c.stage == UnsubscribeCase::QUEUED) {
        release_.open();
        EXPECT_TRUE(LogLines::instance().wait_for("Send subscribe request for " + kIbm));
        socket_thread_held.unlock();
    }
    if (c.async) {
        EXPECT_EQ(unsubscribed, Error::NoError);
        Event event;
        size_t skip = 0;
        for (;; ++skip) {
            ASSERT_TRUE(events_.wait(Event::UNSUBSCRIBE, event, skip));
            if (event.get_value("TOPIC") == kGb) {
                break;
            }
        }
        unsubscribed = event.error();
    }
    EXPECT_EQ(unsubscribed, Error::NoError);
    EXPECT_FALSE(engine_->subscriptions.contains(kGb));
    if (c.stage == UnsubscribeCase::BEFORE_RESUBSCRIBING) {
        // Once is enough: the recovery no longer restores it.
        EXPECT_EQ(
            engine_->unsubscribe(kGb, false),
            Error(Error::INVALID, "Cannot unsubscribe from " + kGb + ": topic is not subscribed"));
    }
    server().set_reply(BroadcastServer::LOGIN, Reply());
    server().release(BroadcastServer::LOGIN);
    server().release(BroadcastServer::SUBSCRIBE_PERMISSION);
    server().set_reply(BroadcastServer::SUBSCRIBE_RESPONSE, Reply());
    server().release(BroadcastServer::SUBSCRIBE_RESPONSE);

    EXPECT_EQ(recovery_event().error(), Error::NoError);
    drain();
    EXPECT_EQ(events_.count(Event::SUBSCRIBE), 0u);
    EXPECT_FALSE(engine_->subscriptions.contains(kGb));
    EXPECT_TRUE(engine_->subscriptions.contains(kIbm));
    const std::string new_id = connection_id();
    for (const BroadcastServer::Subscription& granted : server().subscriptions()) {
        EXPECT_FALSE(granted.topic == kGb && granted.active) << granted.connection_id;
    }
    if (c.stage == UnsubscribeCase::BEFORE_RESUBSCRIBING || c.stage == UnsubscribeCase::QUEUED) {
        EXPECT_EQ(server().count_requests(new_id, "subscribe_request"), 1u);
    }
    if (c.stage == UnsubscribeCase::QUEUED) {  // it was taken after the UNSUBSCRIBE
        EXPECT_EQ(LogLines::instance().count("Not resubscribing to " + kGb), 1u);
    }

    // Data of kIbm flows; none of kGb.
    const size_t expected = 3 * server().instruments(kIbm).size();
    server().publish({kGb, kIbm}, 3);
    const size_t ibm_received = received_under(kIbm);
    EXPECT_TRUE(dispatch_until([&] { return received_under(kIbm) >= ibm_received + expected; }));
    EXPECT_EQ(received_under(kGb), gb_received);

    ASSERT_EQ(engine_->subscribe(kGb, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME, false),
              Error::NoError);
    EXPECT_TRUE(engine_->subscriptions.contains(kGb));
}

INSTANTIATE_TEST_SUITE_P(
    Stages, UnsubscribeDuringRecoveryTest,
    ::testing::Values(
        UnsubscribeCase{"BeforeResubscribing", UnsubscribeCase::BEFORE_RESUBSCRIBING, false},
        UnsubscribeCase{"BeforeResubscribingAsync", UnsubscribeCase::BEFORE_RESUBSCRIBING, true},
        UnsubscribeCase{"ResubscriptionQueuedAsync", UnsubscribeCase::QUEUED, true},
        UnsubscribeCase{"ResubscriptionInFlight", UnsubscribeCase::IN_FLIGHT, false},
        UnsubscribeCase{"ResubscriptionInFlightAsync", UnsubscribeCase::IN_FLIGHT, true},
        UnsubscribeCase{"ResubscriptionGranted", UnsubscribeCase::GRANTED, false},
        UnsubscribeCase{"ResubscriptionGrantedAsync", UnsubscribeCase::GRANTED, true}),
    [](const ::testing::TestParamInfo<UnsubscribeCase>& info) { return info.param.name; });

// A subscription the application makes while the recovery's resubscription of the same topic
// waits for the server's grant is refused as overlapping, as it is once the grant came: two
// requests would race for the grant, and the recovery's losing one would be listed as failed
// though the topic is subscribed.
TEST_F(UnsubscribeDuringRecoveryTest, ASubscriptionToATopicTheRecoveryRestoresIsOverlapping) {
    start_session();
    const std::string old_id = connection_id();
    server().set_topic_reply(kGb, Reply::with(Reply::HOLD), 1);
    force_loss();
    wait_for_requests(old_id, "subscribe_request", 2);
    // A topic under it, and the topic itself.
    for (const std::string& topic : {kGb + "VOD|", kGb}) {
        EXPECT_EQ(
            engine_->subscribe(topic, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME, false),
            Error(Error::INVALID, "Unable to have overlapping subscriptions, unsubscribe from " +
                                      kGb + " before subscribing to " + topic));
    }
    // A topic of its own is the application's to subscribe to.
    EXPECT_EQ(engine_->subscribe(kFx, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME, false),
              Error::NoError);
    server().release(BroadcastServer::SUBSCRIBE_PERMISSION);
    EXPECT_EQ(recovery_event().error(), Error::NoError);
    drain();
    EXPECT_EQ(events_.count(Event::SUBSCRIBE), 0u);
    for (const std::string& topic : {kGb, kIbm, kFx}) {
        EXPECT_TRUE(engine_->subscriptions.contains(topic)) << topic;
    }
}

// The application unsubscribes from kGb just as the connection goes, while the session still
// counts as logged in: the closed connection takes the subscription along, so the unsubscribe
// completes without error (its UNSUBSCRIBE event), the recovery restores kIbm alone, no data of
// kGb arrives afterwards, and a new subscription to kGb is not refused as overlapping. Whether
// the server had taken the unsubscription or not, and whether the loss was noticed before the
// unsubscribe was carried out or after, makes no difference; nor does a close of the
// application's own, after which a later session's loss does not restore the topic either.
struct CutShortCase {
    const char* name;
    enum Stage {
        SERVER_AWAY,   // the server stopped, the loss not yet noticed; it comes back on its ports
        ANSWER_LOST,   // the server took the unsubscription, its answer never came
        QUEUED,        // the unsubscribe waits in the queue behind the news of the loss
        DISCONNECTED,  // as ANSWER_LOST, but the application disconnects; a new session is lost
    } stage;
};

class UnsubscribeCutShortTest : public RecoveryTest,
                                public ::testing::WithParamInterface<CutShortCase> {};

TEST_P(UnsubscribeCutShortTest, StaysUnsubscribedAfterTheRecovery) {
    const CutShortCase::Stage stage = GetParam().stage;
    start_session(stage == CutShortCase::SERVER_AWAY);  // heartbeats find the restarted server
    if (stage == CutShortCase::SERVER_AWAY) {
        // The restarted server refuses the first heartbeat; the silence stays far off.
        engine_->channels->get_control_channel()->set_heartbeat_timeout_sec(
            std::chrono::seconds(10));
    }
    const std::string old_id = connection_id();
    const size_t gb_received = received_under(kGb);
    std::unique_lock<std::mutex> socket_thread_held;

    switch (stage) {
        case CutShortCase::SERVER_AWAY:
            env_->stop_broadcast();
            break;
        case CutShortCase::ANSWER_LOST:
        case CutShortCase::DISCONNECTED:
            server().set_reply(BroadcastServer::UNSUBSCRIBE_RESPONSE, Reply::with(Reply::SILENCE));
            break;
        case CutShortCase::QUEUED: {
            // The socket thread waits (for the pending map) at its next command at the latest,
            // so the unsubscribe is queued behind the server's forced disconnection: that is
            // taken, or waits in the queue.
            const std::string taken = "Processing command of type SERVER_MESSAGE";
            const size_t before = LogLines::instance().count(taken);
            socket_thread_held = std::unique_lock<std::mutex>(engine_->pending_mutex);
            force_loss();
            ASSERT_TRUE(dispatch_until([&] {
                return LogLines::instance().count(taken) > before || engine_->commands.size() > 0;
            }));
            break;
        }
    }
    ASSERT_TRUE(engine_->logged_in());
    ASSERT_EQ(engine_->unsubscribe(kGb, true), Error::NoError);

    switch (stage) {
        case CutShortCase::SERVER_AWAY:
            // Taken by the socket thread: waiting for its answer, or ended already where the
            // control connection's drop was reported first (which ends what waits for an answer).
            ASSERT_TRUE(dispatch_until([&] {
                const auto subscription = engine_->subscriptions.get_subscription(kGb);
                return !subscription || subscription->state == PENDING_UNSUBSCRIBE;
            }));
            env_->start_broadcast_again();
            break;
        case CutShortCase::ANSWER_LOST:
        case CutShortCase::DISCONNECTED:
            ASSERT_TRUE(server().wait_for([&] {
                for (const BroadcastServer::Subscription& granted : server().subscriptions()) {
                    if (granted.topic == kGb) {
                        return false;
                    }
                }
                return true;
            }));
            if (stage == CutShortCase::DISCONNECTED) {
                ASSERT_EQ(engine_->disconnect(false), Error::NoError);
                ASSERT_EQ(authenticate(false), Error::NoError);
                ASSERT_EQ(engine_->connect(false), Error::NoError);
                ASSERT_EQ(engine_->log_in(false, false), Error::NoError);
                // The new session's own: the recovery restores nothing of the one disconnected.
                ASSERT_EQ(
                    engine_->subscribe(kIbm, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME, false),
                    Error::NoError);
            }
            force_loss();
            break;
        case CutShortCase::QUEUED:
            socket_thread_held.unlock();
            break;
    }

    Event unsubscribed;
    ASSERT_TRUE(events_.wait(Event::UNSUBSCRIBE, unsubscribed));
    EXPECT_EQ(unsubscribed.error(), Error::NoError) << unsubscribed.error().description();
    EXPECT_EQ(unsubscribed.get_value("TOPIC"), kGb);
    EXPECT_EQ(recovery_event().error(), Error::NoError);
    drain();
    EXPECT_EQ(events_.count(Event::SUBSCRIBE), 0u);
    EXPECT_FALSE(engine_->subscriptions.contains(kGb));
    EXPECT_TRUE(engine_->subscriptions.contains(kIbm));
    const std::string new_id = connection_id();
    EXPECT_NE(new_id, old_id);
    EXPECT_EQ(server().count_requests(new_id, "subscribe_request"), 1u);
    if (stage == CutShortCase::QUEUED) {  // carried out once the session had closed
        EXPECT_EQ(LogLines::instance().count("Unsubscribed from '" + kGb +
                                             "' during connection recovery"),
                  1u);
    }

    // Data of kIbm flows; none of kGb.
    const size_t expected = 3 * server().instruments(kIbm).size();
    const size_t ibm_received = received_under(kIbm);
    server().publish({kGb, kIbm}, 3);
    EXPECT_TRUE(dispatch_until([&] { return received_under(kIbm) >= ibm_received + expected; }));
    EXPECT_EQ(received_under(kGb), gb_received);

    ASSERT_EQ(engine_->subscribe(kGb, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME, false),
              Error::NoError);
    EXPECT_TRUE(engine_->subscriptions.contains(kGb));
}

INSTANTIATE_TEST_SUITE_P(
    Stages, UnsubscribeCutShortTest,
    ::testing::Values(CutShortCase{"ServerAway", CutShortCase::SERVER_AWAY},
                      CutShortCase{"AnswerLost", CutShortCase::ANSWER_LOST},
                      CutShortCase{"QueuedBehindTheLoss", CutShortCase::QUEUED},
                      CutShortCase{"ClosedByTheApplication", CutShortCase::DISCONNECTED}),
    [](const ::testing::TestParamInfo<CutShortCase>& info) { return info.param.name; });

// A session that the application ended, or that the recovery gave up, is over: the recovery of a
// later session restores what that session subscribed, and nothing of the earlier one, however
// the earlier one ended. Its topics are neither subscribed again nor delivered, and a later
// topic above them (a prefix of theirs) is restored alone, not beside them as overlapping.
struct EarlierSessionCase {
    const char* name;
    enum End {
        DISCONNECTED,  // the application disconnects while logged in
        // ... while the recovery of a loss waits to retry an AUTHENTICATE that failed
        DISCONNECTED_DURING_RECOVERY,
        // ... with the answer to its last subscribe queued ahead of the disconnect, carried out
        // once the disconnect call has returned
        SUBSCRIBED_AHEAD_OF_DISCONNECT,
        // the OTP service refused the recovery's logins: it gave up, and the application starts
        // a new session without a disconnect
        RECOVERY_GAVE_UP,
        // ... while the recovery resubscribes, its later resubscriptions still queued
        DISCONNECTED_DURING_RESUBSCRIPTIONS,
    } end;
    std::string topic;  // the later session's only subscription
};

class EarlierSessionTest : public RecoveryTest,
                           public ::testing::WithParamInterface<EarlierSessionCase> {};

TEST_P(EarlierSessionTest, IsNotRestoredByTheRecoveryOfALaterOne) {
    const EarlierSessionCase& c = GetParam();
    start_session();                // kGb and kIbm subscribed
    bool new_session_made = false;  // the case made the later session itself
    switch (c.end) {
        case EarlierSessionCase::DISCONNECTED:
            ASSERT_EQ(engine_->disconnect(false), Error::NoError);
            break;
        case EarlierSessionCase::DISCONNECTED_DURING_RECOVERY:
            set_wait(std::chrono::hours(1));
            env_->auth().auth_server().set_reply(
                TestServers::AuthServer::ENDPOINTS,
                TestServers::AuthServer::Reply::misbehave(TestServers::AuthServer::Reply::CLOSE));
            force_loss();
            ASSERT_TRUE(wait_for_delays(1));
            // What it answers is the concern of the tests of disconnect during a recovery.
            engine_->disconnect(false);
            EXPECT_EQ(recovery_event().error(),
                      Error(Error::OPERATION_FAILED, ConnectionRecoverer::kCancelled));
            env_->auth().auth_server().set_reply(TestServers::AuthServer::ENDPOINTS,
                                                 TestServers::AuthServer::Reply());
            break;
        case EarlierSessionCase::SUBSCRIBED_AHEAD_OF_DISCONNECT: {
            server().set_reply(BroadcastServer::SUBSCRIBE_RESPONSE, Reply::with(Reply::HOLD));
            ASSERT_EQ(engine_->subscribe(kFx, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME, true),
                      Error::NoError);
            ASSERT_TRUE(dispatch_until([&] {
                const auto subscription = engine_->subscriptions.get_subscription(kFx);
                return subscription && subscription->state == PENDING_SUBSCRIBE;
            }));
            // The server holds the answer only once its data port has seen the subscription: a
            // release ahead of that would find nothing held and leave the answer held for good.
            ASSERT_TRUE(server().wait_for([&] {
                for (const auto& granted : server().subscriptions()) {
                    if (granted.topic == kFx && granted.active) {
                        return true;
                    }
                }
                return false;
            }));
            const std::string taken = "Processing command of type SERVER_MESSAGE";
            const size_t before = LogLines::instance().count(taken);
            {
                // The socket thread waits (for the pending map) at its next command: the answer
                // is taken, or queued, ahead of the disconnect.
                std::lock_guard<std::mutex> socket_thread_held(engine_->pending_mutex);
                server().release(BroadcastServer::SUBSCRIBE_RESPONSE);
                ASSERT_TRUE(dispatch_until([&] {
                    return LogLines::instance().count(taken) > before ||
                           engine_->commands.size() > 0;
                }));
                // From a thread that holds nothing: the recovery takes the pending map's mutex
                // under the step gate, which disconnect takes.
                Error disconnecting;
                std::thread([&] { disconnecting = engine_->disconnect(true); }).join();
                ASSERT_EQ(disconnecting, Error::NoError);
            }
            Event event;
            ASSERT_TRUE(events_.wait(Event::DISCONNECT, event));
            EXPECT_EQ(event.error(), Error::NoError);
            // The subscription was made before the disconnect ended it.
            ASSERT_TRUE(events_.wait(Event::SUBSCRIBE, event));
            EXPECT_EQ(event.error(), Error::NoError);
            EXPECT_EQ(event.get_value("TOPIC"), kFx);
            server().set_reply(BroadcastServer::SUBSCRIBE_RESPONSE, Reply());
            break;
        }
        case EarlierSessionCase::DISCONNECTED_DURING_RESUBSCRIPTIONS: {
            // The recovery's first resubscription holds the socket thread: the other waits its
            // turn in the queue when the application disconnects and at once starts a new
            // session, every step of which is queued before the socket thread goes on.
            auto held = std::make_shared<test_support::Gate>();
            auto release = std::make_shared<test_support::Gate>();
            auto armed = std::make_shared<std::atomic<bool>>(true);
            wrap_handler(SUBSCRIBE, [held, release, armed](
                                        const CommandHandlers::Handler& own, QXConsumerImpl& engine,
                                        const std::shared_ptr<Command>& command) {
                if (command->handler.closure == &engine.recoverer && armed->exchange(false)) {
                    held->open();
                    release->wait();
                }
                own(engine, command);
            });
            // The new session's log-in is answered before the socket thread takes what follows
            // it: the answers are taken first.
            const std::string old_id = Command::to_upper(connection_id());
            auto login_armed = std::make_shared<std::atomic<bool>>(true);
            wrap_handler(LOGIN, [this, old_id, login_armed](
                                    const CommandHandlers::Handler& own, QXConsumerImpl& engine,
                                    const std::shared_ptr<Command>& command) {
                own(engine, command);
                if (command->handler.closure != &engine.recoverer && login_armed->exchange(false)) {
                    server().wait_for([&] {
                        for (const std::string& id : server().connections()) {
                            if (id != old_id && server().count_requests(id, "login_request") != 0) {
                                return true;
                            }
                        }
                        return false;
                    });
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                }
            });
            force_loss();
            ASSERT_TRUE(held->wait());
            ASSERT_EQ(engine_->disconnect(true), Error::NoError);
            ASSERT_EQ(authenticate_again(true), Error::NoError);
            ASSERT_EQ(engine_->connect(true), Error::NoError);
            ASSERT_EQ(engine_->log_in(false, true), Error::NoError);
            release->open();
            for (const Event::EventType type :
                 {Event::DISCONNECT, Event::AUTHENTICATE, Event::CONNECT, Event::LOGIN}) {
                Event event;
                ASSERT_TRUE(events_.wait(type, event)) << Event::to_string(type);
                EXPECT_EQ(event.error(), Error::NoError) << Event::to_string(type);
            }
            EXPECT_EQ(recovery_event().error(),
                      Error(Error::OPERATION_FAILED, ConnectionRecoverer::kCancelled));
            ASSERT_EQ(
                engine_->subscribe(c.topic, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME, false),
                Error::NoError);
            new_session_made = true;
            break;
        }
        case EarlierSessionCase::RECOVERY_GAVE_UP:
            for (int i = 0; i < 2 * OtpAuthenticator::kAttempts; ++i) {
                env_->auth().otp().push_action(HttpAction::respond(401));
            }
            force_loss();
            EXPECT_EQ(recovery_event().error().code(), Error::EXTERNAL_ERROR);
            break;
    }
    if (!new_session_made) {
        ASSERT_FALSE(engine_->connected());
        // A new session, with the counter the service expects (the refused logins moved it on).
        ASSERT_EQ(authenticate_again(false), Error::NoError);
        ASSERT_EQ(engine_->connect(false), Error::NoError);
        ASSERT_EQ(engine_->log_in(false, false), Error::NoError);
        ASSERT_EQ(
            engine_->subscribe(c.topic, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME, false),
            Error::NoError);
    }
    drain();
    // Nothing the earlier session queued is carried out in this one.
    {
        const std::string id = connection_id();
        EXPECT_FALSE(
            server().wait_for([&] { return server().count_requests(id, "subscribe_request") > 1; },
                              std::chrono::milliseconds(300)));
    }
    const size_t recoveries = events_.count(Event::CONNECTION_RECOVERY);
    const size_t subscribe_events = events_.count(Event::SUBSCRIBE);

    force_loss();
    EXPECT_EQ(recovery_event(recoveries).error(), Error::NoError);
    drain();
    EXPECT_EQ(events_.count(Event::SUBSCRIBE), subscribe_events);
    EXPECT_EQ(server().count_requests(connection_id(), "subscribe_request"), 1u);
    EXPECT_TRUE(engine_->subscriptions.contains(c.topic));
    std::map<std::string, size_t> received;
    for (const std::string& earlier : {kGb, kIbm, kFx}) {
        if (earlier != c.topic) {
            EXPECT_FALSE(engine_->subscriptions.contains(earlier)) << earlier;
        }
        received[earlier] = received_under(earlier);
    }

    // The later session's data flows; none of the earlier one's comes beside it.
    const size_t expected = received_under(c.topic) + 3 * server().instruments(c.topic).size();
    server().publish({c.topic, kGb, kIbm, kFx}, 3);
    EXPECT_TRUE(dispatch_until([&] { return received_under(c.topic) >= expected; }));
    for (const auto& earlier : received) {
        if (earlier.first.compare(0, c.topic.size(), c.topic) != 0) {
            EXPECT_EQ(received_under(earlier.first), earlier.second) << earlier.first;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, EarlierSessionTest,
    ::testing::Values(
        EarlierSessionCase{"Disconnected", EarlierSessionCase::DISCONNECTED, kFx},
        // Above both of the earlier session's topics.
        EarlierSessionCase{"DisconnectedThenAPrefixOfItsTopics", EarlierSessionCase::DISCONNECTED,
                           "7|EQ|"},
        EarlierSessionCase{"DisconnectedDuringARecovery",
                           EarlierSessionCase::DISCONNECTED_DURING_RECOVERY, kFx},
        EarlierSessionCase{"SubscribedAheadOfTheDisconnect",
                           EarlierSessionCase::SUBSCRIBED_AHEAD_OF_DISCONNECT, "7|EQ|"},
        EarlierSessionCase{"RecoveryGaveUp", EarlierSessionCase::RECOVERY_GAVE_UP, kFx},
        EarlierSessionCase{"DisconnectedDuringTheResubscriptions",
                           EarlierSessionCase::DISCONNECTED_DURING_RESUBSCRIPTIONS, kFx}),
    [](const ::testing::TestParamInfo<EarlierSessionCase>& info) { return info.param.name; });

// A control frame above the size limit never reaches the engine: ZeroMQ drops the control
// connection unread, the application hears of the loss at once, and the silence that follows
// closes the session and recovers it.
TEST_F(RecoveryTest, AControlFrameAboveTheSizeLimitIsDroppedWithItsConnection) {
    start_session(true);
    const std::string old_id = connection_id();
    const size_t changes = events_.count(Event::CONNECTION_CHANGED);
    LogLines::instance().clear();

    const std::string request_id(16, '\x02');
    server().send_control(old_id,
                          BroadcastFrames::request_answer(
                              ServerMessages::LOGIN_RESPONSE, request_id, "OK",
                              std::string(SocketSettings::kMaxServerMessageBytes + 1, 'k')));
    Event changed;
    ASSERT_TRUE(events_.wait(Event::CONNECTION_CHANGED, changed, changes));
    EXPECT_EQ(changed.get_value("CONNECTED"), "0");
    EXPECT_EQ(recovery_event().error(), Error::NoError);
    drain();
    EXPECT_TRUE(engine_->logged_in());
    EXPECT_NE(connection_id(), old_id);
    // Read, the answer would have been reported as one for an unknown request.
    EXPECT_EQ(LogLines::instance().count("02020202-0202-0202-0202-020202020202"), 0u);
}

// Whatever awaited the server's answer when the connection went completes with code 7
// "Connection closed" before the recovery starts; it is not replayed.
TEST_F(RecoveryTest, CommandsCutOffByALossCompleteBeforeTheRecovery) {
    start_session(true);
    size_t recoveries = 0;
    for (const Loss& loss : losses()) {
        SCOPED_TRACE(loss.name);
        const std::string id = connection_id();
        const size_t subscribe_events = events_.count(Event::SUBSCRIBE);
        // Held by topic: the server decides on its answer after it has counted the request, so
        // a reply changed back once the request is seen could still reach this one.
        server().set_topic_reply(kFx, Reply::with(Reply::HOLD), 1);
        const size_t requests = server().count_requests(id, "subscribe_request");
        ASSERT_EQ(engine_->subscribe(kFx, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME, true),
                  Error::NoError);
        ASSERT_TRUE(server().wait_for(
            [&] { return server().count_requests(id, "subscribe_request") > requests; }));

        loss.cause(id);
        Event cut_off;
        ASSERT_TRUE(events_.wait(Event::SUBSCRIBE, cut_off, subscribe_events));
        EXPECT_EQ(cut_off.error(), Error(Error::OPERATION_FAILED, "Connection closed"));
        EXPECT_EQ(cut_off.get_value("TOPIC"), kFx);
        EXPECT_EQ(recovery_event(recoveries++).error(), Error::NoError);
        drain();
        server().release(BroadcastServer::SUBSCRIBE_PERMISSION);  // to a connection that has gone

        // The cut-off came first, then the recovery's one event.
        std::vector<Event::EventType> order;
        for (const Event& event : events_.all()) {
            if (event.type() == Event::SUBSCRIBE || event.type() == Event::CONNECTION_RECOVERY) {
                order.push_back(event.type());
            }
        }
        ASSERT_GE(order.size(), 2u);
        EXPECT_EQ(order[order.size() - 2], Event::SUBSCRIBE);
        EXPECT_EQ(order.back(), Event::CONNECTION_RECOVERY);
        EXPECT_EQ(events_.count(Event::SUBSCRIBE), subscribe_events + 1);
        EXPECT_FALSE(engine_->subscriptions.contains(kFx));
        std::lock_guard<std::mutex> lock(engine_->pending_mutex);
        EXPECT_TRUE(engine_->pending.empty());
    }
}

// A resubscription that times out is reported with its topic, in its event and in the
// recovery's list.
TEST_F(RecoveryTest, ATimedOutResubscriptionIsListedWithItsTopic) {
    start_session();
    set_timeout(2);
    server().set_topic_reply(kIbm, Reply::with(Reply::SILENCE), 1);
    force_loss();
    const Event recovered = recovery_event();
    Event timed_out;
    ASSERT_TRUE(events_.wait(Event::SUBSCRIBE, timed_out));
    const std::string timed_out_text =
        "Timed out in SUBSCRIBE: no answer from Control Channel (Address: " +
        server().control_endpoint() + ")";
    EXPECT_EQ(timed_out.error(), Error(Error::TIMEOUT, timed_out_text));
    EXPECT_EQ(timed_out.get_value("TOPIC"), kIbm);
    EXPECT_EQ(timed_out.get_value("SNAPSHOTMODE"), "0");
    EXPECT_EQ(recovered.error().code(), Error::OPERATION_FAILED);
    EXPECT_NE(recovered.error().description().find(" (Error 14) " + kIbm + ": " + timed_out_text),
              std::string::npos)
        << recovered.error().description();
}

// A further loss while the recovery resubscribes (some resubscriptions held by the server, the
// rest waiting their turn): those it cut are carried on to the recovery's next pass, never
// reported failed, and the recovery ends with one CONNECTION_RECOVERY that tells what holds as it
// comes. Every topic is back but the one the server refused in the last pass: that one is
// reported failed, is not the session's any more, and is subscribed again at once.
TEST_F(RecoveryTest, ALossDuringTheResubscriptionsEndsInOneEventThatTellsWhatHolds) {
    start_session();
    const size_t universe = QXConsumerImpl::kRequestsInFlight + 88;
    subscribe_universe(universe);
    const std::string first = Command::to_upper(connection_id());
    server().set_reply(BroadcastServer::SUBSCRIBE_PERMISSION, Reply::with(Reply::HOLD));
    force_loss();
    // The first batch of resubscriptions (kGb and kIbm first, in topic order) is held by the
    // server; the others wait their turn.
    const std::string second = connection_with({first}, "subscribe_request", 256);
    ASSERT_FALSE(second.empty());
    server().set_topic_reply(kIbm, Reply::refuse("SUBSCRIBE_FAIL", "not entitled"), 1);
    server().set_reply(BroadcastServer::SUBSCRIBE_PERMISSION, Reply());
    server().force_disconnect(second, "maintenance");

    const Event recovered = recovery_event(0, std::chrono::seconds(60));
    ASSERT_EQ(recovered.type(), Event::CONNECTION_RECOVERY);
    EXPECT_EQ(recovered.error().code(), Error::OPERATION_FAILED);
    const std::string& text = recovered.error().description();
    EXPECT_EQ(text.rfind(ConnectionRecoverer::kPartialRecovery, 0), 0u) << text;
    EXPECT_NE(text.find(" (Error 13) Unable to subscribe to " + kIbm), std::string::npos) << text;
    EXPECT_EQ(text.find("Error 7"), std::string::npos) << text;
    // What the event tells holds as it comes: the refused topic is not the session's, and may be
    // subscribed again at once; every other topic is back.
    EXPECT_EQ(engine_->subscribe(kIbm, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME, false),
              Error::NoError);
    EXPECT_TRUE(engine_->subscriptions.contains(kGb));
    for (size_t i = 0; i < universe; ++i) {
        ASSERT_TRUE(engine_->subscriptions.contains(universe_topic(i))) << universe_topic(i);
    }
    EXPECT_EQ(failed_subscribes(), 1u);
    Event failed;
    ASSERT_TRUE(events_.wait(Event::SUBSCRIBE, failed));
    EXPECT_EQ(failed.get_value("TOPIC"), kIbm);
    // One recovery, one event.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    drain();
    EXPECT_EQ(events_.count(Event::CONNECTION_RECOVERY), 1u);
    EXPECT_FALSE(engine_->recoverer.busy());
}

// A server that answers in bursts a second apart (a loaded one), and an application that goes on
// subscribing and unsubscribing while the recovery restores its universe: each resubscription's
// time-out counts from its sending, not from the start of the recovery, so none fails for the time
// it waited its turn, and the recovery ends without error. The application's calls are answered
// meanwhile, and an unsubscribe of a topic still to be restored completes at once, also while the
// server holds every answer and the resubscriptions fill their share of the flight slots.
TEST_F(RecoveryTest, ResubscriptionsBesideTheApplicationsCallsAreTimedFromTheirSending) {
    start_session();
    const size_t universe = (kSanitized ? 4 : 6) * QXConsumerImpl::kRequestsInFlight;
    subscribe_universe(universe);
    set_timeout(kSanitized ? 8 : 4);
    const std::string first = Command::to_upper(connection_id());
    server().set_reply(BroadcastServer::SUBSCRIBE_PERMISSION, Reply::with(Reply::HOLD));
    force_loss();
    ASSERT_FALSE(connection_with({first}, "subscribe_request", 256).empty());
    const std::string withdrawn = universe_topic(universe - 1);  // still queued
    EXPECT_EQ(engine_->unsubscribe(withdrawn, false), Error::NoError);

    std::atomic<bool> churning{true};
    std::atomic<bool> releasing{true};
    std::thread releaser([&] {
        while (releasing) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            server().release(BroadcastServer::SUBSCRIBE_PERMISSION);
        }
    });
    std::mutex mutex;
    std::vector<Error> outcomes;
    std::thread churn([&] {
        for (size_t k = 0; churning; ++k) {
            const std::string topic = "9|CHURN|" + std::to_string(k) + "|";
            for (const bool subscribing : {true, false}) {
                const Error outcome = subscribing
                                          ? engine_->subscribe(topic, QXConsumer::NO_SNAPSHOT,
                                                               QXConsumer::REAL_TIME, false)
                                          : engine_->unsubscribe(topic, false);
                std::lock_guard<std::mutex> lock(mutex);
                outcomes.push_back(outcome);
            }
        }
    });
    const Event recovered = recovery_event(0, std::chrono::seconds(120));
    churning = false;
    churn.join();
    releasing = false;
    releaser.join();
    server().set_reply(BroadcastServer::SUBSCRIBE_PERMISSION, Reply());
    server().release(BroadcastServer::SUBSCRIBE_PERMISSION);

    EXPECT_EQ(recovered.error(), Error::NoError);
    EXPECT_EQ(failed_subscribes(), 0u);
    ASSERT_FALSE(outcomes.empty());
    for (const Error& outcome : outcomes) {
        EXPECT_EQ(outcome, Error::NoError);
    }
    drain();
    for (size_t i = 0; i + 1 < universe; ++i) {
        ASSERT_TRUE(engine_->subscriptions.contains(universe_topic(i))) << universe_topic(i);
    }
    EXPECT_FALSE(engine_->subscriptions.contains(withdrawn));
}

// The application unsubscribes from a topic the recovery is still to restore, and at once
// subscribes to it again, before the recovery has come to it among tens of thousands: the
// subscription is the application's own, and the recovery leaves the topic alone (no request of
// its own that the server would refuse as overlapping, and no failure reported).
TEST_F(RecoveryTest, ATopicSubscribedAgainDuringTheRecoveryIsTheApplicationsOwn) {
    start_session();
    const size_t universe = kSanitized ? 5000 : 20000;
    subscribe_universe(universe);
    std::string last;  // the universe's last topic in the recovery's order
    for (size_t i = 0; i < universe; ++i) {
        last = std::max(last, universe_topic(i));
    }
    LogLines::instance().clear();
    force_loss();
    ASSERT_TRUE(LogLines::instance().wait_for("Attempting to recover " +
                                              std::to_string(universe + 2) + " subscription"));
    EXPECT_EQ(engine_->unsubscribe(last, false), Error::NoError);
    EXPECT_EQ(engine_->subscribe(last, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME, false),
              Error::NoError);
    const Event recovered = recovery_event(0, std::chrono::seconds(120));
    EXPECT_EQ(recovered.error(), Error::NoError);
    EXPECT_EQ(failed_subscribes(), 0u);
    drain();
    EXPECT_TRUE(engine_->subscriptions.contains(last));
    // Every other topic by the recovery, this one by the application alone.
    EXPECT_EQ(server().count_requests(connection_id(), "subscribe_request"), universe + 2);
}

// A topic reported failed is not the session's any more: a later recovery does not restore it,
// and the application may subscribe it again at once. The event's text stays short whatever
// fails, the first few topics and the count (each failed topic has its own SUBSCRIBE event), and
// so does its log line.
TEST_F(RecoveryTest, TopicsReportedFailedAreForgottenAndTheirListStaysShort) {
    start_session();
    const size_t refused = 300;
    subscribe_universe(refused);
    for (size_t i = 0; i < refused; ++i) {
        server().set_topic_reply(universe_topic(i),
                                 Reply::refuse("SUBSCRIBE_FAIL", "not entitled to this topic"), 1);
    }
    LogLines::instance().clear();
    force_loss();
    const Event recovered = recovery_event(0, std::chrono::seconds(60));
    ASSERT_EQ(recovered.error().code(), Error::OPERATION_FAILED);
    const std::string& text = recovered.error().description();
    EXPECT_LT(text.size(), 16u * 1024) << text.size();
    EXPECT_EQ(text.rfind(ConnectionRecoverer::kPartialRecovery, 0), 0u) << text;
    EXPECT_NE(text.find(universe_topic(0)), std::string::npos) << text;
    EXPECT_NE(text.find(" " + std::to_string(refused) + " in all"), std::string::npos) << text;
    EXPECT_EQ(failed_subscribes(), refused);
    size_t lines = 0;
    for (const std::string& line : LogLines::instance().all()) {
        if (line.find(ConnectionRecoverer::kPartialRecovery) != std::string::npos) {
            ++lines;
            EXPECT_LT(line.size(), 16u * 1024);
        }
    }
    EXPECT_EQ(lines, 1u);

    EXPECT_EQ(engine_->subscribe(universe_topic(0), QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME,
                                 false),
              Error::NoError);
    force_loss();
    EXPECT_EQ(recovery_event(1, std::chrono::seconds(60)).error(), Error::NoError);
    drain();
    // kGb, kIbm and the one subscribed again; none of the others.
    EXPECT_EQ(server().count_requests(connection_id(), "subscribe_request"), 3u);
    for (size_t i = 1; i < refused; ++i) {
        ASSERT_FALSE(engine_->subscriptions.contains(universe_topic(i))) << universe_topic(i);
    }
    EXPECT_EQ(failed_subscribes(), refused);
}

// A refused resubscription reaches the application as its SUBSCRIBE event, and the recovery's
// event lists it with code 7.
TEST_F(RecoveryTest, ARefusedResubscriptionIsReportedAndListed) {
    start_session();
    server().set_topic_reply(kIbm, Reply::refuse("SUBSCRIBE_FAIL", "not entitled"), 1);
    force_loss();
    const Event recovered = recovery_event();
    Event refused;
    ASSERT_TRUE(events_.wait(Event::SUBSCRIBE, refused));
    EXPECT_NE(refused.error(), Error::NoError);
    EXPECT_EQ(refused.get_value("TOPIC"), kIbm);
    EXPECT_EQ(recovered.error(),
              Error(Error::OPERATION_FAILED, ConnectionRecoverer::kPartialRecovery + " (Error " +
                                                 std::to_string(refused.error().code()) + ") " +
                                                 refused.error().description()));
    drain();
    EXPECT_EQ(events_.count(Event::SUBSCRIBE), 1u);
    EXPECT_EQ(events_.count(Event::CONNECTION_RECOVERY), 1u);
    EXPECT_TRUE(engine_->subscriptions.contains(kGb));
    EXPECT_FALSE(engine_->subscriptions.contains(kIbm));
}

// An event callback that throws on the refused resubscription's SUBSCRIBE event does not keep
// the attempt running: it ends with its event, and the next loss is recovered.
TEST_F(RecoveryTest, ACallbackThatThrowsOnARefusedResubscriptionStillEndsTheAttempt) {
    start_session();
    ASSERT_EQ(engine_->unsubscribe(kGb, false), Error::NoError);  // kIbm is the last answer
    engine_->set_event_handler({[](const Event& event, void* closure) {
                                    EventLog::on_event(event, closure);
                                    if (event.type() == Event::SUBSCRIBE) {
                                        throw std::runtime_error("application bug");
                                    }
                                },
                                &events_});
    server().set_topic_reply(kIbm, Reply::refuse("SUBSCRIBE_FAIL", "not entitled"), 1);
    force_loss();
    EXPECT_EQ(recovery_event(0).error().code(), Error::OPERATION_FAILED);
    drain();
    EXPECT_FALSE(engine_->recoverer.busy());
    EXPECT_EQ(LogLines::instance().count("Exception in event callback for SUBSCRIBE"), 1u);

    force_loss();
    EXPECT_EQ(recovery_event(1).error(), Error::NoError);
    EXPECT_TRUE(engine_->logged_in());
    // Reported failed, the topic is not the session's any more: the next recovery leaves it.
    EXPECT_FALSE(engine_->subscriptions.contains(kIbm));
}

// An event callback that destroys the engine on the refused resubscription's SUBSCRIBE event:
// the destructor returns on the event thread, and neither the recovery nor the event thread
// touches the engine afterwards (the sanitizer builds check that).
TEST_F(RecoveryTest, ACallbackThatDestroysTheEngineOnARefusedResubscription) {
    start_session();
    ASSERT_EQ(engine_->unsubscribe(kGb, false), Error::NoError);
    struct Teardown {
        std::unique_ptr<QXConsumerImpl>* engine;
        std::mutex mutex;
        std::condition_variable cv;
        bool destroyed = false;
    } teardown{&engine_, {}, {}};
    engine_->set_event_handler({[](const Event& event, void* closure) {
                                    auto* self = static_cast<Teardown*>(closure);
                                    if (event.type() != Event::SUBSCRIBE) {
                                        return;
                                    }
                                    self->engine->reset();
                                    std::lock_guard<std::mutex> lock(self->mutex);
                                    self->destroyed = true;
                                    self->cv.notify_all();
                                },
                                &teardown});
    server().set_topic_reply(kIbm, Reply::refuse("SUBSCRIBE_FAIL", "not entitled"), 1);
    force_loss();
    std::unique_lock<std::mutex> lock(teardown.mutex);
    ASSERT_TRUE(teardown.cv.wait_for(lock, kGuard, [&] { return teardown.destroyed; }));
    EXPECT_FALSE(engine_);
}

// A loss after the attempt's log-in (its resubscription refused for lack of a connection) cuts
// the attempt's pass short: the attempt goes on from the start, the cut resubscription is carried
// on and never reported failed, and one CONNECTION_RECOVERY without error ends it; the loss
// reports inside it are absorbed.
TEST_F(RecoveryTest, ALossDuringAnAttemptRunsItOnceMoreInOneEvent) {
    start_session();
    ASSERT_EQ(engine_->unsubscribe(kGb, false), Error::NoError);
    server().set_topic_reply(
        kIbm, Reply::request_response("REQUEST_FAIL_NO_CONNECTION", "unknown connection"), 1);
    LogLines::instance().clear();
    force_loss();
    const Event recovered = recovery_event(0);
    EXPECT_EQ(recovered.error(), Error::NoError);
    drain();
    EXPECT_EQ(events_.count(Event::CONNECTION_RECOVERY), 1u);
    EXPECT_EQ(events_.count(Event::SUBSCRIBE), 0u);
    EXPECT_EQ(LogLines::instance().count("lost again during the recovery: it goes on from the "
                                         "first missing step"),
              1u);
    const std::vector<std::string> expected = {"AUTHENTICATE", "CONNECT", "LOGIN", "SUBSCRIBE",
                                               "AUTHENTICATE", "CONNECT", "LOGIN", "SUBSCRIBE"};
    EXPECT_EQ(session_commands(), expected);
    EXPECT_TRUE(engine_->subscriptions.contains(kIbm));
}

// A step that keeps failing is retried after 1, 2, 4, 8, 16, 30, 30 seconds, from the first
// state that is missing (the session stays authenticated and connected: LOGIN alone is sent
// again); a new attempt starts at 1 second again.
TEST_F(RecoveryTest, RetriesBackOffAndResumeAtTheMissingState) {
    start_session();
    server().set_reply(BroadcastServer::LOGIN, Reply::refuse("LOGIN_FAIL", "busy"));
    const size_t otp_requests = env_->auth().otp().requests();
    force_loss();
    ASSERT_TRUE(wait_for_delays(7));
    server().set_reply(BroadcastServer::LOGIN, Reply());
    EXPECT_EQ(recovery_event().error(), Error::NoError);
    const std::vector<int> seen = delays();
    EXPECT_EQ(std::vector<int>(seen.begin(), seen.begin() + 7),
              (std::vector<int>{1, 2, 4, 8, 16, 30, 30}));
    for (size_t i = 7; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i], 30);
    }
    EXPECT_EQ(env_->auth().otp().requests(), otp_requests + 1);
    EXPECT_GE(LogLines::instance().count(
                  "Connection recovery failed at LOGIN with error 7: Unable to log in,"),
              7u);
    EXPECT_EQ(LogLines::instance().count(". Will retry after 16 seconds."), 1u);

    const size_t before = delays().size();
    server().set_reply(BroadcastServer::LOGIN, Reply::refuse("LOGIN_FAIL", "busy"));
    force_loss();
    ASSERT_TRUE(wait_for_delays(before + 1));
    server().set_reply(BroadcastServer::LOGIN, Reply());
    EXPECT_EQ(recovery_event(1).error(), Error::NoError);
    EXPECT_EQ(delays()[before], 1);
}

// The recovery subscribes again with the arguments of each subscription, snapshot mode
// included: each topic subscribed with a snapshot gets it again, one more SNAPSHOT_COMPLETE
// event per topic.
TEST_F(RecoveryTest, ARecoveryDeliversTheSnapshotsAgain) {
    build();
    log_in();
    const std::vector<std::string> topics = {kGb, kIbm, kFx};
    for (const std::string& topic : topics) {
        ASSERT_EQ(engine_->subscribe(topic, QXConsumer::SNAPSHOT, QXConsumer::REAL_TIME, false),
                  Error::NoError);
    }
    Event complete;
    ASSERT_TRUE(events_.wait(Event::SNAPSHOT_COMPLETE, complete, topics.size() - 1));
    force_loss();
    EXPECT_EQ(recovery_event().error(), Error::NoError);
    ASSERT_TRUE(events_.wait(Event::SNAPSHOT_COMPLETE, complete, 2 * topics.size() - 1));
    drain();
    std::map<std::string, size_t> completes;
    for (const Event& event : events_.all()) {
        if (event.type() == Event::SNAPSHOT_COMPLETE) {
            EXPECT_EQ(event.error(), Error::NoError);
            ++completes[event.get_value("TOPIC")];
        }
    }
    EXPECT_EQ(completes, (std::map<std::string, size_t>{{kGb, 2}, {kIbm, 2}, {kFx, 2}}));
}

// A gateway in front of the OTP service that answers 503 while the service is away (here for the
// logins of four attempts of the recovery, 20 codes) judged none of the codes: the counter file
// stays where it was, and the recovery logs in with it once the service is back, rather than
// being refused for codes past the service's look-ahead.
TEST_F(RecoveryTest, AGatewaysOutageDuringRecoveryMovesNoCounter) {
    start_session();
    const std::string counter = counter_on_disk();
    ASSERT_EQ(counter, std::to_string(env_->auth().otp().counter()));
    for (int i = 0; i < 4 * OtpAuthenticator::kAttempts; ++i) {
        env_->auth().otp().push_action(HttpAction::respond(503));
    }
    force_loss();
    EXPECT_EQ(recovery_event().error(), Error::NoError);
    EXPECT_EQ(delays(), (std::vector<int>{1, 2, 4, 8}));
    EXPECT_TRUE(engine_->logged_in());
    EXPECT_EQ(env_->auth().otp().counter(), std::stoll(counter) + 1);
    EXPECT_EQ(counter_on_disk(), std::to_string(std::stoll(counter) + 1));
}

// A login the OTP service answers with 500 keeps the back-off; refused (401) twice in one
// attempt, recovery stops with code 13 and starts again only after the application
// authenticates.
TEST_F(RecoveryTest, RepeatedOtpRefusalsStopRecoveryUntilTheApplicationAuthenticates) {
    start_session();
    const size_t otp_requests = env_->auth().otp().requests();
    for (int i = 0; i < OtpAuthenticator::kAttempts; ++i) {
        env_->auth().otp().push_action(HttpAction::respond(500));
    }
    for (int i = 0; i < 2 * OtpAuthenticator::kAttempts; ++i) {
        env_->auth().otp().push_action(HttpAction::respond(401));
    }
    force_loss();
    const Event stopped = recovery_event();
    EXPECT_EQ(stopped.error(), Error(Error::EXTERNAL_ERROR, ConnectionRecoverer::kOtpRefused));
    EXPECT_EQ(delays(), (std::vector<int>{1, 2}));
    // The one step that no other attempt follows: the application must act.
    EXPECT_EQ(lines_with(LogLines::instance().at_least(zarn::ZARN_LOG_ERROR),
                         ConnectionRecoverer::kOtpRefused),
              1u);
    EXPECT_EQ(env_->auth().otp().requests(), otp_requests + 3 * OtpAuthenticator::kAttempts);
    EXPECT_FALSE(engine_->recoverer.busy());

    // Another loss report starts nothing.
    engine_->recoverer.recover(engine_.get(), engine_->connection_info->get_connection_id());
    drain();
    EXPECT_EQ(env_->auth().otp().requests(), otp_requests + 3 * OtpAuthenticator::kAttempts);
    EXPECT_EQ(LogLines::instance().count("recovery stays stopped"), 1u);
    EXPECT_EQ(events_.count(Event::CONNECTION_RECOVERY), 1u);

    // The session was closed when it was lost and the recovery made no new one: a disconnect
    // finds nothing to close, and raises no event of the recovery's.
    EXPECT_EQ(engine_->disconnect(false), Error(Error::INVALID, "Already disconnected"));
    drain();
    EXPECT_EQ(events_.count(Event::CONNECTION_RECOVERY), 1u);

    // The application authenticates (with the counter the service expects) and logs in: a
    // loss is recovered again.
    ASSERT_EQ(authenticate_again(false), Error::NoError);
    ASSERT_EQ(engine_->connect(false), Error::NoError);
    ASSERT_EQ(engine_->log_in(false, false), Error::NoError);
    force_loss();
    EXPECT_EQ(recovery_event(1).error(), Error::NoError);
}

// The application's DISCONNECT during the retry wait and during a step (its answer held): the
// attempt ends with one cancelling event, the wait ends, and no AUTHENTICATE, CONNECT or LOGIN
// follows.
class DisconnectTest : public RecoveryTest {
protected:
    // LOGIN answered as given during the recovery; reached() holds once the attempt is where the
    // application disconnects.
    void disconnect_when(const Reply& login, const std::function<bool()>& reached) {
        start_session();
        set_wait(std::chrono::hours(1));
        first_id_ = Command::to_upper(connection_id());  // as the server names connections
        server().set_reply(BroadcastServer::LOGIN, login);
        force_loss();
        ASSERT_TRUE(reached());

        LogLines::instance().clear();
        ASSERT_EQ(engine_->disconnect(false), Error::NoError);
        EXPECT_EQ(
            LogLines::instance().count("Disconnect stopped the connection recovery under way"), 1u);
        const Event cancelled = recovery_event();
        EXPECT_EQ(cancelled.error(),
                  Error(Error::OPERATION_FAILED, ConnectionRecoverer::kCancelled));
        EXPECT_FALSE(engine_->recoverer.busy());
        server().set_reply(BroadcastServer::LOGIN, Reply());
        server().release(BroadcastServer::LOGIN);
        drain();
        EXPECT_EQ(session_commands(), std::vector<std::string>{"DISCONNECT"});
        EXPECT_EQ(events_.count(Event::CONNECTION_RECOVERY), 1u);
        EXPECT_FALSE(engine_->connected());
        EXPECT_FALSE(engine_->logged_in());

        // A loss reported afterwards does not reconnect either.
        engine_->recoverer.recover(engine_.get(), engine_->connection_info->get_connection_id());
        drain();
        EXPECT_EQ(session_commands(), std::vector<std::string>{"DISCONNECT"});
        EXPECT_EQ(events_.count(Event::CONNECTION_RECOVERY), 1u);
    }

    std::string first_id_;
};

TEST_F(DisconnectTest, DuringTheRetryWait) {
    disconnect_when(Reply::refuse("LOGIN_FAIL", "busy"), [this] { return wait_for_delays(1); });
}

TEST_F(DisconnectTest, DuringAStep) {
    disconnect_when(Reply::with(Reply::HOLD), [this] {
        return server().wait_for([this] {
            for (const std::string& id : server().connections()) {
                if (id != first_id_ && server().count_requests(id, "login_request") != 0) {
                    return true;
                }
            }
            return false;
        });
    });
}

// A synchronous disconnect refused on a callback thread (a logging callback's) changes nothing:
// a recovery under way goes on and restores the session, and a later loss is recovered, as if the
// call had never been made.
TEST_F(DisconnectTest, ARefusedDisconnectStopsNothing) {
    const auto refused_disconnect = [this] {
        Error answer;
        std::thread([&] {
            register_callback_thread(std::this_thread::get_id());
            answer = engine_->disconnect(false);
            unregister_callback_thread(std::this_thread::get_id());
        }).join();
        return answer;
    };
    const Error refusal(Error::INVALID, Command::kCallbackThreadRefusal);
    start_session();
    // The recovery tries its LOGIN again every 50 ms for as long as the server refuses it.
    set_wait(std::chrono::milliseconds(50));
    server().set_reply(BroadcastServer::LOGIN, Reply::refuse("LOGIN_FAIL", "busy"));
    force_loss();
    ASSERT_TRUE(wait_for_delays(1));
    EXPECT_EQ(refused_disconnect(), refusal);
    EXPECT_TRUE(engine_->recoverer.busy());
    server().set_reply(BroadcastServer::LOGIN, Reply());
    EXPECT_EQ(recovery_event(0).error(), Error::NoError);
    EXPECT_TRUE(engine_->logged_in());

    // Refused again while connected: the next loss is recovered all the same.
    EXPECT_EQ(refused_disconnect(), refusal);
    drain();
    force_loss();
    EXPECT_EQ(recovery_event(1).error(), Error::NoError);
    drain();
    EXPECT_TRUE(engine_->logged_in());
    EXPECT_TRUE(engine_->subscriptions.contains(kGb));
}

// A recovery step that fails is followed by another attempt: its own line is a warning beside
// the recovery's line that names the wait, and nothing is logged as an error. The application's
// disconnect during that wait stops the recovery and ends the session it was restoring, whatever
// that held by then: it succeeds, in both forms, with a line that says so. The same failure of
// the application's own call is an error.
struct FailedStepCase {
    const char* name;
    enum Failure {
        AUTHENTICATE_REFUSED,  // the authentication server closes the connection: nothing held
        LOGIN_UNANSWERED,      // the broadcast server does not answer: authenticated, connected
    } failure;
    bool async;
};

class FailedStepTest : public RecoveryTest, public ::testing::WithParamInterface<FailedStepCase> {
protected:
    void fail(bool failing) {
        if (GetParam().failure == FailedStepCase::AUTHENTICATE_REFUSED) {
            env_->auth().auth_server().set_reply(TestServers::AuthServer::ENDPOINTS,
                                                 failing
                                                     ? TestServers::AuthServer::Reply::misbehave(
                                                           TestServers::AuthServer::Reply::CLOSE)
                                                     : TestServers::AuthServer::Reply());
        } else {
            server().set_reply(BroadcastServer::LOGIN,
                               failing ? Reply::with(Reply::SILENCE) : Reply());
        }
    }
    // The step's own line, as the failure writes it.
    std::string step_line() const {
        return GetParam().failure == FailedStepCase::AUTHENTICATE_REFUSED
                   ? " handling AUTHENTICATE: "
                   : "Timed out in LOGIN: no answer from Control Channel";
    }
};

TEST_P(FailedStepTest, IsAWarningAndADisconnectDuringItsRetryWaitSucceeds) {
    const FailedStepCase& c = GetParam();
    const bool login = c.failure == FailedStepCase::LOGIN_UNANSWERED;
    start_session();
    set_wait(std::chrono::hours(1));
    if (login) {
        set_timeout(1);
    }
    fail(true);
    LogLines::instance().clear();
    // As after a restart of the server, which refuses a request of the session's: a warning of
    // its own, and no error.
    const std::vector<BroadcastServer::Request> requests = server().requests(connection_id());
    ASSERT_FALSE(requests.empty());
    server().send_request_response(connection_id(), requests.back().request_id,
                                   "REQUEST_FAIL_NO_CONNECTION", "Unknown connection");
    ASSERT_TRUE(wait_for_delays(1));
    EXPECT_EQ(LogLines::instance().count(std::string("Connection recovery failed at ") +
                                         (login ? "LOGIN" : "AUTHENTICATE")),
              1u);
    EXPECT_EQ(lines_with(LogLines::instance().at_least(zarn::ZARN_LOG_WARN), step_line()), 1u);
    EXPECT_EQ(LogLines::instance().at_least(zarn::ZARN_LOG_ERROR), std::vector<std::string>{});
    EXPECT_EQ(engine_->connected(), login);

    Error disconnected = engine_->disconnect(c.async);
    if (c.async) {
        EXPECT_EQ(disconnected, Error::NoError);
        Event event;
        ASSERT_TRUE(events_.wait(Event::DISCONNECT, event));
        disconnected = event.error();
    }
    EXPECT_EQ(disconnected, Error::NoError);
    EXPECT_EQ(recovery_event().error(),
              Error(Error::OPERATION_FAILED, ConnectionRecoverer::kCancelled));
    EXPECT_EQ(LogLines::instance().count("Disconnect stopped the connection recovery under way"),
              1u);
    EXPECT_EQ(LogLines::instance().at_least(zarn::ZARN_LOG_ERROR), std::vector<std::string>{});
    EXPECT_FALSE(engine_->authenticated());
    EXPECT_FALSE(engine_->connected());
    // Nothing is left to stop: a second disconnect is told so.
    EXPECT_EQ(engine_->disconnect(false), Error(Error::INVALID, "Already disconnected"));

    // The application's own call that fails the same way.
    LogLines::instance().clear();
    Error own;
    if (login) {
        ASSERT_EQ(authenticate(false), Error::NoError);
        ASSERT_EQ(engine_->connect(false), Error::NoError);
        own = engine_->log_in(false, false);
    } else {
        own = authenticate(false);
    }
    EXPECT_NE(own, Error::NoError);
    EXPECT_EQ(lines_with(LogLines::instance().at_least(zarn::ZARN_LOG_ERROR), step_line()), 1u);
    fail(false);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FailedStepTest,
    ::testing::Values(
        FailedStepCase{"AuthenticateRefused", FailedStepCase::AUTHENTICATE_REFUSED, false},
        FailedStepCase{"AuthenticateRefusedAsync", FailedStepCase::AUTHENTICATE_REFUSED, true},
        FailedStepCase{"LoginUnanswered", FailedStepCase::LOGIN_UNANSWERED, false}),
    [](const ::testing::TestParamInfo<FailedStepCase>& info) { return info.param.name; });

// The application's disconnect at the very moment a loss is handled: as the socket thread
// writes the loss's line (before it closes the session, or once it has and before a recovery
// would start), the application's call is made and its DISCONNECT queued behind the loss. The
// call succeeds and ends the session, and the recovery that was about to start is reported as
// stopped, as when the call comes during the recovery.
struct LossMomentCase {
    const char* name;
    bool forced;         // the server forces a disconnection; else it no longer knows the session
    const char* moment;  // the line at which the application disconnects
    bool whole_line;     // the line is exactly that text (else it holds it)
    bool async;
};

class DisconnectAtTheLossTest : public RecoveryTest,
                                public ::testing::WithParamInterface<LossMomentCase> {
protected:
    void SetUp() override {
        RecoveryTest::SetUp();
        zarn::Logger::set_sink(&sink);  // LiveSessionTest's TearDown puts the first one back
    }
    void TearDown() override {
        arm(nullptr);
        RecoveryTest::TearDown();
    }

    // The hook runs once, on the thread that writes the first line of the case's moment, before
    // that thread goes on.
    static void arm(std::function<void()> hook) {
        std::lock_guard<std::mutex> lock(hook_mutex_);
        hook_ = std::move(hook);
    }

private:
    static void sink(const zarn::LogRecord* records, size_t count) {
        LogLines::sink(records, count);
        const LossMomentCase& c = GetParam();
        for (size_t i = 0; i < count; ++i) {
            const std::string& text = records[i].text;
            std::function<void()> hook;
            {
                std::lock_guard<std::mutex> lock(hook_mutex_);
                if (hook_ &&
                    (c.whole_line ? text == c.moment : text.find(c.moment) != std::string::npos)) {
                    hook = std::exchange(hook_, nullptr);
                }
            }
            if (hook) {
                hook();
            }
        }
    }

    static inline std::mutex hook_mutex_;
    static inline std::function<void()> hook_;
};

TEST_P(DisconnectAtTheLossTest, SucceedsAndReportsTheRecoveryStopped) {
    const LossMomentCase& c = GetParam();
    start_session();
    const std::string id = connection_id();
    LogLines::instance().clear();

    test_support::Gate moment;
    if (c.async) {
        arm([this] { engine_->disconnect(true); });
    } else {
        // The application's thread makes the call; the socket thread goes on once it is queued.
        arm([this, &moment] {
            const size_t queued = engine_->commands.size();
            moment.open();
            const auto bound = std::chrono::steady_clock::now() + kGuard;
            while (engine_->commands.size() <= queued && std::chrono::steady_clock::now() < bound) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    if (c.forced) {
        server().force_disconnect(id, "maintenance");
    } else {
        const std::vector<BroadcastServer::Request> requests = server().requests(id);
        ASSERT_FALSE(requests.empty());
        server().send_request_response(id, requests.back().request_id, "REQUEST_FAIL_NO_CONNECTION",
                                       "Unknown connection");
    }
    Error disconnected;
    if (c.async) {
        Event event;
        ASSERT_TRUE(events_.wait(Event::DISCONNECT, event));
        disconnected = event.error();
    } else {
        ASSERT_TRUE(moment.wait());
        disconnected = engine_->disconnect(false);
    }
    EXPECT_EQ(disconnected, Error::NoError);
    EXPECT_EQ(recovery_event().error(),
              Error(Error::OPERATION_FAILED, ConnectionRecoverer::kCancelled));
    drain();
    EXPECT_EQ(session_commands(), std::vector<std::string>{"DISCONNECT"});
    EXPECT_EQ(events_.count(Event::CONNECTION_RECOVERY), 1u);
    EXPECT_EQ(lines_with(LogLines::instance().at_least(zarn::ZARN_LOG_ERROR), "DISCONNECT"), 0u);
    EXPECT_EQ(LogLines::instance().count("Disconnect came as the connection was lost"), 1u);
    EXPECT_FALSE(engine_->authenticated());
    EXPECT_FALSE(engine_->connected());
    EXPECT_FALSE(engine_->logged_in());
    // The session is over: nothing is left to close or stop.
    EXPECT_EQ(engine_->disconnect(false), Error(Error::INVALID, "Already disconnected"));
    EXPECT_EQ(events_.count(Event::CONNECTION_RECOVERY), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Moments, DisconnectAtTheLossTest,
    ::testing::Values(LossMomentCase{"UnknownConnection", false,
                                     "The server no longer knows this connection", false, false},
                      LossMomentCase{"UnknownConnectionAsync", false,
                                     "The server no longer knows this connection", false, true},
                      LossMomentCase{"OnceClosedAsync", false, "Connection closed", true, true},
                      LossMomentCase{"ForcedAsync", true, "Server closed connection", false, true}),
    [](const ::testing::TestParamInfo<LossMomentCase>& info) { return info.param.name; });

// The lines that a recovery step writes under the step gate reach an application's logging
// callback once the gate is free: the callback may take a lock of the application's under which
// another thread disconnects, which waits for the gate.
TEST_F(RecoveryTest, ItsLinesReachTheLoggingCallbackWithTheStepGateFree) {
    start_session();
    const test_support::LockingLoggingCallback application;
    test_support::LockingLoggingCallback::run([this] { force_loss(); },
                                              "Attempting to recover 2 subscription(s)",
                                              [this] { engine_->disconnect(true); });
    EXPECT_TRUE(test_support::LockingLoggingCallback::triggered());
    EXPECT_EQ(test_support::LockingLoggingCallback::gave_up(), std::vector<std::string>{})
        << test_support::LockingLoggingCallback::deadlock_text("disconnect_async");
    // The attempt ends, cancelled or done, and the session is closed.
    recovery_event();
    Event disconnected;
    EXPECT_TRUE(events_.wait(Event::DISCONNECT, disconnected));
}

// A recovery of many topics hands each resubscription's line to the logging callback as it is
// logged, not once every resubscription is queued: an application that follows the recovery
// through its log sees it as it goes. When the first line comes, the others are not queued yet.
TEST_F(RecoveryTest, ResubscriptionLinesReachTheLoggingCallbackAsTheyAreLogged) {
    start_session();
    constexpr size_t kTopics = 1000;
    for (size_t i = 0; i < kTopics; ++i) {
        ASSERT_EQ(engine_->subscribe("9|MANY|" + std::to_string(i) + "|", QXConsumer::NO_SNAPSHOT,
                                     QXConsumer::REAL_TIME, true),
                  Error::NoError);
    }
    Event last;
    ASSERT_TRUE(events_.wait(Event::SUBSCRIBE, last, kTopics - 1));
    ASSERT_EQ(events_.count(Event::SUBSCRIBE), kTopics);
    ASSERT_EQ(engine_->subscriptions.get_subscriptions().size(), kTopics + 2);
    static std::atomic<QXConsumerImpl*> engine{nullptr};
    static std::atomic<long> queued_at_first{-1};
    static std::atomic<size_t> lines{0};
    engine = engine_.get();
    queued_at_first = -1;
    lines = 0;
    const zarn::Logger::Sink sink = zarn::Logger::get_sink();
    QXConsumer::set_logging_callback([](const LogMessage* messages, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            if (messages[i].get_text().find("Send subscribe request for ") != 0) {
                continue;
            }
            if (lines++ == 0) {
                queued_at_first = static_cast<long>(engine.load()->commands.size());
            }
        }
    });
    force_loss();
    EXPECT_EQ(recovery_event().error(), Error::NoError);
    QXConsumer::set_logging_callback(nullptr);
    zarn::Logger::set_sink(sink);
    EXPECT_EQ(lines.load(), kTopics + 2);
    EXPECT_GE(queued_at_first.load(), 0);
    EXPECT_LT(queued_at_first.load(), static_cast<long>(kTopics / 2))
        << "the first line came once the resubscriptions were queued";
    drain();
    EXPECT_EQ(engine_->subscriptions.get_subscriptions().size(), kTopics + 2);
}

// Destroying the engine while recovery waits an hour to retry returns at once.
TEST_F(RecoveryTest, DestructionDuringTheRetryWaitReturnsAtOnce) {
    start_session();
    set_wait(std::chrono::hours(1));
    server().set_reply(BroadcastServer::LOGIN, Reply::refuse("LOGIN_FAIL", "busy"));
    force_loss();
    ASSERT_TRUE(wait_for_delays(1));
    engine_.reset();
    EXPECT_TRUE(
        LogLines::instance().wait_for("Connection recovery ends: the consumer is shutting down"));
}

// Each topic comes back with the modes it was subscribed with, whatever its spelling was.
TEST_F(RecoveryTest, ResubscriptionsKeepEachTopicsModes) {
    build();
    log_in();
    struct Case {
        const char* spelled;
        std::string topic;
        QXConsumer::SnapshotMode snapshot;
        QXConsumer::DataMode data;
    };
    const std::vector<Case> cases = {
        {"7|eq|gb", kGb, QXConsumer::SNAPSHOT, QXConsumer::DELAYED},
        {"7|EQ|US|IBM|", kIbm, QXConsumer::NO_SNAPSHOT, QXConsumer::CANNED},
        {"8|fx|xx|eurusd|", kFx, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(engine_->subscribe(c.spelled, c.snapshot, c.data, false), Error::NoError);
    }
    Event complete;
    ASSERT_TRUE(events_.wait(Event::SNAPSHOT_COMPLETE, complete));
    force_loss();
    EXPECT_EQ(recovery_event().error(), Error::NoError);
    ASSERT_TRUE(events_.wait(Event::SNAPSHOT_COMPLETE, complete, 1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.topic);
        const std::shared_ptr<Subscription> record =
            engine_->subscriptions.get_subscription(c.topic);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->snapshots_requested, c.snapshot == QXConsumer::SNAPSHOT);
        EXPECT_EQ(record->data_mode, static_cast<int32_t>(c.data));
    }
}

}  // namespace
}  // namespace Norvane::Quessel
