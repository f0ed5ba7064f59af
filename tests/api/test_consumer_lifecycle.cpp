// The public QXConsumer's life against the test servers: heartbeats only while logged in, a
// silent server closing the session, and destruction in every state of a session.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Error.h"
#include "QXConsumer.h"
#include "otp/OtpAuthenticator.h"
#include "support/ConsumerTestSupport.h"
#include "support/EngineSessionSupport.h"
#include "support/ThreadCount.h"

namespace Norvane::Quessel {
namespace {

using consumer_test_support::ConsumerSessionTest;
using consumer_test_support::LogRecorder;
using TestServers::BroadcastServer;
using TestServers::HttpAction;
using thread_count_support::settled_thread_count;
using thread_count_support::thread_count;

const ::testing::Environment* const field_map =
    ::testing::AddGlobalTestEnvironment(new engine_test_support::FieldMapEnvironment);

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// With an interval of 1 second, heartbeats reach the server while the session is logged in,
// and none before the log-in or after the disconnection (each checked over two intervals).
TEST_F(ConsumerSessionTest, HeartbeatsOnlyWhileLoggedIn) {
    build();
    consumer_->heartbeat_interval_sec(1);
    ASSERT_EQ(authenticate(), Error::NoError);
    ASSERT_EQ(consumer_->connect(), Error::NoError);
    const auto none_beyond = [&](size_t count) {
        return !server().wait_for(
            [&] {
                for (const std::string& id : server().connections()) {
                    if (server().count_requests(id, "heartbeat") > count) {
                        return true;
                    }
                }
                return false;
            },
            std::chrono::milliseconds(2200));
    };
    EXPECT_TRUE(none_beyond(0));

    ASSERT_EQ(consumer_->log_in(false), Error::NoError);
    const std::string id = connection_id();
    ASSERT_TRUE(server().wait_for([&] { return server().count_requests(id, "heartbeat") >= 2; }));
    // Heartbeats come after the log-in request.
    const auto requests = server().requests(id);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].type, "login_request");

    ASSERT_EQ(consumer_->disconnect(), Error::NoError);
    EXPECT_TRUE(none_beyond(server().count_requests(id, "heartbeat")));
}

// A server that stays silent for the heartbeat time-out (2 seconds here) closes the session,
// with the error line that names the connection and the times; recovery then opens a new one.
TEST_F(ConsumerSessionTest, SilentServerClosesTheSession) {
    build();
    consumer_->heartbeat_interval_sec(1);
    consumer_->heartbeat_timeout_sec(2);
    ASSERT_EQ(consumer_->heartbeat_timeout_sec(), 2u);
    log_in();
    const std::string id = connection_id();
    server().set_silent(id, true);
    const std::string line = "Unable to receive messages on the control channel for at least ";
    ASSERT_TRUE(LogRecorder::instance().wait_for(line));
    const std::string logged = LogRecorder::instance().lines_with(line)[0];
    // The connection id is a secret of the session: the line shows only its beginning.
    EXPECT_EQ(logged.find("[" + lower(id).substr(0, 8)), 0u) << logged;
    EXPECT_EQ(logged.find(lower(id)), std::string::npos) << logged;
    EXPECT_NE(logged.find("] " + line), std::string::npos) << logged;
    EXPECT_NE(logged.find(" seconds, last message was received at "), std::string::npos);
    EXPECT_NE(logged.find(" and the current time is "), std::string::npos);
    ASSERT_TRUE(LogRecorder::instance().wait_for("Connection closed"));
    Event recovered;
    ASSERT_TRUE(events_.wait_type(Event::CONNECTION_RECOVERY, recovered));
    EXPECT_EQ(recovered.error(), Error::NoError);
    EXPECT_TRUE(consumer_->logged_in());
    EXPECT_EQ(server().connections().size(), 2u);  // the recovered session is a new connection
}

