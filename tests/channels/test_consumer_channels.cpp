// The channel set of a consumer: the control, recovery and out-of-band snapshot channels built
// with their own ids and callbacks, registered, started in order, connected to fake servers on
// 127.0.0.1 and stopped again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "channels/ChannelMapping.h"
#include "channels/ConsumerChannelTypes.h"
#include "channels/ConsumerChannels.h"
#include "channels/ControlChannel.h"
#include "channels/OutOfBandSnapshotChannel.h"
#include "channels/RecoveryChannel.h"
#include "protocol/Heartbeat.h"
#include "protocol/ServerMessage.h"
#include "yrd/LockingUuidGenerator.h"
#include "yrd/TimerManager.h"
#include "yrd/ZmqMonitorFactory.h"
#include "yrd/ZmqPollFactory.h"
#include "yrd/ZmqSocketAdapterFactory.h"
#include "zarn/zarn_Log.h"

namespace NQ = Norvane::Quessel;
namespace CT = Norvane::Quessel::ConsumerChannelTypes;

namespace {

// Runs the real channel set against sockets on the loopback interface and judges it by what its
// callbacks and its log report. The fixture's options hand the channels callbacks that write into
// a Journal, which the channels' threads fill and the test thread reads or waits on. Error lines
// take a second path, through a log sink into a list at namespace scope. The sink has to be in
// place before the channels are built, and the channels have to be gone before the sink and the
// sockets are. This limit bounds each wait, so a missing event fails a test instead of hanging it.
constexpr std::chrono::seconds kGuard{10};

// Guards error_lines. Both are at namespace scope because the sink is a plain function without a
// pointer to the fixture.
std::mutex log_mutex;
std::vector<std::string> error_lines;

// Copies the text of records at error level or above and drops the rest. The lock is there because
// channel threads may log while the test thread reads or clears the list.
void capture_sink(const zarn::LogRecord* records, size_t count) {
    std::lock_guard<std::mutex> lock(log_mutex);
    for (size_t i = 0; i < count; ++i) {
        if (records[i].level >= zarn::ZARN_LOG_ERROR) {
            error_lines.push_back(records[i].text);
        }
    }
}

std::vector<std::string> errors() {
    std::lock_guard<std::mutex> lock(log_mutex);
    return error_lines;
}

// Everything the engine's callback factories and the callbacks they made were asked, in order.
class Journal {
public:
    // One call of a status callback, with the thread that made it, so that a test can tell a
    // report made during construction from one made by a channel's own thread.
    struct Status {
        boost::uuids::uuid id;
        bool connected;
        std::thread::id thread;
    };

    void add(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
        cv_.notify_all();
    }
    // Writes the event line and the structured status under one lock, so that a reader never finds
    // one without the other.
    void add_status(const boost::uuids::uuid& id, bool connected) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back("status " + boost::uuids::to_string(id) +
                          (connected ? " true" : " false"));
        statuses_.push_back({id, connected, std::this_thread::get_id()});
        cv_.notify_all();
    }
    // Leaves the event list alone, so messages never disturb a comparison of the expected events.
    void add_message(CT::Channel type, const std::shared_ptr<NQ::ServerMessage>& message) {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.emplace_back(type, message);
        cv_.notify_all();
    }

