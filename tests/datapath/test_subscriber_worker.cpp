// The market-data path from a server's data port to the Workers' queues, over real ZeroMQ
// sockets: a test publisher (an XPUB on 127.0.0.1, in manual mode like the server) sends
// frames laid out as the server sends them; one Subscriber spreads them over its Workers, which
// decode them and queue them. The tests read the Workers' queues directly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "Error.h"
#include "channels/ComponentFactories.h"
#include "channels/SocketSettings.h"
#include "channels/TcpEndpoint.h"
#include "datapath/LatencyTracker.h"
#include "datapath/MessageQueue.h"
#include "datapath/QueuedMessage.h"
#include "datapath/Subscriber.h"
#include "datapath/Worker.h"
#include "md/MD_FieldMap.h"
#include "md/MD_Message.h"
#include "md/PBFormat.h"
#include "protocol/ServerMessage.h"
#include "protocol/ServerMessages.h"
#include "protocol/SnapshotComplete.h"
#include "protocol/SnapshotError.h"
#include "protocol/WallClock.h"
#include "support/Ipv6Loopback.h"
#include "yrd/ICompressionMetadata.h"
#include "yrd/LockingUuidGenerator.h"
#include "yrd/Lz4Compressor.h"
#include "yrd/TimerManager.h"
#include "yrd/ZmqMonitorFactory.h"
#include "yrd/ZmqPollFactory.h"
#include "yrd/ZmqSocketAdapterFactory.h"
#include "zarn/zarn_Log.h"

namespace NQ = Norvane::Quessel;
namespace SM = Norvane::Quessel::ServerMessages;
using NQ::Error;
using NQ::now_ns;
using NQ::QueuedMessage;
using NQ::Subscriber;
using NQ::Worker;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

using Norvane::Quessel::QueuedBatch;
using Records = std::vector<std::unique_ptr<QueuedMessage>>;
using Frames = std::vector<std::string>;

// Guard for every wait: generous, never a measure of speed.
constexpr auto kGuard = std::chrono::seconds(10);

// Test-only payload field; the others are the fields the data path itself reads or writes.
constexpr unsigned short SEQ = 30;
constexpr unsigned short MSG_GENESIS = 1409;
constexpr unsigned short VENDOR_SYMBOL = 1010;
constexpr unsigned short ISO_CODE = 17;
constexpr unsigned short TOPIC_NUMBER = 4;
constexpr unsigned short TOPIC_SECOND = 13129;

// ---------------------------------------------------------------------------------------------
// Log capture

std::mutex log_mutex;
std::vector<zarn::LogRecord> log_records;

void capture_sink(const zarn::LogRecord* records, size_t count) {
    std::lock_guard<std::mutex> lock(log_mutex);
    log_records.insert(log_records.end(), records, records + count);
}

std::vector<std::string> logged(int level) {
    std::lock_guard<std::mutex> lock(log_mutex);
    std::vector<std::string> out;
    for (const auto& r : log_records) {
        if (r.level == level) {
            out.push_back(r.text);
        }
    }
    return out;
}

std::vector<std::string> all_logged() {
    std::lock_guard<std::mutex> lock(log_mutex);
    std::vector<std::string> out;
    for (const auto& r : log_records) {
        out.push_back(r.text);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Server frames

std::string header(uint8_t type, uint64_t timestamp, uint8_t version = 1) {
    std::string h(9, '\0');
    h[0] = static_cast<char>((version << 4) | type);
    for (int i = 8; i >= 1; --i) {
        h[static_cast<size_t>(i)] = static_cast<char>(timestamp & 0xff);
        timestamp >>= 8;
    }
    return h;
}

std::string md_bytes(int seq, long long genesis = -1) {
    std::unique_ptr<MD::MD_Message> m = MD::MD_Message::createFromPB(MD::PB_MSG_T);
    m->add(SEQ, seq);
    if (genesis >= 0) {
        m->add(MSG_GENESIS, genesis);
    }
    return std::string(m->data(), m->size());
}

const std::string kRequestId(16, '\x5a');

Frames live_update(const std::string& topic, uint64_t timestamp, int seq) {
    return {topic, header(SM::STREAMING_UPDATE, timestamp), md_bytes(seq)};
}

Frames snapshot_record(const std::string& one_time_topic, const std::string& topic, int seq,
                       long long genesis) {
    const std::string subject = one_time_topic + "|" + topic;
    return {subject, header(SM::SNAPSHOT_UPDATE, 1), kRequestId, subject, md_bytes(seq, genesis)};
}

Frames snapshot_complete(const std::string& topic, const std::string& one_time_topic,
                         uint32_t count) {
    std::string count_frame(4, '\0');
    std::memcpy(&count_frame[0], &count, 4);
    return {topic, header(SM::SNAPSHOT_COMPLETE, 1), kRequestId, one_time_topic, count_frame};
}

Frames snapshot_error(const std::string& topic, const std::string& one_time_topic,
                      const std::string& reason) {
    return {topic, header(SM::SNAPSHOT_ERROR, 1), kRequestId, one_time_topic, reason};
}

// One compressed message as a compressing server sends it: [identity][metadata][LZ4 block],
// the block holding {u8 frame count; frame count x (u16 LE length, bytes)} per message.
Frames compress(const std::string& identity, const std::vector<Frames>& messages) {
    std::string payload;
    for (const Frames& message : messages) {
        payload.push_back(static_cast<char>(message.size()));
        for (const std::string& frame : message) {
            const uint16_t length = static_cast<uint16_t>(frame.size());
            payload.push_back(static_cast<char>(length & 0xff));
            payload.push_back(static_cast<char>(length >> 8));
            payload += frame;
        }
    }
    yrd::Lz4Compressor compressor;
    std::shared_ptr<yrd::ICompressionMetadata> metadata = compressor.createMetadata();
    std::vector<char> block;
    EXPECT_EQ(compressor.compress(metadata, payload.data(), payload.size(), block),
              yrd::ICompressor::SUCCESS);
    std::string metadata_frame(metadata->size(), '\0');
    metadata->serialize(&metadata_frame[0], metadata_frame.size());
    return {identity, metadata_frame, std::string(block.begin(), block.end())};
}

std::string one_time_topic() {
    static yrd::LockingUuidGenerator generator;
    return generator.generateString();
}

// ---------------------------------------------------------------------------------------------
// Record readers

int seq_of(const QueuedMessage& r) {
    int v = -1;
    r.message->get(SEQ, v);
    return v;
}

long long genesis_of(const QueuedMessage& r) {
    long long v = -1;
    r.message->get(MSG_GENESIS, v);
    return v;
}

std::string text_of(const QueuedMessage& r, unsigned short id) {
    std::string v;
    r.message->getString(id, v);
    return v;
}

// "topic#seq" per record, in queue order.
std::vector<std::string> labels_of(const Records& records) {
    std::vector<std::string> out;
    for (const auto& r : records) {
        out.push_back(r->topic + "#" + std::to_string(seq_of(*r)));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// The server side: an XPUB in manual mode, in a context of its own.

class TestPublisher {
public:
    TestPublisher() : socket_(context_, ZMQ_XPUB) {
        socket_.set(zmq::sockopt::xpub_manual, 1);
        socket_.set(zmq::sockopt::xpub_nodrop, 1);
        socket_.set(zmq::sockopt::linger, 0);
        socket_.set(zmq::sockopt::rcvtimeo, static_cast<int>(kGuard.count() * 1000));
        socket_.set(zmq::sockopt::sndtimeo, static_cast<int>(kGuard.count() * 1000));
        socket_.bind("tcp://127.0.0.1:*");
        const std::string endpoint = socket_.get(zmq::sockopt::last_endpoint);
        port_ = static_cast<uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
    }

    uint16_t port() const { return port_; }

    // Waits for the subscription to `one_time_topic` and, like the server, lets the
    // subscriber's connection receive what the token grants: every prefix of `grants`.
    bool grant(const std::string& one_time_topic, const std::vector<std::string>& grants) {
        for (;;) {
            zmq::message_t message;
            if (!socket_.recv(message)) {
                return false;
            }
            const std::string text = message.to_string();
            if (text.size() == one_time_topic.size() + 1 && text[0] == '\x01' &&
                text.compare(1, std::string::npos, one_time_topic) == 0) {
                for (const std::string& prefix : grants) {
                    socket_.set(zmq::sockopt::subscribe, prefix);
                }
                return true;
            }
        }
    }

    // The next subscription message the publisher receives, or "" after the guard.
    std::string next_subscription() {
        zmq::message_t message;
        return socket_.recv(message) ? message.to_string() : std::string();
    }

    void send(const Frames& frames) {
        zmq::multipart_t message;
        for (const std::string& f : frames) {
            message.addstr(f);
        }
        ASSERT_TRUE(message.send(socket_));
    }

private:
    zmq::context_t context_{1};
    zmq::socket_t socket_;
    uint16_t port_ = 0;
};

// ---------------------------------------------------------------------------------------------
// What the engine would receive from the Workers' callbacks.

class Recorder {
public:
    struct Completion {
        std::string topic;
        unsigned count;
        Error outcome;
        std::string one_time_topic;
    };

    Worker::MessageCallback message_callback(size_t worker) {
        return [this, worker](const std::shared_ptr<NQ::ServerMessage>& message) {
            std::function<void()> hook;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                messages_.emplace_back(worker, message);
                hook = hooks_[worker];
            }
            cv_.notify_all();
            if (hook) {
                hook();
            }
        };
    }

    Worker::SnapshotCompleteCallback completion_callback(size_t worker) {
        return [this, worker](const std::string& topic, unsigned count, const Error& outcome,
                              const std::string& one_time_topic) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                completions_.emplace_back(worker,
                                          Completion{topic, count, outcome, one_time_topic});
            }
            cv_.notify_all();
        };
    }

    // Runs on the Worker's thread after each server message it passes on.
    void set_hook(size_t worker, std::function<void()> hook) {
        std::lock_guard<std::mutex> lock(mutex_);
        hooks_[worker] = std::move(hook);
    }

    // Waits until `worker` has passed on `n` end-of-snapshot messages of `one_time_topic`.
    bool wait_for_final(size_t worker, const std::string& one_time_topic, size_t n = 1) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kGuard,
                            [&] { return finals_locked(worker, one_time_topic) >= n; });
    }

    bool wait_for_final_everywhere(size_t workers, const std::string& one_time_topic) {
        for (size_t w = 0; w < workers; ++w) {
            if (!wait_for_final(w, one_time_topic)) {
                return false;
            }
        }
        return true;
    }

    size_t finals(size_t worker, const std::string& one_time_topic) {
        std::lock_guard<std::mutex> lock(mutex_);
        return finals_locked(worker, one_time_topic);
    }

    // The workers that passed on a message of the given type.
    std::vector<size_t> workers_with(uint8_t type) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<size_t> out;
        for (const auto& m : messages_) {
            if (m.second->get_type() == type) {
                out.push_back(m.first);
            }
        }
        return out;
    }

    std::vector<std::pair<size_t, Completion>> wait_for_completions(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, kGuard, [&] { return completions_.size() >= n; });
        return completions_;
    }

