// The Poller over real inproc sockets: batches, REP sockets, several sockets per poll,
// handler failures, registration changes, tasks posted from other threads, and starts that
// fail without leaving anyone waiting.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "SignalStorm.h"
#include "ZmqTestSupport.h"
#include "yrd/Poller.h"
#include "yrd/ZmqPoll.h"
#include "yrd/ZmqPollFactory.h"
#include "yrd/ZmqSocketAdapter.h"
#include "yrd/ZmqSocketAdapterFactory.h"

namespace {

using yrd::ISocket;
using yrd::Poller;
using yrd_test::LogCapture;

// Passes creations on to a real factory, failing the ones chosen by number (1 is the first).
class FailingSocketFactory : public yrd::ISocketFactory {
public:
    FailingSocketFactory(std::shared_ptr<yrd::ISocketFactory> real, std::vector<int> failing,
                         bool transport_error)
        : real_(std::move(real)), failing_(std::move(failing)), transport_error_(transport_error) {}

    std::unique_ptr<ISocket> create(int type) override {
        fail();
        return real_->create(type);
    }
    std::shared_ptr<ISocket> createShared(int type) override {
        fail();
        return real_->createShared(type);
    }
    int creations() const { return count_; }

private:
    void fail() {
        const int number = ++count_;
        for (int f : failing_) {
            if (f == number) {
                if (transport_error_) {
                    throw zmq::error_t(EMFILE);
                }
                throw std::runtime_error("no socket today");
            }
        }
    }

    std::shared_ptr<yrd::ISocketFactory> real_;
    std::vector<int> failing_;
    bool transport_error_;
    std::atomic<int> count_{0};
};

class PollerTest : public ::testing::Test {
protected:
    PollerTest()
        : factory_(std::make_shared<yrd::ZmqSocketAdapterFactory>(1, 1023)),
          poll_factory_(std::make_shared<yrd::ZmqPollFactory>()) {}

    ~PollerTest() override {
        poller_.reset();
        for (auto& socket : sockets_) {
            socket->close();
        }
    }

    std::shared_ptr<ISocket> socket(int type) {
        sockets_.push_back(factory_->createShared(type));
        const int unlimited = 0;
        sockets_.back()->setsockopt(ZMQ_SNDHWM, &unlimited, sizeof(unlimited));
        sockets_.back()->setsockopt(ZMQ_RCVHWM, &unlimited, sizeof(unlimited));
        return sockets_.back();
    }

    // A connected PAIR: first the end the Poller reads, then the end the test writes.
    std::pair<std::shared_ptr<ISocket>, std::shared_ptr<ISocket>> pair() {
        const std::string address = "inproc://poller-test-" + std::to_string(next_++);
        auto reader = socket(ZMQ_PAIR);
        auto writer = socket(ZMQ_PAIR);
        reader->bind(address);
        writer->connect(address);
        return {reader, writer};
    }

    Poller& poller(size_t batch = 1000) {
        poller_ = std::make_unique<Poller>("Test", poll_factory_, batch, factory_);
        return *poller_;
    }

    static void sendText(ISocket& socket, const std::string& text) {
        ASSERT_TRUE(socket.send(zmq::message_t(text.data(), text.size()), 0));
    }

