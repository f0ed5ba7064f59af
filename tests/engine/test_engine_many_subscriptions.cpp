// A session that queues thousands of subscriptions at once, against the test servers: the
// server's answers are taken as they come, whatever is still queued, and the server has a bounded
// number of requests to answer at a time.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/EngineSessionSupport.h"
#include "support/SanitizerBuild.h"
#include "support/SubscribeOutcomes.h"

namespace Norvane::Quessel {
namespace {

using namespace engine_test_support;
using Reply = BroadcastServer::Reply;

const ::testing::Environment* const field_map_environment =
    ::testing::AddGlobalTestEnvironment(new FieldMapEnvironment);

#ifdef NVQQX_TEST_SANITIZER
constexpr size_t kUniverse = 1500;
#else
constexpr size_t kUniverse = 4000;
#endif

std::string universe_topic(size_t i) {
    return "9|UNIVERSE|" + std::to_string(i) + "|";  // none a prefix of another
}

// Until done() holds; false when it does not within the guard.
bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

using ManySubscriptionsTest = LiveSessionTest;

// A whole universe queued at once, while the server holds its confirmations: the server is sent
// the engine's bound of requests and no more, their grants are taken as they come although the
// rest still wait in the queue, and once the confirmations come every subscription is answered.
TEST_F(ManySubscriptionsTest, TheServerHasABoundedNumberToAnswerAndItsAnswersAreTakenAtOnce) {
    build();
    log_in();
    const size_t bound = QXConsumerImpl::kRequestsInFlight;
    const size_t universe = bound + kUniverse;
    server().set_reply(BroadcastServer::SUBSCRIBE_RESPONSE, Reply::with(Reply::HOLD));
    test_support::SubscribeOutcomes answers;
    for (size_t i = 0; i < universe; ++i) {
        ASSERT_EQ(engine_->subscribe(universe_topic(i), QXConsumer::NO_SNAPSHOT,
                                     QXConsumer::REAL_TIME, true, answers.handler()),
                  Error::NoError);
    }
    // Every request sent has its grant recorded, while the others wait their turn.
    ASSERT_TRUE(
        eventually([&] { return engine_->subscriptions.get_subscriptions().size() >= bound; }));
    EXPECT_EQ(server().count_requests(connection_id(), "subscribe_request"), bound);
    EXPECT_EQ(engine_->subscriptions.get_subscriptions().size(), bound);
    EXPECT_EQ(engine_->commands.size(), universe - bound);
    EXPECT_EQ(answers.ok(), 0u);

    server().set_reply(BroadcastServer::SUBSCRIBE_RESPONSE, Reply());
    server().release(BroadcastServer::SUBSCRIBE_RESPONSE);
    ASSERT_TRUE(answers.wait_for(universe, std::chrono::seconds(120)))
        << answers.ok() << " answered";
    EXPECT_EQ(answers.ok(), universe);
    EXPECT_EQ(engine_->commands.in_flight(), 0u);
    EXPECT_EQ(server().count_requests(connection_id(), "subscribe_request"), universe);
    ASSERT_EQ(engine_->disconnect(false), Error::NoError);
}

// A disconnect goes ahead of every operation still queued, whatever the server holds: with a
// silent server holding the engine's bound of requests and more waiting their turn, disconnect
// (with a time-out far shorter than the server's silence) closes the session, and every
// subscribe called before it ends with "Connection closed", its event ahead of the disconnect's.
// None of them is sent in the next session.
TEST_F(ManySubscriptionsTest, ADisconnectGoesAheadOfWhatIsQueuedAndEndsIt) {
    for (const bool async : {false, true}) {
        SCOPED_TRACE(async ? "disconnect_async" : "disconnect");
        build();
        log_in();
        server().set_silent(connection_id(), true);
        set_timeout(5);
        const size_t bound = QXConsumerImpl::kRequestsInFlight;
        const size_t called = bound + 88;
        // SUBSCRIBE and DISCONNECT, with code and text, as their events come.
        struct Order {
            std::mutex mutex;
            std::vector<std::string> events;
            static void on_event(const Event& event, void* closure) {
                if (event.type() != Event::SUBSCRIBE && event.type() != Event::DISCONNECT) {
                    return;
                }
                auto* self = static_cast<Order*>(closure);
                std::lock_guard<std::mutex> lock(self->mutex);
                self->events.push_back(Event::to_string(event.type()) + " " +
                                       std::to_string(event.error().code()) + " " +
                                       event.error().description());
            }
        } order;
        engine_->set_event_handler({&Order::on_event, &order});
        for (size_t i = 0; i < called; ++i) {
            ASSERT_EQ(engine_->subscribe(universe_topic(i), QXConsumer::NO_SNAPSHOT,
                                         QXConsumer::REAL_TIME, true),
                      Error::NoError);
        }
        ASSERT_TRUE(eventually([&] { return engine_->commands.in_flight() == bound; }));
        ASSERT_EQ(engine_->commands.size(), called - bound);

        ASSERT_EQ(engine_->disconnect(async), Error::NoError);
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> lock(order.mutex);
            return order.events.size() == called + (async ? 1 : 0);
        }));
        EXPECT_FALSE(engine_->connected());
        {
            std::lock_guard<std::mutex> lock(order.mutex);
            for (size_t i = 0; i < called; ++i) {
                EXPECT_EQ(order.events[i], "SUBSCRIBE 7 Connection closed") << i;
            }
            if (async) {
                EXPECT_EQ(order.events.back(), "DISCONNECT 0 ");
            }
        }
        EXPECT_EQ(engine_->commands.in_flight(), 0u);

