// The engine against the test servers, a subscription's snapshot with one and with four workers:
// the end reaches the engine once from every worker, the workers release what they held back,
// and exactly one SNAPSHOT_COMPLETE event carries the summed count; a SNAPSHOT_ERROR and a
// snapshot time-out each give one code-7 event, after which the held-back data flows. An end
// that comes for a subscription the session has ended since is no error.
//
// The server holds each snapshot's end until the engine has taken the subscribe response: the
// two travel on different connections, and an end that overtook its response would be dropped.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/ServerMessages.h"
#include "support/EngineSessionSupport.h"
#include "testservers/BroadcastFrames.h"
#include "zarn/zarn_DebugCategory.h"

namespace Norvane::Quessel {
namespace {

using namespace engine_test_support;
using End = BroadcastServer::StreamEnd;

const ::testing::Environment* const field_map_environment =
    ::testing::AddGlobalTestEnvironment(new FieldMapEnvironment);

constexpr const char* kTopic = "7|EQ|";  // four instruments
// What the engine's trace says of a snapshot's end (or error) as it reaches the engine.
constexpr const char* kEndCopyLine = "on_server_message({ version [1] streaming type [";
constexpr size_t kInstruments = 4;
constexpr uint64_t kUpdates = 5;  // per instrument, published while the snapshot is pending

class SnapshotTest : public LiveSessionTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        LiveSessionTest::SetUp();
        build(GetParam());
        log_in();
    }

    // Subscribes with a snapshot whose end the server holds, publishes updates meanwhile;
    // returns once the engine waits for the snapshot.
    void subscribe_with_pending_snapshot(const End& end) {
        End held = end;
        held.held = true;
        server().set_stream_end(BroadcastServer::SUBSCRIPTION_SNAPSHOT, held);
        ASSERT_EQ(engine_->subscribe(kTopic, QXConsumer::SNAPSHOT, QXConsumer::REAL_TIME, false),
                  Error::NoError);
        ASSERT_EQ(engine_->subscriptions.get_subscription(kTopic)->state, PENDING_SNAPSHOTS);
        server().publish({kTopic}, kUpdates);
        ASSERT_TRUE(
            server().wait_for([&] { return server().published() >= kInstruments * kUpdates; }));
    }

    // Every instrument's snapshot record (as of before the updates: number 0), then its
    // updates in order, none lost or repeated.
    void expect_snapshot_then_updates() {
        ASSERT_TRUE(dispatch_until([&] {
            return received_.count(QXConsumer::MARKET_DATA) >= kInstruments * (kUpdates + 1);
        }));
        const auto by_topic = received_.of(QXConsumer::MARKET_DATA);
        ASSERT_EQ(by_topic.size(), kInstruments);
        for (const auto& topic : by_topic) {
            EXPECT_EQ(topic.second, (std::vector<long long>{0, 1, 2, 3, 4, 5})) << topic.first;
        }
    }
};

TEST_P(SnapshotTest, TheEndFromEveryWorkerCompletesTheSnapshotOnce) {
    subscribe_with_pending_snapshot(End());
    server().release_stream_end(BroadcastServer::SUBSCRIPTION_SNAPSHOT);
    Event complete;
    ASSERT_TRUE(events_.wait(Event::SNAPSHOT_COMPLETE, complete));
    EXPECT_EQ(complete.error(), Error::NoError);
    EXPECT_EQ(complete.get_value("TOPIC"), kTopic);
    EXPECT_EQ(complete.get_value("SNAPSHOTCOUNT"), std::to_string(kInstruments));
    EXPECT_EQ(engine_->subscriptions.get_subscription(kTopic)->state, SUBSCRIBED);
    expect_snapshot_then_updates();

    // Everything the workers sent has been handled once the unsubscribe is through.
    ASSERT_EQ(engine_->unsubscribe(kTopic, false), Error::NoError);
    drain();
    EXPECT_EQ(events_.count(Event::SNAPSHOT_COMPLETE), 1u);
    EXPECT_EQ(LogLines::instance().count("Received all 4 snapshots for 7|EQ| ("), 1u);
}

