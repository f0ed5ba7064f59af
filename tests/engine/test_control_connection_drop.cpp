// The control channel's connection drops under a session with requests in flight, and libzmq
// connects it again by itself (as after a transport heartbeat's time-out): the server keeps the
// session, but what was on its way over the old connection may be lost. Every request that waited
// for the server's answer is told at once, with a text that names the dropped connection, and is
// not sent again; the session goes on. And the server ending subscriptions of its own accord,
// during a recovery that such a drop interrupts and outside one: what a recovery without error
// reports holds, and an ended subscription that no recovery restores is told and not restored.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/EngineSessionSupport.h"
#include "support/SanitizerBuild.h"
#include "support/SubscribeOutcomes.h"
#include "testservers/LoopbackAddress.h"
#include "testservers/TcpRelay.h"

namespace Norvane::Quessel {
namespace {

using namespace engine_test_support;
using Reply = BroadcastServer::Reply;
using TestServers::TcpRelay;

const ::testing::Environment* const field_map_environment =
    ::testing::AddGlobalTestEnvironment(new FieldMapEnvironment);

constexpr char kTopic[] = "7|EQ|GB|VOD|";

// The session's control connection runs through a relay that can stop carrying it; transport
// heartbeats every 100 ms, so that the engine's control socket gives a stopped connection up
// after 500 ms and connects again. The engine's own time-out is far beyond the test's guard: a
// request that waited for it would show as one that never ended.
class ControlConnectionDropTest : public LiveSessionTest {
protected:
    void SetUp() override {
        LiveSessionTest::SetUp();
        start_through_relay();
    }
    // The relay in front of the server's control port, and the engine.
    void start_through_relay() {
        relay_ = std::make_unique<TcpRelay>(TestServers::process_loopback_address(),
                                            server().host(), server().control_port());
        env_->auth().set_broadcast_endpoints(relay_->endpoint(), server().broadcast_host(),
                                             server().recovery_endpoint(),
                                             server().snapshot_endpoint());
        QXConsumerOptions options;
        options.set_data_channel_heartbeat_interval(100);
        options.set_data_channel_heartbeat_timeout(500);
        engine_ = std::make_unique<QXConsumerImpl>(options, real_factories());
        engine_->set_event_handler(events_.handler());
        uint64_t fd = 0;
        ASSERT_EQ(engine_->collector->register_callback("", &receive<QXConsumer::MARKET_DATA>,
                                                        &received_, QXConsumer::MARKET_DATA, fd),
                  Error::NoError);
        set_timeout(600);
    }
    void TearDown() override {
        LiveSessionTest::TearDown();
        relay_.reset();
    }

    // The relay stops carrying the connection; the engine gives it up, and its control socket
    // connects again, through the relay, to the same server.
    void drop_control_connection() {
        const size_t changes = events_.count(Event::CONNECTION_CHANGED);
        relay_->hold();
        // The session's channels count as connected no longer, then again (a late event of the
        // connect before may come first).
        ASSERT_TRUE(wait_change("0", changes));
        ASSERT_TRUE(wait_change("1", changes)) << "the control socket did not connect again";
    }
    // A CONNECTION_CHANGED with that value among those after the first `from`, after any that
    // an earlier wait found.
    bool wait_change(const char* connected, size_t from) {
        Event changed;
        for (size_t i = std::max(from, next_change_);
             events_.wait(Event::CONNECTION_CHANGED, changed, i); ++i) {
            if (changed.get_value("Connected") == connected) {
                next_change_ = i + 1;
                return true;
            }
        }
        return false;
    }

