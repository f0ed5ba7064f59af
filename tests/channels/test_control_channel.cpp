// The control channel against a fake broadcast server: a ROUTER socket on 127.0.0.1 that reads
// the channel's requests and answers with control responses. The channel is driven the way the
// consumer engine drives it, through its command socket.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/uuid/uuid.hpp>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "channels/ControlChannel.h"
#include "channels/SocketSettings.h"
#include "json/JsonMessage.h"
#include "protocol/Heartbeat.h"
#include "protocol/LoginResponse.h"
#include "protocol/ServerMessage.h"
#include "protocol/ServerMessages.h"
#include "support/Ipv6Loopback.h"
#include "yrd/TimerManager.h"
#include "yrd/ZmqMonitorFactory.h"
#include "yrd/ZmqPollFactory.h"
#include "yrd/ZmqSocketAdapter.h"
#include "yrd/ZmqSocketAdapterFactory.h"
#include "zarn/zarn_Log.h"
#include "zarn/zarn_SharedKeyCipher.h"

namespace NQ = Norvane::Quessel;
namespace SM = Norvane::Quessel::ServerMessages;

namespace {

using Frame = std::vector<uint8_t>;

// Guard against hangs only; every wait ends as soon as its event has happened.
constexpr std::chrono::seconds kGuard{10};
// Long enough for a time-out that should not come to have come (1.5 times the 1-second
// silence).
constexpr std::chrono::milliseconds kQuietPeriod{1500};
constexpr std::chrono::seconds kShortSilence{1};
constexpr std::chrono::seconds kDefaultSilence{30};

Frame text(const std::string& s) {
    return Frame(s.begin(), s.end());
}

Frame bytes_of(const zmq::message_t& m) {
    const auto* p = static_cast<const uint8_t*>(m.data());
    return Frame(p, p + m.size());
}

Frame bytes_of(const boost::uuids::uuid& id) {
    return Frame(id.begin(), id.end());
}

boost::uuids::uuid make_id(uint8_t first) {
    boost::uuids::uuid id{};
    for (size_t i = 0; i < id.size(); ++i) {
        id.data[i] = static_cast<uint8_t>(first + i);
    }
    return id;
}

zmq::multipart_t multipart(const std::vector<Frame>& frames) {
    zmq::multipart_t mp;
    for (const Frame& f : frames) {
        mp.addmem(f.data(), f.size());
    }
    return mp;
}

// ---- log capture ----

std::mutex log_mutex;
std::vector<zarn::LogRecord> log_records;

void capture_sink(const zarn::LogRecord* records, size_t count) {
    std::lock_guard<std::mutex> lock(log_mutex);
    log_records.insert(log_records.end(), records, records + count);
}

bool logged(int level, const std::string& fragment) {
    std::lock_guard<std::mutex> lock(log_mutex);
    return std::any_of(log_records.begin(), log_records.end(), [&](const zarn::LogRecord& r) {
        return r.level == level && r.text.find(fragment) != std::string::npos;
    });
}

// ---- a socket factory that remembers the options set on every socket ----

struct OptionLog {
    std::mutex mutex;
    // (socket type, option, value when 4 or 8 bytes long else -1)
    struct Entry {
        int type;
        int option;
        int64_t value;
    };
    std::vector<Entry> entries;
};

class RecordingSocket : public yrd::ZmqSocketAdapter {
public:
    RecordingSocket(zmq::context_t& context, int type, std::shared_ptr<OptionLog> log)
        : yrd::ZmqSocketAdapter(context, type), type_(type), log_(std::move(log)) {}

    using yrd::ZmqSocketAdapter::setsockopt;
    void setsockopt(int option, const void* value, size_t length) override {
        yrd::ZmqSocketAdapter::setsockopt(option, value, length);
        int64_t number = -1;
        if (length == sizeof(int32_t)) {
            int32_t small = 0;
            std::memcpy(&small, value, sizeof(small));
            number = small;
        } else if (length == sizeof(number)) {
            std::memcpy(&number, value, sizeof(number));
        }
        std::lock_guard<std::mutex> lock(log_->mutex);
        log_->entries.push_back({type_, option, number});
    }

private:
    int type_;
    std::shared_ptr<OptionLog> log_;
};

class RecordingSocketFactory : public yrd::ISocketFactory {
public:
    RecordingSocketFactory() : real_(1, 1023), log_(std::make_shared<OptionLog>()) {}

