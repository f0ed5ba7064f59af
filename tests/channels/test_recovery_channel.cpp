// The recovery channel against a fake recovery endpoint: an XPUB socket on 127.0.0.1 that sends
// records and end-of-recovery messages as the server does. Covers the records reaching the
// channel's queue, the counts reported with the end-of-recovery message (an undecodable record
// is not counted), dropped malformed messages, the requests and their errors, connection
// status, and the panic when the notification queue cannot be opened.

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
#include <thread>
#include <vector>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "channels/ChannelOptions.h"
#include "channels/RecoveryChannel.h"
#include "channels/TcpEndpoint.h"
#include "md/MD_FieldMap.h"
#include "md/MD_Message.h"
#include "md/PBFormat.h"
#include "protocol/RecoveryComplete.h"
#include "protocol/ServerMessages.h"
#include "support/ChannelTestSupport.h"
#include "support/Ipv6Loopback.h"
#include "yrd/TimerManager.h"
#include "yrd/ZmqMonitorFactory.h"
#include "yrd/ZmqPollFactory.h"
#include "yrd/ZmqSocketAdapterFactory.h"
#include "zarn/zarn_Log.h"
#include "zarn/zarn_networking.h"

namespace Norvane::Quessel {
namespace {

using namespace channel_test_support;  // NOLINT(build/namespaces)

// The fields the records use: a number, and the two that a topic could have filled.
const auto* const g_dictionary =
    ::testing::AddGlobalTestEnvironment(new FieldDictionary("/tmp/recovery_channel_test_XXXXXX"));

// --- frames as the server sends them -----------------------------------------------------

Frames record(const std::string& one_time_topic, const std::string& topic, int seq) {
    return {one_time_topic + "|" + topic, header(1, ServerMessages::RECOVERY_UPDATE),
            encoded_record(seq)};
}

Frames recovery_complete(const std::string& one_time_topic, uint32_t expected) {
    return {one_time_topic, header(1, ServerMessages::RECOVERY_COMPLETE), uint32_frame(expected)};
}

class RecoveryChannelTest : public ChannelTest<RecoveryChannel> {};

TEST_F(RecoveryChannelTest, RecordsReachTheQueueAndCompletionReportsTheirCount) {
    const std::string ott = new_one_time_topic();
    connect_and_subscribe(ott);

    const std::vector<std::string> topics = {"12|ABC|GB|VOD", "12|ABC|GB|VOD", "7|X|US|IBM",
                                             "plain", "12|ABC|GB|VOD"};
    for (size_t i = 0; i < topics.size(); ++i) {
        server_.send(record(ott, topics[i], static_cast<int>(i)));
    }
    server_.send(recovery_complete(ott, 5));

    auto complete = engine_.next_message<RecoveryComplete>();
    ASSERT_NE(complete, nullptr);
    EXPECT_EQ(complete->get_topic(), ott);
    EXPECT_EQ(complete->get_expected_message_count(), 5u);
    EXPECT_EQ(complete->get_actual_message_count(), 5u);
    EXPECT_TRUE(complete->is_complete());

    // The collector waits on this descriptor; it turns readable once the batch is due.
    int revents = 0;
    ASSERT_EQ(zarn::sys_poll1_complete(channel_->get_notify_socket(), zarn::SYS_POLL_READ, &revents,
                                       5000),
              0);
    EXPECT_NE(revents & zarn::SYS_POLL_READ, 0);

    const auto records = drain_all();
    ASSERT_EQ(records.size(), topics.size());
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i]->topic, topics[i]);
        EXPECT_EQ(seq_of(*records[i]), static_cast<int>(i));
        // Recovered records carry no header time and no receive time.
        EXPECT_EQ(records[i]->timestamp, 0u);
        EXPECT_EQ(records[i]->receive_time, 0u);
        // Their fields are left as sent: nothing is derived from the topic.
        EXPECT_FALSE(records[i]->message->exists(1010));
        EXPECT_FALSE(records[i]->message->exists(17));
    }

    // The report removed the count: a later record of the same one-time topic starts again.
    server_.send(record(ott, "12|ABC|GB|VOD", 99));
    server_.send(recovery_complete(ott, 1));
    complete = engine_.next_message<RecoveryComplete>();
    ASSERT_NE(complete, nullptr);
    EXPECT_EQ(complete->get_actual_message_count(), 1u);
}