    // The readers return copies taken under the lock, so a test can walk the result while
    // callbacks go on adding.
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<Status> statuses() {
        std::lock_guard<std::mutex> lock(mutex_);
        return statuses_;
    }
    std::vector<std::pair<CT::Channel, std::shared_ptr<NQ::ServerMessage>>> messages() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    // Searches all statuses so far, so a connection reported before the call is found at once and
    // cannot be missed. It does not say that the channel is still connected, as a later false does
    // not hide the earlier true.
    bool wait_connected(const boost::uuids::uuid& id) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kGuard, [&] {
            return std::any_of(statuses_.begin(), statuses_.end(),
                               [&](const Status& s) { return s.id == id && s.connected; });
        });
    }
    // The count is the total since the journal was made, not the number of messages that arrive
    // during the wait.
    bool wait_messages(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kGuard, [&] { return messages_.size() >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
    std::vector<Status> statuses_;
    std::vector<std::pair<CT::Channel, std::shared_ptr<NQ::ServerMessage>>> messages_;
};

std::string id_text(const boost::uuids::uuid& id) {
    return boost::uuids::to_string(id);
}

class ConsumerChannelsTest : public ::testing::Test {
protected:
    ConsumerChannelsTest()
        : sockets_(std::make_shared<yrd::ZmqSocketAdapterFactory>(1, 1023)),
          timer_manager_(std::make_shared<yrd::TimerManager>()),
          mapping_(std::make_shared<NQ::ChannelMapping>()) {}

    // Runs before a test builds its channels, so their first lines already reach the sink. The
    // earlier sink and severity are kept for TearDown, and lines left by a previous test are
    // cleared.
    void SetUp() override {
        previous_sink_ = zarn::Logger::set_sink(&capture_sink);
        previous_severity_ = zarn::Logger::severity.exchange(zarn::ZARN_LOG_INFO);
        std::lock_guard<std::mutex> lock(log_mutex);
        error_lines.clear();
    }

    void TearDown() override {
        // The channels go first: their callbacks write into this fixture's journal, and their
        // threads may still log until they are stopped.
        channels_.reset();
        for (auto& socket : own_sockets_) {
            // Closed explicitly because servers_ shares ownership of some of these sockets, so
            // dropping one pointer would not close them.
            socket->close();
        }
        zarn::Logger::set_sink(previous_sink_);
        zarn::Logger::severity = previous_severity_;
    }

    // The engine's options: callbacks that write into the journal.
    NQ::ConsumerChannels::Options options() {
        NQ::ConsumerChannels::Options o;
        o.uuid_generator = std::make_shared<yrd::LockingUuidGenerator>();
        // Journals two different moments: the factory notes that a callback was asked for, and the
        // callback it returns notes each message under the type it was made for. Both capture the
        // fixture, which must therefore outlive the channels.
        o.message_callback_factory = [this](CT::Channel type) {
            journal_.add("message callback for " + std::to_string(type));
            return [this, type](const std::shared_ptr<NQ::ServerMessage>& message) {
                journal_.add_message(type, message);
            };
        };
        // The id is captured by value, so each callback reports under the channel it was made for,
        // even after the factory's argument is gone.
        o.status_callback_factory = [this](const boost::uuids::uuid& id) {
            journal_.add("status callback for " + id_text(id));
            return [this, id](bool connected) { journal_.add_status(id, connected); };
        };
        o.factories.socket_factory = sockets_;
        o.factories.poll_factory = std::make_shared<yrd::ZmqPollFactory>();
        o.factories.monitor_factory = std::make_shared<yrd::ZmqMonitorFactory>();
        o.timer_manager = timer_manager_;
        return o;
    }

    // Makes a socket for the test's own side and keeps a reference, so TearDown can close it even
    // when a test ends early.
    std::shared_ptr<yrd::ISocket> own_socket(int type) {
        own_sockets_.push_back(sockets_->createShared(type));
        // With zero linger, closing drops unsent messages at once. Otherwise messages queued for a
        // peer that has gone could hold up the shutdown of the ZeroMQ context.
        const int linger = 0;
        own_sockets_.back()->setsockopt(ZMQ_LINGER, &linger, sizeof(linger));
        return own_sockets_.back();
    }

    // A fake server socket bound to an ephemeral loopback port; returns its endpoint.
    std::string bind_server(int type) {
        std::shared_ptr<yrd::ISocket> server = own_socket(type);
        // The asterisk lets the system pick a free port, so tests running side by side do not
        // collide. The real address is known only after the bind and is read back below.
        server->bind("tcp://127.0.0.1:*");
        char endpoint[256] = {};
        size_t length = sizeof(endpoint);
        // Goes in as the size of the buffer and comes back as the length written.
        server->getsockopt(ZMQ_LAST_ENDPOINT, endpoint, &length);
        servers_[endpoint] = server;
        return endpoint;
    }

    // Declared before channels_ and so destroyed after it, which keeps the journal alive for
    // callbacks made while the channels stop.
    Journal journal_;
    std::shared_ptr<yrd::ZmqSocketAdapterFactory> sockets_;
    std::shared_ptr<yrd::TimerManager> timer_manager_;
    std::shared_ptr<NQ::ChannelMapping> mapping_;
    std::shared_ptr<NQ::ConsumerChannels> channels_;
    std::map<std::string, std::shared_ptr<yrd::ISocket>> servers_;

private:
    std::vector<std::shared_ptr<yrd::ISocket>> own_sockets_;
    zarn::Logger::Sink previous_sink_ = nullptr;
    uint32_t previous_severity_ = 0;
};

TEST_F(ConsumerChannelsTest, BuildsRegistersAndStartsTheThreeChannelsInOrder) {
    channels_ = std::make_shared<NQ::ConsumerChannels>(options(), mapping_);

    // Listed in the order in which the set is expected to build them; types and the expected
    // events follow the same indexes.
    const std::shared_ptr<NQ::ZmqComponent> channels[] = {
        channels_->get_control_channel(), channels_->get_recovery_channel(),
        channels_->get_out_of_band_snapshot_channel()};
    const CT::Channel types[] = {CT::CONTROL, CT::RECOVERY, CT::OUT_OF_BAND_SNAPSHOT};
    std::set<boost::uuids::uuid> ids;
    std::set<std::thread::id> threads;
    std::vector<std::string> expected_events;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(channels[i]) << i;
        const boost::uuids::uuid id = channels[i]->get_id();
        ids.insert(id);
        threads.insert(channels[i]->get_thread_id());
        EXPECT_EQ(channels[i]->get_name(), std::string(i == 0   ? "ControlChannel"
                                                       : i == 1 ? "RecoveryChannel"
                                                                : "OutOfBandSnapshotChannel") +
                                               id_text(id));

        // Registered once under its id and type, without an address.
        const auto details = mapping_->get(id);
        ASSERT_TRUE(details) << i;
        EXPECT_EQ(details->get_id(), id);
        EXPECT_EQ(details->get_type(), types[i]);
        EXPECT_FALSE(details->has_address());
        EXPECT_EQ(details->to_string(), CT::channel_name(types[i]));
        // The registry refuses an id it already holds, so this confirms the registration and
        // changes nothing.
        EXPECT_FALSE(mapping_->add(NQ::ChannelMapping::Details(id, types[i])));

        // One channel after the other: the callbacks of the next one are asked for only once
        // this one has been told it is disconnected and has been started.
        expected_events.push_back("status callback for " + id_text(id));
        expected_events.push_back("message callback for " + std::to_string(types[i]));
        expected_events.push_back("status " + id_text(id) + " false");
    }
    EXPECT_EQ(ids.size(), 3u);
    // Three different ids of threads, none of them the default value that stands for no thread,
    // show that each channel runs on a thread of its own.
    EXPECT_EQ(threads.size(), 3u);
    EXPECT_EQ(threads.count(std::thread::id()), 0u);
    // Compares the whole list, three events for each channel and nine in all, so an extra or early
    // callback fails as well as a missing one.
    EXPECT_EQ(journal_.events(), expected_events);
    for (const auto& status : journal_.statuses()) {
        // The first "disconnected" reports are made on the thread that builds the set, before the
        // constructor returns, and not on the channels' threads.
        EXPECT_EQ(status.thread, std::this_thread::get_id());
    }

    // Each channel's own thread answers its commands.
    std::shared_ptr<yrd::ISocket> engine = own_socket(ZMQ_DEALER);
    for (const auto& channel : channels) {
        zmq::multipart_t arguments;
        zmq::multipart_t results;
        // The channels do not know request number 8. The UNKNOWN_REQUEST answer is enough to show
        // that a channel takes commands and replies, with no server needed.
        const NQ::Error result = channel->issue_request(
            engine, static_cast<NQ::ZmqComponent::RequestType>(8), arguments, results, false);
        EXPECT_EQ(result.code(), NQ::Error::UNKNOWN_REQUEST) << channel->get_name();
    }
}

