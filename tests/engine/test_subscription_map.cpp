// The subscription map: adding and overlap, states, the snapshot time-out (fires with a fresh id
// and the time-out then in force; completion, removal and destruction cancel it), subscribers,
// and the replay map.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "engine/RESubscriptionMap.h"
#include "engine/SubscriptionMap.h"
#include "protocol/SnapshotError.h"
#include "support/LockingLoggingCallback.h"
#include "zarn/zarn_Log.h"

namespace Norvane::Quessel {
namespace {

constexpr auto kGuard = std::chrono::seconds(10);

// What the engine's message callback would queue.
class Messages {
public:
    void push(const std::shared_ptr<ServerMessage>& message) {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(message);
        cv_.notify_all();
    }
    std::shared_ptr<SnapshotError> next(std::chrono::steady_clock::duration wait = kGuard) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, wait, [this] { return !messages_.empty(); })) {
            return nullptr;
        }
        auto message = messages_.front();
        messages_.pop_front();
        return std::dynamic_pointer_cast<SnapshotError>(message);
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<ServerMessage>> messages_;
};

// A distinct subscriber pointer that the map only stores and compares, never calls.
std::shared_ptr<Subscriber> stand_in_subscriber(int n) {
    return std::shared_ptr<Subscriber>(std::make_shared<int>(n), nullptr);
}

// Runs a no-op through the timer thread and waits for it: every handler due before it has run.
void drain(yrd::TimerManager& manager) {
    auto timer = manager.create_timer();
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    timer->expires_at(std::chrono::steady_clock::now());
    timer->async_wait([&](const boost::system::error_code&) {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, kGuard, [&] { return done; }));
}

class SubscriptionMapTest : public ::testing::Test {
protected:
    boost::uuids::uuid id() { return generate_(); }
    std::string one_time() { return boost::uuids::to_string(generate_()); }

    std::shared_ptr<yrd::TimerManager> timers_ = std::make_shared<yrd::TimerManager>();
    Messages messages_;
    SubscriptionMap map_{timers_, [this](const std::shared_ptr<ServerMessage>& message) {
                             messages_.push(message);
                         }};
    boost::uuids::random_generator generate_;
};

TEST_F(SubscriptionMapTest, AddRefusesDuplicatesAndKeepsTheFirstRecord) {
    const std::string ott = one_time();
    const boost::uuids::uuid request = id();
    ASSERT_TRUE(map_.add(nullptr, "ABC|", ott, 5000, true, 1, request));
    EXPECT_FALSE(map_.add(nullptr, "ABC|", one_time(), 5001, false, 0, id()));  // same topic
    EXPECT_FALSE(map_.add(nullptr, "XYZ|", ott, 5001, false, 0, id()));  // same one-time topic
    EXPECT_FALSE(map_.contains("XYZ|"));
    const auto record = map_.get_subscription("ABC|");
    ASSERT_TRUE(record);
    EXPECT_EQ(map_.get_subscription_by_alias(ott), record);
    EXPECT_EQ(record->topic, "ABC|");
    EXPECT_EQ(record->one_time_topic, ott);
    EXPECT_EQ(record->port, 5000);
    EXPECT_TRUE(record->snapshots_requested);
    EXPECT_EQ(record->state, PENDING_SUBSCRIBE);
    EXPECT_FALSE(record->disrupted);
    EXPECT_EQ(record->request_id, request);
    EXPECT_EQ(record->data_mode, 1);
    EXPECT_TRUE(record->snapshot_timer);
    EXPECT_EQ(record->snapshot_acks + record->snapshot_completes, 0u);
    EXPECT_EQ(record->snapshots_received + record->snapshots_expected, 0u);
    EXPECT_TRUE(record->snapshot_errors.empty());
}