    std::unique_ptr<yrd::ISocket> create(int type) override {
        return std::make_unique<RecordingSocket>(real_.context(), type, log_);
    }
    std::shared_ptr<yrd::ISocket> createShared(int type) override {
        return std::make_shared<RecordingSocket>(real_.context(), type, log_);
    }
    // The options set on sockets of one type, in order.
    std::vector<std::pair<int, int64_t>> options_of(int type) {
        std::lock_guard<std::mutex> lock(log_->mutex);
        std::vector<std::pair<int, int64_t>> out;
        for (const auto& e : log_->entries) {
            if (e.type == type) {
                out.emplace_back(e.option, e.value);
            }
        }
        return out;
    }

private:
    yrd::ZmqSocketAdapterFactory real_;
    std::shared_ptr<OptionLog> log_;
};

// ---- what the engine's callbacks saw ----

class Recorder {
public:
    NQ::ChannelOptions::MessageCallback message_callback() {
        return [this](const std::shared_ptr<NQ::ServerMessage>& message) {
            std::lock_guard<std::mutex> lock(mutex_);
            messages_.push_back(message);
            cv_.notify_all();
        };
    }
    NQ::ChannelOptions::StatusCallback status_callback() {
        return [this](bool connected) {
            std::lock_guard<std::mutex> lock(mutex_);
            statuses_.push_back(connected);
            cv_.notify_all();
        };
    }
    bool wait_messages(size_t count, std::chrono::milliseconds limit = kGuard) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return messages_.size() >= count; });
    }
    // Waits until the status list holds `connected` at position `from` or later.
    bool wait_status(bool connected, size_t from = 0) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kGuard, [&] {
            return std::find(statuses_.begin() + std::min(from, statuses_.size()), statuses_.end(),
                             connected) != statuses_.end();
        });
    }
    std::vector<std::shared_ptr<NQ::ServerMessage>> messages() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    size_t message_count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_.size();
    }
    std::vector<bool> statuses() {
        std::lock_guard<std::mutex> lock(mutex_);
        return statuses_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::shared_ptr<NQ::ServerMessage>> messages_;
    std::vector<bool> statuses_;
};

bool is_timeout(const std::shared_ptr<NQ::ServerMessage>& message) {
    const auto* heartbeat = dynamic_cast<const NQ::Heartbeat*>(message.get());
    return heartbeat != nullptr && heartbeat->is_timed_out();
}

// The server's answer to a client heartbeat: [header][request id].
std::vector<Frame> server_heartbeat() {
    return {{0x1F, 0, 0, 0, 0, 0, 0, 0, 0x2A}, Frame(16, 0x5A)};
}

class ControlChannelTest : public ::testing::Test {
protected:
    ControlChannelTest()
        : sockets_(std::make_shared<RecordingSocketFactory>()),
          timer_manager_(std::make_shared<yrd::TimerManager>()) {}

    void SetUp() override {
        previous_sink_ = zarn::Logger::set_sink(&capture_sink);
        previous_severity_ = zarn::Logger::severity.exchange(zarn::ZARN_LOG_ALL);
        previous_mask_ = zarn::Logger::debug_mask.exchange(zarn::DEB_TRACE);
        std::lock_guard<std::mutex> lock(log_mutex);
        log_records.clear();
    }

    void TearDown() override {
        channel_.reset();
        for (auto& socket : own_sockets_) {
            socket->close();
        }
        zarn::Logger::set_sink(previous_sink_);
        zarn::Logger::severity = previous_severity_;
        zarn::Logger::debug_mask = previous_mask_;
    }

    NQ::ChannelOptions options() {
        NQ::ChannelOptions o;
        o.id = make_id(0x10);
        o.status_callback = recorder_.status_callback();
        o.message_callback = recorder_.message_callback();
        o.factories.socket_factory = sockets_;
        o.factories.poll_factory = std::make_shared<yrd::ZmqPollFactory>();
        o.factories.monitor_factory = std::make_shared<yrd::ZmqMonitorFactory>();
        o.timer_manager = timer_manager_;
        return o;
    }

    // A started channel. Tests of the silence timer use one second; the others keep the
    // 30-second default, so that a slow machine never sees a time-out in their way.
    void start_channel(const NQ::ChannelOptions& o, std::chrono::seconds silence) {
        channel_ = std::make_shared<NQ::ControlChannel>(o);
        channel_->set_heartbeat_timeout_sec(silence);
        channel_->start();
    }
    void start_channel(std::chrono::seconds silence = kDefaultSilence) {
        start_channel(options(), silence);
    }

    std::shared_ptr<yrd::ISocket> own_socket(int type) {
        own_sockets_.push_back(sockets_->createShared(type));
        const int linger = 0;
        own_sockets_.back()->setsockopt(ZMQ_LINGER, &linger, sizeof(linger));
        return own_sockets_.back();
    }

    // The engine's side of the command protocol.
    std::shared_ptr<yrd::ISocket>& engine() {
        if (!engine_) {
            engine_ = own_socket(ZMQ_DEALER);
        }
        return engine_;
    }