    yrd_test::CapturedLog log_;
    std::shared_ptr<yrd::ZmqSocketAdapterFactory> factory_;
    std::shared_ptr<yrd::ZmqPollFactory> poll_factory_;
    std::vector<std::shared_ptr<ISocket>> sockets_;
    std::unique_ptr<Poller> poller_;
    int next_ = 0;
};

TEST_F(PollerTest, ABusySocketIsReadInBatches) {
    auto [reader, writer] = pair();
    Poller& p = poller(1000);
    int handled = 0;
    p.addSocket("data", reader, [&handled](zmq::multipart_t&) { ++handled; });
    for (int i = 0; i < 2500; ++i) {
        zmq::multipart_t message;
        message.addstr("topic");
        message.addstr(std::to_string(i));
        ASSERT_TRUE(writer->send(message, 0));
    }
    std::vector<int> per_poll;
    for (int i = 0; i < 3; ++i) {
        const int before = handled;
        EXPECT_EQ(p.poll(1000), 1);
        per_poll.push_back(handled - before);
    }
    EXPECT_EQ(per_poll, (std::vector<int>{1000, 1000, 500}));
    EXPECT_EQ(p.poll(0), 0);
}

TEST_F(PollerTest, HandlersReceiveWholeMessagesInOrder) {
    auto [reader, writer] = pair();
    Poller& p = poller();
    std::vector<std::vector<std::string>> received;
    p.addSocket("data", reader, [&received](zmq::multipart_t& message) {
        std::vector<std::string> frames;
        for (auto& frame : message) {
            frames.push_back(frame.to_string());
        }
        received.push_back(frames);
    });
    zmq::multipart_t first;
    first.addstr("a");
    first.addstr("b");
    first.addstr("c");
    ASSERT_TRUE(writer->send(first, 0));
    sendText(*writer, "single");
    ASSERT_EQ(p.poll(1000), 1);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0], (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(received[1], (std::vector<std::string>{"single"}));
}

// Every read fills the same message object: what one handler takes from, adds to or leaves in
// it must not reach the next message, on the same socket, on another one, or in a handler that
// polls again from inside a handler.
TEST_F(PollerTest, WhatAHandlerDoesToItsMessageNeverReachesTheNextOne) {
    auto [first_reader, first_writer] = pair();
    auto [second_reader, second_writer] = pair();
    Poller& p = poller();
    std::vector<std::vector<std::string>> received;
    auto frames_of = [](zmq::multipart_t& message) {
        std::vector<std::string> frames;
        for (auto& frame : message) {
            frames.push_back(frame.to_string());
        }
        return frames;
    };
    bool polled_again = false;
    p.addSocket("first", first_reader, [&](zmq::multipart_t& message) {
        if (!polled_again) {
            polled_again = true;
            p.poll(0);
        }
        received.push_back(frames_of(message));
        // Take the front, move a frame out, leave an extra one behind.
        message.pop();
        zmq::message_t taken = std::move(message[0]);
        message.addstr("left behind");
    });
    p.addSocket("second", second_reader,
                [&](zmq::multipart_t& message) { received.push_back(frames_of(message)); });
    for (int i = 0; i < 3; ++i) {
        zmq::multipart_t message;
        message.addstr("a" + std::to_string(i));
        message.addstr("b" + std::to_string(i));
        message.addstr("c" + std::to_string(i));
        ASSERT_TRUE(first_writer->send(message, 0));
    }
    sendText(*second_writer, "other");
    ASSERT_GE(p.poll(1000), 1);
    p.poll(0);
    std::sort(received.begin(), received.end());
    EXPECT_EQ(received,
              (std::vector<std::vector<std::string>>{
                  {"a0", "b0", "c0"}, {"a1", "b1", "c1"}, {"a2", "b2", "c2"}, {"other"}}));
}

TEST_F(PollerTest, ARepSocketIsReadOneRequestPerPoll) {
    auto rep = socket(ZMQ_REP);
    rep->bind("inproc://poller-rep");
    std::vector<std::shared_ptr<ISocket>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(socket(ZMQ_REQ));
        clients.back()->connect("inproc://poller-rep");
        sendText(*clients.back(), "request " + std::to_string(i));
    }
    Poller& p = poller();
    int handled = 0;
    p.addSocket("rep", rep, [&handled, rep = rep](zmq::multipart_t& request) {
        ++handled;
        rep->send(request, 0);  // echo, so that the next request can be read
    });
    std::vector<int> per_poll;
    for (int i = 0; i < 3; ++i) {
        const int before = handled;
        ASSERT_EQ(p.poll(1000), 1);
        per_poll.push_back(handled - before);
    }
    EXPECT_EQ(per_poll, (std::vector<int>{1, 1, 1}));
    for (auto& client : clients) {
        zmq::multipart_t reply;
        ASSERT_TRUE(client->recv(reply));
        EXPECT_EQ(reply[0].to_string().rfind("request ", 0), 0u);
    }
}

TEST_F(PollerTest, AFailingHandlerSpendsItsMessagesAndTheOtherSocketsAreStillRead) {
    // Failures of every kind: the transport's, a standard exception, and anything else.
    const std::vector<std::function<void()>> throwers = {
        [] { throw zmq::error_t(EFSM); },
        [] { throw std::runtime_error("handler broke"); },
        [] { throw 42; },
    };
    for (size_t kind = 0; kind < throwers.size(); ++kind) {
        SCOPED_TRACE("exception kind " + std::to_string(kind));
        LogCapture::clear();
        auto [bad_reader, bad_writer] = pair();
        auto [good_reader, good_writer] = pair();
        Poller& p = poller();
        int bad_calls = 0;
        int good_calls = 0;
        p.addSocket("bad", bad_reader, [&bad_calls, &throwers, kind](zmq::multipart_t&) {
            ++bad_calls;
            throwers[kind]();
        });
        p.addSocket("good", good_reader, [&good_calls](zmq::multipart_t&) { ++good_calls; });
        for (int i = 0; i < 3; ++i) {
            sendText(*bad_writer, "x");
            sendText(*good_writer, "y");
        }
        EXPECT_EQ(p.poll(1000), 2);
        EXPECT_EQ(bad_calls, 3);
        EXPECT_EQ(good_calls, 3);
        EXPECT_EQ(p.poll(0), 0);  // nothing left over: the failed messages are spent
        int failures = 0;
        for (const auto& text : LogCapture::texts()) {
            failures += text.find("[Test] Error in handler for bad: ") == 0 ? 1 : 0;
        }
        EXPECT_EQ(failures, 3);
    }
}