TEST_F(ConsumerChannelsTest, ChannelsConnectToTheirServersAndStopCleanly) {
    channels_ = std::make_shared<NQ::ConsumerChannels>(options(), mapping_);
    std::shared_ptr<NQ::ZmqComponent> channels[] = {channels_->get_control_channel(),
                                                    channels_->get_recovery_channel(),
                                                    channels_->get_out_of_band_snapshot_channel()};
    const CT::Channel types[] = {CT::CONTROL, CT::RECOVERY, CT::OUT_OF_BAND_SNAPSHOT};
    // The control channel gets a ROUTER, which can address one peer by its routing id; the other
    // two get XPUB sockets, which publish to subscribers.
    const std::string endpoints[] = {bind_server(ZMQ_ROUTER), bind_server(ZMQ_XPUB),
                                     bind_server(ZMQ_XPUB)};

    // The engine connects each channel and records the address in the registry.
    std::shared_ptr<yrd::ISocket> engine = own_socket(ZMQ_DEALER);
    boost::uuids::uuid connection_id{};
    // A fixed pattern is enough, since the id only has to be the same in connect and in the
    // heartbeat sent below.
    std::fill(connection_id.begin(), connection_id.end(), 0x5A);
    for (int i = 0; i < 3; ++i) {
        const boost::uuids::uuid id = channels[i]->get_id();
        ASSERT_EQ(channels[i]->connect(engine, endpoints[i], connection_id), NQ::Error::NoError)
            << endpoints[i];
        // Each channel's connection reaches the status callback made for its own id.
        ASSERT_TRUE(journal_.wait_connected(id)) << channels[i]->get_name();
        // Connecting does not touch the registry here: the address is entered by this separate
        // update, made once the connection has been reported.
        ASSERT_TRUE(mapping_->update(id, NQ::ChannelMapping::Details(id, types[i], endpoints[i])));
        EXPECT_EQ(mapping_->get(id)->to_string(),
                  CT::channel_name(types[i]) + " (Address: " + endpoints[i] + ")");
    }
    // Addresses are unique in the registry: no other component can claim one of them.
    EXPECT_FALSE(mapping_->add(
        NQ::ChannelMapping::Details(boost::uuids::uuid{{1}}, CT::MARKET_DATA, endpoints[1])));

    // The control channel's server messages reach the callback made for the control type.
    std::shared_ptr<yrd::ISocket> control_server = servers_[endpoints[0]];
    zmq::multipart_t heartbeat;
    // The first frame is the routing id by which the ROUTER picks the peer. It is stripped on
    // sending, so the channel receives only the two frames that follow.
    heartbeat.addmem(connection_id.data, connection_id.size());
    const uint8_t header[] = {0x1F, 0, 0, 0, 0, 0, 0, 0, 1};
    heartbeat.addmem(header, sizeof(header));
    // The same id once more, this time as part of the message that reaches the channel.
    heartbeat.addmem(connection_id.data, connection_id.size());
    // The server learns the channel's routing id from the handshake; until then it drops what
    // it sends, so it repeats the answer until one arrives.
    const int mandatory = 1;
    // By default a ROUTER silently discards a message for an unknown peer and the send looks
    // successful. This option turns that case into an exception, which the loop below needs to
    // know that it must try again.
    control_server->setsockopt(ZMQ_ROUTER_MANDATORY, &mandatory, sizeof(mandatory));
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    bool sent = false;
    while (!sent && std::chrono::steady_clock::now() < deadline) {
        // Each attempt sends a clone, so the heartbeat stays whole for the next one whatever the
        // failed send did to its argument.
        zmq::multipart_t copy = heartbeat.clone();
        try {
            // A full queue gives false and an unknown peer throws; both lead to another attempt
            // until the deadline. Any other ZeroMQ error is retried too and shows up as the failed
            // assertion after the loop.
            sent = control_server->send(copy, ZMQ_DONTWAIT);
        } catch (const zmq::error_t&) {
            std::this_thread::yield();  // EHOSTUNREACH: handshake not done yet
        }
    }
    ASSERT_TRUE(sent);
    ASSERT_TRUE(journal_.wait_messages(1));
    const auto messages = journal_.messages();
    EXPECT_EQ(messages[0].first, CT::CONTROL);
    // The cast succeeds only if the frames were parsed into a heartbeat, so this covers the way
    // from the socket through the parser to the callback.
    EXPECT_NE(dynamic_cast<const NQ::Heartbeat*>(messages[0].second.get()), nullptr);

    // Destroying the set stops the three channels while they are connected: every channel is
    // released, each reports itself disconnected last, and nothing went wrong on the way.
    std::weak_ptr<NQ::ZmqComponent> released[3];
    for (int i = 0; i < 3; ++i) {
        released[i] = channels[i];
    }
    // Copied now because the channels no longer exist when the statuses are searched by id.
    const boost::uuids::uuid ids[] = {channels[0]->get_id(), channels[1]->get_id(),
                                      channels[2]->get_id()};
    for (auto& channel : channels) {
        // The test's own references have to go first. With one of them left, destroying the set
        // would not release that channel and its weak pointer would not expire.
        channel.reset();
    }
    channels_.reset();
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(released[i].expired()) << i;
        // Starts as true so that a channel without any status fails. Each channel reported true
        // when it connected, so ending at false needs a later report, made while it stopped.
        bool last = true;
        for (const auto& status : journal_.statuses()) {
            if (status.id == ids[i]) {
                last = status.connected;
            }
        }
        EXPECT_FALSE(last) << i;
    }
    // Comparing with an empty list, rather than testing for emptiness, prints the captured error
    // lines when the check fails.
    EXPECT_EQ(errors(), std::vector<std::string>());
}