private:
    size_t finals_locked(size_t worker, const std::string& one_time_topic) const {
        size_t n = 0;
        for (const auto& m : messages_) {
            const auto* final = dynamic_cast<const NQ::FinalSnapshotMessage*>(m.second.get());
            if (m.first == worker && final && final->get_one_time_topic() == one_time_topic) {
                ++n;
            }
        }
        return n;
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::pair<size_t, std::shared_ptr<NQ::ServerMessage>>> messages_;
    std::vector<std::pair<size_t, Completion>> completions_;
    std::map<size_t, std::function<void()>> hooks_;
};

// ---------------------------------------------------------------------------------------------
// Draining a Worker's queue as the collector would.

// Collects what the Worker queued until `count` records arrived (or the guard passed).
Records collect(Worker& worker, size_t count) {
    Records out;
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
        pollfd fd{static_cast<int>(worker.get_notify_socket()), POLLIN, 0};
        if (::poll(&fd, 1, 50) > 0) {
            QueuedBatch batch;
            worker.drain(batch);
            for (auto& r : batch) {
                out.push_back(std::move(r));
            }
        }
    }
    return out;
}

// Everything queued so far. Called once a barrier message has passed the Worker, so all that
// came before it is in the queue; the wake-up byte may not have been written yet.
Records take_all(Worker& worker) {
    QueuedBatch batch;
    worker.drain(batch);
    Records out;
    for (auto& r : batch) {
        out.push_back(std::move(r));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// One consumer's data path: the Workers and (optionally) one Subscriber.

class DataPath {
public:
    struct Options {
        size_t workers = 1;
        bool compression = false;
        int high_watermark = 0;
        bool subscriber = true;
        // Positions of the Workers in the Subscriber's list (default: 0, 1, 2, ...).
        std::vector<size_t> order;
    };

    explicit DataPath(const Options& options) : options_(options) {
        socket_factory_ = std::make_shared<yrd::ZmqSocketAdapterFactory>(1, 1024);
        factories_.socket_factory = socket_factory_;
        factories_.poll_factory = std::make_shared<yrd::ZmqPollFactory>();
        factories_.monitor_factory = std::make_shared<yrd::ZmqMonitorFactory>();
        timer_manager_ = std::make_shared<yrd::TimerManager>();
        latency_tracker_ = std::make_shared<NQ::LatencyTracker>(1, timer_manager_);
        latency_tracker_->enable(1);
        engine_socket_ = socket_factory_->createShared(ZMQ_DEALER);

        static yrd::LockingUuidGenerator generator;
        for (size_t i = 0; i < options.workers; ++i) {
            workers_.push_back(std::make_shared<Worker>(
                recorder.message_callback(i), recorder.completion_callback(i), generator.generate(),
                options.high_watermark, factories_, latency_tracker_, timer_manager_));
            workers_.back()->start();
        }
        if (!options.subscriber) {
            return;
        }
        std::vector<size_t> order = options.order;
        if (order.empty()) {
            for (size_t i = 0; i < options.workers; ++i) {
                order.push_back(i);
            }
        }
        std::vector<boost::uuids::uuid> ids;
        for (size_t i : order) {
            ids.push_back(workers_[i]->get_id());
        }
        NQ::SocketSettings settings;
        if (options.high_watermark > 0) {
            settings.high_watermark.set = true;
            settings.high_watermark.value = options.high_watermark;
        }
        subscriber_ = std::make_shared<Subscriber>([this](bool connected) { on_status(connected); },
                                                   generator.generate(), publisher_.port(), ids,
                                                   options.high_watermark, options.compression,
                                                   factories_, latency_tracker_, settings);
        subscriber_->start();
        for (auto& worker : workers_) {
            EXPECT_EQ(worker->connect(engine_socket_, subscriber_->get_publisher_address()),
                      Error::NoError);
        }
    }

    ~DataPath() {
        // Each component leaves its poll loop within one poll time-out: stop them together.
        std::vector<std::thread> stoppers;
        if (subscriber_) {
            stoppers.emplace_back([s = subscriber_] { s->stop(); });
        }
        for (auto& w : workers_) {
            stoppers.emplace_back([w] { w->stop(); });
        }
        for (auto& t : stoppers) {
            t.join();
        }
        subscriber_.reset();
        workers_.clear();
        engine_socket_->close();
        latency_tracker_.reset();
    }

    // CONNECT to the test publisher, SUBSCRIBE to a one-time topic and let the publisher grant
    // it the given prefixes.
    void subscribe(const std::string& one_time_topic, const std::vector<std::string>& grants) {
        ASSERT_EQ(subscriber_->connect(engine_socket_, "tcp://127.0.0.1"), Error::NoError);
        ASSERT_EQ(subscriber_->subscribe(engine_socket_, one_time_topic, publisher_.port(), ""),
                  Error::NoError);
        ASSERT_TRUE(publisher_.grant(one_time_topic, grants));
    }

    // Index of the Worker that takes a topic (by position in the Subscriber's list).
    size_t worker_for(const std::string& key) const {
        const size_t position =
            static_cast<size_t>(Subscriber::topic_hash(key.data(), key.size()) % workers_.size());
        return options_.order.empty() ? position : options_.order[position];
    }

    bool wait_for_status(bool connected) {
        std::unique_lock<std::mutex> lock(status_mutex_);
        return status_cv_.wait_for(
            lock, kGuard, [&] { return !statuses_.empty() && statuses_.back() == connected; });
    }

    // A socket that receives everything the Subscriber hands to any Worker, in the order sent.
    std::shared_ptr<yrd::ISocket> tap() {
        std::shared_ptr<yrd::ISocket> socket = socket_factory_->createShared(ZMQ_SUB);
        const int linger = 0;
        const int timeout = static_cast<int>(std::chrono::milliseconds(kGuard).count());
        socket->setsockopt(ZMQ_LINGER, &linger, sizeof(linger));
        socket->setsockopt(ZMQ_RCVTIMEO, &timeout, sizeof(timeout));
        socket->setsockopt(ZMQ_SUBSCRIBE, "", 0);
        socket->connect(subscriber_->get_publisher_address());
        return socket;
    }

    Worker& worker(size_t i) { return *workers_[i]; }
    size_t worker_count() const { return workers_.size(); }
    Subscriber& subscriber() { return *subscriber_; }
    TestPublisher& publisher() { return publisher_; }
    const std::shared_ptr<yrd::ISocket>& engine_socket() const { return engine_socket_; }

    Recorder recorder;

private:
    void on_status(bool connected) {
        {
            std::lock_guard<std::mutex> lock(status_mutex_);
            statuses_.push_back(connected);
        }
        status_cv_.notify_all();
    }

    Options options_;
    TestPublisher publisher_;
    std::shared_ptr<yrd::ZmqSocketAdapterFactory> socket_factory_;
    NQ::ComponentFactories factories_;
    std::shared_ptr<yrd::TimerManager> timer_manager_;
    std::shared_ptr<NQ::LatencyTracker> latency_tracker_;
    std::shared_ptr<yrd::ISocket> engine_socket_;
    std::vector<std::shared_ptr<Worker>> workers_;
    std::shared_ptr<Subscriber> subscriber_;
    std::mutex status_mutex_;
    std::condition_variable status_cv_;
    std::vector<bool> statuses_;
};

// A small field dictionary for the test's messages, and a log that the tests can read.
class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        char dir[] = "/tmp/nvqqx_sw_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        const std::string file = std::string(dir) + "/field_map.txt";
        std::ofstream(file) << "SEQ 30 INT\n"
                               "MSG_GENESIS 1409 INT64\n"
                               "VENDOR_SYMBOL 1010 STRING\n"
                               "ISO_CODE 17 STRING\n"
                               "TOPIC_NUMBER 4 INT\n"
                               "TOPIC_SECOND 13129 STRING\n";
        MD::MD_FieldMap::reload_text(file);
        std::remove(file.c_str());
        rmdir(dir);
        zarn::Logger::set_sink(&capture_sink);
        zarn::Logger::severity = zarn::ZARN_LOG_ALL;
        zarn::Logger::set_debug(zarn::DEB_TRACE);
    }
};

const ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new Environment);

// =============================================================================================
// The pending-snapshot ring

TEST(MessageQueueTest, KeepsTheNewestUpdatesOldestFirst) {
    struct Case {
        int capacity;
        int pushes;
        std::vector<int> popped;
        std::vector<int> overwritten;
    };
    const std::vector<Case> cases = {
        {3, 5, {3, 4, 5}, {1, 2}},
        {4, 2, {1, 2}, {}},
        {0, 2, {2}, {1}},  // capacity 0 holds exactly one
        {1, 3, {3}, {1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("capacity " + std::to_string(c.capacity));
        NQ::MessageQueue queue(c.capacity);
        std::vector<int> overwritten;
        int runs_started = 0;
        for (int i = 1; i <= c.pushes; ++i) {
            auto record = std::make_unique<QueuedMessage>();
            record->timestamp = static_cast<uint64_t>(i);
            runs_started += queue.push(record) ? 1 : 0;
            if (record) {
                overwritten.push_back(static_cast<int>(record->timestamp));
            }
        }
        // Every overwrite is counted; they make one run, which starts with the first.
        EXPECT_EQ(queue.dropped(), overwritten.size());
        EXPECT_EQ(runs_started, overwritten.empty() ? 0 : 1);
        EXPECT_EQ(queue.end_drops(), overwritten.size());
        std::vector<int> popped;
        std::unique_ptr<QueuedMessage> out;
        while (queue.pop(out)) {
            popped.push_back(static_cast<int>(out->timestamp));
        }
        EXPECT_EQ(popped, c.popped);
        EXPECT_EQ(overwritten, c.overwritten);
    }
}

TEST(MessageQueueTest, RingIsReusableAfterDrainingAndWrapping) {
    NQ::MessageQueue queue(2);
    std::vector<int> popped;
    std::unique_ptr<QueuedMessage> out;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 3; ++i) {
            auto record = std::make_unique<QueuedMessage>();
            record->timestamp = static_cast<uint64_t>(round * 10 + i);
            queue.push(record);
        }
        ASSERT_TRUE(queue.pop(out));
        popped.push_back(static_cast<int>(out->timestamp));
    }
    while (queue.pop(out)) {
        popped.push_back(static_cast<int>(out->timestamp));
    }
    // Each round pushes three into a ring of two (the oldest is overwritten) and pops one:
    // round 0 keeps 1, 2 and pops 1; round 1 finds 2, keeps 11, 12 and pops 11; round 2 finds
    // 12, keeps 21, 22 and pops 21, leaving 22.
    EXPECT_EQ(popped, (std::vector<int>{1, 11, 21, 22}));
    EXPECT_FALSE(queue.pop(out));
}

TEST(MessageQueueTest, GenesisPerInstrumentAndCount) {
    NQ::MessageQueue queue(1);
    EXPECT_EQ(queue.get_snapshot_genesis("VOD-GB"), -1);
    queue.set_snapshot_genesis("VOD-GB", 100);
    queue.set_snapshot_genesis("VOD-GB", 120);
    queue.set_snapshot_genesis("BT-GB", 7);
    EXPECT_EQ(queue.get_snapshot_genesis("VOD-GB"), 120);
    EXPECT_EQ(queue.get_snapshot_genesis("BT-GB"), 7);
    EXPECT_EQ(queue.get_snapshot_count(), 0);
    queue.increment_snapshot_count();
    queue.increment_snapshot_count();
    EXPECT_EQ(queue.get_snapshot_count(), 2);
}

// =============================================================================================
// Subscriber: Worker choice and endpoints

TEST(SubscriberHashTest, KnownKeysPickTheirWorker) {
    EXPECT_EQ(Subscriber::topic_hash("", 0), 0u);
    EXPECT_EQ(Subscriber::topic_hash("abc", 3), 0x591bb2c715e44a7bULL);
    struct Case {
        size_t workers;
        uint64_t index;
    };
    for (const Case& c : {Case{4, 3}, Case{3, 0}, Case{1, 0}}) {
        EXPECT_EQ(Subscriber::topic_hash("abc", 3) % c.workers, c.index) << c.workers;
    }
    // Bytes count as unsigned: a byte above 0x7f differs from its signed reading.
    const char high[] = {'\xff'};
    EXPECT_NE(Subscriber::topic_hash(high, 1), 0u);
}