    // The fake server: a ROUTER on an ephemeral loopback port; returns its endpoint.
    std::string start_server() {
        server_ = own_socket(ZMQ_ROUTER);
        const int timeout_ms = static_cast<int>(kGuard.count() * 1000);
        server_->setsockopt(ZMQ_RCVTIMEO, &timeout_ms, sizeof(timeout_ms));
        server_->bind("tcp://127.0.0.1:*");
        char endpoint[256] = {};
        size_t length = sizeof(endpoint);
        server_->getsockopt(ZMQ_LAST_ENDPOINT, endpoint, &length);
        return endpoint;
    }

    // A request as the server receives it, the routing-id frame first.
    zmq::multipart_t server_receive() {
        zmq::multipart_t message;
        EXPECT_TRUE(server_->recv(message, 0)) << "no request reached the server";
        return message;
    }

    void server_send(const std::vector<Frame>& frames) {
        zmq::multipart_t message = multipart(frames);
        message.pushmem(connection_id_.data, connection_id_.size());
        ASSERT_TRUE(server_->send(message, 0));
    }

    // Connects the channel to the fake server, and sends one request so that the server knows
    // the channel's routing id before it answers anything.
    void connect_and_greet(const std::string& endpoint) {
        ASSERT_EQ(channel_->connect(engine(), endpoint, connection_id_), NQ::Error::NoError);
        NQ::JsonMessages::JsonMessage hello("heartbeat");
        ASSERT_EQ(channel_->send_unencrypted_request(engine(), make_id(0x70), hello),
                  NQ::Error::NoError);
        server_receive();
    }

    std::shared_ptr<RecordingSocketFactory> sockets_;
    std::shared_ptr<yrd::TimerManager> timer_manager_;
    Recorder recorder_;
    std::shared_ptr<NQ::ControlChannel> channel_;
    std::shared_ptr<yrd::ISocket> server_;
    boost::uuids::uuid connection_id_ = make_id(0xA0);

private:
    std::vector<std::shared_ptr<yrd::ISocket>> own_sockets_;
    std::shared_ptr<yrd::ISocket> engine_;
    zarn::Logger::Sink previous_sink_ = nullptr;
    uint32_t previous_severity_ = 0;
    uint32_t previous_mask_ = 0;
};

TEST_F(ControlChannelTest, RequestsReachTheServerWithTheirRequestIdAndIv) {
    start_channel();
    const std::string endpoint = start_server();
    ASSERT_EQ(channel_->connect(engine(), endpoint, connection_id_), NQ::Error::NoError);

    zarn::SharedKeyCipher cipher;
    cipher.set_key(std::vector<unsigned char>(zarn::SharedKeyCipher::kKeyLength, 0x42));
    NQ::JsonMessages::JsonMessage request("subscribe_request");
    const std::string json = request.serialize();

    ASSERT_EQ(channel_->send_encrypted_request(engine(), make_id(0x01), request, cipher),
              NQ::Error::NoError);
    ASSERT_EQ(channel_->send_unencrypted_request(engine(), make_id(0x02), request),
              NQ::Error::NoError);

    // Encrypted: [routing id][request id][IV][cipher text], nothing else.
    zmq::multipart_t encrypted = server_receive();
    ASSERT_EQ(encrypted.size(), 4u);
    EXPECT_EQ(bytes_of(encrypted[0]), bytes_of(connection_id_));
    EXPECT_EQ(bytes_of(encrypted[1]), bytes_of(make_id(0x01)));
    const Frame iv = bytes_of(encrypted[2]);
    ASSERT_EQ(iv.size(), zarn::SharedKeyCipher::kIvLength);
    std::string plain;
    std::string error;
    ASSERT_EQ(cipher.decrypt(bytes_of(encrypted[3]), iv, plain, error), 0) << error;
    EXPECT_EQ(plain, json);

    // Unencrypted: [routing id][request id][empty IV][JSON text].
    zmq::multipart_t unencrypted = server_receive();
    ASSERT_EQ(unencrypted.size(), 4u);
    EXPECT_EQ(bytes_of(unencrypted[0]), bytes_of(connection_id_));
    EXPECT_EQ(bytes_of(unencrypted[1]), bytes_of(make_id(0x02)));
    EXPECT_EQ(unencrypted[2].size(), 0u);
    EXPECT_EQ(unencrypted[3].to_string(), json);
}

