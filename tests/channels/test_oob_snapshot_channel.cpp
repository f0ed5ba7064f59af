// The out-of-band snapshot channel against a fake snapshot endpoint: an XPUB socket on
// 127.0.0.1 that sends snapshot records and the final completion or error as the server does.
// Covers the records reaching the channel's queue with the fields read from their topics, the
// counts reported with the final message (only queued records count), dropped records, the
// requests and their texts, connection status, and the panic when the notification queue
// cannot be opened.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "channels/ChannelOptions.h"
#include "channels/OutOfBandSnapshotChannel.h"
#include "md/MD_FieldMap.h"
#include "md/MD_Message.h"
#include "md/PBFormat.h"
#include "protocol/FinalSnapshotMessage.h"
#include "protocol/ServerMessages.h"
#include "protocol/SnapshotComplete.h"
#include "protocol/SnapshotError.h"
#include "support/ChannelTestSupport.h"
#include "yrd/TimerManager.h"
#include "yrd/ZmqMonitorFactory.h"
#include "yrd/ZmqPollFactory.h"
#include "yrd/ZmqSocketAdapterFactory.h"
#include "zarn/zarn_Log.h"
#include "zarn/zarn_networking.h"

namespace Norvane::Quessel {
namespace {

using namespace channel_test_support;  // NOLINT(build/namespaces)

// The fields the records use: a number, and the four that the topic fills.
const auto* const g_dictionary = ::testing::AddGlobalTestEnvironment(
    new FieldDictionary("/tmp/oob_snapshot_channel_test_XXXXXX"));

// --- frames as the server sends them -----------------------------------------------------

std::string request_id_frame() {
    // The explicit length makes the id exactly 16 bytes. Every message carries the same id, and no
    // test checks it.
    return std::string("0123456789abcdef", 16);
}

// Builds the five frames of one record. The one-time topic leads the first frame because ZeroMQ
// matches subscriptions by prefix: a subscriber to the bare one-time topic also receives
// "<one-time topic>|12|ABC|GB|VOD". Tests overwrite frames by position, index 1 for the header and
// index 4 for the encoded record, so a change to this layout must be carried over to them.
Frames snapshot_update(const std::string& one_time_topic, const std::string& topic, int seq,
                       uint8_t version = 1) {
    return {one_time_topic + "|" + topic, header(version, ServerMessages::SNAPSHOT_UPDATE),
            request_id_frame(), "subject", encoded_record(seq)};
}

// The one-time topic appears twice, first as the frame ZeroMQ matches and again after the request
// id. The count is what the server claims to have sent, and tests may set it apart from what the
// channel really queued.
Frames snapshot_complete(const std::string& one_time_topic, uint32_t count) {
    return {one_time_topic, header(1, ServerMessages::SNAPSHOT_COMPLETE), request_id_frame(),
            one_time_topic, uint32_frame(count)};
}

// Same layout as the completion, with a text in place of the count. An error therefore carries no
// total from the server, and the only count to check is the one the channel kept itself.
Frames snapshot_error(const std::string& one_time_topic, const std::string& reason) {
    return {one_time_topic, header(1, ServerMessages::SNAPSHOT_ERROR), request_id_frame(),
            one_time_topic, reason};
}

// The server, engine, channel and requester used in the tests come from the shared fixture
// template, instantiated here for this channel type.
class OutOfBandSnapshotChannelTest : public ChannelTest<OutOfBandSnapshotChannel> {};

TEST_F(OutOfBandSnapshotChannelTest, CompletionReportsQueuedRecordsWithTheirTopicFields) {
    const std::string ott = new_one_time_topic();
    // The subscription has to be in place before the first send, since an XPUB socket discards a
    // message that matches no subscriber.
    connect_and_subscribe(ott);

    struct Expected {
        std::string topic;
        int number;
        std::string second;
        std::string iso_code;
        std::string vendor_symbol;
    };
    // The topic is split at each '|'. In the second row the number 7 is what follows the dot in
    // "X.7", and the fifth part, "S", is ignored. In the third row the number is read despite its
    // leading space and minus sign, and the trailing '|' gives an empty vendor symbol, not a
    // failure.
    const std::vector<Expected> expected = {
        {"12|ABC|GB|VOD", 12, "ABC", "GB", "VOD"},
        {"X.7|P|Q|R|S", 7, "P", "Q", "R"},
        {" -3|P|Q|", -3, "P", "Q", ""},
    };
    // The index doubles as the sequence number in the record, so the loop after draining can prove
    // that order was kept.
    for (size_t i = 0; i < expected.size(); ++i) {
        server_.send(snapshot_update(ott, expected[i].topic, static_cast<int>(i)));
    }
    server_.send(snapshot_complete(ott, 3));

    // Records and completion travel over one connection in order, so once the final message is
    // here, the three records before it have been handled.
    auto final_message = engine_.next_message<FinalSnapshotMessage>();
    ASSERT_NE(final_message, nullptr);
    auto complete = std::dynamic_pointer_cast<SnapshotComplete>(final_message);
    ASSERT_NE(complete, nullptr);
    EXPECT_EQ(complete->get_one_time_topic(), ott);
    // This is the server's claim from the completion, while the next line checks the channel's own
    // count. They agree here but are independent values.
    EXPECT_EQ(complete->get_message_count(), 3u);
    EXPECT_EQ(complete->get_actual_message_count(), 3);

    // The collector waits on this descriptor; it turns readable once the batch is due.
    int revents = 0;
    ASSERT_EQ(zarn::sys_poll1_complete(channel_->get_notify_socket(), zarn::SYS_POLL_READ, &revents,
                                       5000),
              0);
    EXPECT_NE(revents & zarn::SYS_POLL_READ, 0);

    const auto records = drain_all();
    ASSERT_EQ(records.size(), expected.size());
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(expected[i].topic);
        const QueuedMessage& queued = *records[i];
        EXPECT_EQ(queued.topic, expected[i].topic);
        EXPECT_EQ(seq_of(queued), static_cast<int>(i));
        // Snapshot records are queued with both times left at zero.
        EXPECT_EQ(queued.timestamp, 0u);
        EXPECT_EQ(queued.receive_time, 0u);
        int number = 0;
        std::string second, iso_code, vendor_symbol;
        EXPECT_TRUE(queued.message->get(4, number));
        EXPECT_TRUE(queued.message->get(13129, second));
        EXPECT_TRUE(queued.message->get(17, iso_code));
        // The get must succeed even for " -3|P|Q|": the field is present and holds an empty
        // string.
        EXPECT_TRUE(queued.message->get(1010, vendor_symbol));
        EXPECT_EQ(number, expected[i].number);
        EXPECT_EQ(second, expected[i].second);
        EXPECT_EQ(iso_code, expected[i].iso_code);
        EXPECT_EQ(vendor_symbol, expected[i].vendor_symbol);
    }

