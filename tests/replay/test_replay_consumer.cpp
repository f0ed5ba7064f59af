// A consumer in replay mode against the test replay host: connect, subscribe and data through
// dispatch and dispatch_fd; what the host refuses, answers twice, answers for nobody or says of
// its own accord; the facade's answers and settings in replay mode.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Error.h"
#include "Event.h"
#include "QXConsumer.h"
#include "QXConsumerOptions.h"
#include "protocol/Heartbeat.h"
#include "protocol/ServerMessages.h"
#include "replay/REConsumerImpl.h"
#include "support/ConsumerTestSupport.h"
#include "support/EngineSessionSupport.h"
#include "support/ScopedWorkingDirectory.h"
#include "support/ThreadCount.h"
#include "testservers/BroadcastFrames.h"
#include "testservers/LoopbackAddress.h"
#include "testservers/ReplayHost.h"
#include "zarn/zarn_DebugCategory.h"

namespace Norvane::Quessel {
namespace {

using consumer_test_support::DataLog;
using consumer_test_support::EventRecorder;
using consumer_test_support::LogRecorder;
using TestServers::BroadcastFrames;
using TestServers::ReplayHost;
namespace SM = ServerMessages;

// Runs a replay-mode QXConsumer against an in-process ReplayHost and checks what the application
// sees. Each test scripts the host through set_answer, or sends hand-made frames with
// send_control, and then reads the outcome from three places: the returned Error, the events in
// EventRecorder, and the lines in LogRecorder. Market data takes a separate path: publish on the
// host, then dispatch or dispatch_fd on the consumer, which fills the DataLog. The fixture builds
// the host before the consumer and takes them down in the opposite order. The environment
// registered here has to exist before the tests run, so it is set up by a namespace-scope
// initializer, and GoogleTest owns the object.
const ::testing::Environment* const field_map =
    ::testing::AddGlobalTestEnvironment(new engine_test_support::FieldMapEnvironment);

// Each topic is the leading part of the instrument with the same letter: "1|AAA|" covers
// "1|AAA|USD|X|". The tests subscribe to the topic and count data under the instrument.
const std::string kTopicA = "1|AAA|";
const std::string kTopicB = "2|BBB|";
const std::string kTopicC = "3|CCC|";
const std::string kInstrumentA = "1|AAA|USD|X|";
const std::string kInstrumentB = "2|BBB|EUR|Y|";
const std::string kInstrumentC = "3|CCC|GBP|Z|";

// Does not check the host: an empty or malformed one passes through here and is refused only when
// connect is called.
QXConsumerOptions replay_options(const std::string& host) {
    QXConsumerOptions options;
    options.set_mode(QXConsumerOptions::REPLAY, host);
    return options;
}

// Holds one replay host and at most one consumer per test. SetUp leaves consumer_ empty, so a test
// picks its own options through build, or takes the usual path with connect.
class ReplayConsumerTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::make_unique<ScopedWorkingDirectory>("nvqqx_replay_");
        // Trace level is needed because some tests wait for lines logged only as traces, such as
        // the answer to a heartbeat.
        log_ = std::make_unique<LogRecorder::Scope>(zarn::DEB_TRACE);
        ReplayHost::Options options;
        options.host = TestServers::process_loopback_address();
        host_ = std::make_unique<ReplayHost>(options);
    }
    void TearDown() override {
        // The consumer goes while its host, the log capture and the working directory still exist.
        // A test may already have reset it, and a second reset does nothing.
        consumer_.reset();
        host_.reset();
        log_.reset();
        dir_.reset();
    }

    // Replaces consumer_, but the new consumer is constructed before the old one is destroyed, so
    // a test that builds twice resets consumer_ in between. A failed ASSERT in this helper marks
    // the test as failed but returns only from the helper.
    void build(const QXConsumerOptions& options) {
        consumer_ = std::make_unique<QXConsumer>(options);
        consumer_->event_cb(&EventRecorder::on_event, &events_);
        // market_socket_ is passed here and used again by dispatch_fd_until, so the registration
        // has to come before any dispatch through the descriptor.
        ASSERT_EQ(consumer_->register_callback("", &DataLog::receive<QXConsumer::MARKET_DATA>,
                                               &data_, market_socket_),
                  Error::NoError);
    }
    void build() { build(replay_options(host_->control_endpoint())); }
    void connect() {
        build();
        ASSERT_EQ(consumer_->connect(), Error::NoError);
    }