TEST_F(ControlChannelTest, EveryControlResponseReachesTheMessageCallbackParsed) {
    start_channel();
    const std::string endpoint = start_server();
    EXPECT_EQ(channel_->get_last_message_time_ms().count(), 0);
    connect_and_greet(endpoint);

    const Frame id(16, 0x11);
    const std::vector<std::vector<Frame>> responses = {
        {{0x10, 0, 0, 0, 0, 0, 0, 0, 1}, id, text("OK"), text("")},      // login
        {{0x11, 0, 0, 0, 0, 0, 0, 0, 2}, id, text("FAIL"), text("no")},  // logout
        {{0x12, 0, 0, 0, 0, 0, 0, 0, 3},
         id,
         text("OK"),
         text(""),
         text("EQ.X"),  // subscribe
         {0x39, 0x30},
         {0xDE, 0xAD},
         {0x01, 0x02}},                                               //  permission
        {{0x13, 0, 0, 0, 0, 0, 0, 0, 4}, id, text("OK"), text("k")},  // request
        {{0x14, 0, 0, 0, 0, 0, 0, 0, 5}, text("server shutdown")},    // disconnect
        {{0x15, 0, 0, 0, 0, 0, 0, 0, 6}, text("ott"), text("OK"), text(""), text("EQ.X")},
        {{0x16, 0, 0, 0, 0, 0, 0, 0, 7}, text("ott"), text("OK"), text(""), text("EQ.X")},
        {{0x17, 0, 0, 0, 0, 0, 0, 0, 8}, id, text("OK"), text(""), text("EQ.X"), {0x00}, {0xF0}},
        {{0x18, 0, 0, 0, 0, 0, 0, 0, 9}, id, text("OK"), text(""), text("EQ.X")},
        {{0x19, 0, 0, 0, 0, 0, 0, 0, 10},
         id,
         text("OK"),
         text(""),
         text("map.txt"),
         text("1 BID\n")},
        {{0x1B, 0, 0, 0, 0, 0, 0, 0, 11}, id, text("OK"), text(""), text("EQ.X"), {0xAA}, {0xBB}},
        {{0x1C, 0, 0, 0, 0, 0, 0, 0, 12}, id, text("OK"), text(""), text("EQ.X")},
        {{0x1F, 0, 0, 0, 0, 0, 0, 0, 13}, id},  // heartbeat answer
    };
    const std::vector<uint8_t> types = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 15};
    ASSERT_EQ(types.size(), responses.size());
    // A message that does not parse (header one byte long) goes first: it is dropped, and the
    // responses behind it still arrive.
    server_send({{0x10}, id, text("OK"), text("")});
    for (const auto& response : responses) {
        server_send(response);
    }

    ASSERT_TRUE(recorder_.wait_messages(responses.size()));
    const auto received = recorder_.messages();
    ASSERT_EQ(received.size(), responses.size());
    for (size_t i = 0; i < responses.size(); ++i) {
        zmq::multipart_t frames = multipart(responses[i]);
        const std::shared_ptr<NQ::ServerMessage> expected = SM::parse(frames, SM::CONTROL);
        ASSERT_TRUE(expected) << "case " << i;
        ASSERT_TRUE(received[i]) << "case " << i;
        EXPECT_EQ(typeid(*received[i]), typeid(*expected)) << "case " << i;
        EXPECT_EQ(received[i]->to_string(), expected->to_string()) << "case " << i;
        EXPECT_EQ(received[i]->get_type(), types[i]) << "case " << i;
    }
    EXPECT_FALSE(is_timeout(received.back()));
    EXPECT_TRUE(logged(zarn::ZARN_LOG_DEBUG, "Bad message from server: "));
    EXPECT_GT(channel_->get_last_message_time_ms().count(), 0);
}

TEST_F(ControlChannelTest, SilenceRaisesOneTimeoutPerExpiryAndAnyMessageRearms) {
    start_channel(kShortSilence);
    EXPECT_EQ(channel_->get_heartbeat_timeout_sec(), std::chrono::seconds(1));
    const std::string endpoint = start_server();
    connect_and_greet(endpoint);

    // The server says nothing: one time-out, and then no other while the silence goes on.
    ASSERT_TRUE(recorder_.wait_messages(1));
    EXPECT_TRUE(is_timeout(recorder_.messages()[0]));
    EXPECT_EQ(channel_->get_last_message_time_ms().count(), 0);
    EXPECT_FALSE(recorder_.wait_messages(2, kQuietPeriod));

    // A heartbeat answer re-arms the timer; the next silence gives the next time-out.
    server_send(server_heartbeat());
    ASSERT_TRUE(recorder_.wait_messages(3));
    const auto received = recorder_.messages();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_TRUE(dynamic_cast<const NQ::Heartbeat*>(received[1].get()) != nullptr);
    EXPECT_FALSE(is_timeout(received[1]));
    EXPECT_TRUE(is_timeout(received[2]));
    EXPECT_GT(channel_->get_last_message_time_ms().count(), 0);
}