// The data subscriber whose port a command's answer waits on, by the command's request id: the
// subscribe's until it is answered, then the unsubscribe's; none once the record has left.
TEST_F(SubscriptionMapTest, SubscriberAwaitingFollowsEachRecordsRequestId) {
    const boost::uuids::uuid subscribe_a = id();
    const boost::uuids::uuid subscribe_b = id();
    const boost::uuids::uuid unsubscribe_a = id();
    ASSERT_TRUE(map_.add(stand_in_subscriber(1), "A|", one_time(), 5000, false, 0, subscribe_a));
    ASSERT_TRUE(map_.add(stand_in_subscriber(2), "B|", one_time(), 5001, false, 0, subscribe_b));
    const auto a = map_.get_subscription("A|")->subscriber;
    const auto b = map_.get_subscription("B|")->subscriber;
    EXPECT_EQ(map_.subscriber_awaiting(subscribe_a), a);
    EXPECT_EQ(map_.subscriber_awaiting(subscribe_b), b);
    EXPECT_EQ(map_.subscriber_awaiting(boost::uuids::uuid{}), nullptr);

    ASSERT_TRUE(map_.set_subscribed("A|"));
    EXPECT_EQ(map_.subscriber_awaiting(subscribe_a), nullptr);
    ASSERT_TRUE(map_.set_pending_unsubscribe("A|", unsubscribe_a));
    EXPECT_EQ(map_.subscriber_awaiting(unsubscribe_a), a);
    // An unsubscribe that supersedes a subscribe still waiting takes its place.
    const boost::uuids::uuid unsubscribe_b = id();
    ASSERT_TRUE(map_.set_pending_unsubscribe("B|", unsubscribe_b));
    EXPECT_EQ(map_.subscriber_awaiting(subscribe_b), nullptr);
    EXPECT_EQ(map_.subscriber_awaiting(unsubscribe_b), b);

    ASSERT_TRUE(map_.remove("A|"));
    EXPECT_EQ(map_.subscriber_awaiting(unsubscribe_a), nullptr);
    map_.take_all();
    EXPECT_EQ(map_.subscriber_awaiting(unsubscribe_b), nullptr);
    // A record added again after the clear is found again.
    ASSERT_TRUE(map_.add(stand_in_subscriber(3), "B|", one_time(), 5001, false, 0, subscribe_b));
    EXPECT_EQ(map_.subscriber_awaiting(subscribe_b), map_.get_subscription("B|")->subscriber);
}

// A withdrawn topic (its unsubscribe timed out) counts as subscribed no more: the record it has,
// and one recorded for it before the withdrawal ends (a grant on its way), stay in the map until
// given back; withdrawals of one topic end one by one, and other topics are untouched.
TEST_F(SubscriptionMapTest, AWithdrawnTopicCountsAsSubscribedNoMoreUntilTheWithdrawalEnds) {
    ASSERT_TRUE(map_.add(nullptr, "A|", one_time(), 5000, false, 0, id()));
    ASSERT_TRUE(map_.add(nullptr, "B|", one_time(), 5000, false, 0, id()));
    ASSERT_TRUE(map_.set_subscribed("A|"));
    map_.withdraw("A|");
    map_.withdraw("C|");  // nothing recorded yet
    map_.withdraw("C|");
    EXPECT_FALSE(map_.contains("A|"));
    EXPECT_TRUE(map_.get_subscription("A|"));
    EXPECT_TRUE(map_.contains("B|"));

    ASSERT_TRUE(map_.remove("A|"));
    ASSERT_TRUE(map_.add(nullptr, "A|", one_time(), 5000, false, 0, id()));
    ASSERT_TRUE(map_.add(nullptr, "C|", one_time(), 5000, false, 0, id()));
    EXPECT_FALSE(map_.contains("A|"));
    EXPECT_FALSE(map_.contains("C|"));

    map_.end_withdrawal("A|");
    map_.end_withdrawal("C|");
    ASSERT_TRUE(map_.remove("A|"));
    ASSERT_TRUE(map_.remove("C|"));
    ASSERT_TRUE(map_.add(nullptr, "A|", one_time(), 5000, false, 0, id()));
    ASSERT_TRUE(map_.add(nullptr, "C|", one_time(), 5000, false, 0, id()));
    EXPECT_TRUE(map_.contains("A|"));
    EXPECT_FALSE(map_.contains("C|")) << "one withdrawal of C| is still under way";
    map_.end_withdrawal("C|");
    ASSERT_TRUE(map_.remove("C|"));
    ASSERT_TRUE(map_.add(nullptr, "C|", one_time(), 5000, false, 0, id()));
    EXPECT_TRUE(map_.contains("C|"));
    EXPECT_TRUE(map_.contains("B|"));
}

