// The public QXConsumer against the test servers: a whole session, synchronously and
// asynchronously; the session-state rules as Errors and as Events; which callbacks may make
// synchronous calls; overlapping and duplicate subscriptions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Error.h"
#include "Event.h"
#include "LogMessage.h"
#include "QXConsumer.h"
#include "support/ConsumerTestSupport.h"
#include "support/EngineSessionSupport.h"
#include "support/SubscribeOutcomes.h"
#include "zarn/zarn_DebugCategory.h"

namespace Norvane::Quessel {
namespace {

using consumer_test_support::ConsumerSessionTest;
using consumer_test_support::DataLog;
using consumer_test_support::LogRecorder;
using consumer_test_support::snapshot_then_updates;
using TestServers::BroadcastServer;

const ::testing::Environment* const field_map =
    ::testing::AddGlobalTestEnvironment(new engine_test_support::FieldMapEnvironment);

const std::string kCallbackRefusal =
    "Can not call synchronous QXConsumer methods from the logging callback on the library's "
    "threads (use their _async forms there); the event callback and data callbacks may call them";

// --- a whole session ------------------------------------------------------------------------

class WholeSessionTest : public ConsumerSessionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WholeSessionTest, Synchronously) {
    const bool compress = GetParam();
    build(2, compress);
    ASSERT_EQ(authenticate(), Error::NoError);
    EXPECT_TRUE(consumer_->authenticated());
    EXPECT_FALSE(consumer_->connected());
    ASSERT_EQ(consumer_->connect(), Error::NoError);
    EXPECT_TRUE(consumer_->connected());
    EXPECT_FALSE(consumer_->logged_in());
    ASSERT_EQ(consumer_->log_in(false), Error::NoError);
    EXPECT_TRUE(consumer_->logged_in());

    // With a snapshot (two instruments) and without (one), in any case the user likes.
    hold_snapshot_ends();
    ASSERT_EQ(consumer_->subscribe("7|eq|gb", QXConsumer::SNAPSHOT, QXConsumer::REAL_TIME),
              Error::NoError);
    release_snapshot_ends();
    ASSERT_EQ(
        consumer_->subscribe("8|FX|XX|EURUSD|", QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME),
        Error::NoError);
    EXPECT_TRUE(consumer_->is_subscribed("7|EQ|GB|"));
    EXPECT_TRUE(consumer_->is_subscribed("8|fx|xx|eurusd"));
    for (const auto& subscription : server().subscriptions()) {
        EXPECT_EQ(subscription.port, server().port_for(subscription.topic, compress))
            << subscription.topic;
        if (compress) {
            EXPECT_EQ(subscription.port, server().compressed_port());
        }
    }
    Event complete;
    ASSERT_TRUE(events_.wait_type(Event::SNAPSHOT_COMPLETE, complete));
    EXPECT_EQ(complete.error(), Error::NoError);

    server().publish({"7|EQ|GB|", "8|FX|XX|EURUSD|"}, 5);
    const std::vector<std::string> gb = server().instruments("7|EQ|GB|");
    ASSERT_EQ(gb.size(), 2u);
    ASSERT_TRUE(dispatch_until([&] {
        return snapshot_then_updates(data_.of(QXConsumer::MARKET_DATA), gb, 5) &&
               data_.of(QXConsumer::MARKET_DATA)["8|FX|XX|EURUSD|"].size() >= 5;
    })) << snapshot_then_updates(data_.of(QXConsumer::MARKET_DATA), gb, 5).message();
    // The snapshots came before any update (number 0); without a snapshot, the updates alone.
    auto received = data_.of(QXConsumer::MARKET_DATA);
    for (const std::string& instrument : gb) {
        EXPECT_EQ(received[instrument][0], 0) << instrument;
    }
    EXPECT_EQ(received["8|FX|XX|EURUSD|"], (std::vector<long long>{1, 2, 3, 4, 5}));

