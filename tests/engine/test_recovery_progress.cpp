// Connection recovery of a universe against a server or an application that holds it back: a
// server that grants every resubscription and confirms none ends the recovery after one flight,
// a server that leaves a few unanswered but goes on answering the rest is not cut short, and an
// application that keeps more operations queued than the server answers leaves the recovery its
// share of the flight slots.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/EngineSessionSupport.h"
#include "support/SanitizerBuild.h"
#include "support/SubscribeOutcomes.h"

namespace Norvane::Quessel {
namespace {

using namespace engine_test_support;
using Reply = BroadcastServer::Reply;
using test_support::kSanitized;

const ::testing::Environment* const field_map_environment =
    ::testing::AddGlobalTestEnvironment(new FieldMapEnvironment);

// How many resubscriptions the server has at a time at most while nothing else is in flight.
constexpr size_t kFlight =
    QXConsumerImpl::kRequestsInFlight - QXConsumerImpl::kRequestsKeptForOperations;

std::string universe_topic(size_t i) {
    return "9|UNIVERSE|" + std::to_string(i) + "|";  // none a prefix of another
}

// Until done() holds; false when it does not within the guard.
bool eventually(const std::function<bool()>& done,
                std::chrono::seconds guard = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The application's own subscriptions, as their events come.
struct Flood {
    std::mutex mutex;
    std::condition_variable cv;
    size_t submitted = 0;
    size_t answered = 0;
    size_t failed = 0;
    std::string first_failure;
    static void on_event(const Event& event, void* closure) {
        auto* self = static_cast<Flood*>(closure);
        std::lock_guard<std::mutex> lock(self->mutex);
        ++self->answered;
        if (event.error() != Error::NoError && self->failed++ == 0) {
            self->first_failure = event.error().description();
        }
        self->cv.notify_all();
    }
};

class RecoveryProgressTest : public LiveSessionTest {
protected:
    void TearDown() override {
        engine_.reset();
        LiveSessionTest::TearDown();
    }

    // Logged in with the first `universe` topics subscribed, each answered ok; a failed recovery
    // step is retried at once.
    void start(size_t universe) {
        build();
        engine_->recoverer.set_wait_length([](int) { return std::chrono::milliseconds(0); });
        log_in();
        test_support::SubscribeOutcomes answers;
        for (size_t i = 0; i < universe; ++i) {
            ASSERT_EQ(engine_->subscribe(universe_topic(i), QXConsumer::NO_SNAPSHOT,
                                         QXConsumer::REAL_TIME, true, answers.handler()),
                      Error::NoError);
        }
        ASSERT_TRUE(answers.wait_for(universe, std::chrono::seconds(120)));
        ASSERT_EQ(answers.ok(), universe) << answers.first_failure();
        first_ = Command::to_upper(connection_id());
    }

    // The server forgets the session, which the engine then recovers.
    void lose() { server().force_disconnect(first_, "maintenance"); }

    // The session the recovery made, once it has logged in.
    std::string recovered_connection() {
        std::string id;
        EXPECT_TRUE(eventually([&] {
            if (!engine_->logged_in()) {
                return false;
            }
            id = Command::to_upper(connection_id());
            return id != first_;
        })) << "the recovery did not log in";
        return id;
    }

    Event recovery_event(size_t n = 0, std::chrono::seconds guard = std::chrono::seconds(60)) {
        Event event;
        EXPECT_TRUE(events_.wait(Event::CONNECTION_RECOVERY, event, n, guard))
            << "no CONNECTION_RECOVERY event";
        return event;
    }

    // The failed SUBSCRIBE events that reached the application's event callback.
    std::vector<Event> failed_subscribes() {
        std::vector<Event> failed;
        for (const Event& event : events_.all()) {
            if (event.type() == Event::SUBSCRIBE && event.error() != Error::NoError) {
                failed.push_back(event);
            }
        }
        return failed;
    }

    std::string first_;
    Flood flood_;  // its events come until the engine has gone
};

// The server grants every resubscription and confirms none. Once the first flight has timed out
// with none answered, what still waits is not sent: the server is sent one flight, each topic
// comes as its own SUBSCRIBE event (a time-out for those sent, code 7 saying why for the rest),
// CONNECTION_RECOVERY counts them all, none stays subscribed, none is restored later, and each may
// be subscribed again at once.
TEST_F(RecoveryProgressTest, AServerThatGrantsButNeverConfirmsIsSentOneFlight) {
    const size_t universe = kSanitized ? 1200 : 2000;
    start(universe);
    set_timeout(2);
    server().set_reply(BroadcastServer::SUBSCRIBE_RESPONSE, Reply::with(Reply::SILENCE));
    lose();
    const std::string second = recovered_connection();
    const Event recovered = recovery_event(0, std::chrono::seconds(120));

    ASSERT_EQ(recovered.error().code(), Error::OPERATION_FAILED) << recovered.error().description();
    const std::string& text = recovered.error().description();
    EXPECT_EQ(text.rfind(ConnectionRecoverer::kPartialRecovery, 0), 0u) << text;
    EXPECT_NE(text.find(" " + std::to_string(universe) + " in all"), std::string::npos) << text;

    const size_t sent = server().count_requests(second, "subscribe_request");
    EXPECT_GE(sent, kFlight);
    EXPECT_LE(sent, 2 * kFlight) << "the recovery went on sending to a server that confirmed none";
    drain();
    std::map<std::string, size_t> told;
    size_t timed_out = 0;
    size_t not_sent = 0;
    for (const Event& event : failed_subscribes()) {
        ++told[event.get_value("TOPIC")];
        if (event.error().code() == Error::TIMEOUT) {
            ++timed_out;
        } else {
            ++not_sent;
            EXPECT_EQ(event.error().code(), Error::OPERATION_FAILED) << event.error().description();
            EXPECT_EQ(
                event.error().description().rfind("Not sent: the server answered none of ", 0), 0u)
                << event.error().description();
        }
    }
    EXPECT_EQ(told.size(), universe);
    for (size_t i = 0; i < universe; ++i) {
        EXPECT_EQ(told[universe_topic(i)], 1u) << universe_topic(i);
        ASSERT_FALSE(engine_->subscriptions.contains(universe_topic(i))) << universe_topic(i);
    }
    EXPECT_EQ(timed_out, sent);
    EXPECT_EQ(not_sent, universe - sent);
    EXPECT_EQ(engine_->commands.in_flight(), 0u);

    // Forgotten: the next recovery restores none of them, and each may be subscribed again.
    server().set_reply(BroadcastServer::SUBSCRIBE_RESPONSE, Reply());
    first_ = second;
    lose();
    const std::string third = recovered_connection();
    EXPECT_EQ(recovery_event(1).error(), Error::NoError);
    EXPECT_EQ(server().count_requests(third, "subscribe_request"), 0u);
    for (const size_t i : {size_t{0}, universe - 1}) {
        EXPECT_EQ(engine_->subscribe(universe_topic(i), QXConsumer::NO_SNAPSHOT,
                                     QXConsumer::REAL_TIME, false),
                  Error::NoError);
    }
    EXPECT_EQ(events_.count(Event::CONNECTION_RECOVERY), 2u);
}

// A server that answers in bursts (a loaded one) and never answers a few of the topics: those
// time out one by one while the server goes on answering the others, which the recovery goes on
// sending. Only they are reported failed; every other topic is restored.
TEST_F(RecoveryProgressTest, AServerThatGoesOnAnsweringIsNotCutShort) {
    const size_t universe = kSanitized ? 1500 : 2500;
    start(universe);
    // Long enough that each answered resubscription comes well within it, however slow the build.
    set_timeout(kSanitized ? 4 : 2);
    std::set<std::string> silent;
    for (size_t i = 0; i < universe; i += 50) {
        silent.insert(universe_topic(i));
        server().set_topic_reply(universe_topic(i), Reply::with(Reply::SILENCE), 1);
    }
    server().set_reply(BroadcastServer::SUBSCRIBE_PERMISSION, Reply::with(Reply::HOLD));
    std::atomic<bool> releasing{true};
    std::thread releaser([&] {
        while (releasing) {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            server().release(BroadcastServer::SUBSCRIBE_PERMISSION);
        }
    });
    lose();
    const std::string second = recovered_connection();
    const Event recovered = recovery_event(0, std::chrono::seconds(120));
    releasing = false;
    releaser.join();
    server().set_reply(BroadcastServer::SUBSCRIBE_PERMISSION, Reply());
    server().release(BroadcastServer::SUBSCRIBE_PERMISSION);

    ASSERT_EQ(recovered.error().code(), Error::OPERATION_FAILED) << recovered.error().description();
    EXPECT_NE(recovered.error().description().find(" " + std::to_string(silent.size()) + " in all"),
              std::string::npos)
        << recovered.error().description();
    EXPECT_EQ(server().count_requests(second, "subscribe_request"), universe);
    drain();
    std::set<std::string> failed;
    for (const Event& event : failed_subscribes()) {
        EXPECT_EQ(event.error().code(), Error::TIMEOUT) << event.error().description();
        failed.insert(event.get_value("TOPIC"));
    }
    EXPECT_EQ(failed, silent);
    for (size_t i = 0; i < universe; ++i) {
        const std::string topic = universe_topic(i);
        ASSERT_EQ(engine_->subscriptions.contains(topic), silent.count(topic) == 0) << topic;
    }
}

// The application keeps more subscriptions queued than the server answers while the recovery
// restores its universe, as a feed handler that subscribes its own universe again at CONNECTED
// "1" does. The recovery still moves (its resubscriptions keep their share of the flight slots)
// and ends without error with every topic restored, while the application's calls are answered.
TEST_F(RecoveryProgressTest, AnApplicationThatFloodsTheQueueLeavesTheRecoveryItsShare) {
    const size_t universe = kSanitized ? 1000 : 2000;
    start(universe);
    Flood& flood = flood_;
    // More than every flight slot holds: the operations' lane is never empty.
    const size_t outstanding = QXConsumerImpl::kRequestsInFlight + 200;
    std::atomic<bool> flooding{true};
    lose();
    const std::string second = recovered_connection();
    std::thread application([&] {
        for (size_t k = 0; flooding; ++k) {
            {
                std::unique_lock<std::mutex> lock(flood.mutex);
                flood.cv.wait_for(lock, std::chrono::milliseconds(50), [&] {
                    return flood.submitted - flood.answered < outstanding || !flooding;
                });
                if (flood.submitted - flood.answered >= outstanding) {
                    continue;
                }
                ++flood.submitted;
            }
            engine_->subscribe("9|APPLICATION|" + std::to_string(k) + "|", QXConsumer::NO_SNAPSHOT,
                               QXConsumer::REAL_TIME, true, EventHandler{&Flood::on_event, &flood});
        }
    });
    const Event recovered = recovery_event(0, std::chrono::seconds(90));
    size_t offered = 0;
    {
        std::lock_guard<std::mutex> lock(flood.mutex);
        offered = flood.submitted;
    }
    flooding = false;
    flood.cv.notify_all();
    application.join();

    EXPECT_EQ(recovered.error(), Error::NoError);
    EXPECT_GT(offered, QXConsumerImpl::kRequestsInFlight);
    EXPECT_TRUE(failed_subscribes().empty());
    for (size_t i = 0; i < universe; ++i) {
        ASSERT_TRUE(engine_->subscriptions.contains(universe_topic(i))) << universe_topic(i);
    }
    std::unique_lock<std::mutex> lock(flood.mutex);
    ASSERT_TRUE(flood.cv.wait_for(lock, std::chrono::seconds(60),
                                  [&] { return flood.answered == flood.submitted; }));
    EXPECT_EQ(flood.failed, 0u) << flood.first_failure;
}

}  // namespace
}  // namespace Norvane::Quessel