TEST(SubscriberEndpointTest, OnlyTcpHostAndPortAreAccepted) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"tcp://127.0.0.1:5000", true},
        {"tcp://md-host.example.com:65535", true},
        {"tcp://[::1]:5000", true},
        {"tcp://h:5000", true},
        {"ipc:///tmp/socket:5000", false},
        {"inproc://x:5000", false},
        {"pgm://eth0;239.1.1.1:5000", false},
        {"tcp://:5000", false},
        {"tcp://*:5000", false},                  // a wildcard is for binding
        {"tcp://10.0.0.1;10.0.0.2:5000", false},  // no source-address form
        {"tcp://h:0", false},
        {"tcp://h:65536", false},
        {"tcp://h:50a0", false},
        {"tcp://h:", false},
        {"tcp://h", false},
        {"tcp://[::1:5000", false},
        {"tcp://h/x:5000", false},
        {std::string("tcp://h\0x:5000", 14), false},
        {"TCP://h:5000", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Norvane::Quessel::is_tcp_endpoint(c.first), c.second) << c.first;
    }
}

// =============================================================================================
// Spreading over 1, 2 and 4 Workers, compressed or not

class SpreadTest : public ::testing::TestWithParam<std::tuple<size_t, bool>> {};

TEST_P(SpreadTest, EveryMessageReachesItsTopicsWorkerInOrder) {
    const size_t workers = std::get<0>(GetParam());
    const bool compressed = std::get<1>(GetParam());
    DataPath::Options options;
    options.workers = workers;
    options.compression = compressed;
    DataPath path(options);
    const std::string ott = one_time_topic();
    path.subscribe(ott, compressed ? std::vector<std::string>{"Z"}
                                   : std::vector<std::string>{"7|AB|", ott, "END"});

    constexpr int kTopics = 12;
    constexpr int kPerTopic = 25;
    const uint64_t base_time = now_ns() - 1000000;
    std::vector<Frames> messages;
    std::map<std::string, uint64_t> timestamps;  // "topic#seq" -> header timestamp
    for (int seq = 0; seq < kPerTopic; ++seq) {
        for (int t = 0; t < kTopics; ++t) {
            const std::string topic = "7|AB|GB|T" + std::to_string(t);
            const uint64_t ts = base_time + static_cast<uint64_t>(seq * kTopics + t);
            timestamps[topic + "#" + std::to_string(seq)] = ts;
            messages.push_back(live_update(topic, ts, seq));
        }
    }
    messages.push_back(snapshot_error("END-ERR", ott, "no data"));
    messages.push_back(snapshot_complete("END", ott, 0));
    if (compressed) {
        // Several messages per block, the blocks in order.
        for (size_t at = 0; at < messages.size(); at += 7) {
            const size_t end = std::min(messages.size(), at + 7);
            path.publisher().send(
                compress("Z", std::vector<Frames>(messages.begin() + static_cast<long>(at),
                                                  messages.begin() + static_cast<long>(end))));
        }
    } else {
        for (const Frames& m : messages) {
            path.publisher().send(m);
        }
    }

    // The end-of-snapshot marker reaches every Worker exactly once, after everything before it;
    // the snapshot error goes, like data, to its topic's Worker only.
    std::map<size_t, size_t> expected_per_worker;
    for (int t = 0; t < kTopics; ++t) {
        expected_per_worker[path.worker_for("7|AB|GB|T" + std::to_string(t))] += kPerTopic;
    }
    size_t total = 0;
    for (size_t w = 0; w < workers; ++w) {
        SCOPED_TRACE("worker " + std::to_string(w));
        const size_t finals = path.worker_for("END-ERR") == w ? 2 : 1;
        ASSERT_TRUE(path.recorder.wait_for_final(w, ott, finals));
        EXPECT_EQ(path.recorder.finals(w, ott), finals);
        Records records = collect(path.worker(w), expected_per_worker[w]);
        ASSERT_EQ(records.size(), expected_per_worker[w]);
        total += records.size();
        std::map<std::string, int> next_seq;
        for (const auto& r : records) {
            EXPECT_EQ(path.worker_for(r->topic), w) << r->topic;
            EXPECT_EQ(seq_of(*r), next_seq[r->topic]++) << r->topic;
            const uint64_t ts = timestamps[r->topic + "#" + std::to_string(seq_of(*r))];
            EXPECT_EQ(r->timestamp, ts);
            EXPECT_EQ(genesis_of(*r), static_cast<long long>(ts));
            EXPECT_GE(r->receive_time, base_time);
            int number = 0;
            EXPECT_TRUE(r->message->get(TOPIC_NUMBER, number));
            EXPECT_EQ(number, 7);
            EXPECT_EQ(text_of(*r, TOPIC_SECOND), "AB");
            EXPECT_EQ(text_of(*r, ISO_CODE), "GB");
            EXPECT_EQ(text_of(*r, VENDOR_SYMBOL), r->topic.substr(r->topic.rfind('|') + 1));
        }
    }
    EXPECT_EQ(total, static_cast<size_t>(kTopics * kPerTopic));
    EXPECT_THAT(path.recorder.workers_with(SM::SNAPSHOT_ERROR),
                ElementsAre(path.worker_for("END-ERR")));
    EXPECT_EQ(path.subscriber().get_lost_snapshot_ends(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Workers, SpreadTest,
                         ::testing::Combine(::testing::Values<size_t>(1, 2, 4), ::testing::Bool()),
                         [](const auto& info) {
                             return std::to_string(std::get<0>(info.param)) + "Workers" +
                                    (std::get<1>(info.param) ? "Compressed" : "Plain");
                         });

// What one read takes in goes to the Workers one Worker's messages after another's: a Worker
// woken by its first message finds the rest waiting, rather than being woken for each of them
// while the others' are sent. A compressed block is one read, whatever the timing.
TEST(SpreadOrderTest, OneReadGoesWorkerByWorkerEachInOrder) {
    DataPath::Options options;
    options.workers = 4;
    options.compression = true;
    DataPath path(options);
    const std::string ott = one_time_topic();
    path.subscribe(ott, {"Z"});
    std::shared_ptr<yrd::ISocket> tap = path.tap();
    // The tap's subscription reaches the publisher in its own time: a first block shows it has.
    zmq::multipart_t received;
    const uint64_t base_time = now_ns();
    for (int probe = 0;; ++probe) {
        ASSERT_LT(probe, 500);
        path.publisher().send(compress("Z", {live_update("7|AB|GB|PROBE", base_time, probe)}));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (tap->recv(received, ZMQ_DONTWAIT)) {
            break;
        }
    }
    // Probes still on their way.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    do {
        received.clear();
    } while (tap->recv(received, ZMQ_DONTWAIT));

    constexpr int kTopics = 12;
    constexpr int kRounds = 3;
    std::vector<Frames> messages;
    for (int seq = 0; seq < kRounds; ++seq) {
        for (int t = 0; t < kTopics; ++t) {
            messages.push_back(live_update("7|AB|GB|T" + std::to_string(t), base_time, seq));
        }
    }
    path.publisher().send(compress("Z", messages));

    std::vector<std::string> ids;  // the Worker id of each message, in the order sent
    std::map<std::string, int> next_seq;
    std::set<std::string> workers;
    for (size_t n = 0; n < messages.size(); ++n) {
        received.clear();
        ASSERT_TRUE(tap->recv(received, 0)) << "message " << n;
        ASSERT_EQ(received.size(), 5u);  // [id][topic][header][record][receive time]
        const std::string topic = received[1].to_string();
        ids.push_back(received[0].to_string());
        workers.insert(ids.back());
        const std::string record = received[3].to_string();
        std::unique_ptr<MD::MD_Message> message =
            MD::MD_Message::createFromBytes(reinterpret_cast<const unsigned char*>(record.data()),
                                            static_cast<unsigned int>(record.size()));
        ASSERT_NE(message, nullptr);
        int seq = -1;
        ASSERT_TRUE(message->get(SEQ, seq));
        EXPECT_EQ(seq, next_seq[topic]++) << topic;
    }
    ASSERT_GE(workers.size(), 2u);  // twelve topics over four Workers
    size_t runs = 1;
    for (size_t n = 1; n < ids.size(); ++n) {
        runs += ids[n] != ids[n - 1] ? 1 : 0;
    }
    EXPECT_EQ(runs, workers.size());
}

// =============================================================================================
// Snapshots: hold, release by genesis time, counts

class SnapshotTest : public ::testing::TestWithParam<size_t> {};

TEST_P(SnapshotTest, HeldUpdatesNewerThanTheSnapshotAreReleasedInOrder) {
    DataPath::Options options;
    options.workers = GetParam();
    DataPath path(options);
    const std::string ott = one_time_topic();
    const std::string prefix = "7|AB|";
    const std::string vod = "7|AB|GB|VOD";
    const std::string bt = "7|AB|GB|BT";
    const std::string other = "8|AB|GB|VOD";
    for (size_t w = 0; w < path.worker_count(); ++w) {
        ASSERT_EQ(path.worker(w).set_pending_snapshots(path.engine_socket(), ott, prefix, 10),
                  Error::NoError);
    }
    path.subscribe(ott, {prefix, "8|", ott, "END"});

    // Live updates overtake the snapshot; the header time becomes their genesis.
    path.publisher().send(live_update(vod, 99, 1));
    path.publisher().send(live_update(vod, 100, 2));
    path.publisher().send(live_update(bt, 50, 3));
    path.publisher().send(live_update(other, 100, 4));  // nobody waits for it
    path.publisher().send(snapshot_record(ott, vod, 5, 100));
    path.publisher().send(snapshot_record(ott, "7|AB|GB|RR", 6, -1));  // no MSG_GENESIS
    path.publisher().send(snapshot_record(ott, "7|AB||VOD", 7, 90));   // empty ISO code
    path.publisher().send(live_update(vod, 101, 8));
    path.publisher().send(live_update(vod, 102, 9));
    // A held update may have an empty ISO code, unlike a snapshot record: it is released.
    path.publisher().send(live_update("7|AB||VOD", 95, 12));
    path.publisher().send(snapshot_complete("END", ott, 3));
    ASSERT_TRUE(path.recorder.wait_for_final_everywhere(path.worker_count(), ott));

    // Before the release only the snapshot record and the unrelated update are queued.
    std::vector<std::string> before;
    for (size_t w = 0; w < path.worker_count(); ++w) {
        for (const auto& label : labels_of(take_all(path.worker(w)))) {
            before.push_back(label);
        }
    }
    std::sort(before.begin(), before.end());
    EXPECT_THAT(before, ElementsAre(vod + "#5", other + "#4"));

    for (size_t w = 0; w < path.worker_count(); ++w) {
        ASSERT_EQ(path.worker(w).snapshot_complete(path.engine_socket(), ott), Error::NoError);
    }
    const auto completions = path.recorder.wait_for_completions(path.worker_count());
    ASSERT_EQ(completions.size(), path.worker_count());
    unsigned counted = 0;
    for (const auto& c : completions) {
        EXPECT_EQ(c.second.topic, prefix);
        EXPECT_EQ(c.second.one_time_topic, ott);  // which snapshot of the topic it was
        EXPECT_EQ(c.second.outcome, Error::NoError) << c.second.outcome.description();
        counted += c.second.count;
    }
    // Only the record that was queued counts: the two refused records do not.
    EXPECT_EQ(counted, 1u);

    // Released: VOD newer than its snapshot (101, 102 in order) and BT, which had no snapshot.
    std::vector<std::string> released;
    for (size_t w = 0; w < path.worker_count(); ++w) {
        const std::vector<std::string> part = labels_of(take_all(path.worker(w)));
        if (w == path.worker_for(vod)) {
            std::vector<std::string> vod_part;
            std::copy_if(part.begin(), part.end(), std::back_inserter(vod_part),
                         [&](const std::string& l) { return l.rfind(vod + "#", 0) == 0; });
            EXPECT_THAT(vod_part, ElementsAre(vod + "#8", vod + "#9"));
        }
        released.insert(released.end(), part.begin(), part.end());
    }
    std::sort(released.begin(), released.end());
    EXPECT_THAT(released, ElementsAre(bt + "#3", vod + "#8", vod + "#9", "7|AB||VOD#12"));
    const auto warnings = logged(zarn::ZARN_LOG_WARN);
    EXPECT_THAT(warnings, testing::Contains("Snapshot message for 7|AB| missing MSG_GENESIS"));
    EXPECT_THAT(warnings, testing::Contains("Snapshot message for 7|AB| missing ISO_CODE"));

    // The same topic, now not waiting, goes straight through.
    path.publisher().send(live_update(vod, 103, 10));
    Records after = collect(path.worker(path.worker_for(vod)), 1);
    EXPECT_THAT(labels_of(after), ElementsAre(vod + "#10"));
}

INSTANTIATE_TEST_SUITE_P(Workers, SnapshotTest, ::testing::Values<size_t>(1, 4));

TEST(WorkerRoutingTest, ExactEntryWinsOverPrefixAndRingKeepsTheNewest) {
    DataPath::Options options;
    DataPath path(options);
    Worker& worker = path.worker(0);
    const std::string ott_prefix = one_time_topic();
    const std::string ott_exact = one_time_topic();
    ASSERT_EQ(worker.set_pending_snapshots(path.engine_socket(), ott_prefix, "7|", 10),
              Error::NoError);
    ASSERT_EQ(worker.set_pending_snapshots(path.engine_socket(), ott_exact, "7|AB|GB|VOD", 2),
              Error::NoError);
    path.subscribe(ott_exact, {"7|", "8|", "END"});

    path.publisher().send(live_update("7|AB|GB|VOD", 1, 1));
    path.publisher().send(live_update("7|XY|GB|VOD", 2, 2));
    path.publisher().send(live_update("8|AB|GB|VOD", 3, 3));
    path.publisher().send(live_update("7|AB|GB|VOD", 4, 4));
    path.publisher().send(live_update("7|AB|GB|VOD", 5, 5));
    path.publisher().send(snapshot_complete("END", ott_exact, 0));
    ASSERT_TRUE(path.recorder.wait_for_final(0, ott_exact));
    EXPECT_THAT(labels_of(take_all(worker)), ElementsAre("8|AB|GB|VOD#3"));

    // The exact entry held VOD in a ring of 2: the oldest was overwritten.
    worker.snapshot_complete(path.engine_socket(), ott_exact);
    ASSERT_EQ(path.recorder.wait_for_completions(1).size(), 1u);
    EXPECT_THAT(labels_of(take_all(worker)), ElementsAre("7|AB|GB|VOD#4", "7|AB|GB|VOD#5"));

    worker.snapshot_complete(path.engine_socket(), ott_prefix);
    const auto completions = path.recorder.wait_for_completions(2);
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_EQ(completions[1].second.topic, "7|");
    EXPECT_THAT(labels_of(take_all(worker)), ElementsAre("7|XY|GB|VOD#2"));
}

// Held updates beyond a topic's limit overwrite the oldest: the drops are counted and logged as
// every other bound's are, once when the run starts and once, with its count, when the hold
// ends, however it ends.
TEST(WorkerRoutingTest, HeldUpdatesBeyondTheLimitAreCountedAndLogged) {
    constexpr int kLimit = 10;
    constexpr int kPublished = 60;
    enum class End { SNAPSHOT_COMPLETE, UNSET, SET_AGAIN };
    struct Case {
        const char* name;
        End end;
        std::string topic;
    };
    for (const Case& c :
         {Case{"snapshot complete", End::SNAPSHOT_COMPLETE, "7|H1|"},
          Case{"unset", End::UNSET, "7|H2|"}, Case{"set again", End::SET_AGAIN, "7|H3|"}}) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(log_mutex);
            log_records.clear();
        }
        DataPath::Options options;
        DataPath path(options);
        Worker& worker = path.worker(0);
        const std::string ott = one_time_topic();
        ASSERT_EQ(worker.set_pending_snapshots(path.engine_socket(), ott, c.topic, kLimit),
                  Error::NoError);
        path.subscribe(ott, {"7|", "END"});
        for (int i = 1; i <= kPublished; ++i) {
            path.publisher().send(live_update(c.topic + "GB|VOD", static_cast<uint64_t>(i), i));
        }
        path.publisher().send(snapshot_complete("END", ott, 0));
        ASSERT_TRUE(path.recorder.wait_for_final(0, ott));

        const std::string queue = "Queue of updates held for topic " + c.topic +
                                  " until its snapshot (max_snapshot_queue_size " +
                                  std::to_string(kLimit) + ")";
        auto lines = [&] {
            std::vector<std::string> out;
            for (const std::string& line : logged(zarn::ZARN_LOG_WARN)) {
                if (line.rfind(queue, 0) == 0) {
                    out.push_back(line);
                }
            }
            return out;
        };
        EXPECT_THAT(lines(), ElementsAre(queue + " is full: dropping messages for it"));

        switch (c.end) {
            case End::SNAPSHOT_COMPLETE:
                worker.snapshot_complete(path.engine_socket(), ott);
                ASSERT_EQ(path.recorder.wait_for_completions(1).size(), 1u);
                break;
            case End::UNSET:
                ASSERT_EQ(worker.unset_pending_snapshots(path.engine_socket(), ott),
                          Error::NoError);
                break;
            case End::SET_AGAIN:
                ASSERT_EQ(worker.set_pending_snapshots(path.engine_socket(), one_time_topic(),
                                                       c.topic, kLimit),
                          Error::NoError);
                break;
        }
        EXPECT_THAT(lines(),
                    ElementsAre(queue + " is full: dropping messages for it",
                                queue + " takes messages again after " +
                                    std::to_string(kPublished - kLimit) + " were dropped"));
        // Only a completed snapshot releases what was held: the newest, in order.
        const Records released = take_all(worker);
        EXPECT_EQ(released.size(), c.end == End::SNAPSHOT_COMPLETE ? size_t{kLimit} : 0u);
        for (size_t i = 0; i < released.size(); ++i) {
            EXPECT_EQ(seq_of(*released[i]), kPublished - kLimit + 1 + static_cast<int>(i));
        }
    }
}