// The end travels on a data connection and the subscribe response on the control connection:
// an end that overtakes the response is kept, and the response then completes the snapshot.
TEST_P(SnapshotTest, AnEndAheadOfTheSubscribeResponseStillCompletesTheSnapshot) {
    End ahead;
    ahead.ahead_of_answer = true;
    server().set_stream_end(BroadcastServer::SUBSCRIPTION_SNAPSHOT, ahead);
    server().set_reply(BroadcastServer::SUBSCRIBE_RESPONSE,
                       BroadcastServer::Reply::with(BroadcastServer::Reply::HOLD));
    ASSERT_EQ(engine_->subscribe(kTopic, QXConsumer::SNAPSHOT, QXConsumer::REAL_TIME, true),
              Error::NoError);
    ASSERT_TRUE(LogLines::instance().wait_for(" ahead of its subscribe response",
                                              static_cast<size_t>(GetParam())))
        << ::testing::PrintToString(LogLines::instance().all());
    server().set_reply(BroadcastServer::SUBSCRIBE_RESPONSE, BroadcastServer::Reply());
    server().release(BroadcastServer::SUBSCRIBE_RESPONSE);
    Event complete;
    ASSERT_TRUE(events_.wait(Event::SNAPSHOT_COMPLETE, complete));
    EXPECT_EQ(complete.error(), Error::NoError);
    EXPECT_EQ(complete.get_value("SNAPSHOTCOUNT"), std::to_string(kInstruments));
    EXPECT_EQ(LogLines::instance().count("not waiting on snapshots"), 0u);
    server().publish({kTopic}, kUpdates);
    expect_snapshot_then_updates();
}

// A SNAPSHOT_ERROR that overtakes the subscribe response is kept like an early end: the response
// then ends the snapshot at once with the server's text, and the held-back data flows.
TEST_P(SnapshotTest, AnErrorAheadOfTheSubscribeResponseEndsTheSnapshotAtOnce) {
    End ahead{End::ERROR, 0, "no snapshot today"};
    ahead.ahead_of_answer = true;
    server().set_stream_end(BroadcastServer::SUBSCRIPTION_SNAPSHOT, ahead);
    server().set_reply(BroadcastServer::SUBSCRIBE_RESPONSE,
                       BroadcastServer::Reply::with(BroadcastServer::Reply::HOLD));
    engine_->subscriptions.set_snapshot_timeout_sec(3);  // the event must not be the time-out's
    ASSERT_EQ(engine_->subscribe(kTopic, QXConsumer::SNAPSHOT, QXConsumer::REAL_TIME, true),
              Error::NoError);
    // The subscriber hands a SNAPSHOT_ERROR to one worker: the engine takes it once.
    ASSERT_TRUE(LogLines::instance().wait_for(" ahead of its subscribe response"));
    EXPECT_EQ(LogLines::instance().count("Received SNAPSHOT_ERROR for topic "), 1u);
    server().set_reply(BroadcastServer::SUBSCRIBE_RESPONSE, BroadcastServer::Reply());
    server().release(BroadcastServer::SUBSCRIBE_RESPONSE);
    Event failed;
    ASSERT_TRUE(events_.wait(Event::SNAPSHOT_COMPLETE, failed));
    EXPECT_EQ(failed.error(), Error(Error::OPERATION_FAILED,
                                    "Failed to receive snapshots for 7|EQ|: no snapshot today"))
        << failed.error().description();
    EXPECT_EQ(failed.get_value("TOPIC"), kTopic);
    EXPECT_EQ(failed.get_value("SNAPSHOTCOUNT"), "0");
    server().publish({kTopic}, kUpdates);
    expect_snapshot_then_updates();
    drain();
    EXPECT_EQ(events_.count(Event::SNAPSHOT_COMPLETE), 1u);
}

TEST_P(SnapshotTest, ACountThatDiffersFailsTheSnapshot) {
    subscribe_with_pending_snapshot(End{End::COMPLETE, 3, ""});
    server().release_stream_end(BroadcastServer::SUBSCRIPTION_SNAPSHOT);
    Event complete;
    ASSERT_TRUE(events_.wait(Event::SNAPSHOT_COMPLETE, complete));
    EXPECT_EQ(complete.error().code(), Error::OPERATION_FAILED);
    EXPECT_NE(complete.error().description().find("), but was expecting 7"), std::string::npos)
        << complete.error().description();
    EXPECT_EQ(complete.get_value("SNAPSHOTCOUNT"), "4");
    expect_snapshot_then_updates();
}