    ASSERT_EQ(consumer_->unsubscribe("7|EQ|GB"), Error::NoError);
    ASSERT_EQ(consumer_->unsubscribe("8|FX|XX|EURUSD|"), Error::NoError);
    EXPECT_FALSE(consumer_->is_subscribed("7|EQ|GB|"));
    ASSERT_EQ(consumer_->disconnect(), Error::NoError);
    EXPECT_FALSE(consumer_->logged_in());
    EXPECT_FALSE(consumer_->connected());
    EXPECT_FALSE(consumer_->authenticated());
}

// Each outcome arrives as an event of its operation's type on the event thread, in order; the
// log-in waits for CONNECTION_CHANGED, since the control channel has no peer to send to before.
TEST_P(WholeSessionTest, AsynchronouslyWithTheEventsInOrder) {
    build(1, GetParam());
    Event event;
    authenticate_async();
    ASSERT_TRUE(events_.wait_type(Event::AUTHENTICATE, event));
    EXPECT_EQ(event.error(), Error::NoError);
    consumer_->connect_async();
    ASSERT_TRUE(events_.wait_type(Event::CONNECTION_CHANGED, event));
    EXPECT_EQ(event.error(), Error::NoError);
    EXPECT_EQ(event.get_value("Connected"), "1");
    consumer_->log_in_async(false);
    ASSERT_TRUE(events_.wait_type(Event::LOGIN, event));
    EXPECT_EQ(event.error(), Error::NoError);
    EXPECT_TRUE(consumer_->logged_in());

    hold_snapshot_ends();
    consumer_->subscribe_async("7|EQ|US|", QXConsumer::SNAPSHOT, QXConsumer::REAL_TIME);
    ASSERT_TRUE(events_.wait_type(Event::SUBSCRIBE, event));
    release_snapshot_ends();
    EXPECT_EQ(event.error(), Error::NoError);
    EXPECT_EQ(event.get_value("Topic"), "7|EQ|US|");
    ASSERT_TRUE(events_.wait_type(Event::SNAPSHOT_COMPLETE, event));
    EXPECT_EQ(event.error(), Error::NoError);
    const std::vector<std::string> us = server().instruments("7|EQ|US|");
    ASSERT_TRUE(dispatch_until(
        [&] { return snapshot_then_updates(data_.of(QXConsumer::MARKET_DATA), us, 0); }));

    consumer_->unsubscribe_async("7|EQ|US|");
    ASSERT_TRUE(events_.wait_type(Event::UNSUBSCRIBE, event));
    EXPECT_EQ(event.error(), Error::NoError);
    consumer_->disconnect_async();
    ASSERT_TRUE(events_.wait_type(Event::DISCONNECT, event));
    EXPECT_EQ(event.error(), Error::NoError);

    const std::vector<Event::EventType> expected = {
        Event::AUTHENTICATE, Event::CONNECT,   Event::CONNECTION_CHANGED,
        Event::LOGIN,        Event::SUBSCRIBE, Event::SNAPSHOT_COMPLETE,
        Event::UNSUBSCRIBE,  Event::DISCONNECT};
    std::vector<Event::EventType> types = events_.types();
    // The channels going down after the disconnection may add a CONNECTION_CHANGED at the end.
    if (types.size() == expected.size() + 1 && types.back() == Event::CONNECTION_CHANGED) {
        types.pop_back();
    }
    EXPECT_EQ(types, expected);
    std::set<std::thread::id> threads;
    for (const auto& received : events_.events()) {
        threads.insert(received.thread);
    }
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

INSTANTIATE_TEST_SUITE_P(PlainAndCompressed, WholeSessionTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Compressed" : "Plain";
                         });

// --- session-state rules ---------------------------------------------------------------------

enum class State { NEW, AUTHENTICATED, CONNECTED, LOGGED_IN };

// One operation in both forms: the synchronous one returns its Error, the asynchronous one
// reports as an Event of `type`.
struct Operation {
    const char* name;
    Event::EventType type;
    std::function<Error(QXConsumer&, bool async)> call;
};

Error run(bool async, const std::function<Error()>& sync, const std::function<void()>& async_call) {
    if (!async) {
        return sync();
    }
    async_call();
    return Error::NoError;
}

class StateRulesTest : public ConsumerSessionTest {
protected:
    void reach(State state) {
        build();
        if (state >= State::AUTHENTICATED) {
            ASSERT_EQ(authenticate(), Error::NoError);
        }
        if (state >= State::CONNECTED) {
            ASSERT_EQ(consumer_->connect(), Error::NoError);
        }
        if (state >= State::LOGGED_IN) {
            ASSERT_EQ(consumer_->log_in(false), Error::NoError);
        }
    }
    Operation authenticate_op() {
        return {"authenticate", Event::AUTHENTICATE, [this](QXConsumer& c, bool async) {
                    const auto& account = env_->auth().options().account;
                    const std::string key = env_->auth().key_hex();
                    const std::string host = env_->auth().auth_host();
                    return run(
                        async,
                        [&] {
                            return c.authenticate(host, account.user, account.serial,
                                                  account.key_id, key, "0", dir_->path(), true);
                        },
                        [&] {
                            c.authenticate_async(host, account.user, account.serial, account.key_id,
                                                 key, "0", dir_->path(), true);
                        });
                }};
    }
};

Operation connect_op() {
    return {"connect", Event::CONNECT, [](QXConsumer& c, bool async) {
                return run(
                    async, [&] { return c.connect(); }, [&] { c.connect_async(); });
            }};
}
Operation log_in_op() {
    return {"log_in", Event::LOGIN, [](QXConsumer& c, bool async) {
                return run(
                    async, [&] { return c.log_in(true); }, [&] { c.log_in_async(true); });
            }};
}
Operation disconnect_op() {
    return {"disconnect", Event::DISCONNECT, [](QXConsumer& c, bool async) {
                return run(
                    async, [&] { return c.disconnect(); }, [&] { c.disconnect_async(); });
            }};
}
Operation subscribe_op() {
    return {"subscribe", Event::SUBSCRIBE, [](QXConsumer& c, bool async) {
                return run(
                    async,
                    [&] { return c.subscribe("7|eq", QXConsumer::SNAPSHOT, QXConsumer::DELAYED); },
                    [&] { c.subscribe_async("7|eq", QXConsumer::SNAPSHOT, QXConsumer::DELAYED); });
            }};
}
Operation unsubscribe_op() {
    return {"unsubscribe", Event::UNSUBSCRIBE, [](QXConsumer& c, bool async) {
                return run(
                    async, [&] { return c.unsubscribe("7|eq"); },
                    [&] { c.unsubscribe_async("7|eq"); });
            }};
}
Operation recover_op() {
    return {"recover", Event::RECOVER, [](QXConsumer& c, bool async) {
                return run(
                    async, [&] { return c.recover("7|EQ|GB|VOD|", 0, 10, QXConsumer::REAL_TIME); },
                    [&] { c.recover_async("7|EQ|GB|VOD|", 0, 10, QXConsumer::REAL_TIME); });
            }};
}
Operation request_snapshot_op() {
    return {"request_snapshot", Event::REQUEST_SNAPSHOT, [](QXConsumer& c, bool async) {
                return run(
                    async, [&] { return c.request_snapshot("7|EQ|", QXConsumer::REAL_TIME); },
                    [&] { c.request_snapshot_async("7|EQ|", QXConsumer::REAL_TIME); });
            }};
}
Operation request_file_op() {
    return {"request_file", Event::REQUEST_FILE, [](QXConsumer& c, bool async) {
                std::string contents = "as it was";
                const Error result = run(
                    async, [&] { return c.request_file("field_map.txt", contents); },
                    [&] { c.request_file_async("field_map.txt"); });
                EXPECT_EQ(contents, "as it was");
                return result;
            }};
}

// Every refusal of the session-state rules, per state, as the synchronous Error and as the
// asynchronous Event with the command's details.
TEST_F(StateRulesTest, EachRefusalAsErrorAndAsEvent) {
    struct Rule {
        Operation operation;
        std::vector<State> states;
        std::string text;
        std::map<std::string, std::string> details;  // beyond the error, in the event
    };
    const std::map<std::string, std::string> subscribe_details = {
        {"TOPIC", "7|EQ|"}, {"SNAPSHOTMODE", "1"}, {"DATAMODE", "1"}};
    const std::vector<Rule> rules = {
        {authenticate_op(),
         {State::CONNECTED, State::LOGGED_IN},
         "Cannot authenticate while already connected",
         {}},
        {connect_op(), {State::NEW}, "Must authenticate before trying to connect", {}},
        {connect_op(),
         {State::CONNECTED, State::LOGGED_IN},
         "Must call disconnect before connecting again",
         {}},
        {log_in_op(),
         {State::NEW, State::AUTHENTICATED},
         "Must be connected before logging in",
         {}},
        {log_in_op(), {State::LOGGED_IN}, "Already logged in", {}},
        {disconnect_op(), {State::NEW, State::AUTHENTICATED}, "Already disconnected", {}},
        {subscribe_op(),
         {State::NEW, State::AUTHENTICATED, State::CONNECTED},
         "Must be logged in before subscribing",
         subscribe_details},
        {unsubscribe_op(),
         {State::NEW, State::AUTHENTICATED, State::CONNECTED, State::LOGGED_IN},
         "Cannot unsubscribe from 7|EQ|: topic is not subscribed",
         {{"TOPIC", "7|EQ|"}}},
        {recover_op(),
         {State::NEW, State::AUTHENTICATED, State::CONNECTED},
         "Must be logged in before issuing recover request",
         {}},
        {request_snapshot_op(),
         {State::NEW, State::AUTHENTICATED, State::CONNECTED},
         "Must be logged in before issuing snapshot request",
         {}},
        {request_file_op(),
         {State::NEW, State::AUTHENTICATED, State::CONNECTED},
         "Must be logged in before requesting a file",
         {{"FILENAME", "field_map.txt"}}},
    };
    const char* names[] = {"new", "authenticated", "connected", "logged in"};
    for (State state : {State::NEW, State::AUTHENTICATED, State::CONNECTED, State::LOGGED_IN}) {
        SCOPED_TRACE(names[static_cast<int>(state)]);
        consumer_.reset();
        events_.clear();
        reach(state);
        for (const Rule& rule : rules) {
            if (std::find(rule.states.begin(), rule.states.end(), state) == rule.states.end()) {
                continue;
            }
            SCOPED_TRACE(rule.operation.name);
            const Error expected(Error::INVALID, rule.text);
            EXPECT_EQ(rule.operation.call(*consumer_, false), expected);
            events_.clear();
            rule.operation.call(*consumer_, true);
            Event event;
            ASSERT_TRUE(events_.wait_type(rule.operation.type, event));
            EXPECT_EQ(event.error(), expected);
            for (const auto& detail : rule.details) {
                EXPECT_EQ(event.get_value(detail.first), detail.second) << detail.first;
            }
        }
        // Nothing was refused that should not have been: the state is as it was.
        EXPECT_EQ(consumer_->authenticated(), state != State::NEW);
        EXPECT_EQ(consumer_->connected(), state >= State::CONNECTED);
        EXPECT_EQ(consumer_->logged_in(), state == State::LOGGED_IN);
    }
}

// A refused AUTHENTICATE carries its eight details, the key masked; neither the event nor the
// trace line of the call shows the key.
TEST_F(StateRulesTest, AuthenticateDetailsAndTraceMaskTheKey) {
    reach(State::CONNECTED);
    zarn::Logger::debug_mask = zarn::DEB_TRACE;
    const std::string key = env_->auth().key_hex();
    authenticate_op().call(*consumer_, true);
    Event event;
    ASSERT_TRUE(events_.wait_type(Event::AUTHENTICATE, event));
    EXPECT_EQ(event.error(), Error(Error::INVALID, "Cannot authenticate while already connected"));
    const auto& account = env_->auth().options().account;
    const std::map<std::string, std::string> expected = {{"HOST", env_->auth().auth_host()},
                                                         {"USER", account.user},
                                                         {"SERIAL", account.serial},
                                                         {"KEYID", account.key_id},
                                                         {"KEY", "****"},
                                                         {"PATH", dir_->path()},
                                                         {"FORCEINPUT", "1"}};
    for (const auto& detail : expected) {
        EXPECT_EQ(event.get_value(detail.first), detail.second) << detail.first;
    }
    EXPECT_TRUE(event.has_value("COUNTER"));
    EXPECT_EQ(event.all_values().find(key), std::string::npos) << event.all_values();
    const auto traces = LogRecorder::instance().lines_with("authenticate(");
    ASSERT_FALSE(traces.empty());
    for (const std::string& line : LogRecorder::instance().lines()) {
        EXPECT_EQ(line.find(key), std::string::npos) << line;
    }
}

// --- synchronous calls from callbacks -------------------------------------------------------

// Which callbacks may make synchronous calls: the event callback and data callbacks (served by
// dispatch or dispatch_fd) may. Each thread of the consumer is reached through a sink of the
// logger's, which runs on the thread that logged (the application's logging callback runs on none
// of the consumer's threads but on the bridge's delivery thread, where the call is refused too;
// the writer thread's case and the delivery thread's are in test_logging_control): on the
// consumer's threads that carry out its operations and the server's answers, which the call would
// wait for, it is refused at once with a text that says which callbacks may; on the application's
// own thread and on the event thread it runs, and on the consumer's other threads it is not
// refused (a connection monitor's, whose line the real logging callback receives only once a lock
// is let go, is in test_engine_session). Asynchronous calls are accepted everywhere.
TEST_F(ConsumerSessionTest, SynchronousCallsFromEachKindOfCallback) {
    build(2);
    consumer_->timeout_sec(5);  // a call wrongly accepted would wait for its own thread
    log_in();

    struct Result {
        Error sync;
        bool on_test_thread = false;
    };
    const std::thread::id test_thread = std::this_thread::get_id();
    std::mutex mutex;
    std::set<std::string> claimed;          // the callbacks that made their call, or are making it
    std::map<std::string, Result> results;  // by callback and where it ran
    // Each callback calls once: true for the first caller.
    const auto claim = [&](const std::string& where) {
        std::lock_guard<std::mutex> lock(mutex);
        return claimed.insert(where).second;
    };
    const auto store = [&](const std::string& where, const Error& sync) {
        std::lock_guard<std::mutex> lock(mutex);
        results[where] = {sync, std::this_thread::get_id() == test_thread};
    };
    const auto stored = [&](const std::string& where) {
        std::lock_guard<std::mutex> lock(mutex);
        return results.count(where) != 0;
    };

    // The logging callback, called for the first line with both texts.
    const struct {
        std::string where;
        std::string text;
        std::string and_text;
    } lines[] = {
        {"logging callback on the socket thread", "Processing command of type SUBSCRIBE", ""},
        {"logging callback on the control channel's thread", "on_server_message(", " control"},
        {"logging callback on a worker's thread", "on_server_message(", " streaming"},
        {"logging callback on a subscriber's thread", "Connected subscriber", ""},
        {"logging callback on the timer thread", "Latencies (ms):", ""},
        {"logging callback on the application's thread", "subscribe(\"7|EQ|GB|\"", ""},
        {"logging callback on the event thread", "Sending event of type SUBSCRIBE", ""},
        {"logging callback on the heartbeat thread", "Created heartbeat with id", ""},
    };
    LogRecorder::instance().set_hook([&](const zarn::LogRecord& record) {
        for (const auto& line : lines) {
            if (record.text.find(line.text) == std::string::npos ||
                record.text.find(line.and_text) == std::string::npos || !claim(line.where)) {
                continue;
            }
            // Outside the test's lock: a call that runs makes the library's threads log.
            const Error sync = consumer_->stop();
            consumer_->stop_async();  // accepted: its STOP event follows
            store(line.where, sync);
        }
    });
    zarn::Logger::debug_mask = zarn::DEB_TRACE;
    consumer_->enable_latency_tracking(1);  // its reports come from the timer thread
    consumer_->heartbeat_interval_sec(1);   // and a heartbeat soon

    struct Context {
        QXConsumer* consumer;
        std::function<void(const std::string&, std::function<Error()>)> call;
    } context{consumer_.get(), [&](const std::string& where, const std::function<Error()>& call) {
                  if (claim(where)) {
                      store(where, call());
                  }
              }};
    // Whatever ends the test, the hook comes off and the consumer goes (with its event thread and
    // the events still queued) before what they use here.
    struct Before {
        std::unique_ptr<QXConsumer>& consumer;
        ~Before() {
            LogRecorder::instance().set_hook(nullptr);
            consumer.reset();
        }
    } before_the_test_ends{consumer_};
    consumer_->event_cb(
        [](const Event& event, void* closure) {
            auto* c = static_cast<Context*>(closure);
            if (event.type() == Event::SNAPSHOT_COMPLETE) {
                c->call("event callback", [c] { return c->consumer->stop(); });
            }
        },
        &context);
    const auto unsubscribe_from_data = [](const std::string& topic, MD::MD_Message&,
                                          void* closure) {
        auto* c = static_cast<Context*>(closure);
        const std::string where = topic.compare(0, 2, "8|") == 0
                                      ? "data callback, from dispatch"
                                      : "data callback, from dispatch_fd";
        const std::string subscription = topic.compare(0, 2, "8|") == 0 ? "8|FX|" : "7|EQ|US|";
        c->call(where, [c, subscription] { return c->consumer->unsubscribe(subscription); });
    };
    uint64_t dispatched = 0;
    uint64_t served_alone = 0;
    ASSERT_EQ(consumer_->register_callback("8|", unsubscribe_from_data, &context, dispatched),
              Error::NoError);
    ASSERT_EQ(
        consumer_->register_callback("7|EQ|US|", unsubscribe_from_data, &context, served_alone),
        Error::NoError);

    hold_snapshot_ends();
    consumer_->subscribe_async("7|EQ|GB|", QXConsumer::SNAPSHOT, QXConsumer::REAL_TIME);
    ASSERT_TRUE(LogRecorder::instance().wait_for("Sending event of type SUBSCRIBE"));
    release_snapshot_ends();
    ASSERT_TRUE(dispatch_until([&] { return stored("event callback"); }));
    ASSERT_TRUE(LogRecorder::instance().wait_for("Latencies (ms):"));
    ASSERT_TRUE(LogRecorder::instance().wait_for("Created heartbeat with id"));
    consumer_->disable_latency_tracking();
    zarn::Logger::debug_mask = 0;
    LogRecorder::instance().set_hook(nullptr);

    ASSERT_EQ(consumer_->subscribe("8|FX|", QXConsumer::SNAPSHOT, QXConsumer::REAL_TIME),
              Error::NoError);
    ASSERT_TRUE(dispatch_until([&] { return stored("data callback, from dispatch"); }));
    ASSERT_EQ(consumer_->subscribe("7|EQ|US|", QXConsumer::SNAPSHOT, QXConsumer::REAL_TIME),
              Error::NoError);
    ASSERT_TRUE(consumer_test_support::dispatch_fd_until(
        *consumer_, served_alone, [&] { return stored("data callback, from dispatch_fd"); }));
    // Each unsubscribe made in a data callback ran.
    EXPECT_FALSE(consumer_->is_subscribed("8|FX|"));
    EXPECT_FALSE(consumer_->is_subscribed("7|EQ|US|"));

    const Error refused(Error::INVALID, kCallbackRefusal);
    const struct {
        const char* where;
        bool refused;
        bool on_test_thread;
    } rule[] = {
        {"event callback", false, false},
        {"data callback, from dispatch", false, true},
        {"data callback, from dispatch_fd", false, true},
        {"logging callback on the application's thread", false, true},
        {"logging callback on the event thread", false, false},
        {"logging callback on the socket thread", true, false},
        {"logging callback on the control channel's thread", true, false},
        {"logging callback on a worker's thread", true, false},
        {"logging callback on a subscriber's thread", true, false},
        {"logging callback on the timer thread", true, false},
        // Not refused, though the call holds that thread's work up while it waits.
        {"logging callback on the heartbeat thread", false, false},
    };
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& r : rule) {
        SCOPED_TRACE(r.where);
        const auto found = results.find(r.where);
        ASSERT_NE(found, results.end()) << "the callback made no call";
        EXPECT_EQ(found->second.sync, r.refused ? refused : Error::NoError);
        EXPECT_EQ(found->second.on_test_thread, r.on_test_thread);
    }
}

