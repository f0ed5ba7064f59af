// The socket monitor against real tcp peers on 127.0.0.1: connect and disconnect reports,
// unhandled events, stopping before and during the monitoring, and the hand-over of the
// monitored socket's set-up and tear-down to the socket's own thread.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SignalStorm.h"
#include "ZmqTestSupport.h"
#include "yrd/ZmqMonitor.h"
#include "yrd/ZmqMonitorFactory.h"
#include "yrd/ZmqSocketAdapterFactory.h"

namespace {

using yrd::ISocket;
using yrd::ISocketMonitor;
using yrd_test::kGuard;
using yrd_test::LogCapture;

std::string lastEndpoint(ISocket& socket) {
    char buffer[256] = {};
    size_t length = sizeof(buffer);
    socket.getsockopt(ZMQ_LAST_ENDPOINT, buffer, &length);
    return std::string(buffer);
}

// The events the callbacks saw, with the thread they ran on.
class Recorder {
public:
    struct Seen {
        std::string callback;
        ISocketMonitor::Event event;
        std::string address;
        std::thread::id thread;
    };

    ISocketMonitor::Callback callback(const std::string& name) {
        return [this, name](const ISocketMonitor::Event& event, const std::string& address) {
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back({name, event, address, std::this_thread::get_id()});
            cv_.notify_all();
        };
    }
    // Waits until `name` has been seen `count` times.
    bool waitFor(const std::string& name, size_t count = 1) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kGuard, [&] { return countLocked(name) >= count; });
    }
    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    size_t count(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        return countLocked(name);
    }

private:
    size_t countLocked(const std::string& name) const {
        size_t n = 0;
        for (const auto& s : seen_) {
            n += s.callback == name ? 1 : 0;
        }
        return n;
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Seen> seen_;
};

class MonitorTest : public ::testing::Test {
protected:
    MonitorTest() : factory_(std::make_unique<yrd::ZmqSocketAdapterFactory>(1, 1023)) {}

    ~MonitorTest() override {
        if (monitor_) {
            monitor_->stop();
        }
        if (thread_.joinable()) {
            thread_.join();
        }
        if (monitor_) {
            monitor_->detach();
        }
        for (auto& socket : sockets_) {
            socket->close();
        }
        monitor_.reset();
    }

    std::shared_ptr<ISocket> socket(int type) {
        sockets_.push_back(factory_->createShared(type));
        const int linger = 0;
        sockets_.back()->setsockopt(ZMQ_LINGER, &linger, sizeof(linger));
        return sockets_.back();
    }

    // Runs the monitor on a thread of its own, as the channels do.
    std::future<void> runMonitor(std::shared_ptr<ISocket> socket) {
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> result = done->get_future();
        thread_ = std::thread([this, socket, done] {
            monitor_->start(socket);
            monitor_thread_ = std::this_thread::get_id();
            done->set_value();
        });
        return result;
    }

    yrd_test::CapturedLog log_;
    std::unique_ptr<yrd::ZmqSocketAdapterFactory> factory_;
    std::vector<std::shared_ptr<ISocket>> sockets_;
    std::shared_ptr<ISocketMonitor> monitor_ = yrd::ZmqMonitorFactory().create();
    std::thread thread_;
    std::thread::id monitor_thread_;
    Recorder recorder_;
};

