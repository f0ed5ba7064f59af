// The control channel's connection drops under a session with requests in flight, and libzmq
// connects it again by itself (as after a transport heartbeat's time-out): the server keeps the
// session, but what was on its way over the old connection may be lost. Every request that waited
// for the server's answer is told at once, with a text that names the dropped connection, and is
// not sent again; the session goes on.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/EngineSessionSupport.h"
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

}  // namespace
}  // namespace Norvane::Quessel