// --- overlapping and duplicate subscriptions -------------------------------------------------

TEST_F(ConsumerSessionTest, OverlappingSubscriptionsAreRefused) {
    build();
    log_in();
    ASSERT_EQ(consumer_->subscribe("7|eq", QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME),
              Error::NoError);
    for (const std::string topic : {"7|eq", "7|EQ|", "7|Eq|gb|vod", "7"}) {
        SCOPED_TRACE(topic);
        std::string normalized = topic;
        std::transform(normalized.begin(), normalized.end(), normalized.begin(), ::toupper);
        if (normalized.back() != '|') {
            normalized += '|';
        }
        EXPECT_EQ(consumer_->subscribe(topic, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME),
                  Error(Error::INVALID,
                        "Unable to have overlapping subscriptions, unsubscribe from 7|EQ| before "
                        "subscribing to " +
                            normalized));
    }
    // A topic beside it is no overlap.
    EXPECT_EQ(consumer_->subscribe("8|FX|", QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME),
              Error::NoError);
}

// A subscription counts from the server's permission on, before its subscribe response; two
// requests for one topic made before the first permission are both sent, and the second
// permission is refused with code 5.
TEST_F(ConsumerSessionTest, DuplicateRequestsAndTheMomentATopicCountsAsSubscribed) {
    build();
    log_in();
    const std::string id = connection_id();
    server().set_reply(BroadcastServer::SUBSCRIBE_PERMISSION,
                       BroadcastServer::Reply::with(BroadcastServer::Reply::HOLD));
    server().set_reply(BroadcastServer::SUBSCRIBE_RESPONSE,
                       BroadcastServer::Reply::with(BroadcastServer::Reply::HOLD));
    consumer_->subscribe_async("7|eq|us", QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME);
    consumer_->subscribe_async("7|EQ|US|", QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME);
    ASSERT_TRUE(
        server().wait_for([&] { return server().count_requests(id, "subscribe_request") == 2; }));
    ASSERT_EQ(consumer_->stop(), Error::NoError);  // both SUBSCRIBE commands are handled
    EXPECT_FALSE(consumer_->is_subscribed("7|EQ|US|"));

    server().set_reply(BroadcastServer::SUBSCRIBE_PERMISSION, BroadcastServer::Reply());
    server().release(BroadcastServer::SUBSCRIBE_PERMISSION);
    Event refused;
    ASSERT_TRUE(events_.wait_type(Event::SUBSCRIBE, refused));
    EXPECT_EQ(refused.error(), Error(Error::ALREADY_EXISTS,
                                     "Pending or active subscription for 7|EQ|US| already exists"));
    // Granted, not yet confirmed: subscribed, under any spelling.
    ASSERT_TRUE(server().wait_for([&] {
        for (const auto& subscription : server().subscriptions()) {
            if (subscription.active) {
                return true;
            }
        }
        return false;
    }));
    for (const std::string topic : {"7|eq|us", "7|EQ|US", "7|EQ|US|", "7|eq|US|"}) {
        EXPECT_TRUE(consumer_->is_subscribed(topic)) << topic;
    }
    EXPECT_FALSE(consumer_->is_subscribed("7|EQ|"));
    server().set_reply(BroadcastServer::SUBSCRIBE_RESPONSE, BroadcastServer::Reply());
    server().release(BroadcastServer::SUBSCRIBE_RESPONSE);
    Event granted;
    ASSERT_TRUE(events_.wait_type(Event::SUBSCRIBE, granted, 1));
    EXPECT_EQ(granted.error(), Error::NoError);
    EXPECT_TRUE(consumer_->is_subscribed("7|eq|us"));
}