// =============================================================================================
// Worker commands

TEST(WorkerCommandTest, RequestsAreAnsweredAsTheEngineExpects) {
    DataPath::Options options;
    options.subscriber = false;
    DataPath path(options);
    Worker& worker = path.worker(0);
    const auto& socket = path.engine_socket();
    const std::string ott = one_time_topic();
    const std::string hidden = ott.substr(8);

    struct Case {
        std::string name;
        std::function<Error()> request;
        Error expected;
    };
    auto raw = [&](NQ::ZmqComponent::RequestType type, Frames args) {
        zmq::multipart_t arguments;
        for (const auto& a : args) {
            arguments.addstr(a);
        }
        zmq::multipart_t results;
        return worker.issue_request(socket, type, arguments, results, false);
    };
    const std::vector<Case> cases = {
        {"unknown type", [&] { return raw(static_cast<NQ::ZmqComponent::RequestType>(42), {}); },
         Error(Error::UNKNOWN_REQUEST, "Unknown request type: 42")},
        {"connect without address", [&] { return raw(NQ::ZmqComponent::CONNECT, {}); },
         Error(Error::INVALID, "Wrong number of args to 0: 1")},
        {"set pending with two args",
         [&] {
             return raw(NQ::ZmqComponent::SET_PENDING_SNAPSHOTS, {ott, "T"});
         },
         Error(Error::INVALID, "Wrong number of args to 6: 3")},
        {"set pending with a short capacity",
         [&] {
             return raw(NQ::ZmqComponent::SET_PENDING_SNAPSHOTS, {ott, "T", "ab"});
         },
         Error(Error::INVALID, "Wrong size of capacity for SET_PENDING_SNAPSHOTS: 2")},
        {"unset without one-time topic",
         [&] { return raw(NQ::ZmqComponent::UNSET_PENDING_SNAPSHOTS, {}); },
         Error(Error::INVALID, "Wrong number of args to 7: 1")},
        {"connect to a bad address", [&] { return worker.connect(socket, "bogus"); },
         Error(Error::CONNECTION_ERROR, "Worker unable to connect to bogus")},
        {"disconnect from an unknown address",
         [&] { return worker.disconnect(socket, "inproc://nobody"); },
         Error(Error::CONNECTION_ERROR, "Worker unable to connect to inproc://nobody")},
        {"connect up to the first NUL",
         [&] { return worker.connect(socket, std::string("inproc://x\0junk", 15)); },
         Error::NoError},
        {"unset an unknown one-time topic",
         [&] { return worker.unset_pending_snapshots(socket, one_time_topic()); }, Error::NoError},
    };
    for (const Case& c : cases) {
        const Error result = c.request();
        EXPECT_EQ(result.code(), c.expected.code()) << c.name;
        EXPECT_EQ(result.description(), c.expected.description()) << c.name;
    }
    EXPECT_EQ(worker.disconnect(socket, "inproc://x"), Error::NoError);
}

