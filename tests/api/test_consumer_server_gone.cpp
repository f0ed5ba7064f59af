// A server that goes away while a socket of the consumer has stopped reading from it. libzmq
// 4.3.4 stops reading a connection whose receive queue is full, and when such a connection loses
// its peer and a transport heartbeat then falls due on it, it aborts the process: "Assertion
// failed: !_io_error (src/stream_engine_base.cpp:331)". The first test shows that on bare libzmq
// sockets; the others put the library's own sockets in the same place: a flood, the thread that
// reads the socket held (an application's logging callback that waits for a lock of the
// application's, which its stalled dispatching thread holds) or the application not dispatching
// at all, and the server killed. Each case runs in a process of its own (a death test), so that
// an abort ends that process and not the tests.

#include <gtest/gtest.h>
#include <signal.h>
#include <zmq.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "LogMessage.h"
#include "QXConsumer.h"
#include "QXConsumerOptions.h"
#include "support/ConsumerTestSupport.h"
#include "testservers/BroadcastFrames.h"
#include "testservers/LiveEnvironment.h"
#include "testservers/LoopbackAddress.h"

namespace Norvane::Quessel {
namespace {

using TestServers::BroadcastFrames;
using TestServers::BroadcastServer;
using TestServers::LiveEnvironment;

constexpr int kHeartbeatMs = 100;

// --- bare libzmq -------------------------------------------------------------------------------

void set_int(void* socket, int option, int value) {
    zmq_setsockopt(socket, option, &value, sizeof value);
}

// A ROUTER with transport heartbeats that does not read, a DEALER that floods it and then goes
// away; then the ROUTER takes what is queued. Exits 0 when the process lived through it.
void bare_receiver_whose_peer_goes(int receive_bound) {
    void* context = zmq_ctx_new();
    void* receiver = zmq_socket(context, ZMQ_ROUTER);
    set_int(receiver, ZMQ_RCVHWM, receive_bound);
    set_int(receiver, ZMQ_LINGER, 0);
    set_int(receiver, ZMQ_HEARTBEAT_IVL, kHeartbeatMs);
    // Its own heartbeats' time-out far away: the peer's going is what ends the connection.
    set_int(receiver, ZMQ_HEARTBEAT_TIMEOUT, 600000);
    const std::string endpoint = "tcp://" + TestServers::process_loopback_address() + ":*";
    if (zmq_bind(receiver, endpoint.c_str()) != 0) {
        std::exit(3);
    }
    char bound[256];
    size_t length = sizeof bound;
    zmq_getsockopt(receiver, ZMQ_LAST_ENDPOINT, bound, &length);
    void* sender = zmq_socket(context, ZMQ_DEALER);
    set_int(sender, ZMQ_LINGER, 0);
    set_int(sender, ZMQ_SNDHWM, 0);
    zmq_connect(sender, bound);
    char frame[200];
    std::memset(frame, 'x', sizeof frame);
    for (int i = 0; i < 20000; ++i) {
        zmq_send(sender, frame, sizeof frame, ZMQ_DONTWAIT);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    zmq_close(sender);
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * kHeartbeatMs));
    zmq_msg_t message;
    zmq_msg_init(&message);
    for (int idle = 0; idle < 50;) {
        if (zmq_msg_recv(&message, receiver, ZMQ_DONTWAIT) >= 0) {
            idle = 0;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ++idle;
        }
    }
    std::exit(0);
}

// --- the library's sockets ---------------------------------------------------------------------

// A logging callback that, once armed, holds the first thread that logs a line containing the
// trigger until released.
class StallingLog {
public:
    static StallingLog& instance() {
        static StallingLog* log = new StallingLog;  // library threads may log after main
        return *log;
    }
    static void callback(const LogMessage* messages, size_t count) {
        instance().take(messages, count);
    }
    void arm(const std::string& trigger) {
        std::lock_guard<std::mutex> lock(mutex_);
        trigger_ = trigger;
    }
    bool wait_stalled() {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return stalled_; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }

private:
    void take(const LogMessage* messages, size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (trigger_.empty() || stalled_) {
            return;
        }
        for (size_t i = 0; i < count; ++i) {
            if (messages[i].get_text().find(trigger_) != std::string::npos) {
                stalled_ = true;
                cv_.notify_all();
                cv_.wait_for(lock, std::chrono::seconds(30), [&] { return released_; });
                return;
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::string trigger_;
    bool stalled_ = false;
    bool released_ = false;
};

// A logged-in consumer against servers of its own, logging through StallingLog (no log open:
// the callback runs on the thread that logs), with its transport heartbeats falling due every
// kHeartbeatMs and their time-out far away, so that nothing but the server's going away ends a
// connection.
struct Session {
    explicit Session(int high_watermark) {
        env.auth().trust_test_ca();
        // The server builds its records with the process's dictionary.
        BroadcastServer::install_field_map(BroadcastServer::default_field_map());
        QXConsumer::set_logging_callback(&StallingLog::callback);
        QXConsumerOptions options;
        options.set_data_channel_heartbeat_interval(kHeartbeatMs);
        options.set_data_channel_heartbeat_timeout(600000);
        if (high_watermark > 0) {
            options.set_high_watermark(high_watermark);
        }
        consumer = std::make_unique<QXConsumer>(options);
        const auto& account = env.auth().options().account;
        if (consumer->authenticate(env.auth().auth_host(), account.user, account.serial,
                                   account.key_id, env.auth().key_hex(), "0", dir.path(),
                                   true) != Error::NoError ||
            consumer->connect() != Error::NoError || consumer->log_in(false) != Error::NoError) {
            std::exit(3);
        }
    }
    // Every instrument, flat out, to a data callback that nobody dispatches.
    void flood() {
        uint64_t notify_socket = 0;
        consumer->register_callback(
            "", [](const std::string&, MD::MD_Message&, void*) {}, nullptr, notify_socket);
        if (consumer->subscribe("7|", QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME) !=
            Error::NoError) {
            std::exit(4);
        }
        env.broadcast().publish({}, 1000000000ull);
    }
    // Killed once the flood has filled what it can, and gone for many heartbeat intervals; then
    // whatever held a thread lets go. Exits 0 when the process lived through it.
    void server_gone() {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        env.stop_broadcast();
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * kHeartbeatMs));
        StallingLog::instance().release();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        consumer.reset();
        std::exit(0);
    }

    ScopedWorkingDirectory dir{"nvqqx_server_gone_"};
    LiveEnvironment env;
    std::unique_ptr<QXConsumer> consumer;
};

// The application's logging callback held on the control channel's lines while answers flood in:
// 30,000 heartbeat answers, beyond what the channel's receive queue held before. The callback
// held the channel's thread once; its lines now wait for a thread of their own, and the channel's
// socket has no receive bound besides.
void control_channel_held() {
    QXConsumer::enable_verbose_logging();  // the control channel's thread logs each answer
    Session session(0);
    const std::string connection = session.env.broadcast().connections().back();
    StallingLog::instance().arm("on_server_message");
    for (int i = 0; i < 30000; ++i) {
        session.env.broadcast().send_control(connection,
                                             BroadcastFrames::heartbeat(std::string(16, '\1')));
    }
    if (!StallingLog::instance().wait_stalled()) {
        std::exit(5);
    }
    session.server_gone();
}

// The logging callback held by a stalled application on the first line about a full queue: it
// waits for the application's lock, which the dispatching thread holds. It held the thread that
// logged (a data subscriber's, mostly) once; those lines now wait for a thread of their own.
void data_path_held() {
    Session session(100);
    StallingLog::instance().arm("is full: dropping messages");
    session.flood();
    if (!StallingLog::instance().wait_stalled()) {
        std::exit(5);
    }
    session.server_gone();
}

// Data floods in and the application does not dispatch: the library drops what its queues cannot
// take (with a high-water mark) or queues it (without one), and its threads go on reading.
void nobody_dispatches(int high_watermark) {
    Session session(high_watermark);
    session.flood();
    session.server_gone();
}

class ConsumerServerGoneDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The fault itself, with nothing of the library: a full receive queue stops the connection's
// input, and with a bound on the queue libzmq aborts; without a bound the input never stops.
TEST_F(ConsumerServerGoneDeathTest, BareLibzmqAbortsOnlyWithABoundOnTheReceiveQueue) {
    EXPECT_EXIT(bare_receiver_whose_peer_goes(10), ::testing::KilledBySignal(SIGABRT),
                "Assertion failed: !_io_error");
    EXPECT_EXIT(bare_receiver_whose_peer_goes(0), ::testing::ExitedWithCode(0), "");
}

TEST_F(ConsumerServerGoneDeathTest, ControlChannelHeldWhileAnswersFlood) {
    EXPECT_EXIT(control_channel_held(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ConsumerServerGoneDeathTest, DataPathHeldWhileDataFloods) {
    EXPECT_EXIT(data_path_held(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ConsumerServerGoneDeathTest, DataFloodsWhileNobodyDispatches) {
    for (const int high_watermark : {100, 0}) {
        SCOPED_TRACE(high_watermark);
        EXPECT_EXIT(nobody_dispatches(high_watermark), ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
}  // namespace Norvane::Quessel