TEST_F(PollerTest, AnEmptyHandlerIsRefusedAndAnUnknownSocketIsNotRemoved) {
    auto [reader, writer] = pair();
    Poller& p = poller();
    p.addSocket("nothing", reader, Poller::MessageHandler());
    EXPECT_TRUE(
        LogCapture::contains("[Test] Cannot add socket to poller with null MessageHandler"));
    EXPECT_EQ(p.socketNames(), "");
    EXPECT_FALSE(p.removeSocket(reader));
    EXPECT_FALSE(p.removeSocket(writer));
}

TEST_F(PollerTest, TheFirstPollRegistersTheEventSocket) {
    auto [reader, writer] = pair();
    Poller& p = poller();
    p.addSocket("data", reader, [](zmq::multipart_t&) {});
    EXPECT_EQ(p.socketNames(), "data");
    EXPECT_EQ(p.poll(0), 0);
    const std::string names = p.socketNames();
    EXPECT_NE(names.find("Event Socket"), std::string::npos) << names;
    EXPECT_NE(names.find("data"), std::string::npos) << names;
}

TEST_F(PollerTest, ARemovedSocketIsNoLongerPolled) {
    auto [reader, writer] = pair();
    Poller& p = poller();
    int handled = 0;
    p.addSocket("data", reader, [&handled](zmq::multipart_t&) { ++handled; });
    sendText(*writer, "one");
    ASSERT_EQ(p.poll(1000), 1);
    ASSERT_EQ(handled, 1);

    EXPECT_TRUE(p.removeSocket(reader));
    EXPECT_FALSE(p.removeSocket(reader));
    EXPECT_EQ(p.socketNames().find("data"), std::string::npos);
    sendText(*writer, "two");
    EXPECT_EQ(p.poll(50), 0);
    EXPECT_EQ(handled, 1);

    // Added again, it is read again, message waiting included.
    p.addSocket("data", reader, [&handled](zmq::multipart_t&) { ++handled; });
    EXPECT_EQ(p.poll(1000), 1);
    EXPECT_EQ(handled, 2);
}

TEST_F(PollerTest, APollFailureIsLoggedWithTheSocketNamesAndTheNextPollRecovers) {
    auto [reader, writer] = pair();
    Poller& p = poller();
    p.addSocket("doomed", reader, [](zmq::multipart_t&) {});
    ASSERT_EQ(p.poll(0), 0);
    reader->close();  // closed while still registered
    EXPECT_EQ(p.poll(0), -1);
    // Also after the poll set has been rebuilt from the list with the closed socket in it.
    auto [other_reader, other_writer] = pair();
    p.addSocket("other", other_reader, [](zmq::multipart_t&) {});
    EXPECT_EQ(p.poll(0), -1);
    int logged = 0;
    for (const auto& text : LogCapture::texts()) {
        if (text.find("[Test] Error polling sockets (") == 0 &&
            text.find("Event Socket") != std::string::npos &&
            text.find("doomed") != std::string::npos) {
            ++logged;
        }
    }
    EXPECT_EQ(logged, 2);

    ASSERT_TRUE(p.removeSocket(reader));
    int handled = 0;
    p.removeSocket(other_reader);
    p.addSocket("other", other_reader, [&handled](zmq::multipart_t&) { ++handled; });
    sendText(*other_writer, "after");
    EXPECT_EQ(p.poll(1000), 1);
    EXPECT_EQ(handled, 1);
}

// Signals that reach the polling thread, with the handler installed with SA_RESTART and without:
// no poll fails or logs anything, a poll with nothing to read waits its whole time-out (and ends
// while the signals still come), and a message sent meanwhile ends a wait without limit.
class PollerSignalsTest : public PollerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PollerSignalsTest, PollsWaitThroughSignalsAndServeWhatComes) {
    auto [reader, writer] = pair();
    Poller& p = poller();
    std::vector<std::string> read;
    p.addSocket("data", reader,
                [&read](zmq::multipart_t& message) { read.push_back(message.popstr()); });
    zarn_test::SignalStorm storm(GetParam(), zarn_test::SignalStorm::Target::kThread);
    ASSERT_TRUE(storm.wait_received(3));