TEST_F(SubscriptionMapTest, FindOverlapping) {
    struct Case {
        std::vector<std::string> subscribed;
        std::string topic;
        bool overlaps;
        std::string found;
    };
    const std::vector<Case> cases = {
        {{}, "ABC|", false, ""},
        {{"ABC|DEF|"}, "ABC|", true, "ABC|DEF|"},
        {{"ABC|"}, "ABC|DEF|", true, "ABC|"},
        {{"ABC|"}, "ABC|", true, "ABC|"},
        {{"ABCD|"}, "ABC|", false, ""},
        {{"ABC|X|", "ABC|A|", "ZZZ|"}, "ABC|", true, "ABC|A|"},  // first in key order
        {{"AB"}, "", true, "AB"},                                // the empty text prefixes all
        {{""}, "ABC|", true, ""},
        // A key between the topic's prefix and the topic does not hide the prefix.
        {{"A|", "A|A|Z|"}, "A|B|", true, "A|"},
        {{"A|B|", "A|"}, "A|B|C|", true, "A|"},  // of two prefixes, the shorter sorts first
        {{"A|A|", "A|B|X|"}, "A|B|", true, "A|B|X|"},
        {{"AB|", "ABD|X|", "ABC|"}, "ABD|", true, "ABD|X|"},
        {{"AB|", "ABC|", "ABE|"}, "ABD|", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.topic);
        map_.take_all();
        for (const std::string& topic : c.subscribed) {
            ASSERT_TRUE(map_.add(nullptr, topic, one_time(), 5000, false, 0, id()));
        }
        EXPECT_EQ(map_.find_overlapping(c.topic), std::make_pair(c.overlaps, c.found));
    }
}

TEST_F(SubscriptionMapTest, StatesAndLookups) {
    const std::string ott = one_time();
    ASSERT_TRUE(map_.add(nullptr, "B|", ott, 5000, false, 0, id()));
    ASSERT_TRUE(map_.add(nullptr, "A|", one_time(), 5000, false, 0, id()));
    auto record = map_.get_subscription("B|");
    EXPECT_TRUE(map_.set_subscribed("B|"));
    EXPECT_EQ(record->state, SUBSCRIBED);
    EXPECT_TRUE(record->request_id.is_nil());
    const boost::uuids::uuid unsubscribe = id();
    EXPECT_TRUE(map_.set_pending_unsubscribe("B|", unsubscribe));
    EXPECT_EQ(record->state, PENDING_UNSUBSCRIBE);
    EXPECT_EQ(record->request_id, unsubscribe);
    EXPECT_TRUE(map_.set_disrupted("B|", true));
    EXPECT_TRUE(record->disrupted);
    for (const char* absent : {"C|", "b|", ""}) {
        EXPECT_FALSE(map_.set_subscribed(absent));
        EXPECT_FALSE(map_.set_pending_unsubscribe(absent, id()));
        EXPECT_FALSE(map_.set_disrupted(absent, true));
        EXPECT_FALSE(map_.remove(absent));
        EXPECT_FALSE(map_.get_subscription(absent));
    }
    const auto all = map_.get_subscriptions();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]->topic, "A|");
    EXPECT_EQ(all[1]->topic, "B|");
    EXPECT_TRUE(map_.remove("B|"));
    EXPECT_FALSE(map_.contains("B|"));
    EXPECT_FALSE(map_.get_subscription_by_alias(ott));
    EXPECT_TRUE(map_.contains("A|"));
}

TEST_F(SubscriptionMapTest, SubscribersByPortSurviveClear) {
    EXPECT_FALSE(map_.get_subscriber(5000));
    const auto first = stand_in_subscriber(1);
    const auto second = stand_in_subscriber(2);
    const auto third = stand_in_subscriber(3);
    map_.add_subscriber(first, 5001);
    map_.add_subscriber(second, 5000);
    EXPECT_EQ(map_.get_subscribers(), (std::vector<std::shared_ptr<Subscriber>>{second, first}));
    map_.add_subscriber(third, 5001);  // replaces
    ASSERT_TRUE(map_.add(nullptr, "A|", one_time(), 5000, false, 0, id()));
    EXPECT_EQ(map_.take_all().size(), 1u);
    EXPECT_FALSE(map_.contains("A|"));
    EXPECT_TRUE(map_.get_subscriptions().empty());
    EXPECT_EQ(map_.get_subscriber(5000), second);
    EXPECT_EQ(map_.get_subscriber(5001), third);
}