TEST_F(ConsumerChannelsTest, MissingCallbacksFailTheConstructionAndStopWhatWasStarted) {
    {
        NQ::ConsumerChannels::Options o = options();
        // Calling an empty std::function throws std::bad_function_call. The status callback is the
        // first thing asked for, so the construction ends before any channel reports a status.
        o.status_callback_factory = nullptr;
        EXPECT_THROW(NQ::ConsumerChannels(o, mapping_), std::bad_function_call);
    }
    {
        // The recovery channel gets no message callback: the control channel, already
        // running, is stopped again.
        NQ::ConsumerChannels::Options o = options();
        // Copied before the option is overwritten, so that the wrapper can still call the
        // journalling factory for the other types.
        auto make = o.message_callback_factory;
        o.message_callback_factory = [make](CT::Channel type) {
            return type == CT::RECOVERY ? NQ::ChannelOptions::MessageCallback() : make(type);
        };
        EXPECT_THROW(NQ::ConsumerChannels(o, mapping_), std::bad_function_call);
        const auto statuses = journal_.statuses();
        // The journal covers the whole test, so two entries also show that the first construction
        // added none and that the recovery channel failed before reporting any. Both belong to the
        // control channel.
        ASSERT_EQ(statuses.size(), 2u);
        EXPECT_EQ(statuses[0].id, statuses[1].id);
        EXPECT_FALSE(statuses[0].connected);  // before it started
        EXPECT_FALSE(statuses[1].connected);  // its socket closed when it stopped
    }
    // A missing registry is reported as an invalid argument, unlike the missing callbacks above,
    // which surface as a failed call.
    EXPECT_THROW(NQ::ConsumerChannels(options(), nullptr), std::invalid_argument);
}

}  // namespace