    constexpr int kTimeoutMs = 300;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(p.poll(kTimeoutMs), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kTimeoutMs));
    EXPECT_TRUE(storm.running()) << "the wait went on for as long as the signals came";

    std::thread sender([&storm, writer = writer] {
        storm.wait_received(20);
        writer->send(zmq::message_t("during", 6), ZMQ_DONTWAIT);
    });
    EXPECT_EQ(p.poll(-1), 1);
    sender.join();
    storm.stop();
    EXPECT_EQ(read, std::vector<std::string>{"during"});
    EXPECT_TRUE(LogCapture::texts().empty()) << LogCapture::texts().front();
}

INSTANTIATE_TEST_SUITE_P(RestartOrNot, PollerSignalsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "WithRestart" : "WithoutRestart";
                         });

TEST_F(PollerTest, TasksPostedFromOtherThreadsRunOnThePollingThread) {
    auto [reader, writer] = pair();
    Poller& p = poller();
    p.addSocket("data", reader, [](zmq::multipart_t&) {});
    constexpr int kThreads = 4;
    constexpr int kTasks = 250;
    std::atomic<int> ran{0};
    std::atomic<int> elsewhere{0};
    const std::thread::id polling_thread = std::this_thread::get_id();

    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&] {
            for (int i = 0; i < kTasks; ++i) {
                p.post([&] {
                    if (std::this_thread::get_id() != polling_thread) {
                        ++elsewhere;
                    }
                    ++ran;
                });
            }
        });
    }
    const bool all_ran =
        yrd_test::repeatUntil([&] { return ran == kThreads * kTasks; }, [&] { p.poll(100); });
    for (auto& poster : posters) {
        poster.join();
    }
    EXPECT_TRUE(all_ran) << ran.load() << " tasks ran";
    EXPECT_EQ(elsewhere.load(), 0);
}

TEST_F(PollerTest, ATaskMayPostAnotherAndAFailingTaskDoesNotStopTheRest) {
    Poller& p = poller();
    std::vector<std::string> order;
    p.post([&] { order.push_back("first"); });
    p.post([] { throw std::runtime_error("task broke"); });
    p.post([&] {
        order.push_back("second");
        p.post([&] { order.push_back("posted by a task"); });
    });
    const bool done =
        yrd_test::repeatUntil([&] { return order.size() == 3; }, [&] { p.poll(100); });
    EXPECT_TRUE(done);
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "posted by a task"}));
    EXPECT_TRUE(LogCapture::contains("[Test] Error in task: task broke"));
}