TEST_F(RecoveryChannelTest, UndecodableRecordIsNotCountedAsDelivered) {
    const std::string ott = new_one_time_topic();
    connect_and_subscribe(ott);

    server_.send(record(ott, "1|A|GB|X", 1));
    server_.send({ott + "|1|A|GB|X", header(1, ServerMessages::RECOVERY_UPDATE),
                  std::string("\x02not a message", 14)});
    server_.send({ott + "|1|A|GB|X", header(1, ServerMessages::RECOVERY_UPDATE), std::string()});
    server_.send(record(ott, "1|A|GB|X", 2));
    server_.send(recovery_complete(ott, 4));

    auto complete = engine_.next_message<RecoveryComplete>();
    ASSERT_NE(complete, nullptr);
    EXPECT_EQ(complete->get_expected_message_count(), 4u);
    EXPECT_EQ(complete->get_actual_message_count(), 2u);
    EXPECT_FALSE(complete->is_complete());
    EXPECT_EQ(logs_containing("Failed to parse data as MD_Message").size(), 2u);

    const auto records = drain_all();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(seq_of(*records[0]), 1);
    EXPECT_EQ(seq_of(*records[1]), 2);
}

TEST_F(RecoveryChannelTest, InterleavedRequestsAreCountedApart) {
    const std::string first = new_one_time_topic();
    const std::string second = new_one_time_topic();
    const std::string never_sent = new_one_time_topic();
    connect_and_subscribe(first);
    ASSERT_EQ(channel_->subscribe(requester_, second), Error::NoError);
    ASSERT_EQ(server_.next_subscription(), std::string(1, '\x01') + second);
    ASSERT_EQ(channel_->subscribe(requester_, never_sent), Error::NoError);
    ASSERT_EQ(server_.next_subscription(), std::string(1, '\x01') + never_sent);

    for (int i = 0; i < 3; ++i) {
        server_.send(record(first, "1|A|B|C", i));
        if (i < 2) {
            server_.send(record(second, "2|A|B|C", 10 + i));
        }
    }
    server_.send(recovery_complete(second, 2));
    server_.send(recovery_complete(never_sent, 0));
    server_.send(recovery_complete(first, 3));

    const std::vector<std::pair<std::string, uint32_t>> expected = {
        {second, 2}, {never_sent, 0}, {first, 3}};
    for (const auto& [topic, count] : expected) {
        auto complete = engine_.next_message<RecoveryComplete>();
        ASSERT_NE(complete, nullptr);
        EXPECT_EQ(complete->get_topic(), topic);
        EXPECT_EQ(complete->get_actual_message_count(), count);
        EXPECT_TRUE(complete->is_complete());
    }
    EXPECT_EQ(drain_all().size(), 5u);
}