// A closing session forgets every held topic in one request: each is gone, and holding it again
// finds nothing left of it (a topic or one-time topic still held is warned of).
TEST(WorkerCommandTest, OneRequestForgetsSeveralOneTimeTopics) {
    DataPath::Options options;
    options.subscriber = false;
    DataPath path(options);
    Worker& worker = path.worker(0);
    const auto& socket = path.engine_socket();
    const std::vector<std::string> held = {one_time_topic(), one_time_topic(), one_time_topic()};
    for (size_t i = 0; i < held.size(); ++i) {
        ASSERT_EQ(
            worker.set_pending_snapshots(socket, held[i], "7|T" + std::to_string(i) + "|", 10),
            Error::NoError);
    }
    {
        std::lock_guard<std::mutex> lock(log_mutex);
        log_records.clear();
    }
    ASSERT_EQ(worker.unset_pending_snapshots(socket, held), Error::NoError);
    for (size_t i = 0; i < held.size(); ++i) {
        ASSERT_EQ(
            worker.set_pending_snapshots(socket, held[i], "7|T" + std::to_string(i) + "|", 10),
            Error::NoError);
    }
    EXPECT_THAT(logged(zarn::ZARN_LOG_WARN), testing::IsEmpty());
    // Held again, each is warned of when held once more: the request above did forget them.
    ASSERT_EQ(worker.set_pending_snapshots(socket, held[0], "7|T0|", 10), Error::NoError);
    EXPECT_EQ(logged(zarn::ZARN_LOG_WARN).size(), 2u);
}