    // Counts the updates logged so far for one instrument, working on its own copy of the log's
    // map. An instrument without data counts as 0.
    size_t received(const std::string& instrument) {
        const DataLog::Topics topics = data_.of(QXConsumer::MARKET_DATA);
        const auto found = topics.find(instrument);
        return found == topics.end() ? 0 : found->second.size();
    }
    // The numbers come in order of arrival, so a test can find gaps and repeats by comparing
    // neighbours. An instrument without data gives an empty vector.
    std::vector<long long> sequences(const std::string& instrument) {
        return data_.of(QXConsumer::MARKET_DATA)[instrument];
    }
    // The predicate is evaluated repeatedly and may have side effects: flowing publishes a new
    // update from inside it.
    bool dispatch_until(const std::function<bool()>& done) {
        return consumer_test_support::dispatch_until(*consumer_, done);
    }
    bool dispatch_fd_until(const std::function<bool()>& done) {
        return consumer_test_support::dispatch_fd_until(*consumer_, market_socket_, done);
    }
    // Publishes until the instrument's data reaches the application: the host's data port may
    // take a moment to see the subscription that the subscribe response already confirmed.
    bool flowing(const std::string& instrument) {
        // Success means growth over this count, not a count above zero, so the method also works
        // on an instrument that already has data: with 70 received it waits for the 71st.
        const size_t before = received(instrument);
        return dispatch_until([&] {
            // Every evaluation publishes another update, so several can still be on their way when
            // the method returns. This is why callers compare later counts with >= and not with
            // ==.
            host_->publish({instrument}, 1);
            return received(instrument) > before;
        });
    }
    // The SUBSCRIBE request the host received last: its JSON text.
    std::string last_subscribe_request() {
        // Works on a copy of the request list and searches from the newest end, skipping requests
        // of other types. Before the first subscribe the result is an empty string, which callers
        // use as "not yet arrived".
        const std::vector<ReplayHost::Request> requests = host_->requests();
        for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
            if (it->type == "subscribe_request") {
                return it->text;
            }
        }
        return std::string();
    }

    std::unique_ptr<ScopedWorkingDirectory> dir_;
    std::unique_ptr<LogRecorder::Scope> log_;
    std::unique_ptr<ReplayHost> host_;
    // The consumer holds the addresses of events_ and data_ from build onwards, so both must
    // outlive it. Being declared before consumer_ guarantees that even without TearDown.
    EventRecorder events_;
    DataLog data_;
    uint64_t market_socket_ = 0;
    std::unique_ptr<QXConsumer> consumer_;  // last: it goes first
};