TEST_P(SnapshotTest, ASnapshotErrorGivesOneEventAndReleasesTheData) {
    subscribe_with_pending_snapshot(End{End::ERROR, 0, "no snapshot today"});
    server().release_stream_end(BroadcastServer::SUBSCRIPTION_SNAPSHOT);
    Event failed;
    ASSERT_TRUE(events_.wait(Event::SNAPSHOT_COMPLETE, failed));
    EXPECT_EQ(failed.error(), Error(Error::OPERATION_FAILED,
                                    "Failed to receive snapshots for 7|EQ|: no snapshot today"));
    EXPECT_EQ(failed.get_value("TOPIC"), kTopic);
    EXPECT_EQ(failed.get_value("SNAPSHOTCOUNT"), "0");
    expect_snapshot_then_updates();
    ASSERT_EQ(engine_->unsubscribe(kTopic, false), Error::NoError);
    drain();
    // Every worker's copy of the error came; the first ended the snapshot, the others nothing.
    EXPECT_EQ(events_.count(Event::SNAPSHOT_COMPLETE), 1u);
}

TEST_P(SnapshotTest, ASnapshotTimeOutGivesOneEventAndReleasesTheData) {
    engine_->subscriptions.set_snapshot_timeout_sec(1);
    subscribe_with_pending_snapshot(End{End::WITHHOLD, 0, ""});
    Event timed_out;
    ASSERT_TRUE(events_.wait(Event::SNAPSHOT_COMPLETE, timed_out));
    EXPECT_EQ(timed_out.error(),
              Error(Error::OPERATION_FAILED,
                    "Failed to receive snapshots for 7|EQ|: Snapshot request timed out: Did not "
                    "receive SNAPSHOT_COMPLETE after 1 seconds"));
    expect_snapshot_then_updates();
    EXPECT_EQ(events_.count(Event::SNAPSHOT_COMPLETE), 1u);
}