// A port is in use while a subscription of any state names it: its subscriber is listed in use,
// and only the subscribers of the other ports are taken.
TEST_F(SubscriptionMapTest, TakesTheSubscribersOfUnusedPortsOnly) {
    const auto idle = stand_in_subscriber(1);
    const auto live = stand_in_subscriber(2);
    const auto leaving = stand_in_subscriber(3);
    const auto other = stand_in_subscriber(4);
    map_.add_subscriber(idle, 5000);
    map_.add_subscriber(live, 5001);
    map_.add_subscriber(leaving, 5002);
    map_.add_subscriber(other, 5003);
    ASSERT_TRUE(map_.add(live, "A|", one_time(), 5001, false, 0, id()));
    ASSERT_TRUE(map_.set_subscribed("A|"));
    ASSERT_TRUE(map_.add(leaving, "B|", one_time(), 5002, false, 0, id()));
    ASSERT_TRUE(map_.set_pending_unsubscribe("B|", id()));
    ASSERT_TRUE(map_.add(leaving, "C|", one_time(), 5002, false, 0, id()));  // PENDING_SUBSCRIBE

    EXPECT_EQ(map_.get_subscribers_in_use(),
              (std::vector<std::shared_ptr<Subscriber>>{live, leaving}));
    EXPECT_TRUE(map_.remove("C|"));
    EXPECT_EQ(map_.take_unused_subscribers(),
              (std::vector<std::shared_ptr<Subscriber>>{idle, other}));
    EXPECT_EQ(map_.get_subscribers(), (std::vector<std::shared_ptr<Subscriber>>{live, leaving}));
    EXPECT_TRUE(map_.take_unused_subscribers().empty());

    map_.take_all();
    EXPECT_TRUE(map_.get_subscribers_in_use().empty());
    EXPECT_EQ(map_.take_unused_subscribers(),
              (std::vector<std::shared_ptr<Subscriber>>{live, leaving}));
    EXPECT_TRUE(map_.get_subscribers().empty());
}

TEST_F(SubscriptionMapTest, NoTimerWithoutSnapshot) {
    map_.set_snapshot_timeout_sec(0);
    ASSERT_TRUE(map_.add(nullptr, "A|", one_time(), 5000, false, 0, id()));
    EXPECT_TRUE(map_.set_subscribed("A|"));
    EXPECT_EQ(map_.get_subscription("A|")->state, SUBSCRIBED);
    drain(*timers_);
    EXPECT_EQ(messages_.size(), 0u);
}

TEST_F(SubscriptionMapTest, TimeOutFiresWithAFreshIdAndTheCurrentTimeOut) {
    EXPECT_EQ(map_.get_snapshot_timeout_sec(), 180u);
    map_.set_snapshot_timeout_sec(0);  // runs out at once
    const std::string first = one_time();
    const std::string second = one_time();
    ASSERT_TRUE(map_.add(nullptr, "A|", first, 5000, true, 0, id()));
    ASSERT_TRUE(map_.add(nullptr, "B|", second, 5000, true, 0, id()));
    ASSERT_TRUE(map_.set_subscribed("A|"));
    EXPECT_EQ(map_.get_subscription("A|")->state, PENDING_SNAPSHOTS);
    auto error_a = messages_.next();
    ASSERT_TRUE(error_a);
    EXPECT_EQ(error_a->get_one_time_topic(), first);
    EXPECT_EQ(error_a->get_error_message(),
              "Snapshot request timed out: Did not receive SNAPSHOT_COMPLETE after 0 seconds");
    EXPECT_EQ(map_.get_subscription("A|")->state, PENDING_SNAPSHOTS);  // not changed here

    // Armed with one hour; the value in force when it runs out is the one reported. Re-arming
    // with a time-out of 0 replaces the first wait, which reports nothing.
    map_.set_snapshot_timeout_sec(3600);
    ASSERT_TRUE(map_.set_subscribed("B|"));
    map_.set_snapshot_timeout_sec(0);
    ASSERT_TRUE(map_.set_subscribed("B|"));
    auto error_b = messages_.next();
    ASSERT_TRUE(error_b);
    EXPECT_EQ(error_b->get_one_time_topic(), second);
    EXPECT_NE(error_b->get_request_id(), error_a->get_request_id());
    EXPECT_FALSE(error_b->get_request_id().is_nil());
    drain(*timers_);
    EXPECT_EQ(messages_.size(), 0u);
}