// A whole session: connected, authenticated and logged in by connect alone; two topics on two
// ports (two subscribers), a third on a port that has one; the data of each in order through
// dispatch and dispatch_fd.
TEST_F(ReplayConsumerTest, SessionDeliversTopicsOnTwoPortsThroughDispatchAndDispatchFd) {
    connect();
    EXPECT_TRUE(consumer_->connected());
    EXPECT_TRUE(consumer_->authenticated());
    EXPECT_TRUE(consumer_->logged_in());
    // Connecting twice is an error, not a repeated success, and the first session stays usable:
    // the subscriptions below run on it.
    const Error again = consumer_->connect();
    EXPECT_EQ(again.code(), Error::INVALID);
    EXPECT_EQ(again.description(), "REConsumer is already connected.");

    // Must be set before the subscribe to topic B, because the permission tells the consumer which
    // port to read. A and C keep the host's default port.
    host_->set_port(kTopicB, 1);
    // A snapshot is asked for and not sent: the request says "N".
    ASSERT_EQ(consumer_->subscribe(kTopicA, QXConsumer::SNAPSHOT, QXConsumer::REAL_TIME),
              Error::NoError);
    EXPECT_NE(last_subscribe_request().find("\"snapshot_required\":\"N\""), std::string::npos)
        << last_subscribe_request();
    EXPECT_EQ(LogRecorder::instance()
                  .lines_with("Snapshot not implemented for Replay. Setting snapshot mode to "
                              "NO_SNAPSHOT")
                  .size(),
              1u);
    // The asynchronous form returns no result, so the outcome is read from a SUBSCRIBE event,
    // which also carries the topic and the modes.
    consumer_->subscribe_async(kTopicB, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME);
    Event subscribed;
    ASSERT_TRUE(events_.wait_type(Event::SUBSCRIBE, subscribed));
    EXPECT_EQ(subscribed.error(), Error::NoError);
    EXPECT_EQ(subscribed.get_value("Topic"), kTopicB);
    EXPECT_EQ(subscribed.get_value("SnapshotMode"), "0");
    ASSERT_EQ(consumer_->subscribe(kTopicC, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME),
              Error::NoError);
    // Three grants but two subscribers: A and B each open a port, and C joins the subscriber that
    // A created.
    EXPECT_EQ(LogRecorder::instance().lines_with("Created new subscriber on port").size(), 2u);
    ASSERT_EQ(host_->grants().size(), 3u);

    // All three paths must be proven open before the batches, since an update published before the
    // data port knows the subscription would be lost and the counts below could not be reached.
    ASSERT_TRUE(flowing(kInstrumentA));
    ASSERT_TRUE(flowing(kInstrumentB));
    ASSERT_TRUE(flowing(kInstrumentC));
    host_->publish({kInstrumentA, kInstrumentB, kInstrumentC}, 50);
    // Only A is awaited here. Updates of B and C, or the tail of A, may still be queued and are
    // then picked up by the dispatch_fd stage.
    ASSERT_TRUE(dispatch_until([&] { return received(kInstrumentA) >= 50; }));
    host_->publish({kInstrumentA, kInstrumentB, kInstrumentC}, 50);
    ASSERT_TRUE(dispatch_fd_until([&] {
        // The limit is always within reach: flowing brought at least 1 update per instrument and
        // the batches add 50 + 50, so at least 101 arrive.
        return received(kInstrumentA) >= 100 && received(kInstrumentB) >= 100 &&
               received(kInstrumentC) >= 100;
    }));
    for (const std::string& instrument : {kInstrumentA, kInstrumentB, kInstrumentC}) {
        const std::vector<long long> numbers = sequences(instrument);
        // The first number is not checked, because updates sent before the subscription took
        // effect may be missing. From then on each number must be one higher: a repeat gives a
        // difference of 0, a loss one above 1, and a swap a negative one.
        for (size_t i = 1; i < numbers.size(); ++i) {
            ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << instrument << " at " << i;
        }
    }
    // Replay keeps its subscriptions to itself: the query reads the live map.
    EXPECT_FALSE(consumer_->is_subscribed(kTopicA));
}

// connect_async reports its result as a CONNECT event and the new state as a separate
// CONNECTION_CHANGED event. By the time both are seen the session is logged in, without any
// further call.
TEST_F(ReplayConsumerTest, ConnectAsyncReportsConnectAndConnectionChanged) {
    build();
    consumer_->connect_async();
    Event connected;
    ASSERT_TRUE(events_.wait_type(Event::CONNECT, connected));
    EXPECT_EQ(connected.error(), Error::NoError);
    Event changed;
    ASSERT_TRUE(events_.wait_type(Event::CONNECTION_CHANGED, changed));
    EXPECT_EQ(changed.get_value("Connected"), "1");
    EXPECT_TRUE(consumer_->logged_in());
}