// The end of a snapshot that reaches the engine once the application's unsubscribe is carried
// out, while the server's answer to it is still on its way: the application cut the snapshot
// short (before the subscribe response, or while the snapshot was pending), which is no fault,
// and the line says so at INFO. An end that comes after the snapshot timed out stays a warning,
// whether the application unsubscribed since or not.
TEST_P(SnapshotTest, AnEndAfterTheUnsubscribeIsNoWarningButOneAfterATimeOutIs) {
    // The trace shows each copy of the end as it reaches the engine.
    zarn::Logger::severity = zarn::ZARN_LOG_DEBUG;
    zarn::Logger::debug_mask = zarn::DEB_TRACE;
    const size_t copies = static_cast<size_t>(GetParam());  // one from every worker
    const std::string kEndLine = "Received SNAPSHOT_COMPLETE for topic ";
    const std::string kCutShort =
        ", but the application unsubscribed from 7|EQ| before its snapshot completed";
    const std::string kLate =
        ", but that subscription is not waiting on snapshots (perhaps due to a timeout)";
    enum Moment {
        BEFORE_THE_ANSWER,  // the subscribe response is held: the server's grant is all there is
        PENDING,            // subscribed, the snapshot pending
        TIMED_OUT,          // subscribed, the snapshot timed out
    };
    struct Case {
        const char* name;
        Moment moment;
        bool unsubscribed;  // the end comes after the unsubscribe was carried out
        std::string line;   // of each copy of the end
        bool warning;
    };
    const std::vector<Case> cases = {
        {"cut short before the subscribe response", BEFORE_THE_ANSWER, true, kCutShort, false},
        {"cut short during the snapshot", PENDING, true, kCutShort, false},
        {"timed out, then unsubscribed", TIMED_OUT, true, kLate, true},
        {"timed out", TIMED_OUT, false, kLate, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        End end;
        end.held = true;
        end.ahead_of_answer = c.moment == BEFORE_THE_ANSWER;
        server().set_stream_end(BroadcastServer::SUBSCRIPTION_SNAPSHOT, end);
        // One that is not to time out does not, however slow the machine.
        engine_->subscriptions.set_snapshot_timeout_sec(c.moment == TIMED_OUT ? 1 : 3600);
        const size_t snapshot_events = events_.count(Event::SNAPSHOT_COMPLETE);
        if (c.moment == BEFORE_THE_ANSWER) {
            server().set_reply(BroadcastServer::SUBSCRIBE_RESPONSE,
                               BroadcastServer::Reply::with(BroadcastServer::Reply::HOLD));
            ASSERT_EQ(engine_->subscribe(kTopic, QXConsumer::SNAPSHOT, QXConsumer::REAL_TIME, true),
                      Error::NoError);
            // Active, the grant has sent its snapshot and holds the end.
            ASSERT_TRUE(server().wait_for([&] {
                for (const BroadcastServer::Subscription& granted : server().subscriptions()) {
                    if (granted.topic == kTopic && granted.active) {
                        return true;
                    }
                }
                return false;
            }));
        } else {
            ASSERT_EQ(
                engine_->subscribe(kTopic, QXConsumer::SNAPSHOT, QXConsumer::REAL_TIME, false),
                Error::NoError);
        }
        if (c.moment == TIMED_OUT) {
            Event timed_out;
            ASSERT_TRUE(events_.wait(Event::SNAPSHOT_COMPLETE, timed_out, snapshot_events));
            ASSERT_EQ(timed_out.error().code(), Error::OPERATION_FAILED);
        }
        drain();
        LogLines::instance().clear();
        const size_t unsubscribe_events = events_.count(Event::UNSUBSCRIBE);
        const auto release_end = [&] {
            server().release_stream_end(BroadcastServer::SUBSCRIPTION_SNAPSHOT);
            // The copies' own lines: a heartbeat's answer reaches the engine meanwhile too.
            return LogLines::instance().wait_for(kEndCopyLine, copies);
        };
        if (c.unsubscribed) {
            // The copies of the end reach the engine while it takes the unsubscribe (before its
            // data port has unsubscribed): they are handled after it, before its answer.
            auto released = std::make_shared<bool>(false);
            wrap_handler(UNSUBSCRIBE,
                         [&release_end, released, copies](const CommandHandlers::Handler& own,
                                                          QXConsumerImpl& engine,
                                                          const std::shared_ptr<Command>& command) {
                             if (!*released) {
                                 *released = true;
                                 const size_t queued = engine.commands.size();
                                 EXPECT_TRUE(release_end());
                                 // Each copy's line is written just before it is queued: on a
                                 // loaded machine the queueing may lag the line.
                                 const auto deadline = std::chrono::steady_clock::now() + kGuard;
                                 while (engine.commands.size() < queued + copies &&
                                        std::chrono::steady_clock::now() < deadline) {
                                     std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                 }
                             }
                             own(engine, command);
                         });
            ASSERT_EQ(engine_->unsubscribe(kTopic, true), Error::NoError);
        } else {
            ASSERT_TRUE(release_end());
        }
        ASSERT_TRUE(LogLines::instance().wait_for(kEndLine, copies));
        if (c.unsubscribed) {
            Event unsubscribed;
            ASSERT_TRUE(events_.wait(Event::UNSUBSCRIBE, unsubscribed, unsubscribe_events));
            EXPECT_EQ(unsubscribed.error(), Error::NoError);
        }
        if (c.moment == BEFORE_THE_ANSWER) {
            server().set_reply(BroadcastServer::SUBSCRIBE_RESPONSE, BroadcastServer::Reply());
            server().release(BroadcastServer::SUBSCRIBE_RESPONSE);  // for a grant that has gone
        }
        drain();
        const std::vector<std::string> lines = LogLines::instance().all();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& line) {
                                    return line.find(kEndLine) == 0 &&
                                           line.find(c.line) != std::string::npos;
                                }),
                  static_cast<std::ptrdiff_t>(copies))
            << ::testing::PrintToString(lines);
        const std::vector<std::string> warnings =
            LogLines::instance().at_least(zarn::ZARN_LOG_WARN);
        EXPECT_EQ(warnings.size(), c.warning ? copies : 0u) << ::testing::PrintToString(warnings);
        EXPECT_EQ(events_.count(Event::SNAPSHOT_COMPLETE),
                  snapshot_events + (c.moment == TIMED_OUT ? 1 : 0));
    }
}

INSTANTIATE_TEST_SUITE_P(Workers, SnapshotTest, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param) + "Workers";
                         });