// Destruction returns and ends every thread in each state of a session; the sanitizer builds
// check that nothing leaks.
TEST_F(ConsumerSessionTest, DestroyedInEveryState) {
    const std::string topic = "7|EQ|GB|";
    struct Case {
        const char* name;
        std::function<void()> reach;
    };
    const std::vector<Case> cases = {
        {"new", [] {}},
        {"authenticated", [&] { ASSERT_EQ(authenticate(), Error::NoError); }},
        {"connected",
         [&] {
             ASSERT_EQ(authenticate(), Error::NoError);
             ASSERT_EQ(consumer_->connect(), Error::NoError);
         }},
        {"logged in", [&] { log_in(); }},
        {"snapshot pending",
         [&] {
             log_in();
             BroadcastServer::StreamEnd withheld;
             withheld.kind = BroadcastServer::StreamEnd::WITHHOLD;
             server().set_stream_end(BroadcastServer::SUBSCRIPTION_SNAPSHOT, withheld);
             ASSERT_EQ(consumer_->subscribe(topic, QXConsumer::SNAPSHOT, QXConsumer::REAL_TIME),
                       Error::NoError);
         }},
        {"server silent with a command waiting",
         [&] {
             log_in();
             server().set_silent(connection_id(), true);
             consumer_->subscribe_async(topic, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME);
             ASSERT_TRUE(server().wait_for([&] {
                 return server().count_requests(connection_id(), "subscribe_request") == 1;
             }));
         }},
        {"server gone",
         [&] {
             log_in();
             env_.reset();
         }},
        {"after disconnect",
         [&] {
             log_in();
             ASSERT_EQ(consumer_->disconnect(), Error::NoError);
         }},
        {"messages not dispatched",
         [&] {
             log_in();
             ASSERT_EQ(consumer_->subscribe(topic, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME),
                       Error::NoError);
             server().publish({topic}, 500);
             pollfd item{static_cast<int>(market_socket_), POLLIN, 0};
             ASSERT_EQ(poll(&item, 1, 20000), 1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        consumer_.reset();
        env_.reset();
        const int before = thread_count();
        env_ = std::make_unique<TestServers::LiveEnvironment>();
        env_->auth().trust_test_ca();
        build(2);
        c.reach();
        consumer_.reset();
        env_.reset();
        EXPECT_EQ(settled_thread_count(before), before);
    }
}

// Tearing the consumer down from its own event callback (on a DISCONNECT event, say) stops it at
// once: the destructor returns on the event thread, and every thread of the consumer ends. The
// sanitizer builds check that nothing is used after it was destroyed.
TEST_F(ConsumerSessionTest, DestroyedFromItsOwnEventCallback) {
    const std::string topic = "7|EQ|GB|";
    struct Case {
        const char* name;
        std::function<void()> reach;
        Event::EventType on;
        std::function<void()> trigger;
    };
    const std::vector<Case> cases = {
        {"new, on its refused DISCONNECT", [] {}, Event::DISCONNECT,
         [&] { consumer_->disconnect_async(); }},
        {"subscribed, on its DISCONNECT",
         [&] {
             log_in();
             ASSERT_EQ(consumer_->subscribe(topic, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME),
                       Error::NoError);
         },
         Event::DISCONNECT, [&] { consumer_->disconnect_async(); }},
        {"logged in, on a SUBSCRIBE", [&] { log_in(); }, Event::SUBSCRIBE,
         [&] {
             consumer_->subscribe_async(topic, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME);
         }},
    };
    // The callback destroys the consumer on the event type, once the test's own call into the
    // consumer has returned.
    struct Teardown {
        Teardown(std::unique_ptr<QXConsumer>* owner, Event::EventType type)
            : consumer(owner), on(type) {}

        std::unique_ptr<QXConsumer>* consumer;
        Event::EventType on;
        std::mutex mutex;
        std::condition_variable cv;
        bool armed = false;
        bool destroyed = false;

        static void on_event(const Event& event, void* closure) {
            auto* self = static_cast<Teardown*>(closure);
            if (event.type() != self->on) {
                return;
            }
            {
                std::unique_lock<std::mutex> lock(self->mutex);
                if (!self->cv.wait_for(lock, consumer_test_support::kGuard,
                                       [&] { return self->armed; })) {
                    return;
                }
            }
            self->consumer->reset();
            std::lock_guard<std::mutex> lock(self->mutex);
            self->destroyed = true;
            self->cv.notify_all();
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        consumer_.reset();
        env_.reset();
        const int before = thread_count();
        env_ = std::make_unique<TestServers::LiveEnvironment>();
        env_->auth().trust_test_ca();
        build();
        c.reach();
        Teardown teardown(&consumer_, c.on);
        consumer_->event_cb(&Teardown::on_event, &teardown);
        c.trigger();
        std::unique_lock<std::mutex> lock(teardown.mutex);
        teardown.armed = true;
        teardown.cv.notify_all();
        ASSERT_TRUE(teardown.cv.wait_for(lock, consumer_test_support::kGuard,
                                         [&] { return teardown.destroyed; }));
        lock.unlock();
        EXPECT_FALSE(consumer_);
        env_.reset();
        EXPECT_EQ(settled_thread_count(before), before);
    }
}

// A silent one-time-password service must not hold the socket thread (and so the destructor or a
// disconnect queued behind the AUTHENTICATE) for its attempts of 10-second steps: both end the
// authentication in flight, which fails with code 7, and no further attempt starts.
TEST_F(ConsumerSessionTest, DestructionAndDisconnectEndAnAuthenticationInFlight) {
    for (const bool destroyed : {false, true}) {
        SCOPED_TRACE(destroyed ? "destroyed" : "disconnected");
        consumer_.reset();
        env_.reset();
        events_.clear();
        LogRecorder::instance().clear();
        env_ = std::make_unique<TestServers::LiveEnvironment>();
        env_->auth().trust_test_ca();
        // Destruction: silent for every attempt, so that an unstopped login holds it for
        // 50 s. Disconnect: only the first, so that the later authenticate finds the service.
        for (int i = 0; i < (destroyed ? OtpAuthenticator::kAttempts : 1); ++i) {
            env_->auth().otp().push_action(HttpAction::misbehave(HttpAction::SILENCE));
        }
        build();
        authenticate_async();
        const auto guard = std::chrono::steady_clock::now() + consumer_test_support::kGuard;
        while (env_->auth().otp().requests() == 0 && std::chrono::steady_clock::now() < guard) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(env_->auth().otp().requests(), 1u);

        const auto started = std::chrono::steady_clock::now();
        if (destroyed) {
            consumer_.reset();
        } else {
            EXPECT_EQ(consumer_->disconnect(), Error(Error::INVALID, "Already disconnected"));
        }
        // A hang check: without the stop a silent attempt alone holds it for 10 seconds.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
        if (destroyed) {
            // Events still queued at the end are dropped: the socket thread's line tells.
            EXPECT_TRUE(LogRecorder::instance().contains(
                "7 handling AUTHENTICATE: Consumer is shutting down"));
        } else {
            Event authenticated;
            ASSERT_TRUE(events_.wait_type(Event::AUTHENTICATE, authenticated));
            EXPECT_EQ(authenticated.error(),
                      Error(Error::OPERATION_FAILED, "Authentication was cancelled by disconnect"));
            EXPECT_FALSE(consumer_->authenticated());
        }
        EXPECT_EQ(env_->auth().otp().requests(), 1u);
        EXPECT_FALSE(LogRecorder::instance().contains("Attempt #"));
        if (!destroyed) {
            // A later authenticate is the application's wish again: the stop is over.
            EXPECT_EQ(authenticate(), Error::NoError);
        }
    }
}

}  // namespace
}  // namespace Norvane::Quessel