TEST(WorkerCommandTest, SnapshotCompleteReportsThroughTheCallback) {
    DataPath::Options options;
    options.subscriber = false;
    DataPath path(options);
    Worker& worker = path.worker(0);
    const auto& socket = path.engine_socket();
    const std::string unknown = one_time_topic();
    const std::string ott = one_time_topic();

    worker.snapshot_complete(socket, unknown);
    ASSERT_EQ(worker.set_pending_snapshots(socket, ott, "7|AB|", 5), Error::NoError);
    ASSERT_EQ(worker.set_pending_snapshots(socket, ott, "7|CD|", 5), Error::NoError);
    ASSERT_EQ(worker.set_pending_snapshots(socket, one_time_topic(), "7|CD|", 5), Error::NoError);
    worker.snapshot_complete(socket, ott);
    worker.snapshot_complete(socket, ott);
    const auto completions = path.recorder.wait_for_completions(3);
    ASSERT_EQ(completions.size(), 3u);

    // An unknown one-time topic: nothing to release; the token shows only its prefix.
    EXPECT_EQ(completions[0].second.topic, "");
    EXPECT_EQ(completions[0].second.one_time_topic, unknown);
    EXPECT_EQ(completions[0].second.count, 0u);
    EXPECT_EQ(
        completions[0].second.outcome,
        Error(Error::INVALID, "One time topic " + unknown.substr(0, 8) + "... not found in map"));
    // The alias moved to the second topic.
    EXPECT_EQ(completions[1].second.topic, "7|CD|");
    EXPECT_EQ(completions[1].second.outcome, Error::NoError);
    // A second release finds the alias but nothing waiting.
    EXPECT_EQ(completions[2].second.topic, "7|CD|");
    EXPECT_EQ(completions[2].second.outcome,
              Error(Error::INVALID, "Topic 7|CD| was not waiting on snapshots"));

    const auto warnings = logged(zarn::ZARN_LOG_WARN);
    EXPECT_THAT(warnings,
                testing::Contains("Worker was already pending snapshots for topic 7|CD|"));
    EXPECT_THAT(warnings, testing::Contains("One time topic " + ott.substr(0, 8) +
                                            "... already existed as an alias for 7|AB|, but will "
                                            "be updated to 7|CD|"));
    for (const auto& line : all_logged()) {
        EXPECT_THAT(line, Not(HasSubstr(ott))) << "one-time topic in the log";
        EXPECT_THAT(line, Not(HasSubstr(unknown))) << "one-time topic in the log";
    }
}

// =============================================================================================
// Subscriber commands

TEST(SubscriberCommandTest, RequestsAreAnsweredAsTheEngineExpects) {
    DataPath::Options options;
    DataPath path(options);
    Subscriber& subscriber = path.subscriber();
    const auto& socket = path.engine_socket();
    const std::string port = std::to_string(path.publisher().port());

    struct Case {
        std::string name;
        std::function<Error()> request;
        Error expected;
    };
    auto raw = [&](NQ::ZmqComponent::RequestType type) {
        zmq::multipart_t arguments;
        zmq::multipart_t results;
        return subscriber.issue_request(socket, type, arguments, results, false);
    };
    const std::vector<Case> cases = {
        {"type 7", [&] { return subscriber.unset_pending_snapshots(socket, "x"); },
         Error(Error::UNKNOWN_REQUEST, "Unknown request type: 7")},
        {"connect without address", [&] { return raw(NQ::ZmqComponent::CONNECT); },
         Error(Error::INVALID, "Wrong number of args to 0: 1")},
        {"subscribe without topic", [&] { return raw(NQ::ZmqComponent::SUBSCRIBE); },
         Error(Error::INVALID, "Wrong number of args to 2: 1")},
        {"ipc address", [&] { return subscriber.connect(socket, "ipc:///tmp/md"); },
         Error(Error::CONNECTION_ERROR, "Subscriber unable to connect to ipc:///tmp/md:" + port)},
        {"inproc address", [&] { return subscriber.connect(socket, "inproc://md"); },
         Error(Error::CONNECTION_ERROR, "Subscriber unable to connect to inproc://md:" + port)},
        {"source-address form",
         [&] { return subscriber.connect(socket, "tcp://127.0.0.1;127.0.0.1"); },
         Error(Error::CONNECTION_ERROR,
               "Subscriber unable to connect to tcp://127.0.0.1;127.0.0.1:" + port)},
        {"no host", [&] { return subscriber.connect(socket, "tcp://"); },
         Error(Error::CONNECTION_ERROR, "Subscriber unable to connect to tcp://:" + port)},
        {"disconnect while not connected",
         [&] { return subscriber.disconnect(socket, "tcp://127.0.0.1"); },
         Error(Error::CONNECTION_ERROR,
               "Subscriber unable to disconnect from tcp://127.0.0.1:" + port)},
    };
    for (const Case& c : cases) {
        const Error result = c.request();
        EXPECT_EQ(result.code(), c.expected.code()) << c.name;
        EXPECT_EQ(result.description(), c.expected.description()) << c.name;
    }
    EXPECT_EQ(subscriber.get_port(), path.publisher().port());
    EXPECT_EQ(subscriber.get_publisher_address(),
              "inproc://Subscriber" + boost::uuids::to_string(subscriber.get_id()) + "PubAddr");
}

TEST(SubscriberCommandTest, ConnectSubscribeDisconnect) {
    DataPath::Options options;
    DataPath path(options);
    Subscriber& subscriber = path.subscriber();
    const auto& socket = path.engine_socket();
    const std::string ott = one_time_topic();

    ASSERT_EQ(subscriber.connect(socket, "tcp://127.0.0.1"), Error::NoError);
    EXPECT_TRUE(path.wait_for_status(true));
    // Only the first argument counts; the subscription message is [1][topic] / [0][topic].
    ASSERT_EQ(subscriber.subscribe(socket, ott, 1234, "ignored"), Error::NoError);
    EXPECT_EQ(path.publisher().next_subscription(), "\x01" + ott);
    ASSERT_EQ(subscriber.unsubscribe(socket, ott, 1234), Error::NoError);
    EXPECT_EQ(path.publisher().next_subscription(), std::string(1, '\0') + ott);

    // Several topics in one hand-over: one message each, in order, and an outcome each.
    const std::vector<std::string> topics = {one_time_topic(), one_time_topic(), one_time_topic()};
    for (const bool subscribing : {true, false}) {
        EXPECT_EQ(subscriber.subscribe_topics(socket, topics, subscribing),
                  std::vector<Error>(topics.size(), Error::NoError));
        for (const std::string& topic : topics) {
            EXPECT_EQ(path.publisher().next_subscription(),
                      std::string(1, subscribing ? '\x01' : '\0') + topic);
        }
    }

    ASSERT_EQ(subscriber.disconnect(socket, "tcp://127.0.0.1"), Error::NoError);
    EXPECT_TRUE(path.wait_for_status(false));
    // Reconnecting works after a disconnect.
    ASSERT_EQ(subscriber.connect(socket, "tcp://127.0.0.1"), Error::NoError);
    EXPECT_TRUE(path.wait_for_status(true));

    const auto lines = all_logged();
    const std::string id = boost::uuids::to_string(subscriber.get_id());
    const std::string port = std::to_string(path.publisher().port());
    EXPECT_THAT(lines,
                testing::Contains(HasSubstr("Subscriber " + id + " (port " + port +
                                            ") subscribing to " + ott.substr(0, 8) + "...")));
    EXPECT_THAT(lines, testing::Contains(HasSubstr("Connected subscriber " + id +
                                                   " to tcp://127.0.0.1:" + port)));
    for (const auto& line : lines) {
        EXPECT_THAT(line, Not(HasSubstr(ott))) << "one-time topic in the log";
    }
}

