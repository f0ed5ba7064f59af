// Market data through the public QXConsumer: subscriptions with snapshots while the server
// publishes, on four workers and several topics, served through dispatch and through
// dispatch_fd: each instrument's snapshot record first, then every later update once, in order.
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Error.h"
#include "Event.h"
#include "QXConsumer.h"
#include "support/ConsumerTestSupport.h"
#include "support/EngineSessionSupport.h"

namespace Norvane::Quessel {
namespace {

using consumer_test_support::ConsumerSessionTest;
using consumer_test_support::DataLog;
using consumer_test_support::snapshot_then_updates;
using TestServers::BroadcastServer;

const ::testing::Environment* const field_map =
    ::testing::AddGlobalTestEnvironment(new engine_test_support::FieldMapEnvironment);

enum class Serve { DISPATCH, DISPATCH_FD };

class SnapshotDeliveryTest : public ConsumerSessionTest,
                             public ::testing::WithParamInterface<Serve> {
protected:
    bool serve_until(const std::function<bool()>& done) {
        return GetParam() == Serve::DISPATCH ? dispatch_until(done) : dispatch_fd_until(done);
    }
};

// The subscribe responses are held while the server keeps publishing, so that updates arrive
// (and are held back by the workers) before each snapshot; none of them may be lost, repeated or
// delivered ahead of its instrument's snapshot record.
TEST_P(SnapshotDeliveryTest, SnapshotRecordThenEveryLaterUpdateOnce) {
    build(4);
    log_in();
    const std::vector<std::string> topics = {"7|EQ|GB|", "7|EQ|US|", "8|FX|XX|"};
    const std::vector<std::string> instruments = server().instruments("");
    ASSERT_EQ(instruments.size(), 6u);
    const uint64_t start = server().published();
    // Enough for 30 s at this rate, so that a slow start (a loaded machine, a sanitizer) cannot
    // see the run end before the snapshots are held; the test stops it once it has its data.
    server().publish({}, 15000, 3000);

    server().set_reply(BroadcastServer::SUBSCRIBE_RESPONSE,
                       BroadcastServer::Reply::with(BroadcastServer::Reply::HOLD));
    hold_snapshot_ends();
    for (const std::string& topic : topics) {
        consumer_->subscribe_async(topic, QXConsumer::SNAPSHOT, QXConsumer::REAL_TIME);
    }
    auto active = [&] {
        size_t count = 0;
        for (const auto& subscription : server().subscriptions()) {
            count += subscription.active;
        }
        return count;
    };
    ASSERT_TRUE(server().wait_for([&] { return active() == topics.size(); }));
    // Updates for every instrument go out while the snapshots wait.
    const uint64_t during = server().published() + 60;
    ASSERT_TRUE(server().wait_for([&] { return server().published() >= during; }));
    // Round robin over the instruments: each snapshot, made after the release, folds in at
    // least this many updates of its instrument.
    const auto folded = static_cast<long long>((server().published() - start) / instruments.size());
    server().set_reply(BroadcastServer::SUBSCRIBE_RESPONSE, BroadcastServer::Reply());
    server().release(BroadcastServer::SUBSCRIBE_RESPONSE);
    auto subscribe_events = [&] {
        size_t count = 0;
        for (const auto& received : events_.events()) {
            count += received.event.type() == Event::SUBSCRIBE;
        }
        return count;
    };
    ASSERT_TRUE(serve_until([&] { return subscribe_events() == topics.size(); }));
    release_snapshot_ends();

    auto delivered = [&] {
        return snapshot_then_updates(data_.of(QXConsumer::MARKET_DATA), instruments, 40, folded);
    };
    ASSERT_TRUE(serve_until([&] { return bool(delivered()); })) << delivered().message();
    server().stop_publishing();

    // One SNAPSHOT_COMPLETE per subscription, each without error, after its SUBSCRIBE. The
    // connected-state event comes beside them, so the wait is for the last completion itself,
    // not for a number of events.
    Event last_complete;
    ASSERT_TRUE(events_.wait_type(Event::SNAPSHOT_COMPLETE, last_complete, topics.size() - 1));
    size_t subscribed = 0;
    size_t complete = 0;
    for (const auto& received : events_.events()) {
        const Event& event = received.event;
        EXPECT_EQ(event.error(), Error::NoError) << Event::to_string(event.type());
        if (event.type() == Event::SUBSCRIBE) {
            ++subscribed;
        } else if (event.type() == Event::SNAPSHOT_COMPLETE) {
            EXPECT_LT(complete++, subscribed);
        }
    }
    EXPECT_EQ(subscribed, topics.size());
    EXPECT_EQ(complete, topics.size());
}

INSTANTIATE_TEST_SUITE_P(DispatchAndDispatchFd, SnapshotDeliveryTest,
                         ::testing::Values(Serve::DISPATCH, Serve::DISPATCH_FD),
                         [](const ::testing::TestParamInfo<Serve>& info) {
                             return info.param == Serve::DISPATCH ? "Dispatch" : "DispatchFd";
                         });

// The header lets a data callback call every member, its consumer's destructor included: the
// consumer stops at once, no callback runs after it, and what the dispatching thread still uses
// lives until dispatch returns (checked under AddressSanitizer).
struct SelfDestroying {
    std::unique_ptr<QXConsumer>* owner = nullptr;
    int calls = 0;
    int calls_after = 0;
};

void destroy_consumer(const std::string&, MD::MD_Message&, void* closure) {
    auto* self = static_cast<SelfDestroying*>(closure);
    if (!*self->owner) {
        ++self->calls_after;
        return;
    }
    ++self->calls;
    self->owner->reset();
}

class DestroyedInDataCallbackTest : public ConsumerSessionTest,
                                    public ::testing::WithParamInterface<Serve> {};

TEST_P(DestroyedInDataCallbackTest, StopsAtOnceAndDispatchReturns) {
    build(2);
    log_in();
    SelfDestroying self;
    self.owner = &consumer_;
    uint64_t socket = 0;
    // A longer prefix than the fixture's: this callback takes the GB equities, the fixture's
    // every other topic, so that a dispatch finds more than one socket readable.
    ASSERT_EQ(consumer_->register_callback("7|EQ|GB|", destroy_consumer, &self, socket),
              Error::NoError);
    ASSERT_EQ(consumer_->subscribe("7|", QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME),
              Error::NoError);
    ASSERT_EQ(consumer_->subscribe("8|", QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME),
              Error::NoError);
    // Enough at once that the callback's first batch holds more than one message.
    server().publish({}, 200);
    const auto deadline = std::chrono::steady_clock::now() + consumer_test_support::kGuard;
    while (consumer_ && std::chrono::steady_clock::now() < deadline) {
        QXConsumer& consumer = *consumer_;
        if (GetParam() == Serve::DISPATCH) {
            EXPECT_EQ(consumer.dispatch(20), Error::NoError);
        } else {
            pollfd item{static_cast<int>(socket), POLLIN, 0};
            if (poll(&item, 1, 20) > 0) {
                EXPECT_EQ(consumer.dispatch_fd(socket), Error::NoError);
            }
        }
    }
    EXPECT_FALSE(consumer_);
    EXPECT_EQ(self.calls, 1);
    EXPECT_EQ(self.calls_after, 0);
}

INSTANTIATE_TEST_SUITE_P(DispatchAndDispatchFd, DestroyedInDataCallbackTest,
                         ::testing::Values(Serve::DISPATCH, Serve::DISPATCH_FD),
                         [](const ::testing::TestParamInfo<Serve>& info) {
                             return info.param == Serve::DISPATCH ? "Dispatch" : "DispatchFd";
                         });

// A data callback that throws at every 500th update while the server publishes 30,000 updates a
// second, so that its batches hold many updates: the exception leaves dispatch (or dispatch_fd),
// and the next call delivers what followed the update it threw at. Every update arrives once, in
// order, none lost.
struct CallbackFault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ThrowingLog {
    DataLog* log = nullptr;
    int every = 0;
    int calls = 0;  // one dispatching thread
};

void log_then_throw(const std::string& topic, MD::MD_Message& message, void* closure) {
    auto* self = static_cast<ThrowingLog*>(closure);
    DataLog::receive<QXConsumer::MARKET_DATA>(topic, message, self->log);
    if (++self->calls % self->every == 0) {
        throw CallbackFault("application fault");
    }
}

class ThrowingDataCallbackTest : public ConsumerSessionTest,
                                 public ::testing::WithParamInterface<Serve> {};

TEST_P(ThrowingDataCallbackTest, NoUpdateLostAtThirtyThousandASecond) {
    build(2);
    log_in();
    ThrowingLog throwing;
    throwing.log = &data_;
    throwing.every = 500;
    uint64_t socket = 0;
    // Takes the equities from the fixture's callback.
    ASSERT_EQ(consumer_->register_callback("7|", log_then_throw, &throwing, socket),
              Error::NoError);
    ASSERT_EQ(consumer_->subscribe("7|", QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME),
              Error::NoError);
    ASSERT_TRUE(server().wait_for([&] {
        const auto subscriptions = server().subscriptions();
        return subscriptions.size() == 1 && subscriptions[0].active;
    }));
    const std::vector<std::string> instruments = server().instruments("7|");
    ASSERT_FALSE(instruments.empty());
    // Half a second at 30,000 updates a second.
    const size_t per_instrument = 15000 / instruments.size();
    const size_t total = per_instrument * instruments.size();
    server().publish({"7|"}, per_instrument, 30000);

    auto delivered = [&] {
        size_t count = 0;
        for (const auto& topic : data_.of(QXConsumer::MARKET_DATA)) {
            count += topic.second.size();
        }
        return count;
    };
    size_t thrown = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (delivered() < total && std::chrono::steady_clock::now() < deadline) {
        try {
            if (GetParam() == Serve::DISPATCH) {
                EXPECT_EQ(consumer_->dispatch(20), Error::NoError);
            } else {
                pollfd item{static_cast<int>(socket), POLLIN, 0};
                if (poll(&item, 1, 20) > 0) {
                    EXPECT_EQ(consumer_->dispatch_fd(socket), Error::NoError);
                }
            }
        } catch (const CallbackFault&) {
            ++thrown;
        }
    }
    EXPECT_EQ(delivered(), total);
    EXPECT_EQ(thrown, total / 500);
    const DataLog::Topics received = data_.of(QXConsumer::MARKET_DATA);
    for (const std::string& instrument : instruments) {
        const auto found = received.find(instrument);
        ASSERT_NE(found, received.end()) << instrument;
        const std::vector<long long>& sequences = found->second;
        EXPECT_EQ(sequences.size(), per_instrument) << instrument;
        size_t gaps = 0;
        for (size_t i = 1; i < sequences.size(); ++i) {
            gaps += sequences[i] != sequences[i - 1] + 1;
        }
        EXPECT_EQ(gaps, 0u) << instrument;
    }
}

INSTANTIATE_TEST_SUITE_P(DispatchAndDispatchFd, ThrowingDataCallbackTest,
                         ::testing::Values(Serve::DISPATCH, Serve::DISPATCH_FD),
                         [](const ::testing::TestParamInfo<Serve>& info) {
                             return info.param == Serve::DISPATCH ? "Dispatch" : "DispatchFd";
                         });

// With a high-water mark, every queue between the socket and the callback holds at most the mark
// whatever the application does; what does not fit is dropped, counted and logged when a run of
// drops starts and when it ends. Here the application lets the whole burst arrive before it
// dispatches once.
class HighWaterMarkTest : public ConsumerSessionTest {
protected:
    static constexpr int kMark = 200;

