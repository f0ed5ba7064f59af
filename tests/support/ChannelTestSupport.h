// Helpers shared by the tests of the channels that read from a server's broadcast endpoint
// (out-of-band snapshot, recovery): the field dictionary the records use, log capture, frames as
// the server sends them, a fake XPUB endpoint, the engine's side of the callbacks, and a fixture
// that starts a channel of the given type against the fake endpoint.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "Error.h"
#include "channels/ChannelOptions.h"
#include "channels/SocketSettings.h"
#include "datapath/QueuedMessage.h"
#include "md/MD_FieldMap.h"
#include "md/MD_Message.h"
#include "md/PBFormat.h"
#include "protocol/ServerMessage.h"
#include "protocol/ServerMessages.h"
#include "yrd/TimerManager.h"
#include "yrd/ZmqMonitorFactory.h"
#include "yrd/ZmqPollFactory.h"
#include "yrd/ZmqSocketAdapterFactory.h"
#include "zarn/zarn_Log.h"

namespace Norvane::Quessel::channel_test_support {

using Frames = std::vector<std::string>;

constexpr auto kGuard = std::chrono::seconds(5);
constexpr unsigned short kSeqField = 10;  // an INT field carrying each record's number

// The fields the records use: a number, and the four that a topic can fill. The dictionary file
// is written to a fresh directory made from `dir_template` (ending in XXXXXX) and removed again.
class FieldDictionary : public ::testing::Environment {
public:
    explicit FieldDictionary(std::string dir_template) : dir_template_(std::move(dir_template)) {}

    void SetUp() override {
        std::string dir = dir_template_;
        ASSERT_NE(mkdtemp(&dir[0]), nullptr);
        const std::string file = dir + "/field_map.txt";
        std::ofstream(file) << "TOPIC_NUMBER 4 INT\n"
                               "SEQ 10 INT\n"
                               "ISO_CODE 17 STRING\n"
                               "VENDOR_SYMBOL 1010 STRING\n"
                               "TOPIC_SECOND 13129 STRING\n";
        MD::MD_FieldMap::reload_text(file);
        std::remove(file.c_str());
        rmdir(dir.c_str());
    }

private:
    std::string dir_template_;
};

// --- log capture -------------------------------------------------------------------------

inline std::mutex g_log_mutex;
inline std::vector<std::string> g_log;

inline void capture_sink(const zarn::LogRecord* records, size_t count) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    for (size_t i = 0; i < count; ++i) {
        g_log.push_back(records[i].text);
    }
}