TEST_F(SubscriptionMapTest, CompletionAndRemoveCancelTheTimeOut) {
    map_.set_snapshot_timeout_sec(3600);
    ASSERT_TRUE(map_.add(nullptr, "A|", one_time(), 5000, true, 0, id()));
    ASSERT_TRUE(map_.add(nullptr, "B|", one_time(), 5000, true, 0, id()));
    ASSERT_TRUE(map_.set_subscribed("A|"));
    ASSERT_TRUE(map_.set_subscribed("B|"));
    // The snapshot completion cancels the record's timer; the removal cancels the other.
    map_.get_subscription("A|")->snapshot_timer->cancel();
    EXPECT_TRUE(map_.remove("B|"));
    drain(*timers_);
    EXPECT_EQ(messages_.size(), 0u);
    // Neither wait comes back later as a time-out: re-arming A with 0 gives exactly one error.
    map_.set_snapshot_timeout_sec(0);
    ASSERT_TRUE(map_.set_subscribed("A|"));
    EXPECT_TRUE(messages_.next());
    drain(*timers_);
    EXPECT_EQ(messages_.size(), 0u);
}

TEST(SubscriptionMapLifetime, AMapDestroyedWithAnArmedTimerFiresNothing) {
    auto timers = std::make_shared<yrd::TimerManager>();
    Messages messages;
    std::shared_ptr<Subscription> kept;
    {
        SubscriptionMap map(
            timers, [&](const std::shared_ptr<ServerMessage>& message) { messages.push(message); });
        map.set_snapshot_timeout_sec(1);
        ASSERT_TRUE(map.add(nullptr, "A|", "ott-a", 5000, true, 0, boost::uuids::uuid{}));
        ASSERT_TRUE(map.set_subscribed("A|"));
        kept = map.get_subscription("A|");  // the record outlives the map
    }
    // Past the time-out the timer thread has nothing to report, even for a record still held.
    EXPECT_FALSE(messages.next(std::chrono::milliseconds(1500)));
    drain(*timers);
    EXPECT_EQ(messages.size(), 0u);
}

TEST(RESubscriptionMapTest, OneSubscriptionPerPortAndTopic) {
    auto timers = std::make_shared<yrd::TimerManager>();
    RESubscriptionMap map(timers, [](const std::shared_ptr<ServerMessage>&) {});
    std::vector<std::string> errors;
    ASSERT_TRUE(map.add(nullptr, "T|", "ott-1", 5000, false, 0, boost::uuids::uuid{}));
    ASSERT_TRUE(map.add(nullptr, "T|", "ott-2", 5001, false, 0, boost::uuids::uuid{}));
    EXPECT_FALSE(map.add(nullptr, "T|", "ott-3", 5000, false, 0, boost::uuids::uuid{}));
    EXPECT_FALSE(map.add(nullptr, "U|", "ott-1", 5002, false, 0, boost::uuids::uuid{}));
    const auto records = map.get_subscriptions("T|");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]->port, 5000);
    EXPECT_EQ(records[1]->port, 5001);
    EXPECT_TRUE(map.get_subscriptions("none").empty());
    EXPECT_EQ(map.find_overlapping("T|X|"), std::make_pair(true, std::string("T|")));
    EXPECT_FALSE(map.contains("T|"));  // the base map stays empty in replay mode

    EXPECT_TRUE(map.set_subscribed("T|"));
    EXPECT_TRUE(map.set_disrupted("T|", true));
    for (const auto& record : map.get_subscriptions("T|")) {
        EXPECT_EQ(record->state, SUBSCRIBED);
        EXPECT_TRUE(record->disrupted);
    }
    EXPECT_TRUE(map.set_pending_unsubscribe("T|", boost::uuids::uuid{}));
    EXPECT_EQ(records[0]->state, SUBSCRIBED);  // unchanged

    // Removing the topic frees the one-time topics of all its records, not just the first.
    EXPECT_TRUE(map.remove("T|"));
    EXPECT_FALSE(map.remove("T|"));
    EXPECT_TRUE(map.add(nullptr, "V|", "ott-2", 5000, false, 0, boost::uuids::uuid{}));
    EXPECT_TRUE(map.add(nullptr, "W|", "ott-1", 5000, false, 0, boost::uuids::uuid{}));
    EXPECT_FALSE(map.set_subscribed("T|"));
    EXPECT_FALSE(map.set_disrupted("T|", true));
}