TEST_F(PollerTest, AFailedStartReleasesThePollingThreadAndIsRetried) {
    // Creation 1 is the event thread's socket, creation 2 the polling thread's.
    struct Case {
        std::vector<int> failing;
        bool transport_error;
    };
    const Case cases[] = {{{1}, true}, {{1}, false}, {{2}, true}, {{2}, false}, {{1, 3}, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE("failing creation " + std::to_string(c.failing.front()));
        auto failing =
            std::make_shared<FailingSocketFactory>(factory_, c.failing, c.transport_error);
        auto p = std::make_shared<Poller>("Test", poll_factory_, 1000, failing);
        std::atomic<bool> ran{false};
        p->post([&ran] { ran = true; });
        auto first = std::async(std::launch::async, [p] { return p->poll(0); });
        ASSERT_EQ(first.wait_for(yrd_test::kGuard), std::future_status::ready) << "start hangs";
        EXPECT_EQ(first.get(), -1);
        // Later polls start it, and the task waiting all along runs.
        const bool done = yrd_test::repeatUntil([&] { return ran.load(); }, [&] { p->poll(100); });
        EXPECT_TRUE(done);
        EXPECT_NE(p->socketNames().find("Event Socket"), std::string::npos);
    }
}

TEST_F(PollerTest, APollerThatNeverPolledOpensAndClosesNothing) {
    auto counting = std::make_shared<FailingSocketFactory>(factory_, std::vector<int>{}, false);
    {
        auto [reader, writer] = pair();
        Poller p("Idle", poll_factory_, 1000, counting);
        p.addSocket("data", reader, [](zmq::multipart_t&) {});
        p.post([] {});
    }
    EXPECT_EQ(counting->creations(), 0);
    // The registered socket was not closed by the Poller.
    EXPECT_TRUE(sockets_.front()->valid());
}

TEST_F(PollerTest, ThePollerDoesNotCloseItsRegisteredSockets) {
    auto [reader, writer] = pair();
    {
        Poller p("Owner", poll_factory_, 1000, factory_);
        p.addSocket("data", reader, [](zmq::multipart_t&) {});
        EXPECT_EQ(p.poll(0), 0);
    }
    EXPECT_TRUE(reader->valid());
    sendText(*writer, "still open");
    zmq::message_t message;
    EXPECT_TRUE(reader->recv(message, 0));
}

TEST(ZmqPollTest, SocketsOfAnotherKindAreRefused) {
    struct Other : yrd::ISocket {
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
    yrd::ZmqSocketAdapterFactory factory(1, 16);
    std::shared_ptr<ISocket> a = factory.createShared(ZMQ_PAIR);
    std::shared_ptr<ISocket> b = factory.createShared(ZMQ_PAIR);
    a->bind("inproc://zmqpoll");
    b->connect("inproc://zmqpoll");
    ASSERT_TRUE(b->send(zmq::message_t("x", 1), 0));

    yrd::ZmqPoll poll;
    int called = 0;
    auto count = [&called](std::shared_ptr<ISocket>) { ++called; };
    EXPECT_FALSE(poll.setItems({{a, count}, {std::make_shared<Other>(), count}}));
    // The sockets before the foreign one are still polled.
    EXPECT_EQ(poll.poll(1000), 1);
    EXPECT_EQ(called, 1);
    EXPECT_TRUE(poll.setItems({{a, count}}));
    a->close();
    b->close();
}

// Three PAIRs polled together, read ends in `readers`, write ends in `writers`; each handler
// reads one message and notes its socket's number.
class ZmqPollWaits : public ::testing::Test {
protected:
    ZmqPollWaits() : factory_(1, 64) {
        for (int i = 0; i < 3; ++i) {
            const std::string address = "inproc://zmqpoll-waits-" + std::to_string(i);
            readers.push_back(factory_.createShared(ZMQ_PAIR));
            writers.push_back(factory_.createShared(ZMQ_PAIR));
            readers.back()->bind(address);
            writers.back()->connect(address);
            items.push_back({readers.back(), [this, i](std::shared_ptr<ISocket> socket) {
                                 zmq::message_t message;
                                 EXPECT_TRUE(socket->recv(message, ZMQ_DONTWAIT));
                                 read.push_back(i);
                             }});
        }
    }
    ~ZmqPollWaits() override {
        for (auto& socket : readers) {
            socket->close();
        }
        for (auto& socket : writers) {
            socket->close();
        }
    }

    yrd::ZmqSocketAdapterFactory factory_;
    std::vector<std::shared_ptr<ISocket>> readers;
    std::vector<std::shared_ptr<ISocket>> writers;
    std::vector<yrd::IPoll::Item> items;
    std::vector<int> read;
};

// While the poll waits, a message on any socket of the set wakes it, and only that socket's
// handler runs; with nothing sent, the time-out ends it with no handler run.
TEST_F(ZmqPollWaits, AMessageOnAnySocketWakesTheWaitAndOnlyItsHandlerRuns) {
    yrd::ZmqPoll poll;
    ASSERT_TRUE(poll.setItems(items));
    for (int target : {2, 0, 1, 2}) {
        SCOPED_TRACE(target);
        read.clear();
        std::thread sender([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ASSERT_TRUE(writers[target]->send(zmq::message_t("x", 1), 0));
        });
        EXPECT_EQ(poll.poll(30000), 1);
        sender.join();
        EXPECT_EQ(read, std::vector<int>{target});
    }
    read.clear();
    EXPECT_EQ(poll.poll(20), 0);
    EXPECT_TRUE(read.empty());
}

// A socket's descriptor also wakes the wait for news that is no message (here a second peer
// connecting to the first socket): the poll then waits on for the message that comes later.
TEST_F(ZmqPollWaits, NewsThatIsNoMessageDoesNotEndTheWait) {
    yrd::ZmqPoll poll;
    ASSERT_TRUE(poll.setItems(items));
    std::shared_ptr<ISocket> late = factory_.createShared(ZMQ_PAIR);
    std::thread peer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        late->connect("inproc://zmqpoll-waits-0");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(writers[1]->send(zmq::message_t("x", 1), 0));
    });
    EXPECT_EQ(poll.poll(30000), 1);
    peer.join();
    EXPECT_EQ(read, std::vector<int>{1});
    late->close();
}

}  // namespace