    std::unique_ptr<TcpRelay> relay_;
    size_t next_change_ = 0;
};

Error request_field_map(QXConsumerImpl& engine, bool async) {
    std::string contents;
    return engine.request_file("field_map.txt", contents, async);
}

// Each operation waits for an answer of the server's that the test holds back, and the control
// connection drops under it.
TEST_F(ControlConnectionDropTest, WhatWaitedForTheServerIsToldAtOnceAndNotSentAgain) {
    struct Case {
        const char* what;
        BroadcastServer::Step held;
        bool logged_in;   // before the call
        bool subscribed;  // to kTopic before the call
        std::function<void(QXConsumerImpl&)> call;
        Event::EventType type;
        Error::ErrorCode code;  // SUCCESS: the call succeeds
        const char* request;    // what the server receives of it, or nothing to count
        const char* late;       // what the engine logs of the late answer, or nothing
    };
    const auto subscribe = [](QXConsumerImpl& e) {
        e.subscribe(kTopic, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME, true);
    };
    const std::vector<Case> cases = {
        {"a subscription waiting for its grant", BroadcastServer::SUBSCRIBE_PERMISSION, true, false,
         subscribe, Event::SUBSCRIBE, Error::CONNECTION_ERROR, "subscribe_request",
         "the answer to this session's SUBSCRIBE request"},
        // Granted: it is given back at the data port.
        {"a subscription granted, waiting for its response", BroadcastServer::SUBSCRIBE_RESPONSE,
         true, false, subscribe, Event::SUBSCRIBE, Error::CONNECTION_ERROR, "subscribe_request",
         nullptr},
        {"a log-in", BroadcastServer::LOGIN, false, false,
         [](QXConsumerImpl& e) { e.log_in(false, true); }, Event::LOGIN, Error::CONNECTION_ERROR,
         "login_request", "the answer to this session's LOGIN request"},
        {"a file request", BroadcastServer::CONFIGURATION, true, false,
         [](QXConsumerImpl& e) { request_field_map(e, true); }, Event::REQUEST_FILE,
         Error::CONNECTION_ERROR, "configuration_request",
         "the answer to this session's REQUEST_FILE request"},
        // The unsubscription went to the data port, whose connection stands: it is done.
        {"an unsubscription waiting for its response", BroadcastServer::UNSUBSCRIBE_RESPONSE, true,
         true, [](QXConsumerImpl& e) { e.unsubscribe(kTopic, true); }, Event::UNSUBSCRIBE,
         Error::SUCCESS, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        ASSERT_EQ(authenticate(), Error::NoError);
        ASSERT_EQ(engine_->connect(false), Error::NoError);
        if (c.logged_in) {
            ASSERT_EQ(engine_->log_in(false, false), Error::NoError);
        }
        if (c.subscribed) {
            ASSERT_EQ(
                engine_->subscribe(kTopic, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME, false),
                Error::NoError);
        }
        const std::string connection = connection_id();
        const auto sent = [&] {
            return c.request ? server().count_requests(connection, c.request) : 0;
        };
        server().set_reply(c.held, Reply::with(Reply::HOLD));
        const size_t sent_before = sent();
        const size_t outcomes_before = events_.count(c.type);
        c.call(*engine_);
        if (c.request) {
            ASSERT_TRUE(server().wait_for([&] { return sent() > sent_before; }));
        } else {
            drain();  // the unsubscription has left
        }

        drop_control_connection();
        Event outcome;
        ASSERT_TRUE(events_.wait(c.type, outcome, outcomes_before))
            << "the operation still waits for an answer that the dropped connection lost";
        EXPECT_EQ(outcome.error().code(), c.code) << outcome.error().description();
        if (c.code != Error::SUCCESS) {
            const std::string text = outcome.error().description();
            EXPECT_NE(text.find("The connection of Control Channel (Address: " +
                                relay_->endpoint() + ") dropped before the server answered"),
                      std::string::npos)
                << text;
        }
        EXPECT_FALSE(engine_->subscriptions.contains(kTopic));

        // The server answers over the new connection once it knows it: a request answered there
        // shows that it does. The held answer then comes late: it takes no effect, and nothing
        // was sent twice.
        server().set_reply(c.held, Reply());
        if (!engine_->logged_in()) {
            ASSERT_EQ(engine_->log_in(false, false), Error::NoError);
        } else {
            ASSERT_EQ(request_field_map(*engine_, false), Error::NoError);
        }
        const size_t probes =
            c.held == BroadcastServer::LOGIN || c.held == BroadcastServer::CONFIGURATION ? 1 : 0;
        server().release(c.held);
        if (c.late) {
            EXPECT_TRUE(LogLines::instance().wait_for(c.late));
        }
        drain();
        EXPECT_EQ(sent(), sent_before + (c.request ? 1 + probes : 0));
        EXPECT_FALSE(engine_->subscriptions.contains(kTopic));
        // No data port carries the topic: a subscription the server had granted was given back
        // there, and a grant that came late was left unused.
        EXPECT_TRUE(server().wait_for([&] {
            for (const auto& subscription : server().subscriptions()) {
                if (subscription.topic == kTopic && subscription.active) {
                    return false;
                }
            }
            return true;
        }));

        // The session goes on: no recovery, and a subscription made now succeeds and delivers.
        ASSERT_EQ(engine_->subscribe(kTopic, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME, false),
                  Error::NoError);
        server().publish({kTopic}, 5);
        EXPECT_TRUE(dispatch_until([&] { return received_.count(QXConsumer::MARKET_DATA) > 0; }));
        EXPECT_EQ(events_.count(Event::CONNECTION_RECOVERY), 0u) << "the session was recovered";
    }
}

// A topic of its own per instrument, none a prefix of another.
std::string instrument(size_t i) {
    return "9|EQ|XX|S" + std::to_string(i) + "|";
}

// Every instrument a topic of its own, all subscribed, so that each topic's delivery shows.
class ServerEndsSubscriptionsTest : public ControlConnectionDropTest {
protected:
    static constexpr size_t kTopics = test_support::kSanitized ? 120 : 300;
    void SetUp() override {
        LiveSessionTest::SetUp();
        env_.reset();
        TestServers::LiveEnvironment::Options options;
        for (size_t i = 0; i < kTopics; ++i) {
            options.broadcast.instruments.push_back(instrument(i));
        }
        env_ = std::make_unique<TestServers::LiveEnvironment>(options);
        env_->auth().trust_test_ca();
        start_through_relay();
        ASSERT_EQ(authenticate(), Error::NoError);
        ASSERT_EQ(engine_->connect(false), Error::NoError);
        ASSERT_EQ(engine_->log_in(false, false), Error::NoError);
        engine_->recoverer.set_wait_length([](int) { return std::chrono::milliseconds(0); });
        test_support::SubscribeOutcomes answers;
        for (size_t i = 0; i < kTopics; ++i) {
            ASSERT_EQ(engine_->subscribe(instrument(i), QXConsumer::NO_SNAPSHOT,
                                         QXConsumer::REAL_TIME, true, answers.handler()),
                      Error::NoError);
        }
        ASSERT_TRUE(answers.wait_for(kTopics, std::chrono::seconds(60)));
        ASSERT_EQ(answers.ok(), kTopics) << answers.first_failure();
    }

    // The server ends the subscriptions of every tenth topic; returns them once the engine has
    // taken the server's answers (an unsolicited answer of the server's sent after them, a
    // marker, has come as its event).
    std::set<std::string> end_every_tenth() {
        std::set<std::string> ended;
        for (size_t i = 0; i < kTopics; i += 10) {
            const auto subscription = engine_->subscriptions.get_subscription(instrument(i));
            EXPECT_TRUE(subscription) << instrument(i);
            if (subscription) {
                server().end_subscription(subscription->one_time_topic);
                ended.insert(instrument(i));
            }
        }
        const size_t subscribes = events_.count(Event::SUBSCRIBE);
        server().send_subscribe_response(connection_id(), "MARKER|",
                                         "00000000-0000-0000-0000-000000000000", "OK", "");
        Event marker;
        for (size_t i = subscribes;; ++i) {
            EXPECT_TRUE(events_.wait(Event::SUBSCRIBE, marker, i));
            if (marker.get_value("TOPIC") == "MARKER|" || marker.type() != Event::SUBSCRIBE) {
                break;
            }
        }
        return ended;
    }
    // The UNSUBSCRIBE events with code 16 so far.
    size_t ended_events() {
        size_t ended = 0;
        for (const Event& event : events_.all()) {
            ended += event.type() == Event::UNSUBSCRIBE &&
                     event.error().code() == Error::UNSOLICITED_UNSUBSCRIBE_RESPONSE;
        }
        return ended;
    }
    // Every topic the predicate names delivers its update, and none other.
    void expect_delivering(const std::function<bool(const std::string& topic)>& wanted) {
        received_.by_source.clear();
        const uint64_t published = server().published();
        server().publish({}, 1, 20000);
        size_t expected = 0;
        for (size_t i = 0; i < kTopics; ++i) {
            expected += wanted(instrument(i));
        }
        std::set<std::string> delivering;
        EXPECT_TRUE(dispatch_until([&] {
            for (const auto& topic : received_.of(QXConsumer::MARKET_DATA)) {
                delivering.insert(topic.first);
            }
            return delivering.size() >= expected && server().published() >= published + kTopics;
        })) << delivering.size()
            << " of " << expected << " topics delivered";
        // What the server published last has come: nothing else is on its way.
        engine_->collector->dispatch(200);
        for (const auto& topic : received_.of(QXConsumer::MARKET_DATA)) {
            EXPECT_TRUE(wanted(topic.first)) << topic.first << " delivers";
        }
    }
};

// The server ends part of what a recovery restored, and the control connection drops during the
// resubscriptions: the recovery restores those again, so that after its event without error every
// topic is subscribed and delivering, and no event said that one had ended.
TEST_F(ServerEndsSubscriptionsTest, WhatItEndsDuringARecoveryIsRestoredAgain) {
    // The last resubscription's grant waits, so that the recovery is still under way when the
    // server ends what it restored before.
    const std::string last = instrument(kTopics - 1);
    server().set_topic_reply(last, Reply::with(Reply::HOLD), 1);
    const size_t changes = events_.count(Event::CONNECTION_CHANGED);
    server().force_disconnect(connection_id(), "maintenance");
    ASSERT_TRUE(wait_change("0", changes));
    ASSERT_TRUE(wait_change("1", changes));
    ASSERT_TRUE(LogLines::instance().wait_for("Subscribed to '", 2 * kTopics - 1));
    const std::set<std::string> ended = end_every_tenth();
    // Those are subscribed again; the resubscription still waiting for its grant then fails with
    // the drop and goes again.
    ASSERT_TRUE(LogLines::instance().wait_for("Subscribed to '", 2 * kTopics - 1 + ended.size()));
    drop_control_connection();

    Event recovered;
    ASSERT_TRUE(events_.wait(Event::CONNECTION_RECOVERY, recovered));
    EXPECT_EQ(recovered.error(), Error::NoError);
    EXPECT_EQ(ended_events(), 0u);
    drain();
    for (size_t i = 0; i < kTopics; ++i) {
        EXPECT_TRUE(engine_->subscriptions.contains(instrument(i))) << instrument(i);
    }
    expect_delivering([](const std::string&) { return true; });
    // Each ended topic was sent once more, and so was the one the drop cut off.
    EXPECT_EQ(ended.size(), (kTopics + 9) / 10);
    EXPECT_EQ(LogLines::instance().count(": the server ended its subscription during the recovery"),
              ended.size());
    EXPECT_EQ(LogLines::instance().count("Send subscribe request again for " + last +
                                         ": the control connection dropped"),
              1u);
    EXPECT_EQ(server().count_requests(connection_id(), "subscribe_request"),
              kTopics + ended.size() + 1);
}

// Outside a recovery, a subscription the server ends is the session's no more: its event (code 16)
// finds it unsubscribed, its data stops, a later recovery does not restore it, and the
// application may subscribe it again at once.
TEST_F(ServerEndsSubscriptionsTest, WhatItEndsOutsideARecoveryIsToldAndNotRestored) {
    struct Seen {
        QXConsumerImpl* engine = nullptr;
        std::mutex mutex;
        std::vector<std::string> subscribed;  // topics of code-16 events still subscribed then
        static void on_event(const Event& event, void* closure) {
            auto* self = static_cast<Seen*>(closure);
            if (event.type() == Event::UNSUBSCRIBE &&
                self->engine->subscriptions.contains(event.get_value("TOPIC"))) {
                std::lock_guard<std::mutex> lock(self->mutex);
                self->subscribed.push_back(event.get_value("TOPIC"));
            }
            EventLog::on_event(event, self->log);
        }
        EventLog* log = nullptr;
    } seen;
    seen.engine = engine_.get();
    seen.log = &events_;
    engine_->set_event_handler({&Seen::on_event, &seen});
    const std::set<std::string> ended = end_every_tenth();
    EXPECT_EQ(ended_events(), ended.size());
    for (const Event& event : events_.all()) {
        if (event.type() == Event::UNSUBSCRIBE) {
            EXPECT_EQ(event.error(),
                      Error(Error::UNSOLICITED_UNSUBSCRIBE_RESPONSE,
                            "Received unsubscribe_response for " + event.get_value("TOPIC") +
                                ", but there is no pending request for that topic"));
            EXPECT_EQ(ended.count(event.get_value("TOPIC")), 1u) << event.get_value("TOPIC");
        }
    }
    {
        std::lock_guard<std::mutex> lock(seen.mutex);
        EXPECT_EQ(seen.subscribed, std::vector<std::string>{});
    }
    const auto not_ended = [&](const std::string& topic) { return ended.count(topic) == 0; };
    expect_delivering(not_ended);

    // A later recovery restores the others only.
    server().force_disconnect(connection_id(), "maintenance");
    Event recovered;
    ASSERT_TRUE(events_.wait(Event::CONNECTION_RECOVERY, recovered));
    EXPECT_EQ(recovered.error(), Error::NoError);
    drain();
    EXPECT_EQ(server().count_requests(connection_id(), "subscribe_request"),
              kTopics - ended.size());
    for (size_t i = 0; i < kTopics; ++i) {
        EXPECT_EQ(engine_->subscriptions.contains(instrument(i)), not_ended(instrument(i)))
            << instrument(i);
    }
    expect_delivering(not_ended);

    // Subscribed again, they deliver again.
    for (const std::string& topic : ended) {
        ASSERT_EQ(engine_->subscribe(topic, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME, false),
                  Error::NoError);
    }
    expect_delivering([](const std::string&) { return true; });
}

// The server ends a subscription it has granted but not confirmed: the SUBSCRIBE fails, its event
// saying so (no event of code 16 besides). A resubscription of a recovery's goes once more; ended
// again in the same pass, it is a failure of the recovery's, listed in its event, and the topic
// is not restored by a later one.
TEST_F(ServerEndsSubscriptionsTest, WhatItEndsBeforeConfirmingItFailsOrIsRestoredOnce) {
    const std::string topic = instrument(0);
    const Error ended(Error::EXTERNAL_ERROR, "Subscription to " + topic +
                                                 " was ended by the server before it confirmed it");
    // The one-time topics the server has granted for the topic to the connection, active.
    const auto granted = [&](const std::string& connection) {
        std::vector<std::string> found;
        for (const auto& subscription : server().subscriptions()) {
            if (subscription.topic == topic && subscription.active &&
                subscription.connection_id == connection) {
                found.push_back(subscription.one_time_topic);
            }
        }
        return found;
    };
    const auto upper = [](std::string text) {
        std::transform(text.begin(), text.end(), text.begin(), ::toupper);
        return text;
    };
    const size_t subscribes = events_.count(Event::SUBSCRIBE);
    server().set_reply(BroadcastServer::SUBSCRIBE_RESPONSE, Reply::with(Reply::HOLD));
    const std::string lost = upper(connection_id());
    server().force_disconnect(connection_id(), "maintenance");
    // The recovery's connection: every resubscription granted, and the topic's ended twice.
    std::string again;
    std::string first;
    ASSERT_TRUE(server().wait_for(
        [&] {
            for (const std::string& id : server().connections()) {
                if (id != lost && granted(id).size() == 1) {
                    again = id;
                    first = granted(id).front();
                    return true;
                }
            }
            return false;
        },
        std::chrono::seconds(30)));
    server().end_subscription(first);
    std::string second;
    ASSERT_TRUE(server().wait_for(
        [&] {
            const std::vector<std::string> now = granted(again);
            second = now.empty() ? std::string() : now.front();
            return !second.empty() && second != first;
        },
        std::chrono::seconds(30)));
    server().end_subscription(second);
    Event failed;
    ASSERT_TRUE(events_.wait(Event::SUBSCRIBE, failed, subscribes));
    EXPECT_EQ(failed.error(), ended);
    EXPECT_EQ(failed.get_value("TOPIC"), topic);
    server().set_reply(BroadcastServer::SUBSCRIBE_RESPONSE, Reply());
    server().release(BroadcastServer::SUBSCRIBE_RESPONSE);
    Event recovered;
    ASSERT_TRUE(events_.wait(Event::CONNECTION_RECOVERY, recovered));
    EXPECT_EQ(recovered.error().code(), Error::OPERATION_FAILED);
    EXPECT_NE(recovered.error().description().find(ended.description()), std::string::npos)
        << recovered.error().description();
    EXPECT_EQ(ended_events(), 0u);
    EXPECT_EQ(events_.count(Event::SUBSCRIBE), subscribes + 1);
    drain();
    EXPECT_FALSE(engine_->subscriptions.contains(topic));
    EXPECT_EQ(server().count_requests(connection_id(), "subscribe_request"), kTopics + 1);
    expect_delivering([&](const std::string& delivering) { return delivering != topic; });

    // Outside a recovery: the application's own subscribe fails alike, and a later recovery does
    // not restore the topic.
    server().set_reply(BroadcastServer::SUBSCRIBE_RESPONSE, Reply::with(Reply::HOLD));
    ASSERT_EQ(engine_->subscribe(topic, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME, true),
              Error::NoError);
    const std::string session = upper(connection_id());
    ASSERT_TRUE(server().wait_for([&] { return granted(session).size() == 1; }));
    server().end_subscription(granted(session).front());
    ASSERT_TRUE(events_.wait(Event::SUBSCRIBE, failed, subscribes + 1));
    EXPECT_EQ(failed.error(), ended);
    server().set_reply(BroadcastServer::SUBSCRIBE_RESPONSE, Reply());
    server().release(BroadcastServer::SUBSCRIBE_RESPONSE);
    drain();
    EXPECT_FALSE(engine_->subscriptions.contains(topic));
    EXPECT_EQ(ended_events(), 0u);
    server().force_disconnect(connection_id(), "maintenance");
    ASSERT_TRUE(events_.wait(Event::CONNECTION_RECOVERY, recovered, 1));
    EXPECT_EQ(recovered.error(), Error::NoError);
    drain();
    EXPECT_EQ(server().count_requests(connection_id(), "subscribe_request"), kTopics - 1);
    EXPECT_FALSE(engine_->subscriptions.contains(topic));
}

}  // namespace
}  // namespace Norvane::Quessel