    // The report removed the count: the next snapshot on the same one-time topic starts at 1.
    server_.send(snapshot_update(ott, "12|ABC|GB|VOD", 9));
    server_.send(snapshot_complete(ott, 1));
    final_message = engine_.next_message<FinalSnapshotMessage>();
    ASSERT_NE(final_message, nullptr);
    // Were the first three records still counted, this would be 4.
    EXPECT_EQ(final_message->get_actual_message_count(), 1);
}

TEST_F(OutOfBandSnapshotChannelTest, ErrorReportsTheRecordsQueuedBeforeIt) {
    const std::string ott = new_one_time_topic();
    const std::string untouched = new_one_time_topic();
    connect_and_subscribe(ott);
    ASSERT_EQ(channel_->subscribe(requester_, untouched), Error::NoError);
    // An XPUB socket receives a subscription as the byte 1 followed by the topic. Waiting for it
    // ensures that the later error for this topic is not discarded for lack of a subscriber.
    ASSERT_EQ(server_.next_subscription(), std::string(1, '\x01') + untouched);

    // Both records share a topic and differ only in sequence number. Each is queued and counted,
    // so the second does not replace the first.
    server_.send(snapshot_update(ott, "1|A|GB|X", 1));
    server_.send(snapshot_update(ott, "1|A|GB|X", 2));
    server_.send(snapshot_error(ott, "not entitled"));
    server_.send(snapshot_complete(ott, 0));       // the entry went with the error
    server_.send(snapshot_error(untouched, "x"));  // no record ever queued for it

    auto error =
        std::dynamic_pointer_cast<SnapshotError>(engine_.next_message<FinalSnapshotMessage>());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->get_one_time_topic(), ott);
    EXPECT_EQ(error->get_error_message(), "not entitled");
    EXPECT_EQ(error->get_actual_message_count(), 2);