TEST_F(ControlChannelTest, UnparsableMessageStillRearmsTheTimer) {
    start_channel(kShortSilence);
    const std::string endpoint = start_server();
    connect_and_greet(endpoint);
    ASSERT_TRUE(recorder_.wait_messages(1));
    ASSERT_TRUE(is_timeout(recorder_.messages()[0]));

    // A subscribe response without its topic frame: dropped, but it re-arms the timer. Its
    // one-time topic is an access token and is logged only in part.
    server_send({{0x15, 0, 0, 0, 0, 0, 0, 0, 1}, text("0f1e2d3c-secret-token"), text("OK"), {}});
    ASSERT_TRUE(recorder_.wait_messages(2));
    EXPECT_TRUE(is_timeout(recorder_.messages()[1]));
    EXPECT_GT(channel_->get_last_message_time_ms().count(), 0);
    EXPECT_TRUE(logged(zarn::ZARN_LOG_DEBUG, "Bad message from server: "));
    EXPECT_TRUE(logged(zarn::ZARN_LOG_DEBUG, "0f1e2d3c..."));
    EXPECT_FALSE(logged(zarn::ZARN_LOG_DEBUG, "secret-token"));
}

// ZeroMQ tries an IPv6 address only from a socket made for IPv6; the channel's is, for an IPv6
// endpoint. Nothing listens on port 1 of ::1, so the attempt ends with its connection closed,
// which the channel reports; a socket that cannot reach the address never tries, and reports
// nothing.
TEST_F(ControlChannelTest, ConnectsToAnIPv6Address) {
    if (!NQ::ipv6_loopback_support::has_ipv6_loopback()) {
        GTEST_SKIP() << "no IPv6 loopback address on this machine";
    }
    start_channel();
    ASSERT_EQ(channel_->connect(engine(), "tcp://[::1]:1", connection_id_), NQ::Error::NoError);
    EXPECT_TRUE(recorder_.wait_status(false));
}

TEST_F(ControlChannelTest, NothingArrivesAfterDisconnect) {
    start_channel(kShortSilence);
    const std::string endpoint = start_server();
    connect_and_greet(endpoint);
    ASSERT_TRUE(recorder_.wait_status(true));

    // A burst in flight when the engine disconnects; the timer is armed by every one of them.
    for (int i = 0; i < 2000; ++i) {
        server_send(server_heartbeat());
    }
    const size_t statuses_before = recorder_.statuses().size();
    ASSERT_EQ(channel_->disconnect(engine(), endpoint), NQ::Error::NoError);
    const size_t delivered = recorder_.message_count();
    const auto statuses = recorder_.statuses();
    ASSERT_GT(statuses.size(), statuses_before);
    EXPECT_FALSE(statuses.back());

    // Neither the rest of the burst nor a time-out of the cancelled wait (due within the quiet
    // period) comes afterwards. A time-out before the DISCONNECT is possible on a slow machine
    // and is not looked at.
    EXPECT_FALSE(recorder_.wait_messages(delivered + 1, kQuietPeriod));
}

// The time-out's expiry is already queued on the timer thread when DISCONNECT cancels the
// wait, so the cancellation no longer reaches it: its handler still runs, and must not deliver.
// The timer thread is held up so that the expiry is collected together with an earlier timer
// of the test's own, whose handler keeps the thread until the DISCONNECT has returned.
TEST_F(ControlChannelTest, ExpiryAlreadyUnderWayAtDisconnectDeliversNothing) {
    start_channel(kShortSilence);
    const std::string endpoint = start_server();
    boost::asio::io_context& timers = timer_manager_->ioContext();

    std::promise<void> busy_started;
    std::promise<void> release_busy;
    std::shared_future<void> release = release_busy.get_future().share();
    boost::asio::post(timers, [&busy_started, release] {
        busy_started.set_value();
        release.wait();
    });
    ASSERT_EQ(busy_started.get_future().wait_for(kGuard), std::future_status::ready);

    // Due before the heartbeat wait that the CONNECT below arms.
    boost::asio::steady_timer earlier(timers, std::chrono::steady_clock::now());
    std::promise<void> earlier_running;
    std::promise<void> release_earlier;
    std::shared_future<void> earlier_release = release_earlier.get_future().share();
    earlier.async_wait([&earlier_running, earlier_release](const boost::system::error_code&) {
        earlier_running.set_value();
        earlier_release.wait();
    });

    ASSERT_EQ(channel_->connect(engine(), endpoint, connection_id_), NQ::Error::NoError);
    // The heartbeat wait is due by then; the timer thread is still busy, so both expiries are
    // collected at once when it is released.
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::seconds(1) +
                                  std::chrono::milliseconds(100));
    release_busy.set_value();
    ASSERT_EQ(earlier_running.get_future().wait_for(kGuard), std::future_status::ready);

    ASSERT_EQ(channel_->disconnect(engine(), endpoint), NQ::Error::NoError);
    std::promise<void> drained;
    boost::asio::post(timers, [&drained] { drained.set_value(); });
    release_earlier.set_value();
    // Everything queued on the timer thread before `drained`, the heartbeat handler included,
    // has run.
    ASSERT_EQ(drained.get_future().wait_for(kGuard), std::future_status::ready);
    EXPECT_EQ(recorder_.message_count(), 0u);
}