// --- topics holding control characters -------------------------------------------------------

bool holds_control_character(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

// A topic is the application's text on its way to the server, the subscription map and the log.
// Cut at its NUL, "8|FX|\0XX|EURUSD|" subscribed the whole 8|FX| market and answered success; a
// line end started a log line of its own. Each such topic is refused, in every operation that
// takes one, synchronously and in the event; none reaches the server, no instrument's data comes,
// and every log line quotes it escaped.
TEST_F(ConsumerSessionTest, ATopicHoldingAControlCharacterIsRefusedByEveryOperation) {
    build();
    log_in();
    zarn::Logger::debug_mask = zarn::DEB_TRACE;  // the operations' trace lines quote it too
    const struct {
        const char* name;
        std::string topic;
        std::string fault;  // how the refusal ends
    } cases[] = {
        {"NUL", std::string("8|FX|\0XX|EURUSD|", 16), "U+0000 at offset 5"},
        {"line feed", "9|A\nERROR forged line|", "U+000A at offset 3"},
        {"escape sequence", "8|FX|\x1b[2J|", "U+001B at offset 5"},
        {"DEL", "8|FX|XX|\x7f|", "U+007F at offset 8"},
        {"C1 control in UTF-8",
         "8|FX|\xc2\x9b"
         "2J|",
         "U+009B at offset 5"},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto is_refusal = [&](const Error& error, const std::string& what) {
            EXPECT_EQ(error.code(), Error::INVALID);
            EXPECT_THAT(error.description(), ::testing::StartsWith("Invalid " + what + " '"));
            EXPECT_THAT(error.description(),
                        ::testing::EndsWith("': it holds the control character " + c.fault));
            EXPECT_FALSE(holds_control_character(error.description())) << error.description();
        };
        is_refusal(consumer_->subscribe(c.topic, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME),
                   "topic");
        is_refusal(consumer_->unsubscribe(c.topic), "topic");
        is_refusal(consumer_->recover(c.topic, 1, 2, QXConsumer::REAL_TIME), "topic");
        is_refusal(consumer_->request_snapshot(c.topic, QXConsumer::REAL_TIME), "topic");
        consumer_->subscribe_async(c.topic, QXConsumer::SNAPSHOT, QXConsumer::REAL_TIME);
        consumer_->unsubscribe_async(c.topic);
        consumer_->recover_async(c.topic, 1, 2, QXConsumer::REAL_TIME);
        consumer_->request_snapshot_async(c.topic, QXConsumer::REAL_TIME);
        for (const Event::EventType type :
             {Event::SUBSCRIBE, Event::UNSUBSCRIBE, Event::RECOVER, Event::REQUEST_SNAPSHOT}) {
            Event event;
            ASSERT_TRUE(events_.wait_type(type, event, n)) << Event::to_string(type);
            is_refusal(event.error(), "topic");
        }
        EXPECT_FALSE(consumer_->is_subscribed(c.topic));
        // As a prefix it would match no topic the consumer can subscribe to.
        uint64_t notify_socket = 12345;
        is_refusal(consumer_->register_callback(c.topic, &DataLog::receive<QXConsumer::MARKET_DATA>,
                                                &data_, notify_socket),
                   "topic prefix");
        EXPECT_EQ(notify_socket, 12345u);
        ++n;
    }

    // Nothing went to the server: of what is published, only the topic subscribed below comes.
    ASSERT_EQ(consumer_->subscribe("7|EQ|GB|", QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME),
              Error::NoError);
    for (const auto& request : server().requests(connection_id())) {
        EXPECT_THAT(request.type,
                    ::testing::AnyOf("login_request", "heartbeat", "subscribe_request"))
            << request.text;
        if (request.type == "subscribe_request") {
            EXPECT_THAT(request.text, ::testing::HasSubstr("\"topic\":\"7|EQ|GB|\""));
        }
    }
    server().publish({"7|EQ|GB|", "8|FX|", "9|"}, 3);
    const std::vector<std::string> gb = server().instruments("7|EQ|GB|");
    ASSERT_TRUE(dispatch_until([&] {
        auto received = data_.of(QXConsumer::MARKET_DATA);
        return std::all_of(gb.begin(), gb.end(),
                           [&](const std::string& i) { return received[i].size() >= 3; });
    }));
    for (const auto& entry : data_.of(QXConsumer::MARKET_DATA)) {
        EXPECT_THAT(entry.first, ::testing::StartsWith("7|EQ|GB|"));
    }
    // Every line that quotes one of them (the traces of the calls, the refusals) holds it escaped:
    // none starts a line of its own.
    size_t quoting = 0;
    for (const std::string& line : LogRecorder::instance().lines()) {
        if (line.find("8|FX|") != std::string::npos || line.find("9|A") != std::string::npos) {
            ++quoting;
            EXPECT_FALSE(holds_control_character(line)) << line;
        }
    }
    EXPECT_GE(quoting, std::size(cases) * 9);
}

// --- one thread's lines in order --------------------------------------------------------------

// A logging callback that follows each thread's lines by the time they were logged: a line older
// than one of the same thread's that came before it arrived out of order.
class LinesByThread {
public:
    static void receive(const LogMessage* messages, size_t count) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < count; ++i) {
            const LogMessage& m = messages[i];
            const int64_t at = m.get_time() * 1000000 + m.get_microseconds();
            auto found = last_.find(m.get_thread_id());
            if (found == last_.end()) {
                last_.emplace(m.get_thread_id(), at);
            } else if (at < found->second) {
                if (late_++ == 0) {
                    first_late_ = m.get_text() + " (" + std::to_string(found->second - at) +
                                  " us older than the line before it)";
                }
            } else {
                found->second = at;
            }
            ++received_;
        }
    }
    static size_t late() {
        std::lock_guard<std::mutex> lock(mutex_);
        return late_;
    }
    static size_t received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    static std::string first_late() {
        std::lock_guard<std::mutex> lock(mutex_);
        return first_late_;
    }