inline std::vector<std::string> logs_containing(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    std::vector<std::string> found;
    for (const std::string& line : g_log) {
        if (line.find(text) != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

// --- frames as the server sends them -----------------------------------------------------

inline std::string header(uint8_t version, uint8_t type,
                          size_t size = ServerMessages::HEADER_SIZE) {
    std::string frame(size, '\0');
    if (size > 0) {
        frame[0] = static_cast<char>((version << 4) | type);
    }
    for (size_t i = 1; i < size && i < ServerMessages::HEADER_SIZE; ++i) {
        frame[i] = static_cast<char>(0x10 + i);  // a timestamp the records must not carry
    }
    return frame;
}

inline std::string uint32_frame(uint32_t value) {
    std::string frame(4, '\0');
    for (int i = 0; i < 4; ++i) {
        frame[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    return frame;
}

inline std::string encoded_record(int seq) {
    auto message = MD::MD_Message::createFromPB(MD::PB_MSG_T);
    EXPECT_TRUE(message->add(kSeqField, seq));
    return std::string(message->data(), message->size());
}

inline std::string new_one_time_topic() {
    static boost::uuids::random_generator generate;
    return boost::uuids::to_string(generate());
}

// The server's snapshot or recovery endpoint: an XPUB socket on an ephemeral loopback port.
class FakeXpubServer {
public:
    FakeXpubServer() : context_(1), xpub_(context_, zmq::socket_type::xpub) {
        xpub_.set(zmq::sockopt::linger, 0);
        xpub_.bind("tcp://127.0.0.1:*");
        endpoint_ = xpub_.get(zmq::sockopt::last_endpoint);
    }

    const std::string& endpoint() const { return endpoint_; }

    // The subscription message the channel sent: 1 or 0, then the topic. Empty after the guard.
    std::string next_subscription() {
        zmq::pollitem_t item{xpub_.handle(), 0, ZMQ_POLLIN, 0};
        if (zmq::poll(&item, 1, kGuard) <= 0) {
            return std::string();
        }
        zmq::message_t message;
        if (!xpub_.recv(message, zmq::recv_flags::dontwait)) {
            return std::string();
        }
        return message.to_string();
    }

    void send(const Frames& frames) {
        zmq::multipart_t message;
        for (const std::string& frame : frames) {
            message.addstr(frame);
        }
        message.send(xpub_);
    }

private:
    zmq::context_t context_;
    zmq::socket_t xpub_;
    std::string endpoint_;
};

// What the engine would receive from the channel.
class EngineSide {
public:
    void on_message(const std::shared_ptr<ServerMessage>& message) {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(message);
        cv_.notify_all();
    }
    void on_status(bool connected) {
        std::lock_guard<std::mutex> lock(mutex_);
        statuses_.push_back(connected);
        cv_.notify_all();
    }

    // The next message as a `Message` (empty if it is of another class), or an empty pointer
    // after the guard.
    template <typename Message>
    std::shared_ptr<Message> next_message() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, kGuard, [this] { return !messages_.empty(); })) {
            return nullptr;
        }
        auto message = messages_.front();
        messages_.pop_front();
        return std::dynamic_pointer_cast<Message>(message);
    }

    bool wait_for_status(bool connected) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kGuard, [&] {
            for (const bool status : statuses_) {
                if (status == connected) {
                    return true;
                }
            }
            return false;
        });
    }

    std::vector<bool> statuses() {
        std::lock_guard<std::mutex> lock(mutex_);
        return statuses_;
    }
    void clear_statuses() {
        std::lock_guard<std::mutex> lock(mutex_);
        statuses_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<ServerMessage>> messages_;
    std::vector<bool> statuses_;
};

inline ComponentFactories make_factories() {
    return ComponentFactories{std::make_shared<yrd::ZmqSocketAdapterFactory>(1, 1024),
                              std::make_shared<yrd::ZmqPollFactory>(),
                              std::make_shared<yrd::ZmqMonitorFactory>()};
}

// A started `Channel` wired to an EngineSide, a DEALER requester, the fake endpoint, and every
// log line captured.
template <typename Channel>
class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> lock(g_log_mutex);
            g_log.clear();
        }
        previous_sink_ = zarn::Logger::set_sink(&capture_sink);
        previous_severity_ = zarn::Logger::severity.exchange(zarn::ZARN_LOG_ALL);
        zarn::Logger::set_debug(zarn::DEB_TRACE);

        factories_ = make_factories();
        timers_ = std::make_shared<yrd::TimerManager>();
        ChannelOptions options;
        options.id = boost::uuids::random_generator()();
        options.status_callback = [this](bool connected) { engine_.on_status(connected); };
        options.message_callback = [this](const std::shared_ptr<ServerMessage>& message) {
            engine_.on_message(message);
        };
        options.factories = factories_;
        options.timer_manager = timers_;
        channel_ = std::make_shared<Channel>(options);
        channel_->start();
        requester_ = factories_.socket_factory->createShared(ZMQ_DEALER);
    }

    void TearDown() override {
        requester_->close();
        channel_.reset();
        zarn::Logger::set_debug(0);
        zarn::Logger::severity = previous_severity_;
        zarn::Logger::set_sink(previous_sink_);
    }

    void connect_and_subscribe(const std::string& one_time_topic) {
        ASSERT_EQ(channel_->connect(requester_, server_.endpoint()), Error::NoError);
        ASSERT_EQ(channel_->subscribe(requester_, one_time_topic), Error::NoError);
        ASSERT_EQ(server_.next_subscription(), std::string(1, '\x01') + one_time_topic);
    }

    // A frame above the size limit is never read: ZeroMQ drops the connection, the monitor
    // reports it, and the channel neither queues nor reports anything. ZeroMQ does not reconnect
    // by itself; connected again (as the engine's recovery does), the channel reads the endpoint
    // as before. `record` and `final_message` make a record and the last message of a request
    // for a one-time topic.
    using MakeFrames = std::function<Frames(const std::string& one_time_topic)>;
    void check_an_oversized_frame_drops_the_connection(const MakeFrames& record,
                                                       const MakeFrames& final_message) {
        const std::string ott = new_one_time_topic();
        connect_and_subscribe(ott);
        ASSERT_TRUE(engine_.wait_for_status(true));
        engine_.clear_statuses();

        Frames oversized = record(ott);
        oversized.back().assign(SocketSettings::kMaxServerMessageBytes + 1, 'x');
        server_.send(oversized);
        ASSERT_TRUE(engine_.wait_for_status(false));
        // The server sees the connection go with its subscription.
        ASSERT_EQ(server_.next_subscription(), std::string(1, '\x00') + ott);

        ASSERT_EQ(channel_->disconnect(requester_, server_.endpoint()), Error::NoError);
        ASSERT_EQ(channel_->connect(requester_, server_.endpoint()), Error::NoError);
        // The socket subscribes its new connection by itself.
        ASSERT_EQ(server_.next_subscription(), std::string(1, '\x01') + ott);
        server_.send(record(ott));
        server_.send(final_message(ott));
        ASSERT_NE(engine_.next_message<ServerMessage>(), nullptr);
        EXPECT_EQ(drain_all().size(), 1u);
    }

    // Everything the channel has queued so far. The final message (snapshot completion or error,
    // end of recovery) follows its records on the same socket, so once it has been reported its
    // records are all in the queue.
    std::vector<std::unique_ptr<QueuedMessage>> drain_all() {
        QueuedBatch out;
        channel_->drain(out);
        std::vector<std::unique_ptr<QueuedMessage>> records;
        for (auto& queued : out) {
            records.push_back(std::move(queued));
        }
        return records;
    }

    static int seq_of(const QueuedMessage& queued) {
        int seq = -1;
        EXPECT_TRUE(queued.message && queued.message->get(kSeqField, seq));
        return seq;
    }

    zarn::Logger::Sink previous_sink_ = nullptr;
    uint32_t previous_severity_ = 0;
    FakeXpubServer server_;
    EngineSide engine_;
    ComponentFactories factories_;
    std::shared_ptr<yrd::TimerManager> timers_;
    std::shared_ptr<Channel> channel_;
    std::shared_ptr<yrd::ISocket> requester_;
};

}  // namespace Norvane::Quessel::channel_test_support