// Only the one-time topics the engine granted (subscribed the channel to) are counted and
// queued: records under any other are dropped, so a peer cannot make the channel keep a count for
// every topic it makes up; and once the engine gives a grant back, its count goes with it.
TEST_F(RecoveryChannelTest, OnlyRecordsOfGrantedOneTimeTopicsAreCountedAndQueued) {
    const std::string granted = new_one_time_topic();
    connect_and_subscribe(granted);
    // A short grant lets through every topic frame that starts with it: here ever new 36-byte
    // keys, as a peer that makes them up could send.
    const std::string shortest = "S";
    ASSERT_EQ(channel_->subscribe(requester_, shortest), Error::NoError);
    ASSERT_EQ(server_.next_subscription(), std::string(1, '\x01') + shortest);
    for (int i = 0; i < 50; ++i) {
        const std::string made_up = shortest + new_one_time_topic().substr(1);
        server_.send(record(made_up, "1|A|B|C", 100 + i));
    }
    for (int i = 0; i < 50; ++i) {
        server_.send(record(granted, "1|A|B|C", i));
    }
    server_.send(recovery_complete(granted, 50));
    auto complete = engine_.next_message<RecoveryComplete>();
    ASSERT_NE(complete, nullptr);
    EXPECT_EQ(complete->get_actual_message_count(), 50u);
    const auto records = drain_all();
    ASSERT_EQ(records.size(), 50u);
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(seq_of(*records[i]), static_cast<int>(i));
    }
    // One line when the run of drops starts, one with its count when it ends.
    EXPECT_EQ(logs_containing("dropping records of one time topics it did not subscribe to").size(),
              1u);
    EXPECT_EQ(
        logs_containing("dropped 50 records of one time topics it did not subscribe to").size(),
        1u);

    // Given back: a prefix grant still lets its records through, but they are no longer counted.
    const std::string prefix = granted.substr(0, 8);
    ASSERT_EQ(channel_->subscribe(requester_, prefix), Error::NoError);
    ASSERT_EQ(server_.next_subscription(), std::string(1, '\x01') + prefix);
    server_.send(record(granted, "1|A|B|C", 50));
    // Queued while the grant still holds: the record is in before the grant is given back.
    std::vector<std::unique_ptr<QueuedMessage>> later;
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (later.empty() && std::chrono::steady_clock::now() < guard) {
        later = drain_all();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(seq_of(*later[0]), 50);
    ASSERT_EQ(channel_->unsubscribe(requester_, granted, -1), Error::NoError);
    ASSERT_EQ(server_.next_subscription(), std::string(1, '\0') + granted);
    server_.send(record(granted, "1|A|B|C", 51));
    server_.send(recovery_complete(granted, 2));
    complete = engine_.next_message<RecoveryComplete>();
    ASSERT_NE(complete, nullptr);
    EXPECT_EQ(complete->get_actual_message_count(), 0u);
    EXPECT_TRUE(drain_all().empty());
}

TEST_F(RecoveryChannelTest, MalformedMessagesAreDroppedAndTheChannelGoesOn) {
    const std::string ott = new_one_time_topic();
    connect_and_subscribe(ott);

    struct Case {
        const char* what;
        Frames frames;
        bool queued;      // counted and queued as a record
        const char* log;  // the ERROR line it produces, or nullptr for none
    };
    const std::vector<Case> cases = {
        {"two frames",
         {ott + "|1|A|B|C", header(1, 0)},
         false,
         "Received message with too few frames: "},
        {"empty header",
         {ott + "|1|A|B|C", std::string(), encoded_record(0)},
         false,
         "Received message with bad metadata"},
        {"topic of exactly 36 characters",
         {ott, header(1, 0), encoded_record(0)},
         false,
         "contained subscribed topic with too few characters: expected at least 36, actual: 36"},
        {"one-byte header", {ott + "|1|A|B|C", header(1, 0, 1), encoded_record(1)}, true, nullptr},
        {"topic of 37 characters", {ott + "|", header(1, 0), encoded_record(2)}, true, nullptr},
        {"type 2", {ott + "|1|A|B|C", header(1, 2), encoded_record(0)}, false, nullptr},
        {"type 15", {ott + "|1|A|B|C", header(1, 15), encoded_record(0)}, false, nullptr},
    };
    for (const Case& c : cases) {
        server_.send(c.frames);
    }
    server_.send(recovery_complete(ott, 2));
    auto complete = engine_.next_message<RecoveryComplete>();
    ASSERT_NE(complete, nullptr);
    EXPECT_EQ(complete->get_actual_message_count(), 2u);

    for (const Case& c : cases) {
        if (c.log != nullptr) {
            EXPECT_EQ(logs_containing(c.log).size(), 1u) << c.what;
        }
    }
    // Types the channel does not know leave no trace at all.
    EXPECT_TRUE(logs_containing("unknown type").empty());

    const auto records = drain_all();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(seq_of(*records[0]), 1);
    EXPECT_EQ(seq_of(*records[1]), 2);
    EXPECT_EQ(records[1]->topic, "");

    // An end-of-recovery message that does not parse is dropped; the next one still arrives.
    server_.send({ott, header(1, ServerMessages::RECOVERY_COMPLETE), "xy"});
    server_.send(recovery_complete(ott, 0));
    complete = engine_.next_message<RecoveryComplete>();
    ASSERT_NE(complete, nullptr);
    EXPECT_EQ(complete->get_expected_message_count(), 0u);
}