// ZeroMQ tries an IPv6 address only from a socket made for IPv6; the subscriber's is, for a host
// given as one. Nothing listens on the data port of ::1, so the attempt ends with its connection
// closed, which the subscriber reports; a socket that cannot reach the address never tries, and
// reports nothing.
TEST(SubscriberCommandTest, ConnectsToAnIPv6Host) {
    if (!Norvane::Quessel::ipv6_loopback_support::has_ipv6_loopback()) {
        GTEST_SKIP() << "no IPv6 loopback address on this machine";
    }
    DataPath::Options options;
    DataPath path(options);
    ASSERT_EQ(path.subscriber().connect(path.engine_socket(), "tcp://[::1]"), Error::NoError);
    EXPECT_TRUE(path.wait_for_status(false));
}

// =============================================================================================
// Malformed input

TEST(MalformedInputTest, BadMessagesAreDroppedAndGoodOnesStillArrive) {
    DataPath::Options options;
    DataPath path(options);
    const std::string ott = one_time_topic();
    ASSERT_EQ(path.worker(0).set_pending_snapshots(path.engine_socket(), ott, "9|", 5),
              Error::NoError);
    path.subscribe(ott, {""});
    TestPublisher& publisher = path.publisher();

    publisher.send({"7|AB|GB|ONE"});                                            // one frame
    publisher.send({"7|AB|GB|EMPTY", "", md_bytes(1)});                         // empty header
    publisher.send({"7|AB|GB|SHORTHDR", std::string(1, '\x10'), md_bytes(2)});  // no time
    publisher.send(live_update("7AB", 5, 3));                                   // not a topic
    publisher.send({"7|AB|GB|BADMD", header(0, 5), "\x02garbage"});             // unknown format
    publisher.send({"7|AB|GB|V2", header(0, 5, 2), md_bytes(4)});               // version 2
    publisher.send({"7|AB|GB|NOMD", header(0, 5)});                             // no data frame
    publisher.send({ott.substr(0, 20), header(1, 5), kRequestId, ott.substr(0, 20),
                    md_bytes(5)});                                   // short subject
    publisher.send({"x", header(9, 5), "y"});                        // unknown type
    publisher.send({"x", header(2, 5)});                             // unparsable end
    publisher.send({"END", header(2, 5), kRequestId, ott});          // end without its count
    publisher.send({ott + "|7|AB|GB|X", header(1, 5), kRequestId});  // record without data
    publisher.send(live_update("7|AB|GB|GOOD", 6, 6));
    publisher.send(snapshot_complete("END", ott, 0));
    ASSERT_TRUE(path.recorder.wait_for_final(0, ott));

    // Only the complete end-of-snapshot is passed on; the truncated one is not read with the
    // receive time standing in for its count.
    EXPECT_EQ(path.recorder.finals(0, ott), 1u);
    Records records = take_all(path.worker(0));
    ASSERT_THAT(labels_of(records), ElementsAre("7|AB|GB|SHORTHDR#2", "7|AB|GB|GOOD#6"));
    // A header of fewer than 9 bytes has no time, but the message is still delivered.
    EXPECT_EQ(records[0]->timestamp, 0u);
    EXPECT_EQ(genesis_of(*records[0]), 0);

    const auto errors = logged(zarn::ZARN_LOG_ERROR);
    EXPECT_THAT(errors, testing::Contains("Cannot parse message topic: 7AB"));
    EXPECT_THAT(errors, testing::Contains("Failed to parse data as MD_Message"));
    EXPECT_THAT(errors, testing::Contains("Snapshot update with topic " + ott.substr(0, 8) +
                                          "... contained subscribed topic with too few "
                                          "characters: expected at least 36, actual: 20"));
    for (const auto& line : all_logged()) {
        EXPECT_THAT(line, Not(HasSubstr(ott.substr(0, 20)))) << "one-time topic in the log";
    }
}

// =============================================================================================
// Size limit

// A frame above the size limit on a data port is never read: ZeroMQ drops the connection, the
// monitor reports it, and no Worker sees the message. ZeroMQ does not reconnect by itself;
// connected again (as the engine's recovery does), the Subscriber reads the port as before.
TEST(SizeLimitTest, AFrameAboveTheLimitDropsTheConnectionUnread) {
    DataPath path(DataPath::Options{});
    const std::string ott = one_time_topic();
    path.subscribe(ott, {""});
    ASSERT_TRUE(path.wait_for_status(true));

    Frames oversized = live_update("7|AB|GB|BIG", 1, 1);
    oversized.back().assign(NQ::SocketSettings::kMaxServerMessageBytes + 1, 'x');
    path.publisher().send(oversized);
    ASSERT_TRUE(path.wait_for_status(false));

    ASSERT_EQ(path.subscriber().disconnect(path.engine_socket(), "tcp://127.0.0.1"),
              Error::NoError);
    ASSERT_EQ(path.subscriber().connect(path.engine_socket(), "tcp://127.0.0.1"), Error::NoError);
    ASSERT_TRUE(path.publisher().grant(ott, {""}));
    path.publisher().send(live_update("7|AB|GB|SMALL", 2, 2));
    EXPECT_THAT(labels_of(collect(path.worker(0), 1)), ElementsAre("7|AB|GB|SMALL#2"));
}

// =============================================================================================
// High-water mark

// With a high-water mark, a Worker whose queue is full would silently miss the end-of-snapshot
// copy, and the engine, waiting for a copy from every Worker, would end the snapshot only by
// time-out. The copy must reach the busy Worker once it has room, and meanwhile the Subscriber
// must go on reading the server for every other Worker; the data the busy Worker misses is
// counted and logged.
TEST(HighWaterMarkTest, EndOfSnapshotWaitsForABusyWorkerWithoutStallingTheOthers) {
    // Worker 0 stays busy with the first end-of-snapshot until the test lets it go. The gate is
    // declared before the data path so that it outlives the Worker threads that wait on it.
    std::mutex gate_mutex;
    std::condition_variable gate_cv;
    bool open = false;

    DataPath::Options options;
    options.workers = 2;
    options.high_watermark = 1;
    options.order = {1, 0};  // Worker 0 is the last to get its copy
    DataPath path(options);
    const std::string ott = one_time_topic();
    const std::string first = one_time_topic();
    const std::string later = one_time_topic();
    path.subscribe(ott, {""});

    path.recorder.set_hook(0, [&] {
        std::unique_lock<std::mutex> lock(gate_mutex);
        gate_cv.wait_for(lock, kGuard, [&] { return open; });
    });

    std::string busy_topic;
    for (int i = 0; busy_topic.empty(); ++i) {
        const std::string topic = "7|AB|GB|B" + std::to_string(i);
        if (path.worker_for(topic) == 0) {
            busy_topic = topic;
        }
    }
    path.publisher().send(snapshot_complete("END", first, 0));
    ASSERT_TRUE(path.recorder.wait_for_final(0, first));
    for (int i = 0; i < 50; ++i) {
        path.publisher().send(live_update(busy_topic, 10, i));  // fills Worker 0's queue
    }
    path.publisher().send(snapshot_complete("END", ott, 0));
    ASSERT_TRUE(path.recorder.wait_for_final(1, ott));

    // Worker 0 is still held and its copy waits in the Subscriber, which reads on: the next
    // end-of-snapshot reaches Worker 1 while Worker 0 has not moved.
    path.publisher().send(snapshot_complete("END", later, 0));
    ASSERT_TRUE(path.recorder.wait_for_final(1, later));
    EXPECT_EQ(path.recorder.finals(0, ott), 0u);
    {
        std::lock_guard<std::mutex> lock(gate_mutex);
        open = true;
    }
    gate_cv.notify_all();
    EXPECT_TRUE(path.recorder.wait_for_final(0, ott));
    EXPECT_TRUE(path.recorder.wait_for_final(0, later));
    EXPECT_EQ(path.subscriber().get_lost_snapshot_ends(), 0u);
    EXPECT_GT(path.subscriber().get_dropped_messages(), 0u);
    const auto lines = all_logged();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("queue is full: dropping messages for it") != std::string::npos;
    }));
}

}  // namespace