TEST_F(ControlChannelTest, ConnectionChangesReachTheStatusCallback) {
    start_channel();
    const std::string endpoint = start_server();
    ASSERT_EQ(channel_->connect(engine(), endpoint, connection_id_), NQ::Error::NoError);
    ASSERT_TRUE(recorder_.wait_status(true));

    // The server goes away: the monitor reports the disconnection.
    const size_t seen = recorder_.statuses().size();
    server_->close();
    ASSERT_TRUE(recorder_.wait_status(false, seen));
}

// A server frame above the size limit is never read: ZeroMQ drops the connection, the monitor
// reports it, and nothing reaches the engine. ZeroMQ does not reconnect by itself; connected
// again (as the engine's recovery does, under a new connection id), the channel reads the server
// as before.
TEST_F(ControlChannelTest, AFrameAboveTheSizeLimitDropsTheConnectionUnread) {
    start_channel();
    const std::string endpoint = start_server();
    connect_and_greet(endpoint);
    ASSERT_TRUE(recorder_.wait_status(true));
    const size_t seen = recorder_.statuses().size();

    const Frame login{0x10, 0, 0, 0, 0, 0, 0, 0, 1};
    const Frame id(16, 0x11);
    server_send({login, id, text("OK"), Frame(NQ::SocketSettings::kMaxServerMessageBytes + 1)});
    ASSERT_TRUE(recorder_.wait_status(false, seen));

    ASSERT_EQ(channel_->disconnect(engine(), endpoint), NQ::Error::NoError);
    connection_id_ = make_id(0xB0);
    connect_and_greet(endpoint);
    server_send({login, id, text("OK"), text("within the limit")});
    ASSERT_TRUE(recorder_.wait_messages(1));
    const auto messages = recorder_.messages();
    ASSERT_EQ(messages.size(), 1u);
    const auto* answer = dynamic_cast<const NQ::LoginResponse*>(messages[0].get());
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->get_response_key(), "within the limit");
}

// Many requests in one hand-over reach the server one message each, in order; each has its own
// outcome, also when none can be sent.
TEST_F(ControlChannelTest, RequestsHandedOverTogetherGoInOrderEachWithItsOutcome) {
    start_channel();
    const std::string endpoint = start_server();
    zarn::SharedKeyCipher cipher;
    cipher.set_key(std::vector<unsigned char>(zarn::SharedKeyCipher::kKeyLength, 0x42));
    const NQ::JsonMessages::JsonMessage request("subscribe_request");
    const auto requests = [&](std::initializer_list<unsigned char> ids) {
        zmq::multipart_t frames;
        for (const unsigned char id : ids) {
            EXPECT_EQ(NQ::ZmqComponent::encrypt_request(make_id(id), request, cipher, frames),
                      NQ::Error::NoError);
        }
        return frames;
    };

    zmq::multipart_t unsent = requests({0x11, 0x12});
    const NQ::Error no_peer(NQ::Error::CONNECTION_ERROR,
                            "Cannot send encrypted request: Control socket has no available peers");
    EXPECT_EQ(channel_->send_encrypted_requests(engine(), unsent, 2),
              (std::vector<NQ::Error>{no_peer, no_peer}));

    ASSERT_EQ(channel_->connect(engine(), endpoint, connection_id_), NQ::Error::NoError);
    zmq::multipart_t sent = requests({0x21, 0x22, 0x23});
    EXPECT_EQ(channel_->send_encrypted_requests(engine(), sent, 3),
              std::vector<NQ::Error>(3, NQ::Error::NoError));
    for (const unsigned char id : {0x21, 0x22, 0x23}) {
        zmq::multipart_t received = server_receive();
        ASSERT_EQ(received.size(), 4u);
        EXPECT_EQ(bytes_of(received[1]), bytes_of(make_id(id)));
        std::string plain;
        std::string error;
        ASSERT_EQ(cipher.decrypt(bytes_of(received[3]), bytes_of(received[2]), plain, error), 0)
            << error;
        EXPECT_EQ(plain, request.serialize());
    }
}