// What the replay map logs reaches an application's logging callback once the map's mutex is
// free: the callback may take a lock of the application's under which another thread asks
// is_subscribed, which takes that mutex.
TEST(RESubscriptionMapTest, WhatItLogsReachesTheLoggingCallbackWithTheMapFree) {
    auto timers = std::make_shared<yrd::TimerManager>();
    RESubscriptionMap map(timers, [](const std::shared_ptr<ServerMessage>&) {});
    ASSERT_TRUE(map.add(nullptr, "T|", "ott-1", 5000, false, 0, boost::uuids::uuid{}));
    const test_support::LockingLoggingCallback application;
    const struct {
        const char* name;
        std::function<void()> operation;
        const char* trigger;
    } cases[] = {
        {"a second subscription on a port",
         [&] {
             EXPECT_FALSE(map.add(nullptr, "T|", "ott-2", 5000, false, 0, boost::uuids::uuid{}));
         },
         "Subscriber already exists with port: 5000"},
        {"an unsubscribe", [&] { map.set_pending_unsubscribe("T|", boost::uuids::uuid{}); },
         "set_pending_unsubscribe not implemented for Replay"},
    };
    for (const auto& c : cases) {
        test_support::LockingLoggingCallback::run(c.operation, c.trigger,
                                                  [&] { map.contains("T|"); });
        EXPECT_TRUE(test_support::LockingLoggingCallback::triggered()) << c.name;
        EXPECT_EQ(test_support::LockingLoggingCallback::gave_up(), std::vector<std::string>{})
            << c.name << ": "
            << test_support::LockingLoggingCallback::deadlock_text("is_subscribed");
    }
}

// The replay map's subscriptions (of which the base map holds none) decide which ports are in
// use, one topic's several ports included.
TEST(RESubscriptionMapTest, ItsSubscriptionsDecideThePortsInUse) {
    auto timers = std::make_shared<yrd::TimerManager>();
    RESubscriptionMap map(timers, [](const std::shared_ptr<ServerMessage>&) {});
    const auto first = stand_in_subscriber(1);
    const auto second = stand_in_subscriber(2);
    const auto idle = stand_in_subscriber(3);
    map.add_subscriber(first, 5000);
    map.add_subscriber(second, 5001);
    map.add_subscriber(idle, 5002);
    ASSERT_TRUE(map.add(first, "T|", "ott-1", 5000, false, 0, boost::uuids::uuid{}));
    ASSERT_TRUE(map.add(second, "T|", "ott-2", 5001, false, 0, boost::uuids::uuid{}));

    EXPECT_EQ(map.get_subscribers_in_use(),
              (std::vector<std::shared_ptr<Subscriber>>{first, second}));
    EXPECT_EQ(map.remove_pending("T|").size(), 2u);
    EXPECT_TRUE(map.get_subscribers_in_use().empty());

    ASSERT_TRUE(map.add(first, "T|", "ott-1", 5000, false, 0, boost::uuids::uuid{}));
    ASSERT_TRUE(map.set_subscribed("T|"));
    EXPECT_TRUE(map.remove_pending("T|").empty());  // a subscribed record stays, and its port
    EXPECT_EQ(map.get_subscribers_in_use(), std::vector<std::shared_ptr<Subscriber>>{first});
    EXPECT_TRUE(map.remove("T|"));
    EXPECT_TRUE(map.get_subscribers_in_use().empty());
}

}  // namespace
}  // namespace Norvane::Quessel