        // The next session sends none of them.
        set_timeout(30);
        log_in();
        drain();
        EXPECT_FALSE(server().wait_for(
            [&] { return server().count_requests(connection_id(), "subscribe_request") != 0; },
            std::chrono::milliseconds(300)));
        ASSERT_EQ(engine_->disconnect(false), Error::NoError);
        engine_.reset();
    }
}

// The application's high-water mark bounds the market data a data socket holds, never the
// subscription messages the library sends up it: with the smallest marks, every subscription the
// server grants comes through its data port (a subscription message dropped for a full send
// queue would leave its SUBSCRIBE unconfirmed until it timed out), and every real instrument
// delivers its updates.
TEST_F(ManySubscriptionsTest, ASmallHighWaterMarkLosesNoSubscriptionTheServerGranted) {
    const std::vector<std::string> real = BroadcastServer::default_instruments();
    for (const int mark : {1, 4}) {
        SCOPED_TRACE("high-water mark " + std::to_string(mark));
        QXConsumerOptions options;
        options.set_high_watermark(mark);
        build(options);
        log_in();
        set_timeout(20);
        test_support::SubscribeOutcomes answers;
        const size_t universe = 1000;
        for (size_t i = 0; i < universe + real.size(); ++i) {
            const std::string topic = i < universe ? universe_topic(i) : real[i - universe];
            ASSERT_EQ(engine_->subscribe(topic, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME,
                                         true, answers.handler()),
                      Error::NoError);
        }
        ASSERT_TRUE(answers.wait_for(universe + real.size(), std::chrono::seconds(120)));
        EXPECT_EQ(answers.ok(), universe + real.size()) << answers.first_failure();

        server().publish({}, 50, 300);
        std::set<std::string> delivering;
        EXPECT_TRUE(dispatch_until([&] {
            for (const auto& topic : received_.of(QXConsumer::MARKET_DATA)) {
                delivering.insert(topic.first);
            }
            return delivering.size() == real.size();
        })) << delivering.size()
            << " of " << real.size() << " instruments delivered";
        server().stop_publishing();
        ASSERT_EQ(engine_->disconnect(false), Error::NoError);
        engine_.reset();
        received_.by_source.clear();
    }
}

// A universe unsubscribed at once while the data ports hold the server's answers, more calls than
// the server is sent at a time: every unsubscribe times out (under way, or still waiting its
// turn), none is told subscribed at its event, every unsubscription reaches the data ports all
// the same, and once the answers come nothing is subscribed, and no recovery restores a topic.
TEST_F(ManySubscriptionsTest, UnsubscribesThatTimeOutLeaveNothingSubscribed) {
    build();
    log_in();
    const size_t universe = QXConsumerImpl::kRequestsInFlight + 88;
    {
        test_support::SubscribeOutcomes answers;
        for (size_t i = 0; i < universe; ++i) {
            ASSERT_EQ(engine_->subscribe(universe_topic(i), QXConsumer::NO_SNAPSHOT,
                                         QXConsumer::REAL_TIME, true, answers.handler()),
                      Error::NoError);
        }
        ASSERT_TRUE(answers.wait_for(universe, std::chrono::seconds(120)));
        ASSERT_EQ(answers.ok(), universe) << answers.first_failure();
    }
    server().set_reply(BroadcastServer::UNSUBSCRIBE_RESPONSE, Reply::with(Reply::HOLD));
    set_timeout(1);
    // Each event's outcome, and whether its topic counted as subscribed as it came.
    struct Told {
        QXConsumerImpl* engine = nullptr;
        std::mutex mutex;
        size_t timed_out = 0;
        size_t other = 0;
        std::vector<std::string> subscribed;
        static void on_event(const Event& event, void* closure) {
            auto* self = static_cast<Told*>(closure);
            const std::string topic = event.get_value("TOPIC");
            const bool subscribed = self->engine->subscriptions.contains(topic);
            std::lock_guard<std::mutex> lock(self->mutex);
            ++(event.error().code() == Error::TIMEOUT ? self->timed_out : self->other);
            if (subscribed) {
                self->subscribed.push_back(topic);
            }
        }
        size_t told() {
            std::lock_guard<std::mutex> lock(mutex);
            return timed_out + other;
        }
    } told;
    told.engine = engine_.get();
    for (size_t i = 0; i < universe; ++i) {
        ASSERT_EQ(engine_->unsubscribe(universe_topic(i), true, {&Told::on_event, &told}),
                  Error::NoError);
    }
    ASSERT_TRUE(eventually([&] { return told.told() == universe; }));
    set_timeout(30);
    {
        std::lock_guard<std::mutex> lock(told.mutex);
        EXPECT_EQ(told.timed_out, universe);
        EXPECT_EQ(told.subscribed, std::vector<std::string>{});
    }
    // Every unsubscription reached the data ports, whose answers the server holds.
    ASSERT_TRUE(server().wait_for([&] { return server().subscriptions().empty(); }));
    server().set_reply(BroadcastServer::UNSUBSCRIBE_RESPONSE, Reply());
    server().release(BroadcastServer::UNSUBSCRIBE_RESPONSE);
    drain();
    EXPECT_TRUE(engine_->subscriptions.get_subscriptions().empty());

    const std::string lost = connection_id();
    server().force_disconnect(lost, "maintenance");
    Event recovered;
    ASSERT_TRUE(events_.wait(Event::CONNECTION_RECOVERY, recovered));
    EXPECT_EQ(recovered.error(), Error::NoError);
    drain();
    EXPECT_NE(connection_id(), lost);
    EXPECT_EQ(server().count_requests(connection_id(), "subscribe_request"), 0u);
    EXPECT_TRUE(engine_->subscriptions.get_subscriptions().empty());
    ASSERT_EQ(engine_->disconnect(false), Error::NoError);
}

}  // namespace
}  // namespace Norvane::Quessel