TEST_F(ControlChannelTest, RefusedRequestsAnswerWithTheirError) {
    start_channel();
    const std::string endpoint = start_server();
    const std::string port = endpoint.substr(endpoint.rfind(':') + 1);
    const Frame id = bytes_of(connection_id_);

    struct Case {
        const char* name;
        NQ::ZmqComponent::RequestType type;
        std::vector<Frame> arguments;
        NQ::Error::ErrorCode code;
        std::string text;
        std::string log;  // an ERROR line the channel writes, if any
    };
    const auto connect_case = [&](const char* name, const std::string& address) {
        return Case{name,
                    NQ::ZmqComponent::CONNECT,
                    {text(address), id},
                    NQ::Error::CONNECTION_ERROR,
                    "Can not connect to " + address,
                    "Cannot connect to " + address};
    };
    const std::vector<Case> cases = {
        {"encrypted request before any connect",
         NQ::ZmqComponent::ENCRYPTED_REQUEST,
         {id, Frame(16, 1), text("cipher")},
         NQ::Error::CONNECTION_ERROR,
         "Cannot send encrypted request: Control socket has no available peers",
         "Cannot send encrypted request: Control socket has no available peers"},
        {"unencrypted request before any connect",
         NQ::ZmqComponent::UNENCRYPTED_REQUEST,
         {id, Frame(), text("{}")},
         NQ::Error::CONNECTION_ERROR,
         "Cannot send unencrypted request: Control socket has no available peers",
         "Cannot send unencrypted request: Control socket has no available peers"},
        {"encrypted request of two frames",
         NQ::ZmqComponent::ENCRYPTED_REQUEST,
         {id},
         NQ::Error::INVALID,
         "Wrong number of args to 4: 2",
         ""},
        {"requests handed over together, one of them a frame short",
         NQ::ZmqComponent::ENCRYPTED_REQUESTS,
         {id, Frame(16, 1), text("cipher"), id, Frame(16, 1)},
         NQ::Error::INVALID,
         "Wrong number of args to 10: 6",
         ""},
        {"connect without identity",
         NQ::ZmqComponent::CONNECT,
         {text(endpoint)},
         NQ::Error::INVALID,
         "Wrong number of args to 0: 2",
         ""},
        {"disconnect without address",
         NQ::ZmqComponent::DISCONNECT,
         {},
         NQ::Error::INVALID,
         "Wrong number of args to 1: 1",
         ""},
        {"request type 7",
         NQ::ZmqComponent::UNSET_PENDING_SNAPSHOTS,
         {text("ott")},
         NQ::Error::UNKNOWN_REQUEST,
         "Unknown request type: 7",
         "Unknown request type '7' sent to ControlChannel"},
        {"request type 8",
         static_cast<NQ::ZmqComponent::RequestType>(8),
         {},
         NQ::Error::UNKNOWN_REQUEST,
         "Unknown request type: 8",
         "Unknown request type '8' sent to ControlChannel"},
        {"connect with an empty identity",
         NQ::ZmqComponent::CONNECT,
         {text(endpoint), Frame()},
         NQ::Error::CONNECTION_ERROR,
         "Can not connect to " + endpoint,
         "Cannot connect to " + endpoint},
        {"disconnect from an address never connected",
         NQ::ZmqComponent::DISCONNECT,
         {text(endpoint)},
         NQ::Error::CONNECTION_ERROR,
         "Cannot disconnect from " + endpoint,
         "Cannot disconnect from " + endpoint},
        // Endpoints come from the server: only tcp://host:port is connected to.
        connect_case("in-process endpoint", "inproc://ControlChannel"),
        connect_case("ipc endpoint", "ipc:///tmp/control"),
        connect_case("wildcard host", "tcp://*:" + port),
        connect_case("no port", "tcp://127.0.0.1"),
        connect_case("port 0", "tcp://127.0.0.1:0"),
        connect_case("port out of range", "tcp://127.0.0.1:65536"),
        connect_case("source address", "tcp://127.0.0.1:1;127.0.0.1:" + port),
        connect_case("interface name", "tcp://lo;127.0.0.1:" + port),
        connect_case("no host", "tcp://:" + port),
        connect_case("empty address", ""),
        connect_case("multicast transport", "epgm://127.0.0.1;239.1.1.1:" + port),
    };

    for (const Case& c : cases) {
        {
            std::lock_guard<std::mutex> lock(log_mutex);
            log_records.clear();
        }
        zmq::multipart_t arguments = multipart(c.arguments);
        zmq::multipart_t results;
        const NQ::Error result =
            channel_->issue_request(engine(), c.type, arguments, results, false);
        EXPECT_EQ(result.code(), c.code) << c.name;
        EXPECT_EQ(result.description(), c.text) << c.name;
        EXPECT_TRUE(results.empty()) << c.name;
        if (!c.log.empty()) {
            EXPECT_TRUE(logged(zarn::ZARN_LOG_ERROR, c.log)) << c.name;
        }
    }

    // None of the refused connects connected the socket, none of the failures reported a
    // connection change, and no time-out was armed.
    zmq::multipart_t arguments = multipart({id, Frame(), text("{}")});
    zmq::multipart_t results;
    EXPECT_EQ(channel_
                  ->issue_request(engine(), NQ::ZmqComponent::UNENCRYPTED_REQUEST, arguments,
                                  results, false)
                  .code(),
              NQ::Error::CONNECTION_ERROR);
    EXPECT_TRUE(recorder_.statuses().empty());
    EXPECT_EQ(recorder_.message_count(), 0u);
}