TEST_F(RecoveryChannelTest, LogsShowOneTimeTopicsOnlyByTheirFirstCharacters) {
    const std::string ott = new_one_time_topic();
    connect_and_subscribe(ott);
    server_.send({ott + "|1|A|B|C", header(1, 0)});        // too few frames: the message is printed
    server_.send({ott, header(1, 0), encoded_record(0)});  // short topic: the topic is printed
    server_.send({ott, header(1, ServerMessages::RECOVERY_COMPLETE), "xy"});  // bad completion
    server_.send(recovery_complete(ott, 0));  // handled after all of the above
    ASSERT_NE(engine_.next_message<RecoveryComplete>(), nullptr);
    ASSERT_EQ(channel_->unsubscribe(requester_, ott, -1), Error::NoError);
    ASSERT_EQ(server_.next_subscription(), std::string(1, '\0') + ott);

    const std::string id = boost::uuids::to_string(channel_->get_id());
    EXPECT_EQ(
        logs_containing("Recovery channel " + id + " subscribing to " + ott.substr(0, 8) + "...")
            .size(),
        1u);
    EXPECT_EQ(logs_containing("Recovery channel " + id + " unsubscribing from " + ott.substr(0, 8) +
                              "...")
                  .size(),
              1u);
    EXPECT_EQ(logs_containing("Received message with too few frames: ").size(), 1u);
    EXPECT_EQ(logs_containing("Recovery message with topic " + ott.substr(0, 8) + "...").size(),
              1u);
    EXPECT_EQ(logs_containing("Bad message from server: ").size(), 1u);
    // The token never appears beyond its first characters.
    EXPECT_TRUE(logs_containing(ott.substr(0, 9)).empty());
}

TEST_F(RecoveryChannelTest, RequestsAnswerWithTheirErrors) {
    // SUBSCRIBE without its topic.
    zmq::multipart_t no_args;
    zmq::multipart_t results;
    EXPECT_EQ(channel_->issue_request(requester_, ZmqComponent::SUBSCRIBE, no_args, results, false),
              Error(Error::INVALID, "Wrong number of args to 2: 1"));

    // A request this channel does not serve.
    zmq::multipart_t pending;
    pending.addstr(new_one_time_topic());
    EXPECT_EQ(channel_->issue_request(requester_, ZmqComponent::UNSET_PENDING_SNAPSHOTS, pending,
                                      results, false),
              Error(Error::UNKNOWN_REQUEST, "Unknown command: 7"));
    EXPECT_EQ(logs_containing("Unknown command '7' sent to RecoveryChannel").size(), 1u);

    // Endpoints come from the server: only tcp://host:port is connected to.
    const std::vector<std::string> refused = {"inproc://recovery",
                                              "ipc:///tmp/recovery",
                                              "tcp://*:5555",
                                              "tcp://127.0.0.1:0",
                                              "tcp://127.0.0.1:65536",
                                              "tcp://127.0.0.1",
                                              "tcp://eth0;127.0.0.1:5555",
                                              "tcp://127.0.0.1:55x",
                                              "tcp://:5555",
                                              "pgm://127.0.0.1;239.192.1.1:5555"};
    for (const std::string& address : refused) {
        EXPECT_EQ(channel_->connect(requester_, address),
                  Error(Error::CONNECTION_ERROR, "Can not connect to " + address))
            << address;
    }

    // Disconnecting from an endpoint never connected fails without a status report.
    engine_.clear_statuses();
    const std::string never = "tcp://127.0.0.1:1";
    EXPECT_EQ(channel_->disconnect(requester_, never),
              Error(Error::CONNECTION_ERROR, "Can not disconnect to " + never));
    EXPECT_TRUE(engine_.statuses().empty());
}

