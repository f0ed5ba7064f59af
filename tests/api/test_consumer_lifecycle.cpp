// The public QXConsumer's life against the test servers: heartbeats only while logged in, a
// silent server closing the session, and destruction in every state of a session.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Error.h"
#include "Event.h"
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

// Destroying the consumer drops every event still queued, so an application that wants the
// events of its operations waits for disconnect_async's DISCONNECT event first: the events of the
// operations called before it all come ahead of it, the SUBSCRIBE events of the subscriptions
// that the disconnect cut short included.
TEST_F(ConsumerSessionTest, EventsOfOperationsBeforeADisconnectComeAheadOfItsEvent) {
    build();
    log_in();
    server().set_reply(BroadcastServer::SUBSCRIBE_PERMISSION,
                       BroadcastServer::Reply::with(BroadcastServer::Reply::HOLD));
    const std::vector<std::string> topics = {"7|EQ|GB|", "7|EQ|US|", "8|FX|"};
    for (const std::string& topic : topics) {
        consumer_->subscribe_async(topic, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME);
    }
    const std::string id = connection_id();
    ASSERT_TRUE(server().wait_for(
        [&] { return server().count_requests(id, "subscribe_request") == topics.size(); }));
    consumer_->disconnect_async();
    Event disconnected;
    ASSERT_TRUE(events_.wait_type(Event::DISCONNECT, disconnected));
    consumer_.reset();

    EXPECT_EQ(disconnected.error(), Error::NoError);
    std::vector<std::string> cut_short;
    for (const auto& received : events_.events()) {
        if (received.event.type() == Event::DISCONNECT) {
            break;
        }
        if (received.event.type() == Event::SUBSCRIBE) {
            EXPECT_EQ(received.event.error(), Error(Error::OPERATION_FAILED, "Connection closed"));
            cut_short.push_back(received.event.get_value("TOPIC"));
        }
    }
    std::sort(cut_short.begin(), cut_short.end());
    EXPECT_EQ(cut_short, topics);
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

// A data callback destroys its consumer while an unregister_callback of that callback waits for
// the very call that runs the destruction: made by the event callback, on the UNSUBSCRIBE event
// that the data callback's unsubscribe_async brought, or by another application thread. Nothing
// may wait in a circle: the destruction returns, and so does every unregister_callback that was
// waiting. The destruction runs on a thread that the data callback waits for with a deadline, so
// that a circle fails the test (and then unwinds once the callback gives up) instead of hanging it.
class DestroyWhileUnregistering {
public:
    enum class From { EVENT_CALLBACK, ANOTHER_THREAD };
    static constexpr const char* kPrefix = "7|";

    DestroyWhileUnregistering(From from, std::unique_ptr<QXConsumer>* owner)
        : from_(from), owner_(owner), consumer_(owner->get()) {}
    ~DestroyWhileUnregistering() { join(); }
    DestroyWhileUnregistering(const DestroyWhileUnregistering&) = delete;
    DestroyWhileUnregistering& operator=(const DestroyWhileUnregistering&) = delete;

    static void on_data(const std::string&, MD::MD_Message&, void* closure) {
        static_cast<DestroyWhileUnregistering*>(closure)->called();
    }
    static void on_event(const Event& event, void* closure) {
        auto* self = static_cast<DestroyWhileUnregistering*>(closure);
        if (self->from_ == From::EVENT_CALLBACK && event.type() == Event::UNSUBSCRIBE) {
            self->unregister();
        }
    }

    void join() {
        for (std::thread* t : {&remover_, &destroyer_}) {
            if (t->joinable()) {
                t->join();
            }
        }
    }
    // The dispatching thread's; the failures are read once the callback and join() returned.
    int calls() const { return calls_; }
    const std::vector<std::string>& failures() const { return failures_; }
    Error unregistered() {
        std::lock_guard<std::mutex> lock(mutex_);
        return unregistered_;
    }

private:
    void unregister() {
        const Error result = consumer_->unregister_callback(kPrefix);
        std::lock_guard<std::mutex> lock(mutex_);
        unregistered_ = result;
        unregister_returned_ = true;
        cv_.notify_all();
    }

    // The first call sets the circle up; later ones are only counted.
    void called() {
        if (calls_++ != 0) {
            return;
        }
        if (from_ == From::EVENT_CALLBACK) {
            consumer_->unsubscribe_async(kPrefix);
        } else {
            remover_ = std::thread([this] { unregister(); });
        }
        // The registration goes first, then its unregister_callback waits for this call.
        const auto deadline = std::chrono::steady_clock::now() + consumer_test_support::kGuard;
        uint64_t socket = 0;
        while (consumer_->get_notify_socket(kPrefix, socket).code() != Error::NOT_FOUND) {
            if (std::chrono::steady_clock::now() > deadline) {
                failures_.push_back("the callback was never unregistered");
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        destroyer_ = std::thread([this] {
            owner_->reset();
            std::lock_guard<std::mutex> lock(mutex_);
            destroyed_ = true;
            cv_.notify_all();
        });
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, consumer_test_support::kGuard, [&] { return destroyed_; })) {
            failures_.push_back(
                "the destruction waits for the unregister_callback that waits "
                "for this callback");
            return;
        }
        if (!cv_.wait_for(lock, consumer_test_support::kGuard,
                          [&] { return unregister_returned_; })) {
            failures_.push_back("unregister_callback still waits after the consumer was destroyed");
        }
    }

    const From from_;
    std::unique_ptr<QXConsumer>* const owner_;
    QXConsumer* const consumer_;
    std::thread remover_;
    std::thread destroyer_;
    int calls_ = 0;                      // the dispatching thread's
    std::vector<std::string> failures_;  // the dispatching thread's
    std::mutex mutex_;
    std::condition_variable cv_;
    bool destroyed_ = false;
    bool unregister_returned_ = false;
    Error unregistered_{Error::UNKNOWN_REQUEST, "not returned"};
};

TEST_F(ConsumerSessionTest, DestroyedInADataCallbackThatAnUnregisterWaitsFor) {
    using From = DestroyWhileUnregistering::From;
    struct Case {
        const char* name;
        From from;
    };
    for (const Case& c : {Case{"unregistered by the event callback", From::EVENT_CALLBACK},
                          Case{"unregistered by another thread", From::ANOTHER_THREAD}}) {
        SCOPED_TRACE(c.name);
        consumer_.reset();
        env_.reset();
        const int before = thread_count();
        env_ = std::make_unique<TestServers::LiveEnvironment>();
        env_->auth().trust_test_ca();
        build();
        log_in();
        DestroyWhileUnregistering circle(c.from, &consumer_);
        consumer_->event_cb(&DestroyWhileUnregistering::on_event, &circle);
        uint64_t socket = 0;
        ASSERT_EQ(
            consumer_->register_callback(DestroyWhileUnregistering::kPrefix,
                                         &DestroyWhileUnregistering::on_data, &circle, socket),
            Error::NoError);
        ASSERT_EQ(consumer_->subscribe(DestroyWhileUnregistering::kPrefix, QXConsumer::NO_SNAPSHOT,
                                       QXConsumer::REAL_TIME),
                  Error::NoError);
        server().publish({DestroyWhileUnregistering::kPrefix}, 200);
        // Served until the callback has run, which destroys the consumer (or gave up).
        QXConsumer* const consumer = consumer_.get();
        const auto deadline = std::chrono::steady_clock::now() + consumer_test_support::kGuard;
        while (circle.calls() == 0 && std::chrono::steady_clock::now() < deadline) {
            EXPECT_EQ(consumer->dispatch(20), Error::NoError);
        }
        circle.join();
        EXPECT_EQ(circle.failures(), std::vector<std::string>{});
        EXPECT_EQ(circle.calls(), 1);
        EXPECT_EQ(circle.unregistered(), Error::NoError);
        EXPECT_FALSE(consumer_);
        consumer_.reset();
        env_.reset();
        EXPECT_EQ(settled_thread_count(before), before);
    }
}

// A one-time-password service that is silent, or whose answer stops after its status line, must
// not hold the socket thread (and so the destructor or a disconnect queued behind the
// AUTHENTICATE) for its attempts of 10-second steps: both end the authentication in flight, which
// fails with code 7, and no further attempt starts. A disconnect that ends an authentication so
// has stopped something, and answers 0; one made later, with nothing to close or stop, answers 8.
// When the status line had said 200 or 401, the service judged the code and the counter file
// moved on: the AUTHENTICATE event's error (or, at the destruction, which delivers no event, the
// socket thread's line) and a line of the login say what the status judged and where the counter
// file stands.
TEST_F(ConsumerSessionTest, DestructionAndDisconnectEndAnAuthenticationInFlight) {
    const std::string moved_on = " the code of counter 0, so the counter file moved on to 1";
    const struct {
        const char* name;
        HttpAction answer;
        std::string judged;  // what follows the stop's reason
    } answers[] = {
        {"no answer", HttpAction::misbehave(HttpAction::SILENCE), ""},
        {"a 200 status line", HttpAction::service_answer(HttpAction::STATUS_LINE_ONLY),
         "; the answer's status was 200 (OK): the OTP service took" + moved_on},
        {"a 401 status line",
         HttpAction::shaped(HttpAction::STATUS_LINE_ONLY, HttpAction::respond(401)),
         "; the answer's status was 401 (Unauthorized): the OTP service refused" + moved_on},
    };
    for (const auto& answer : answers) {
        for (const bool destroyed : {false, true}) {
            SCOPED_TRACE(std::string(answer.name) + (destroyed ? ", destroyed" : ", disconnected"));
            consumer_.reset();
            env_.reset();
            events_.clear();
            LogRecorder::instance().clear();
            env_ = std::make_unique<TestServers::LiveEnvironment>();
            env_->auth().trust_test_ca();
            // Destruction: the same answer to every attempt, so that an unstopped login holds it
            // for 50 s. Disconnect: only to the first, so that the later authenticate finds the
            // service.
            for (int i = 0; i < (destroyed ? OtpAuthenticator::kAttempts : 1); ++i) {
                env_->auth().otp().push_action(answer.answer);
            }
            const std::string counter_file =
                dir_->path() + "/" + env_->auth().options().account.key_id + ".data";
            const auto counter_file_holds = [&](int counter) {
                std::ifstream in(counter_file, std::ios::binary);
                const std::string text((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
                return text == env_->auth().key_hex() + "\n" + std::to_string(counter);
            };
            build();
            authenticate_async();
            // Under way: the request is in, and a status line that judged the code moved the
            // counter file on.
            const auto under_way = [&] {
                return env_->auth().otp().requests() == 1 &&
                       (answer.judged.empty() || counter_file_holds(1));
            };
            const auto guard = std::chrono::steady_clock::now() + consumer_test_support::kGuard;
            while (!under_way() && std::chrono::steady_clock::now() < guard) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            ASSERT_TRUE(under_way());

            const auto started = std::chrono::steady_clock::now();
            if (destroyed) {
                consumer_.reset();
            } else {
                EXPECT_EQ(consumer_->disconnect(), Error::NoError);
            }
            // A hang check: without the stop one attempt alone holds it for 10 seconds.
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
            if (destroyed) {
                // Events still queued at the end are dropped: the socket thread's line tells.
                EXPECT_TRUE(LogRecorder::instance().contains(
                    "7 handling AUTHENTICATE: Consumer is shutting down" + answer.judged));
            } else {
                Event authenticated;
                ASSERT_TRUE(events_.wait_type(Event::AUTHENTICATE, authenticated));
                EXPECT_EQ(authenticated.error(),
                          Error(Error::OPERATION_FAILED,
                                "Authentication was cancelled by disconnect" + answer.judged));
                EXPECT_FALSE(consumer_->authenticated());
            }
            if (!answer.judged.empty()) {
                EXPECT_TRUE(
                    LogRecorder::instance().contains("OTP authentication stopped" + answer.judged));
            }
            EXPECT_TRUE(counter_file_holds(answer.judged.empty() ? 0 : 1));
            EXPECT_EQ(env_->auth().otp().requests(), 1u);
            EXPECT_FALSE(LogRecorder::instance().contains("Attempt #"));
            if (!destroyed) {
                // A later authenticate is the application's wish again: the stop is over.
                EXPECT_EQ(authenticate(), Error::NoError);
                // With nothing to close or stop, disconnect says so.
                EXPECT_EQ(consumer_->disconnect(), Error(Error::INVALID, "Already disconnected"));
            }
        }
    }
}

}  // namespace
}  // namespace Norvane::Quessel