TEST_F(MonitorTest, ReportsConnectionAndThePeerGoingAway) {
    auto server = socket(ZMQ_ROUTER);
    server->bind("tcp://127.0.0.1:*");
    const std::string endpoint = lastEndpoint(*server);
    auto client = socket(ZMQ_DEALER);

    monitor_->onConnected(recorder_.callback("connected"))
        .onDisconnected(recorder_.callback("disconnected"));
    // The monitor thread may be waiting before the owner has attached the socket.
    std::future<void> finished = runMonitor(client);
    ASSERT_TRUE(monitor_->attach(client));
    client->connect(endpoint);

    ASSERT_TRUE(recorder_.waitFor("connected"));
    server->close();
    ASSERT_TRUE(recorder_.waitFor("disconnected"));

    monitor_->stop();
    ASSERT_EQ(finished.wait_for(kGuard), std::future_status::ready);
    thread_.join();
    const auto seen = recorder_.seen();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0].callback, "connected");
    EXPECT_EQ(seen[0].event.event, ZMQ_EVENT_CONNECTED);
    EXPECT_EQ(seen[0].address, endpoint);
    EXPECT_GE(seen[0].event.value, 0);  // the connection's descriptor
    EXPECT_EQ(seen[1].callback, "disconnected");
    EXPECT_EQ(seen[1].event.event, ZMQ_EVENT_DISCONNECTED);
    EXPECT_EQ(seen[1].address, endpoint);
    for (const auto& s : seen) {
        EXPECT_EQ(s.thread, monitor_thread_);
    }
}

// Signals that reach the monitor's thread while it waits for events, with the handler installed
// with SA_RESTART and without: the monitoring goes on, reports what happens after them, and logs
// nothing.
class MonitorSignalsTest : public MonitorTest, public ::testing::WithParamInterface<bool> {};

TEST_P(MonitorSignalsTest, TheMonitoringGoesOnThroughSignals) {
    auto server = socket(ZMQ_ROUTER);
    server->bind("tcp://127.0.0.1:*");
    const std::string endpoint = lastEndpoint(*server);
    auto client = socket(ZMQ_DEALER);
    monitor_->onConnected(recorder_.callback("connected"))
        .onDisconnected(recorder_.callback("disconnected"));
    std::future<void> finished = runMonitor(client);
    ASSERT_TRUE(monitor_->attach(client));
    {
        // A monitor thread that a signal ended receives no more: the storm then gives up sooner
        // than its default.
        zarn_test::SignalStorm storm(GetParam(), zarn_test::SignalStorm::Target::kThread,
                                     thread_.native_handle(), std::chrono::microseconds(500),
                                     std::chrono::seconds(30));
        ASSERT_TRUE(storm.wait_received(50));
        client->connect(endpoint);
        EXPECT_TRUE(recorder_.waitFor("connected"));
        ASSERT_TRUE(storm.wait_received(50));
        server->close();
        EXPECT_TRUE(recorder_.waitFor("disconnected"));
        // Ended while the monitor's thread still runs: the storm's target must be alive.
    }
    monitor_->stop();
    ASSERT_EQ(finished.wait_for(kGuard), std::future_status::ready);
    thread_.join();
    EXPECT_TRUE(LogCapture::texts().empty()) << LogCapture::texts().front();
}

INSTANTIATE_TEST_SUITE_P(RestartOrNot, MonitorSignalsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "WithRestart" : "WithoutRestart";
                         });

TEST_F(MonitorTest, EventsWithoutACallbackAreConsumedAndAThrowingCallbackIsSurvived) {
    // A port that was bound once and is closed now: nobody listens there.
    std::string dead_endpoint;
    {
        auto probe = socket(ZMQ_ROUTER);
        probe->bind("tcp://127.0.0.1:*");
        dead_endpoint = lastEndpoint(*probe);
        probe->unbind(dead_endpoint);
    }
    auto server = socket(ZMQ_ROUTER);
    server->bind("tcp://127.0.0.1:*");
    const std::string live_endpoint = lastEndpoint(*server);
    auto client = socket(ZMQ_DEALER);
    const int retry_ms = 20;
    client->setsockopt(ZMQ_RECONNECT_IVL, &retry_ms, sizeof(retry_ms));

    auto throwing_connected = recorder_.callback("connected");
    monitor_->onConnected(
        [throwing_connected](const ISocketMonitor::Event& event, const std::string& address) {
            throwing_connected(event, address);
            throw std::runtime_error("callback broke");
        });
    monitor_->onDisconnected(recorder_.callback("disconnected"));
    ASSERT_TRUE(monitor_->attach(client));
    std::future<void> finished = runMonitor(client);

    // Connect delayed and connect retried events come and go with no callback of theirs.
    client->connect(dead_endpoint);
    client->connect(live_endpoint);
    ASSERT_TRUE(recorder_.waitFor("connected"));
    // The monitoring goes on after the throwing callback.
    server->close();
    ASSERT_TRUE(recorder_.waitFor("disconnected"));
    EXPECT_TRUE(LogCapture::contains("Error in monitor callback: callback broke"));

    monitor_->stop();
    ASSERT_EQ(finished.wait_for(kGuard), std::future_status::ready);
    for (const auto& s : recorder_.seen()) {
        EXPECT_EQ(s.address, live_endpoint);
    }
    EXPECT_EQ(recorder_.count("connected"), 1u);
}