TEST(RecoveryChannelEndpoint, AcceptsOnlyPlainTcpEndpoints) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"tcp://127.0.0.1:5555", true},
        {"tcp://broadcast-1.example.net:65535", true},
        {"tcp://[::1]:5555", true},
        {"tcp://127.0.0.1:1", true},
        {"tcp://[::1]", false},
        {"tcp://[]:5555", false},
        {"tcp://-host:5555", false},
        {"tcp://host name:5555", false},
        {"TCP://127.0.0.1:5555", false},
        {"tcp://127.0.0.1:005555", false},
        {"", false},
    };
    for (const auto& [address, accepted] : cases) {
        EXPECT_EQ(is_tcp_endpoint(address), accepted) << address;
    }
}

TEST_F(RecoveryChannelTest, AFrameAboveTheSizeLimitDropsTheConnectionUnread) {
    check_an_oversized_frame_drops_the_connection(
        [](const std::string& ott) { return record(ott, "12|ABC|GB|VOD", 1); },
        [](const std::string& ott) { return recovery_complete(ott, 1); });
}

TEST_F(RecoveryChannelTest, ConnectionChangesReachTheStatusCallback) {
    ASSERT_EQ(channel_->connect(requester_, server_.endpoint()), Error::NoError);
    EXPECT_TRUE(engine_.wait_for_status(true));
    EXPECT_EQ(logs_containing("Recovery channel connected to " + server_.endpoint()).size(), 1u);

    engine_.clear_statuses();
    ASSERT_EQ(channel_->disconnect(requester_, server_.endpoint()), Error::NoError);
    EXPECT_TRUE(engine_.wait_for_status(false));
    const std::string id = boost::uuids::to_string(channel_->get_id());
    EXPECT_EQ(logs_containing("Disconnected recovery channel " + id + " from " + server_.endpoint())
                  .size(),
              1u);
}

// ZeroMQ tries an IPv6 address only from a socket made for IPv6; the data socket (recovery's and
// the out-of-band snapshot's) is, for an IPv6 endpoint. Nothing listens on port 1 of ::1, so the
// attempt ends with its connection closed, which the channel reports; a socket that cannot reach
// the address never tries, and reports nothing.
TEST_F(RecoveryChannelTest, ConnectsToAnIPv6Address) {
    if (!ipv6_loopback_support::has_ipv6_loopback()) {
        GTEST_SKIP() << "no IPv6 loopback address on this machine";
    }
    ASSERT_EQ(channel_->connect(requester_, "tcp://[::1]:1"), Error::NoError);
    EXPECT_TRUE(engine_.wait_for_status(false));
}

TEST(RecoveryChannelDeathTest, PanicsWhenTheNotifyQueueCannotBeOpened) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ChannelOptions options;
            options.id = boost::uuids::random_generator()();
            options.factories = make_factories();
            // Without a timer manager the notification queue cannot be opened.
            RecoveryChannel channel(options);
            channel.start();
        },
        ::testing::ExitedWithCode(1), "Unable to create recovery notify queue");
}

}  // namespace
}  // namespace Norvane::Quessel
