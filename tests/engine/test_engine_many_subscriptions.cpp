// A session that queues thousands of subscriptions at once, against the test servers: the
// server's answers are taken as they come, whatever is still queued; the server has a bounded
// number of requests to answer at a time; heartbeats go out meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/EngineSessionSupport.h"

// The sanitizers slow the engine and the servers several times over: fewer subscriptions keep
// these tests within the time the others take.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define NVQQX_TEST_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define NVQQX_TEST_SANITIZER 1
#endif
#endif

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

// The SUBSCRIBE events' outcomes.
class Answers {
public:
    static void on_event(const Event& event, void* closure) {
        auto* self = static_cast<Answers*>(closure);
        if (event.type() != Event::SUBSCRIBE) {
            return;
        }
        std::lock_guard<std::mutex> lock(self->mutex_);
        ++(event.error() == Error::NoError ? self->ok_ : self->failed_);
        self->cv_.notify_all();
    }
    EventHandler handler() { return EventHandler{&Answers::on_event, this}; }
    bool wait_for(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(120),
                            [&] { return ok_ + failed_ >= count; });
    }
    size_t ok() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ok_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    size_t ok_ = 0;
    size_t failed_ = 0;
};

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
    Answers answers;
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
    ASSERT_TRUE(answers.wait_for(universe)) << answers.ok() << " answered";
    EXPECT_EQ(answers.ok(), universe);
    EXPECT_EQ(engine_->commands.in_flight(), 0u);
    EXPECT_EQ(server().count_requests(connection_id(), "subscribe_request"), universe);
    ASSERT_EQ(engine_->disconnect(false), Error::NoError);
}

}  // namespace
}  // namespace Norvane::Quessel