// Whatever the options say, the server socket queues ten thousand requests, and takes in every
// answer: a receive queue that fills stops the connection's input, and libzmq 4.3.4 aborts the
// process when such a connection loses its peer and a transport heartbeat falls due
// (test_consumer_server_gone).
TEST_F(ControlChannelTest, ServerSocketQueuesTenThousandRequestsAndReceivesWithoutBound) {
    NQ::ChannelOptions o = options();
    o.socket_settings.high_watermark = {true, 500};
    o.socket_settings.heartbeat_interval = {true, 2000};
    start_channel(o, kDefaultSilence);

    const std::vector<std::pair<int, int64_t>> expected = {
        {ZMQ_HEARTBEAT_IVL, 2000}, {ZMQ_MAXMSGSIZE, NQ::SocketSettings::kMaxServerMessageBytes},
        {ZMQ_SNDHWM, 10000},       {ZMQ_RCVHWM, 0},
        {ZMQ_LINGER, 0},
    };
    EXPECT_EQ(sockets_->options_of(ZMQ_DEALER), expected);
}

TEST_F(ControlChannelTest, WithoutAStatusCallbackConnectAndDisconnectSucceed) {
    NQ::ChannelOptions o = options();
    o.status_callback = nullptr;
    start_channel(o, kDefaultSilence);
    const std::string endpoint = start_server();
    connect_and_greet(endpoint);
    EXPECT_EQ(channel_->disconnect(engine(), endpoint), NQ::Error::NoError);
    server_->close();  // a disconnection event for the monitor
    channel_.reset();
    EXPECT_FALSE(logged(zarn::ZARN_LOG_ERROR, "Error in monitor callback"));
    EXPECT_FALSE(logged(zarn::ZARN_LOG_ERROR, "bad_function_call"));
}

// The engine's time-out callback may reach back into the channel (here: a DISCONNECT from the
// timer thread, answered on the component thread, which cancels the heartbeat wait): the
// channel must not hold its heartbeat lock while it calls out.
TEST_F(ControlChannelTest, TheTimeOutIsDeliveredWithoutTheHeartbeatLockHeld) {
    const std::string endpoint = start_server();
    std::shared_ptr<yrd::ISocket> timer_thread_socket = own_socket(ZMQ_DEALER);
    std::promise<NQ::Error> disconnected;
    std::once_flag once;
    NQ::ChannelOptions o = options();
    o.message_callback = [&](const std::shared_ptr<NQ::ServerMessage>& message) {
        if (is_timeout(message)) {
            std::call_once(once, [&] {
                disconnected.set_value(channel_->disconnect(timer_thread_socket, endpoint));
            });
        }
    };
    start_channel(o, kShortSilence);
    ASSERT_EQ(channel_->connect(engine(), endpoint, connection_id_), NQ::Error::NoError);
    auto result = disconnected.get_future();
    ASSERT_EQ(result.wait_for(kGuard), std::future_status::ready);
    EXPECT_EQ(result.get(), NQ::Error::NoError);
}

TEST_F(ControlChannelTest, NewChannelWaitsThirtySecondsOfSilence) {
    NQ::ControlChannel channel(options());
    EXPECT_EQ(channel.get_heartbeat_timeout_sec(), std::chrono::seconds(30));
    EXPECT_EQ(channel.get_last_message_time_ms().count(), 0);
    channel.set_heartbeat_timeout_sec(std::chrono::seconds(5));
    EXPECT_EQ(channel.get_heartbeat_timeout_sec(), std::chrono::seconds(5));
}

TEST_F(ControlChannelTest, DestroyedWhileConnectedAndArmedDeliversNothingAfterwards) {
    start_channel(kShortSilence);
    const std::string endpoint = start_server();
    connect_and_greet(endpoint);
    ASSERT_TRUE(recorder_.wait_status(true));
    server_send(server_heartbeat());
    ASSERT_TRUE(recorder_.wait_messages(1));

    // The timer is armed and the monitor runs; the destruction stops both first.
    channel_.reset();
    const size_t delivered = recorder_.message_count();
    const auto statuses = recorder_.statuses();
    ASSERT_FALSE(statuses.empty());
    EXPECT_FALSE(statuses.back());
    EXPECT_FALSE(recorder_.wait_messages(delivered + 1, kQuietPeriod));
    EXPECT_EQ(recorder_.statuses(), statuses);
}

TEST_F(ControlChannelTest, RefusesOptionsWithoutTimerManagerOrMessageCallback) {
    NQ::ChannelOptions without_timers = options();
    without_timers.timer_manager.reset();
    EXPECT_THROW(NQ::ControlChannel channel(without_timers), std::invalid_argument);
    NQ::ChannelOptions without_callback = options();
    without_callback.message_callback = nullptr;
    EXPECT_THROW(NQ::ControlChannel channel(without_callback), std::invalid_argument);
}

}  // namespace