    // A completion following the error is still reported, with a count of 0 instead of the 2
    // already given.
    auto complete =
        std::dynamic_pointer_cast<SnapshotComplete>(engine_.next_message<FinalSnapshotMessage>());
    ASSERT_NE(complete, nullptr);
    EXPECT_EQ(complete->get_actual_message_count(), 0);

    error = std::dynamic_pointer_cast<SnapshotError>(engine_.next_message<FinalSnapshotMessage>());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->get_one_time_topic(), untouched);
    EXPECT_EQ(error->get_actual_message_count(), 0);

    // The error ends the snapshot but does not withdraw the records queued before it.
    EXPECT_EQ(drain_all().size(), 2u);
}

TEST_F(OutOfBandSnapshotChannelTest, RecordsThatCannotBeDeliveredAreNotCounted) {
    const std::string ott = new_one_time_topic();
    connect_and_subscribe(ott);

    struct Case {
        const char* what;
        Frames frames;
        const char* log;  // the ERROR line it produces, or nullptr for none
    };
    Frames undecodable = snapshot_update(ott, "1|A|GB|X", 0);
    // Index 4 is the record frame. The topic and header stay valid, so only decoding can fail.
    undecodable[4] = std::string("\x02not a message", 14);
    Frames streaming_update = snapshot_update(ott, "1|A|GB|X", 0);
    streaming_update[1] = header(1, ServerMessages::STREAMING_UPDATE);
    // A one-time topic has 36 characters. Adding just "|" makes 37, which passes the length check
    // but leaves an empty topic with no fields to assign; the bare 36 characters fail the length
    // check itself.
    const std::vector<Case> cases = {
        {"header version 2", snapshot_update(ott, "1|A|GB|X", 0, 2),
         "Could not assign topic fields"},
        {"topic of 37 characters",
         {ott + "|", header(1, 1), request_id_frame(), "s", encoded_record(0)},
         "Could not assign topic fields"},
        {"undecodable record", undecodable, "Failed to parse data as MD_Message"},
        {"topic of exactly 36 characters",
         {ott, header(1, 1), request_id_frame(), "s", encoded_record(0)},
         "contained subscribed topic with too few characters: expected at least 36, actual: 36"},
        {"streaming update", streaming_update, nullptr},
    };
    for (const Case& c : cases) {
        server_.send(c.frames);
    }
    server_.send(snapshot_update(ott, "5|B|US|Y", 5));
    // The server claims 6, the five bad messages plus the good one, yet only the good one may
    // count. Sending it last also shows that the channel carries on after the failures.
    server_.send(snapshot_complete(ott, 6));

    auto final_message = engine_.next_message<FinalSnapshotMessage>();
    ASSERT_NE(final_message, nullptr);
    EXPECT_EQ(final_message->get_actual_message_count(), 1);
    for (const Case& c : cases) {
        if (c.log == nullptr) {
            continue;
        }
        size_t expected_lines = 0;
        for (const Case& other : cases) {
            // Two cases share "Could not assign topic fields", so that text is expected twice and
            // the others once. The null test must come first, because a std::string cannot be
            // built from a null pointer.
            expected_lines += other.log != nullptr && std::string(other.log) == c.log ? 1 : 0;
        }
        EXPECT_EQ(logs_containing(c.log).size(), expected_lines) << c.what;
    }
    // The streaming update is dropped without a log line about its type.
    EXPECT_TRUE(logs_containing("unhandled type").empty());

    const auto records = drain_all();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(seq_of(*records[0]), 5);

    // One-time topics are access tokens: the logs show only their first characters.
    const std::string id = boost::uuids::to_string(channel_->get_id());
    EXPECT_EQ(logs_containing("Out of band snapshot channel " + id + " subscribing to " +
                              ott.substr(0, 8) + "...")
                  .size(),
              1u);
    EXPECT_EQ(logs_containing("Snapshot update with topic " + ott.substr(0, 8) + "...").size(), 1u);
    // Searching for nine characters catches any captured line that shows even one more than the
    // permitted eight.
    EXPECT_TRUE(logs_containing(ott.substr(0, 9)).empty());
}