// The acknowledgements alone, as three workers would send them, against subscriptions entered
// directly: the sum of their counts against the server's, their errors, and the cases that end
// without an event.
using AcknowledgementTest = LiveSessionTest;

TEST_F(AcknowledgementTest, ThreeWorkersMakeOneEvent) {
    build(3);
    struct Case {
        const char* name;
        uint32_t expected;             // the server's count
        std::vector<unsigned> counts;  // one per acknowledgement
        std::vector<Error> results;    // the workers' own outcomes
        bool ended_before_last;        // the snapshot timed out meanwhile: no event
        Error event;
    };
    const std::vector<Case> cases = {
        {"counts agree", 10, {4, 5, 1}, {}, false, Error::NoError},
        {"counts differ",
         12,
         {4, 5, 1},
         {},
         false,
         Error(Error::OPERATION_FAILED,
               "Received 10 snapshots for T2| (ott-2), but was expecting 12")},
        {"two workers fail",
         10,
         {4, 5, 2},
         {Error(Error::NOT_FOUND, "first"), Error::NoError, Error(Error::INVALID, "second")},
         false,
         Error(Error::NOT_FOUND,
               "first; second; Received 11 snapshots for T3| (ott-3), but was expecting 10")},
        {"timed out before the last", 10, {4, 5, 1}, {}, true, Error::NoError},
    };
    size_t events = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string topic = "T" + std::to_string(i + 1) + "|";
        const std::string one_time_topic = "ott-" + std::to_string(i + 1);
        ASSERT_TRUE(engine_->subscriptions.add(nullptr, topic, one_time_topic, 0, true, 0, {}));
        ASSERT_TRUE(engine_->subscriptions.set_subscribed(topic));
        const auto subscription = engine_->subscriptions.get_subscription(topic);
        subscription->snapshots_expected = c.expected;  // the socket thread reads it later
        for (size_t ack = 0; ack < c.counts.size(); ++ack) {
            if (c.ended_before_last && ack + 1 == c.counts.size()) {
                drain();
                subscription->state = SUBSCRIBED;
            }
            engine_->on_snapshot_complete(topic, c.counts[ack],
                                          ack < c.results.size() ? c.results[ack] : Error::NoError,
                                          one_time_topic);
        }
        drain();
        if (c.ended_before_last) {
            EXPECT_EQ(events_.count(Event::SNAPSHOT_COMPLETE), events);
            continue;
        }
        Event event;
        ASSERT_TRUE(events_.wait(Event::SNAPSHOT_COMPLETE, event, events++));
        EXPECT_EQ(event.error(), c.event);
        EXPECT_EQ(event.get_value("TOPIC"), topic);
        EXPECT_EQ(event.get_value("SNAPSHOTCOUNT"),
                  std::to_string(c.counts[0] + c.counts[1] + c.counts[2]));
        EXPECT_EQ(subscription->state, SUBSCRIBED);
    }
    EXPECT_EQ(LogLines::instance().count("Received all 10 snapshots for T1| (ott-1)"), 1u);

    // An acknowledgement for no subscription (a worker that did not know the one-time topic).
    engine_->on_snapshot_complete("", 0, Error(Error::INVALID, "not found"), "ott-9");
    drain();
    EXPECT_EQ(LogLines::instance().count(
                  "Recevied snapshot complete ack for topic , but no subscription exists for that "
                  "topic"),
              1u);
    EXPECT_EQ(events_.count(Event::SNAPSHOT_COMPLETE), events);
}