TEST_F(MonitorTest, StopDuringTheWaitEndsStart) {
    auto client = socket(ZMQ_DEALER);
    ASSERT_TRUE(monitor_->attach(client));
    std::future<void> finished = runMonitor(client);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(finished.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    monitor_->stop();
    EXPECT_EQ(finished.wait_for(kGuard), std::future_status::ready);
}

TEST_F(MonitorTest, AStopBeforeStartIsNotLost) {
    auto client = socket(ZMQ_DEALER);
    // Both with and without the owner's attachment in place.
    const bool attach_first[] = {true, false};
    for (bool attach : attach_first) {
        SCOPED_TRACE(attach ? "attached" : "not attached");
        monitor_ = yrd::ZmqMonitorFactory().create();
        if (attach) {
            ASSERT_TRUE(monitor_->attach(client));
        }
        monitor_->stop();
        std::future<void> finished = runMonitor(client);
        EXPECT_EQ(finished.wait_for(kGuard), std::future_status::ready);
        thread_.join();
        monitor_->detach();
    }
}

TEST_F(MonitorTest, ASocketOfAnotherKindIsRefused) {
    struct Other : ISocket {
        void setsockopt(int, const void*, size_t) override {}
        void getsockopt(int, void*, size_t*) override {}
        bool send(zmq::message_t&, int) override { return false; }
        bool send(zmq::message_t&&, int) override { return false; }
        size_t send(const void*, size_t, int) override { return 0; }
        bool recv(zmq::multipart_t&, int) override { return false; }
        bool recv(zmq::message_t&, int) override { return false; }
        bool recv(zmq::message_t*, int) override { return false; }
        size_t recv(void*, size_t, int) override { return 0; }
        void close() override {}
        void bind(const std::string&) override {}
        void unbind(const std::string&) override {}
        void connect(const std::string&) override {}
        void disconnect(const std::string&) override {}
        bool valid() override { return true; }
    };
    auto other = std::make_shared<Other>();
    EXPECT_FALSE(monitor_->attach(other));
    std::future<void> finished = runMonitor(other);
    EXPECT_EQ(finished.wait_for(kGuard), std::future_status::ready);
    int refusals = 0;
    for (const auto& text : LogCapture::texts()) {
        refusals += text == "Cannot start ZmqMonitor with socket of the given type" ? 1 : 0;
    }
    EXPECT_EQ(refusals, 2);
}

TEST_F(MonitorTest, AttachingTwiceOrStartingOnAnotherSocketIsRefused) {
    auto first = socket(ZMQ_DEALER);
    auto second = socket(ZMQ_DEALER);
    ASSERT_TRUE(monitor_->attach(first));
    EXPECT_FALSE(monitor_->attach(second));
    EXPECT_FALSE(monitor_->attach(first));
    std::future<void> finished = runMonitor(second);
    EXPECT_EQ(finished.wait_for(kGuard), std::future_status::ready);
    EXPECT_TRUE(LogCapture::contains("attached to another socket"));
}

TEST_F(MonitorTest, DetachingFirstThenClosingTheSocketKeepsTheMonitorAlive) {
    // The owner ends the monitoring and closes its socket while the monitor thread still runs;
    // the monitor only notices the end of the events and waits for its stop.
    auto server = socket(ZMQ_ROUTER);
    server->bind("tcp://127.0.0.1:*");
    auto client = socket(ZMQ_DEALER);
    monitor_->onConnected(recorder_.callback("connected")).onClosed(recorder_.callback("closed"));
    ASSERT_TRUE(monitor_->attach(client));
    std::future<void> finished = runMonitor(client);
    client->connect(lastEndpoint(*server));
    ASSERT_TRUE(recorder_.waitFor("connected"));
    monitor_->detach();
    monitor_->detach();
    client->close();
    EXPECT_EQ(finished.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    monitor_->stop();
    EXPECT_EQ(finished.wait_for(kGuard), std::future_status::ready);
}

TEST_F(MonitorTest, TheOwnerMayEndTheMonitoringAfterTheMonitorThreadHasEnded) {
    // The usual shutdown: the monitor thread is stopped and joined first; the owner then
    // detaches and closes its socket (or closes it without detaching), and nothing blocks.
    const bool detach_first[] = {true, false};
    for (bool detach : detach_first) {
        SCOPED_TRACE(detach ? "detached" : "closed only");
        monitor_ = yrd::ZmqMonitorFactory().create();
        auto server = socket(ZMQ_ROUTER);
        server->bind("tcp://127.0.0.1:*");
        auto client = socket(ZMQ_DEALER);
        monitor_->onConnected(recorder_.callback("connected"));
        ASSERT_TRUE(monitor_->attach(client));
        std::future<void> finished = runMonitor(client);
        client->connect(lastEndpoint(*server));
        monitor_->stop();
        ASSERT_EQ(finished.wait_for(kGuard), std::future_status::ready);
        thread_.join();
        // Events keep coming after the reader has gone: the peer goes away, the client
        // retries. None of them may block the client's socket.
        server->close();
        auto ended = std::async(std::launch::async, [&] {
            if (detach) {
                monitor_->detach();
            }
            client->close();
            monitor_.reset();
        });
        EXPECT_EQ(ended.wait_for(kGuard), std::future_status::ready);
    }
}

TEST_F(MonitorTest, AnAttachedMonitorThatNeverStartedReleasesItsSocket) {
    // Context termination waits for every socket, the monitor's own included.
    auto client = socket(ZMQ_DEALER);
    ASSERT_TRUE(monitor_->attach(client));
    monitor_->detach();
    monitor_.reset();
    client->close();
    sockets_.clear();
    auto terminated = std::async(std::launch::async, [this] { factory_.reset(); });
    EXPECT_EQ(terminated.wait_for(kGuard), std::future_status::ready);
}

TEST_F(MonitorTest, ATerminatedContextEndsTheMonitoringWithAnError) {
    auto server = socket(ZMQ_ROUTER);
    server->bind("tcp://127.0.0.1:*");
    auto client = socket(ZMQ_DEALER);
    monitor_->onConnected(recorder_.callback("connected"));
    ASSERT_TRUE(monitor_->attach(client));
    std::future<void> finished = runMonitor(client);
    client->connect(lastEndpoint(*server));
    ASSERT_TRUE(recorder_.waitFor("connected"));  // the monitor thread is reading by now
    monitor_->detach();
    client->close();
    server->close();
    sockets_.clear();
    auto terminated = std::async(std::launch::async, [this] { factory_.reset(); });
    ASSERT_EQ(finished.wait_for(kGuard), std::future_status::ready);
    ASSERT_EQ(terminated.wait_for(kGuard), std::future_status::ready);
    const auto* zmq_monitor = dynamic_cast<yrd::ZmqMonitor*>(monitor_.get());
    ASSERT_NE(zmq_monitor, nullptr);
    EXPECT_TRUE(LogCapture::contains("] monitoring address  [" + zmq_monitor->address() + "]"));
}

TEST(MonitorAddressTest, EachMonitorHasItsOwnInprocAddress) {
    yrd::ZmqMonitor a;
    yrd::ZmqMonitor b;
    EXPECT_EQ(a.address().rfind("inproc://", 0), 0u);
    EXPECT_EQ(a.address().size(), std::string("inproc://").size() + 36);
    EXPECT_NE(a.address(), b.address());
}

}  // namespace