private:
    static inline std::mutex mutex_;
    static inline std::map<uint64_t, int64_t> last_;
    static inline size_t late_ = 0;
    static inline size_t received_ = 0;
    static inline std::string first_late_;
};

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr size_t kManyTopics = 3000;  // the sanitizers slow the engine several times over
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr size_t kManyTopics = 3000;
#else
constexpr size_t kManyTopics = 20000;
#endif
#else
constexpr size_t kManyTopics = 20000;
#endif

// Many subscriptions at once with verbose logging, while another thread opens the log and closes
// it again a hundred times: the consumer's threads' lines go to the writer thread while the log
// is open and to the delivery thread while it is not, and every thread's lines still reach the
// logging callback in the order it logged them.
TEST_F(ConsumerSessionTest,
       EachThreadsLinesInOrderWhileTheLogOpensAndClosesUnderManySubscriptions) {
    setenv("LOGGER_NO_POSTOFFICE", "1", 1);
    build();
    log_in();
    test_support::SubscribeOutcomes answers;
    consumer_->event_cb(&test_support::SubscribeOutcomes::on_event, &answers);
    QXConsumer::enable_verbose_logging();
    QXConsumer::set_logging_callback(&LinesByThread::receive);
    std::atomic<bool> subscribed{false};
    std::thread cycles([&] {
        for (int cycle = 0; cycle < 100 && !subscribed.load(); ++cycle) {
            EXPECT_EQ(QXConsumer::log_open(dir_->path() + "/order.log", true), Error::NoError);
            std::this_thread::sleep_for(std::chrono::milliseconds(7));
            QXConsumer::log_close();
            QXConsumer::enable_verbose_logging();  // which log_close switched off
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    for (size_t i = 0; i < kManyTopics; ++i) {
        consumer_->subscribe_async("9|UNIVERSE|" + std::to_string(i) + "|", QXConsumer::NO_SNAPSHOT,
                                   QXConsumer::REAL_TIME);
    }
    const bool all = answers.wait_for(kManyTopics, std::chrono::seconds(120));
    subscribed = true;
    cycles.join();
    consumer_.reset();
    QXConsumer::log_close();
    QXConsumer::set_logging_callback(nullptr);
    unsetenv("LOGGER_NO_POSTOFFICE");

    EXPECT_TRUE(all) << answers.ok() + answers.failed() << " of " << kManyTopics << " answered";
    EXPECT_GT(LinesByThread::received(), kManyTopics);
    EXPECT_EQ(LinesByThread::late(), 0u) << "first: " << LinesByThread::first_late();
}

}  // namespace
}  // namespace Norvane::Quessel