// Acknowledgements are matched by the subscription's one-time topic: those of an earlier
// subscription to the same topic (unsubscribed, then subscribed again) count for nothing.
TEST_F(AcknowledgementTest, AnEarlierSubscriptionsAcknowledgementsDoNotCountForANewOne) {
    build(1);
    const std::string topic = "T|";
    ASSERT_TRUE(engine_->subscriptions.add(nullptr, topic, "ott-old", 0, true, 0, {}));
    ASSERT_TRUE(engine_->subscriptions.set_subscribed(topic));
    ASSERT_TRUE(engine_->subscriptions.remove(topic));
    ASSERT_TRUE(engine_->subscriptions.add(nullptr, topic, "ott-new", 0, true, 0, {}));
    ASSERT_TRUE(engine_->subscriptions.set_subscribed(topic));
    const auto subscription = engine_->subscriptions.get_subscription(topic);
    subscription->snapshots_expected = 2;  // the socket thread reads it later

    // The worker's late acknowledgement of the old snapshot.
    engine_->on_snapshot_complete(topic, 5, Error::NoError, "ott-old");
    drain();
    EXPECT_EQ(events_.count(Event::SNAPSHOT_COMPLETE), 0u);
    EXPECT_EQ(subscription->state, PENDING_SNAPSHOTS);
    EXPECT_EQ(subscription->snapshot_acks, 0u);

    engine_->on_snapshot_complete(topic, 2, Error::NoError, "ott-new");
    Event complete;
    ASSERT_TRUE(events_.wait(Event::SNAPSHOT_COMPLETE, complete));
    EXPECT_EQ(complete.error(), Error::NoError);
    EXPECT_EQ(complete.get_value("SNAPSHOTCOUNT"), "2");
    EXPECT_EQ(subscription->state, SUBSCRIBED);
}

// Sessions that the application disconnects while a snapshot's end is on its way: the end, or
// the workers' acknowledgement of it, reaches the engine after the subscription has gone with
// the session. Both belong to a subscription that the session itself ended, and are no error;
// the same messages for a subscription the session never had still are.
using EndedSubscriptionTest = LiveSessionTest;