// The replay host comes from the options only, and only as tcp://host:port.
TEST_F(ReplayConsumerTest, ConnectRefusesAMissingOrMalformedHost) {
    const std::string port = std::to_string(host_->data_port(0));
    const struct {
        std::string host;
        std::string text;  // the start of the error's text
    } cases[] = {
        {"", "Replay host is not set."},
        {"127.0.0.1:" + port, "Invalid host:"},
        {"ipc:///tmp/replay", "Invalid host:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        build(replay_options(c.host));
        const Error error = consumer_->connect();
        EXPECT_EQ(error.code(), Error::INVALID);
        // Compares only the beginning of the description, because the text after "Invalid host:"
        // is left open. A description shorter than the expected text also compares as different.
        EXPECT_EQ(error.description().compare(0, c.text.size(), c.text), 0) << error.description();
        EXPECT_FALSE(consumer_->connected());
        EXPECT_FALSE(consumer_->logged_in());
        // Removes this consumer before the next case builds its own, so two never exist side by
        // side.
        consumer_.reset();
    }
    // The refusals happen inside the consumer: in none of the three cases did a request reach the
    // host.
    EXPECT_TRUE(host_->requests().empty());
}

// Both refusals come as INVALID with their own text: the first because there is no login yet, the
// second because an active subscription already covers the topic.
TEST_F(ReplayConsumerTest, SubscribeRefusedBeforeConnectAndWhenOverlapping) {
    build();
    Error error = consumer_->subscribe(kTopicA, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME);
    EXPECT_EQ(error.code(), Error::INVALID);
    EXPECT_EQ(error.description(), "Must be logged in before subscribing");
    ASSERT_EQ(consumer_->connect(), Error::NoError);
    ASSERT_EQ(consumer_->subscribe(kTopicA, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME),
              Error::NoError);
    // The topic is brought into standard form before the check: "1|aaa|usd" becomes "1|AAA|USD|",
    // which lies under the active "1|AAA|". Overlap therefore goes by the topic's parts, not by
    // equal strings.
    error = consumer_->subscribe("1|aaa|usd", QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME);
    EXPECT_EQ(error.code(), Error::INVALID);
    EXPECT_EQ(error.description(),
              "Unable to have overlapping subscriptions, while subscribing to 1|AAA|USD|");
}

// Permission refused (13), subscribe response refused (13, the grant forgotten), a permission
// for a port no subscriber can join (3).
TEST_F(ReplayConsumerTest, RefusalsReachTheSubscriber) {
    connect();
    // Refused at the first step, the permission. The error text names the topic, and the host's
    // code and reason follow it.
    host_->set_answer(ReplayHost::REFUSE, "SUBSCRIBE_FAIL", "Unknown topic");
    Error error = consumer_->subscribe(kTopicA, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME);
    EXPECT_EQ(error.code(), Error::EXTERNAL_ERROR);
    EXPECT_EQ(error.description(), "Unable to subscribe to 1|AAA|, SUBSCRIBE_FAIL: Unknown topic");

    // Here the permission is granted and the later subscribe response refuses. The error then
    // holds just the host's code and reason, and the topic appears in the log line instead.
    host_->set_answer(ReplayHost::REFUSE_LATE, "SUBSCRIBE_FAIL", "Not entitled");
    error = consumer_->subscribe(kTopicA, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME);
    EXPECT_EQ(error.code(), Error::EXTERNAL_ERROR);
    EXPECT_EQ(error.description(), "SUBSCRIBE_FAIL: Not entitled");
    EXPECT_TRUE(LogRecorder::instance().contains("Could not subscribe to 1|AAA| ("));

    // The refused grant is forgotten: the topic can be subscribed again.
    host_->set_answer(ReplayHost::NORMAL);
    ASSERT_EQ(consumer_->subscribe(kTopicA, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME),
              Error::NoError);
    ASSERT_TRUE(flowing(kInstrumentA));

    // Port 0: a subscriber can be made but not connected to the host.
    host_->set_answer(ReplayHost::SILENT);
    // The asynchronous form is required: the host stays silent and this same thread has to send
    // the answer, so a blocking subscribe would wait for something the test could not yet send.
    consumer_->subscribe_async(kTopicB, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME);
    ASSERT_TRUE(host_->wait_for([&] {
        // Checking for a non-empty text is not enough, as the requests for topic A are already in
        // the list. The text must contain topic B before the id below is read.
        return !last_subscribe_request().empty() &&
               last_subscribe_request().find("2|BBB|") != std::string::npos;
    }));
    // back() is the newest request of any type. It is the subscribe for B because the wait above
    // has seen it and nothing else is asked of the host in between.
    const std::string request_id = host_->requests().back().request_id;
    host_->send_control(BroadcastFrames::subscribe_permission(
        request_id, SM::RESPONSE_CODE_OK, std::string(), kTopicB, 0, std::string(), "ott-b"));
    Event refused;
    ASSERT_TRUE(events_.wait_type(Event::SUBSCRIBE, refused));
    EXPECT_EQ(refused.error().code(), Error::NOT_FOUND);
    EXPECT_EQ(refused.error().description(), "No subscriber exists for port 0");
    EXPECT_TRUE(LogRecorder::instance().contains("Unable to connect new subscriber for port 0: "));
}

// A second permission for a pending request finds the topic recorded (5).
TEST_F(ReplayConsumerTest, SecondPermissionForAPendingSubscribe) {
    // With the host silent, no subscribe response ever settles the request, so it is still pending
    // when the second permission arrives.
    connect();
    host_->set_answer(ReplayHost::SILENT);
    consumer_->subscribe_async(kTopicA, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME);
    ASSERT_TRUE(host_->wait_for([&] { return !last_subscribe_request().empty(); }));
    const std::string request_id = host_->requests().back().request_id;
    const BroadcastFrames::Frames permission =
        BroadcastFrames::subscribe_permission(request_id, SM::RESPONSE_CODE_OK, std::string(),
                                              kTopicA, host_->data_port(0), std::string(), "ott-a");
    // The same frames go out twice under one request id. The first permission records the topic,
    // and the second runs into that record, which ends the request with ALREADY_EXISTS.
    host_->send_control(permission);
    host_->send_control(permission);
    Event refused;
    ASSERT_TRUE(events_.wait_type(Event::SUBSCRIBE, refused));
    EXPECT_EQ(refused.error().code(), Error::ALREADY_EXISTS);
    EXPECT_EQ(refused.error().description(),
              "Pending or active subscription for 1|AAA| already exists");
}

// The host answers twice: the second subscribe response is stray (15, with the subscription's
// details), and the active subscription keeps its entry and its data: a new subscribe to it is
// still refused, and each update arrives once.
TEST_F(ReplayConsumerTest, StraySubscribeResponseKeepsTheActiveSubscription) {
    connect();
    host_->set_answer(ReplayHost::TWICE);
    // The mode matters: the stray event below must report DELAYED, which shows that its details
    // come from this subscription.
    ASSERT_EQ(consumer_->subscribe(kTopicA, QXConsumer::NO_SNAPSHOT, QXConsumer::DELAYED),
              Error::NoError);
    Event stray;
    // The synchronous subscribe took the first answer as its return value, so the SUBSCRIBE event
    // awaited here belongs to the second one.
    ASSERT_TRUE(events_.wait_type(Event::SUBSCRIBE, stray));
    EXPECT_EQ(stray.error().code(), Error::UNSOLICITED_SUBSCRIBE_RESPONSE);
    EXPECT_EQ(stray.error().description(),
              "Received subscribe_response for 1|AAA|, but there is no pending request for that "
              "topic");
    EXPECT_EQ(stray.get_value("Topic"), kTopicA);
    EXPECT_EQ(stray.get_value("SnapshotMode"), "0");
    EXPECT_EQ(stray.get_value("DataMode"), std::to_string(static_cast<int>(QXConsumer::DELAYED)));

    ASSERT_TRUE(flowing(kInstrumentA));
    // Taken after flowing, whose extra updates may still be arriving and then count towards the
    // 20. The wait may therefore end before the whole batch is in, and the sequence check below
    // covers whatever has arrived.
    const size_t before = received(kInstrumentA);
    host_->publish({kInstrumentA}, 20);
    ASSERT_TRUE(dispatch_until([&] { return received(kInstrumentA) >= before + 20; }));
    host_->set_answer(ReplayHost::NORMAL);
    const Error again =
        consumer_->subscribe(kTopicA, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME);
    EXPECT_EQ(again.code(), Error::INVALID);
    EXPECT_EQ(again.description(),
              "Unable to have overlapping subscriptions, while subscribing to 1|AAA|");
    const std::vector<long long> numbers = sequences(kInstrumentA);
    // If the second answer had doubled the subscription, an update would arrive twice and two
    // neighbours would be equal, which breaks the step of one.
    for (size_t i = 1; i < numbers.size(); ++i) {
        ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << i;
    }
}

// Answers nobody asked for: a permission for an unknown request id, a subscribe response for a
// topic nobody holds (15 with the topic only).
TEST_F(ReplayConsumerTest, AnswersForUnknownIdsAndTopics) {
    connect();
    host_->set_answer(ReplayHost::UNKNOWN_ID);
    // Asynchronous, since the host's answer carries an id that matches no request and a blocking
    // call would have no answer to return.
    consumer_->subscribe_async(kTopicA, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME);
    // An answer with an unknown id has no request to report to, so the log line is the sign that
    // it was handled.
    ASSERT_TRUE(LogRecorder::instance().wait_for(", but no request with that id exists"));
    EXPECT_EQ(LogRecorder::instance().lines_with("Received 2 for id ").size(), 1u);

    host_->send_control(BroadcastFrames::subscription_answer(
        SM::SUBSCRIBE_RESPONSE, "ott-x", SM::RESPONSE_CODE_OK, std::string(), "9|NONE|"));
    Event stray;
    ASSERT_TRUE(events_.wait_type(Event::SUBSCRIBE, stray));
    EXPECT_EQ(stray.error().code(), Error::UNSOLICITED_SUBSCRIBE_RESPONSE);
    EXPECT_EQ(stray.get_value("Topic"), "9|NONE|");
    // No subscription exists for this topic, so there are no modes to report. A stray answer for
    // an active topic, by contrast, does carry both.
    EXPECT_FALSE(stray.has_value("SnapshotMode"));
    EXPECT_FALSE(stray.has_value("DataMode"));
}

// Every other control message is a notice (a forced disconnection included) and leaves the
// session as it was; a log-in response is unknown; a heartbeat answer is a trace line.
TEST_F(ReplayConsumerTest, NoticesLeaveTheSessionConnected) {
    connect();
    ASSERT_EQ(consumer_->subscribe(kTopicA, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME),
              Error::NoError);
    // Sixteen bytes of value 1 print as 32 hex digits in groups of 8-4-4-4-12, which gives the
    // 01010101-0101-0101-0101-010101010101 expected in the heartbeat line.
    const std::string id(16, '\x01');
    // Pairs each message with the log line that proves it was handled. A new entry needs a text
    // that no earlier entry logs, or the wait would succeed before its own message arrives.
    const std::vector<std::pair<BroadcastFrames::Frames, std::string>> messages = {
        {BroadcastFrames::request_answer(SM::REQUEST_RESPONSE, id, "REQUEST_FAIL", "x"),
         "REQUEST_RESPONSE not implemented for Replay"},
        {BroadcastFrames::force_disconnect("maintenance"),
         "FORCE_DISCONNECT not implemented for Replay"},
        {BroadcastFrames::subscription_answer(SM::UNSUBSCRIBE_RESPONSE, "ott", "OK", "", kTopicA),
         "UNSUBSCRIBE_RESPONSE not implemented for Replay"},
        {BroadcastFrames::topic_permission(SM::RECOVERY_PERMISSION_RESPONSE, id, "OK", "", kTopicA,
                                           std::string(16, 'i'), "ott"),
         "RECOVERY_PERMISSION_RESPONSE not implemented for Replay"},
        {BroadcastFrames::topic_answer(SM::RECOVERY_RESPONSE, id, "OK", "", kTopicA),
         "RECOVERY_RESPONSE not implemented for Replay"},
        {BroadcastFrames::topic_permission(SM::SNAPSHOT_PERMISSION_RESPONSE, id, "OK", "", kTopicA,
                                           std::string(16, 'i'), "ott"),
         "SNAPSHOT_PERMISSION_RESPONSE not implemented for Replay"},
        {BroadcastFrames::topic_answer(SM::SNAPSHOT_RESPONSE, id, "OK", "", kTopicA),
         "SNAPSHOT_RESPONSE not implemented for Replay"},
        {BroadcastFrames::request_answer(SM::LOGIN_RESPONSE, id, "OK", ""),
         "Unknown control message 0 sent to consumer"},
        {BroadcastFrames::heartbeat(id),
         "Received response for heartbeat with id 01010101-0101-0101-0101-010101010101"},
    };
    for (const auto& message : messages) {
        SCOPED_TRACE(message.second);
        host_->send_control(message.first);
        // Waiting for the line comes before the state checks. Without it they could pass simply
        // because the message had not been processed yet.
        ASSERT_TRUE(LogRecorder::instance().wait_for(message.second));
        EXPECT_TRUE(consumer_->connected());
        EXPECT_TRUE(consumer_->logged_in());
    }
    ASSERT_TRUE(flowing(kInstrumentA));
    // Synchronous connect and subscribe return their results and queue no CONNECT or SUBSCRIBE
    // event. A single CONNECTION_CHANGED is accepted but not required; an event from any of the
    // notices would fail the check.
    EXPECT_TRUE(events_.events().empty() ||
                events_.types() == std::vector<Event::EventType>{Event::CONNECTION_CHANGED});
}

// unsubscribe answers at once; unsubscribe_async meets the live handler, which finds nothing
// in the live map; the data keeps flowing.
TEST_F(ReplayConsumerTest, UnsubscribeLeavesTheDataFlowing) {
    connect();
    ASSERT_EQ(consumer_->subscribe(kTopicA, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME),
              Error::NoError);
    ASSERT_TRUE(flowing(kInstrumentA));
    const Error answer = consumer_->unsubscribe(kTopicA);
    EXPECT_EQ(answer.code(), Error::SUCCESS);
    EXPECT_EQ(answer.description(), "Replay Mode does not currently support unsubscribe");
    // The code is SUCCESS, yet the answer does not equal NoError, so equality looks at more than
    // the code. A caller testing against NoError sees this as an error; one testing code() sees
    // success.
    EXPECT_NE(answer, Error::NoError);
    consumer_->unsubscribe_async(kTopicA);
    Event refused;
    ASSERT_TRUE(events_.wait_type(Event::UNSUBSCRIBE, refused));
    EXPECT_EQ(refused.error().code(), Error::INVALID);
    // rfind with start position 0 can match only at the beginning, so this checks the prefix and
    // leaves the rest of the text open.
    EXPECT_EQ(refused.error().description().rfind("Cannot unsubscribe from 1|AAA|", 0), 0u);
    ASSERT_TRUE(flowing(kInstrumentA));
}

// The operations replay mode does not run answer with code 0 and their text, or log their line
// and queue nothing; the heartbeat and snapshot settings change nothing and read 0.
TEST_F(ReplayConsumerTest, FacadeAnswersAndSettingsInReplayMode) {
    connect();
    std::string contents = "unchanged";
    // Each call produces two different texts: one for the log, which mentions the default value,
    // and one in the returned Error. The lambdas capture by reference, so request_file works on
    // the local contents checked after the loop.
    const struct {
        std::function<Error()> call;
        std::string line;
        std::string text;
    } answers[] = {
        {[&] { return consumer_->authenticate("h", "u", "s", "k", "key", "0", ".", false); },
         "Replay Mode does not support authentication, returning default value of 0",
         "Replay Mode does not use authentication"},
        {[&] { return consumer_->log_in(true); },
         "Replay Mode does not support login, returning default value of 0",
         "Replay Mode does not use login"},
        {[&] { return consumer_->recover(kTopicA, 1, 2, QXConsumer::REAL_TIME); },
         "Replay Mode does not support recover, returning default value of 0",
         "Replay Mode does not currently support recover"},
        {[&] { return consumer_->request_file("field_map.txt", contents); },
         "Replay Mode does not support request_file, returning default value of 0",
         "Replay Mode does not currently support request_file"},
        {[&] { return consumer_->request_snapshot(kTopicA, QXConsumer::REAL_TIME); },
         "Replay Mode does not support request_snapshot, returning default value of 0",
         "Replay Mode does not currently support request_snapshot"},
        {[&] { return consumer_->disconnect(); },
         "Replay Mode does not support disconnect, returning default value of 0",
         "Replay Mode does not use disconnect"},
        {[&] { return consumer_->stop(); },
         "Replay Mode does not support stop, returning default value of 0",
         "Replay Mode does not currently support stop"},
    };
    for (const auto& a : answers) {
        SCOPED_TRACE(a.text);
        const Error error = a.call();
        EXPECT_EQ(error.code(), Error::SUCCESS);
        EXPECT_EQ(error.description(), a.text);
        EXPECT_TRUE(LogRecorder::instance().contains(a.line));
    }
    EXPECT_EQ(contents, "unchanged");

    // The asynchronous forms return nothing and queue nothing, so their log lines are the only
    // trace. The event check at the end of the test confirms that no result event followed.
    consumer_->authenticate_async("h", "u", "s", "k", "key", "0", ".", false);
    consumer_->log_in_async(false);
    consumer_->recover_async(kTopicA, 1, 2, QXConsumer::REAL_TIME);
    consumer_->request_file_async("field_map.txt");
    consumer_->request_snapshot_async(kTopicA, QXConsumer::REAL_TIME);
    consumer_->disconnect_async();
    consumer_->stop_async();
    for (const char* line :
         {"Replay Mode does not support authenticate_async",
          "Replay Mode does not support log_in_async", "Replay Mode does not support recover_async",
          "Replay Mode does not support request_file_async",
          "Replay Mode does not support request_snapshot_async",
          "Replay Mode does not support disconnect", "Replay Mode does not support stop_async"}) {
        EXPECT_TRUE(LogRecorder::instance().contains(line)) << line;
    }
    // Holds after both forms of disconnect and stop have been called: in replay mode neither ends
    // the session.
    EXPECT_TRUE(consumer_->connected());

    // The values are all non-zero, so a setting that was stored after all would show up in the
    // getters, which must read 0.
    consumer_->heartbeat_interval_sec(10);
    consumer_->heartbeat_timeout_sec(60);
    consumer_->max_snapshot_queue_size(7);
    consumer_->snapshot_timeout_sec(7);
    EXPECT_EQ(consumer_->heartbeat_interval_sec(), 0u);
    EXPECT_EQ(consumer_->heartbeat_timeout_sec(), 0u);
    EXPECT_EQ(consumer_->max_snapshot_queue_size(), 0u);
    EXPECT_EQ(consumer_->snapshot_timeout_sec(), 0u);
    for (const char* line :
         {"Can't set heartbeat interval. Replay Mode does not support heartbeats",
          "Can't set heartbeat timeout. Replay Mode does not support heartbeats",
          "Can't set snapshot queue size. Replay Mode does not support "
          "snapshot mode",
          "Can't set snapshot timeout. Replay Mode does not support snapshot "
          "mode",
          "Replay Mode does not support heartbeats",
          "Replay Mode does not support snapshot mode"}) {
        EXPECT_TRUE(LogRecorder::instance().contains(line)) << line;
    }
    // The request timeout is the exception among these settings: replay mode stores it and returns
    // the value that was set.
    consumer_->timeout_sec(12);
    EXPECT_EQ(consumer_->timeout_sec(), 12u);
    // Only the connect and subscribe of this session reached the engine.
    EXPECT_TRUE(events_.events().empty() ||
                events_.types() == std::vector<Event::EventType>{Event::CONNECTION_CHANGED});
}

// A replay consumer runs one thread fewer than a live one: no heartbeat thread.
TEST_F(ReplayConsumerTest, NoHeartbeatThreadAndItsOwnCreationLine) {
    using thread_count_support::settled_thread_count;
    using thread_count_support::stable_thread_count;
    // Counted after SetUp, so the host's own threads are part of the baseline and drop out of both
    // differences below.
    const int before = stable_thread_count();
    build();
    EXPECT_TRUE(LogRecorder::instance().contains("Created new REConsumer with API version 1.3.0"));
    const int replay_threads = stable_thread_count() - before;
    consumer_.reset();
    // The replay consumer's threads must be gone before the live one is built; a thread still
    // ending would be counted as the live consumer's and distort the comparison.
    ASSERT_EQ(settled_thread_count(before), before);
    build(QXConsumerOptions());
    const int live_threads = stable_thread_count() - before;
    // Compares the two kinds of consumer with each other and fixes no absolute number, so a thread
    // added to both leaves the result unchanged. Neither consumer has been connected at this
    // point.
    EXPECT_EQ(live_threads - replay_threads, 1);
}

// The control channel's silence is handed to the engine as the channel reports it: one notice
// line, nothing closed.
TEST_F(ReplayConsumerTest, HeartbeatTimeoutIsANoticeOnly) {
    // Uses the engine directly, without the facade, because the test has to hand it a server
    // message itself. As a local object it is destroyed when the test body ends, before TearDown
    // stops the host.
    REConsumerImpl engine(replay_options(host_->control_endpoint()),
                          engine_test_support::real_factories());
    ASSERT_EQ(engine.connect(false), Error::NoError);
    engine.on_server_message(std::make_shared<Heartbeat>(true));
    ASSERT_TRUE(LogRecorder::instance().wait_for("Heartbeat not implemented"));
    // The socket thread has moved on: a later command is handled after it.
    EXPECT_EQ(engine.connect(false).description(), "REConsumer is already connected.");
    EXPECT_EQ(LogRecorder::instance().lines_with("Heartbeat not implemented").size(), 1u);
    EXPECT_TRUE(engine.connected());
    EXPECT_TRUE(engine.logged_in());
}

// Destroyed while data flows on live subscriptions: the threads stop before the replay map goes
// (the sanitizer builds run this).
TEST_F(ReplayConsumerTest, DestroyedWithDataInFlight) {
    connect();
    // Puts B on a port of its own, so two subscribers are receiving when the consumer is
    // destroyed.
    host_->set_port(kTopicB, 1);
    ASSERT_EQ(consumer_->subscribe(kTopicA, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME),
              Error::NoError);
    ASSERT_EQ(consumer_->subscribe(kTopicB, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME),
              Error::NoError);
    ASSERT_TRUE(flowing(kInstrumentA));
    host_->publish({kInstrumentA, kInstrumentB}, 5000);
    // Nobody waits for the result, so this request may still be unfinished at the reset below, and
    // destruction has to cope with that as well as with the data.
    consumer_->subscribe_async(kTopicC, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME);
    ASSERT_TRUE(dispatch_until([&] { return received(kInstrumentB) > 0; }));
    // Destroyed here and not in TearDown, right after the first update for B, with much of the
    // batch possibly still undelivered and the host still running.
    consumer_.reset();
}

}  // namespace
}  // namespace Norvane::Quessel