    size_t delivered() {
        size_t count = 0;
        for (const auto& topic : data_.of(QXConsumer::MARKET_DATA)) {
            count += topic.second.size();
        }
        return count;
    }
    // The counts of the lines that end a run of drops.
    uint64_t counted_drops() {
        static const std::string kEnd = " takes messages again after ";
        uint64_t dropped = 0;
        for (const std::string& line :
             consumer_test_support::LogRecorder::instance().lines_with(kEnd)) {
            dropped += std::stoull(line.substr(line.find(kEnd) + kEnd.size()));
        }
        return dropped;
    }
};

TEST_F(HighWaterMarkTest, ASlowApplicationFindsAtMostTheMarkAndEveryDropIsCounted) {
    build(1, false, kMark);
    log_in();
    for (const std::string topic : {"7|", "8|"}) {
        ASSERT_EQ(consumer_->subscribe(topic, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME),
                  Error::NoError);
    }
    const size_t instruments = server().instruments("").size();
    const uint64_t burst = 1000 * instruments;
    server().publish({}, 1000);
    ASSERT_TRUE(server().wait_for([&] { return server().published() >= burst; }));
    // Nothing is dispatched until the data path has taken the whole burst in; a bounded one has
    // started to drop by then.
    consumer_test_support::LogRecorder::instance().wait_for("dropping messages",
                                                            std::chrono::seconds(3));

    // One drain of the callback's queue: what it held.
    pollfd item{static_cast<int>(market_socket_), POLLIN, 0};
    ASSERT_EQ(poll(&item, 1, 5000), 1);
    ASSERT_EQ(consumer_->dispatch_fd(market_socket_), Error::NoError);
    const size_t first = delivered();
    EXPECT_GT(first, 0u);
    EXPECT_LE(first, static_cast<size_t>(kMark));
    EXPECT_TRUE(consumer_test_support::LogRecorder::instance().contains("dropping messages"));

    // The application keeps up from now on: later updates end every run of drops, and each
    // message published is then either delivered or counted as dropped. A run is counted when
    // its queue takes a message again, so the updates come in rounds until every run has ended:
    // on a loaded machine a round can still find a queue full of the burst, and a run that the
    // last round leaves open is counted by nobody yet.
    uint64_t more = 0;
    const auto accounted = [&] { return delivered() + counted_drops() >= burst + more; };
    for (int round = 0; round < 5 && (more == 0 || !accounted()); ++round) {
        more += 10 * instruments;
        server().publish({}, 10, 500);
        ASSERT_TRUE(server().wait_for([&] { return server().published() >= burst + more; }));
        dispatch_fd_until(accounted, std::chrono::seconds(3));
    }
    ASSERT_TRUE(accounted()) << delivered() << " delivered, " << counted_drops()
                             << " counted as dropped of " << burst + more;
    EXPECT_EQ(delivered() + counted_drops(), burst + more);
    // Whatever was dropped, no topic's messages came out of order or twice.
    for (const auto& topic : data_.of(QXConsumer::MARKET_DATA)) {
        for (size_t i = 1; i < topic.second.size(); ++i) {
            ASSERT_LT(topic.second[i - 1], topic.second[i]) << topic.first << " message " << i;
        }
    }
}

}  // namespace
}  // namespace Norvane::Quessel