TEST_F(EndedSubscriptionTest, TheEndsOfSubscriptionsASessionEndedAreNoError) {
    build(1);
    // The socket thread's trace shows when it takes a command.
    zarn::Logger::severity = zarn::ZARN_LOG_DEBUG;
    zarn::Logger::debug_mask = zarn::DEB_TRACE;
    enum Straggler { END, ERROR_END, ACKNOWLEDGEMENT };
    struct Case {
        const char* name;
        Straggler straggler;
        std::string line;  // what the engine logs of the straggler
    };
    const std::vector<Case> cases = {
        {"the end after the disconnect", END, "Received SNAPSHOT_COMPLETE for topic "},
        {"the server's error after the disconnect", ERROR_END,
         "Received SNAPSHOT_ERROR for topic "},
        {"the acknowledgement after the disconnect", ACKNOWLEDGEMENT,
         "Recevied snapshot complete ack for topic 7|EQ|, but no subscription exists for that "
         "topic"},
    };
    constexpr size_t kSessions = 40;
    for (size_t session = 0; session < kSessions; ++session) {
        const Case& c = cases[session % cases.size()];
        SCOPED_TRACE(std::to_string(session) + ": " + c.name);
        ASSERT_EQ(authenticate(session == 0), Error::NoError);
        ASSERT_EQ(engine_->connect(false), Error::NoError);
        ASSERT_EQ(engine_->log_in(false, false), Error::NoError);
        End end = c.straggler == ERROR_END ? End{End::ERROR, 0, "no snapshot today"} : End();
        end.held = true;
        server().set_stream_end(BroadcastServer::SUBSCRIPTION_SNAPSHOT, end);
        ASSERT_EQ(engine_->subscribe(kTopic, QXConsumer::SNAPSHOT, QXConsumer::REAL_TIME, false),
                  Error::NoError);
        const size_t lines = LogLines::instance().count(c.line);
        const size_t disconnects = events_.count(Event::DISCONNECT);
        auto armed = std::make_shared<bool>(true);
        if (c.straggler == ACKNOWLEDGEMENT) {
            // The end is handled before the disconnect; the workers' acknowledgement of it
            // reaches the engine as the application disconnects, and is handled after that.
            wrap_handler(SNAPSHOT_COMPLETE_ACK,
                         [armed](const CommandHandlers::Handler& own, QXConsumerImpl& engine,
                                 const std::shared_ptr<Command>& command) {
                             if (!*armed) {
                                 own(engine, command);
                                 return;
                             }
                             *armed = false;
                             EXPECT_EQ(engine.disconnect(true), Error::NoError);
                             command->expects_response = true;  // taken again, behind it
                             engine.commands.enqueue(command, CommandQueue::OPERATIONS);
                         });
            server().release_stream_end(BroadcastServer::SUBSCRIPTION_SNAPSHOT);
        } else {
            // The end reaches the engine while it takes the disconnect, before the data
            // connection closes: it is handled after the disconnect.
            const size_t received = LogLines::instance().count(kEndCopyLine);
            wrap_handler(
                DISCONNECT,
                [this, armed, received](const CommandHandlers::Handler& own, QXConsumerImpl& engine,
                                        const std::shared_ptr<Command>& command) {
                    if (*armed) {
                        *armed = false;
                        server().release_stream_end(BroadcastServer::SUBSCRIPTION_SNAPSHOT);
                        EXPECT_TRUE(LogLines::instance().wait_for(kEndCopyLine, received + 1));
                    }
                    own(engine, command);
                });
            ASSERT_EQ(engine_->disconnect(true), Error::NoError);
        }
        ASSERT_TRUE(LogLines::instance().wait_for(c.line, lines + 1));
        Event disconnected;
        ASSERT_TRUE(events_.wait(Event::DISCONNECT, disconnected, disconnects));
        EXPECT_EQ(disconnected.error(), Error::NoError);
    }
    const std::vector<std::string> sessions_errors =
        LogLines::instance().at_least(zarn::ZARN_LOG_ERROR);
    EXPECT_EQ(sessions_errors, std::vector<std::string>{});
    EXPECT_EQ(events_.count(Event::SNAPSHOT_COMPLETE), 0u);

    // Never this session's: an acknowledgement for a topic it never subscribed to, or for one
    // that it did but with another one-time topic, and the end of a one-time topic it was never
    // granted.
    const std::string never = "0badc0de-0000-4000-8000-000000000000";
    engine_->on_snapshot_complete("9|NEVER|", 0, Error::NoError, never);
    engine_->on_snapshot_complete(kTopic, 0, Error::NoError, never);
    zmq::multipart_t frames;
    for (const std::string& frame :
         TestServers::BroadcastFrames::snapshot_complete(never, std::string(16, '\x01'), 0)) {
        frames.addstr(frame);
    }
    const std::shared_ptr<ServerMessage> end =
        ServerMessages::parse(frames, ServerMessages::STREAMING);
    ASSERT_TRUE(end);
    engine_->on_server_message(end);
    drain();
    std::vector<std::string> errors = LogLines::instance().at_least(zarn::ZARN_LOG_ERROR);
    errors.erase(errors.begin(), errors.begin() + sessions_errors.size());
    for (const std::string& expected :
         {std::string("8 handling SNAPSHOT_COMPLETE_ACK: Recevied snapshot complete ack for "
                      "topic 9|NEVER|, but no subscription exists for that topic"),
          std::string("8 handling SNAPSHOT_COMPLETE_ACK: Recevied snapshot complete ack for "
                      "topic 7|EQ|, but no subscription exists for that topic"),
          std::string("Received SNAPSHOT_COMPLETE for topic 0badc0de..., but no subscription "
                      "exists for that topic")}) {
        EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                                [&](const std::string& line) {
                                    return line.find(expected) != std::string::npos;
                                }),
                  1)
            << expected << " in " << ::testing::PrintToString(errors);
    }
    EXPECT_EQ(errors.size(), 3u) << ::testing::PrintToString(errors);
}

// A subscription made without a snapshot holds no snapshot timer: acknowledgements that come for
// it all the same (a server that ends a snapshot nobody asked for) end nothing and report
// nothing, and it stays subscribed.
TEST_F(AcknowledgementTest, AcknowledgementsForASubscriptionWithoutSnapshotEndNothing) {
    build(2);
    const std::string topic = "T|";
    ASSERT_TRUE(engine_->subscriptions.add(nullptr, topic, "ott-1", 0, false, 0, {}));
    ASSERT_TRUE(engine_->subscriptions.set_subscribed(topic));
    const auto subscription = engine_->subscriptions.get_subscription(topic);
    for (int worker = 0; worker < 2; ++worker) {
        engine_->on_snapshot_complete(topic, 0, Error(Error::INVALID, "not waiting"), "ott-1");
    }
    drain();
    EXPECT_EQ(events_.count(Event::SNAPSHOT_COMPLETE), 0u);
    EXPECT_EQ(subscription->snapshot_acks, 2u);
    EXPECT_EQ(subscription->state, SUBSCRIBED);
    EXPECT_TRUE(engine_->subscriptions.contains(topic));
}

}  // namespace
}  // namespace Norvane::Quessel