TEST_F(OutOfBandSnapshotChannelTest, RequestsAnswerWithTheirTexts) {
    zmq::multipart_t args;
    zmq::multipart_t results;
    args.addstr(new_one_time_topic());
    // One argument is supplied, so the refusal is about the request itself. The error text names
    // the request by its numeric value, 7 here and 0 for CONNECT below.
    EXPECT_EQ(channel_->issue_request(requester_, ZmqComponent::UNSET_PENDING_SNAPSHOTS, args,
                                      results, false),
              Error(Error::UNKNOWN_REQUEST, "Unknown command: 7"));
    EXPECT_EQ(logs_containing("Unknown command '7' sent to OutOfBandSnapshotChannel").size(), 1u);

    zmq::multipart_t no_args;
    EXPECT_EQ(channel_->issue_request(requester_, ZmqComponent::CONNECT, no_args, results, false),
              Error(Error::INVALID, "Wrong number of args to 0: 1"));

    // Two of these use a transport other than tcp, and the middle one has a wildcard for its host.
    // The refusal comes back from connect itself, not through a status report.
    for (const std::string address : {"inproc://snapshot", "tcp://*:5556", "udp://127.0.0.1:5"}) {
        EXPECT_EQ(channel_->connect(requester_, address),
                  Error(Error::CONNECTION_ERROR, "Can not connect to " + address))
            << address;
    }

    ASSERT_EQ(channel_->connect(requester_, server_.endpoint()), Error::NoError);
    // A ZeroMQ connect returns before the connection is made, so the result has to be awaited as a
    // status.
    EXPECT_TRUE(engine_.wait_for_status(true));
    EXPECT_EQ(
        logs_containing("Out of band snapshot channel connected to " + server_.endpoint()).size(),
        1u);

    // Clearing first means the wait below can be met only by a report made after this point.
    engine_.clear_statuses();
    ASSERT_EQ(channel_->disconnect(requester_, server_.endpoint()), Error::NoError);
    EXPECT_TRUE(engine_.wait_for_status(false));
    const std::string id = boost::uuids::to_string(channel_->get_id());
    EXPECT_EQ(logs_containing("Disconnected out of band snapshot channel " + id + " from " +
                              server_.endpoint())
                  .size(),
              1u);
}

TEST_F(OutOfBandSnapshotChannelTest, AFrameAboveTheSizeLimitDropsTheConnectionUnread) {
    // The shared check supplies the one-time topic, and the lambdas fix the remaining arguments:
    // one ordinary record and a completion announcing one.
    check_an_oversized_frame_drops_the_connection(
        [](const std::string& ott) { return snapshot_update(ott, "12|ABC|GB|VOD", 1); },
        [](const std::string& ott) { return snapshot_complete(ott, 1); });
}

TEST(OutOfBandSnapshotChannelDeathTest, PanicsWhenTheNotifyQueueCannotBeOpened) {
    // In this style the child process runs the test binary afresh instead of continuing from a
    // bare fork, which matters when other threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child must exit with status 1, not die from a signal, and its standard error must
    // contain the given text.
    EXPECT_EXIT(
        {
            ChannelOptions options;
            options.id = boost::uuids::random_generator()();
            options.factories = make_factories();
            // Without a timer manager the notification queue cannot be opened.
            OutOfBandSnapshotChannel channel(options);
            channel.start();
        },
        ::testing::ExitedWithCode(1), "Unable to create out of band snapshot notify queue");
}

}  // namespace
}  // namespace Norvane::Quessel
