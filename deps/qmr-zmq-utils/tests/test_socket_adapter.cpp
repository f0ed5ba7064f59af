// The ZeroMQ socket adapter and its factory over real inproc and tcp sockets, and the
// frame-by-frame multipart send that every ISocket gets from the interface.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SignalStorm.h"
#include "ZmqTestSupport.h"
#include "yrd/ISocket.h"
#include "yrd/ZmqSocketAdapter.h"
#include "yrd/ZmqSocketAdapterFactory.h"

namespace {

using yrd::ISocket;
using yrd::ZmqSocketAdapterFactory;

// The length comes from the message, since a frame has no terminating NUL, so zero bytes inside a
// frame survive the copy.
std::string text(const zmq::message_t& message) {
    return std::string(static_cast<const char*>(message.data()), message.size());
}

// Returns the endpoint as the transport resolved it. After a bind to port `*` this holds the real
// port, which a peer needs for connecting. The option yields a NUL-terminated string, so the
// result is cut at the NUL and not at `length`.
std::string lastEndpoint(ISocket& socket) {
    char buffer[256] = {};
    size_t length = sizeof(buffer);
    socket.getsockopt(ZMQ_LAST_ENDPOINT, buffer, &length);
    return std::string(buffer);
}

class SocketAdapterTest : public ::testing::Test {
protected:
    // A bound and a connected PAIR over inproc.
    void makePair() {
        // Both sockets must come from the same factory, because inproc names are visible only
        // within one ZeroMQ context.
        server_ = factory_.createShared(ZMQ_PAIR);
        client_ = factory_.createShared(ZMQ_PAIR);
        server_->bind("inproc://adapter-test");
        client_->connect("inproc://adapter-test");
    }

    // Declared before the sockets so that it is destroyed after them: ending a context blocks
    // while one of its sockets is still open.
    ZmqSocketAdapterFactory factory_{1, 1023};
    std::shared_ptr<ISocket> server_;
    std::shared_ptr<ISocket> client_;
};

TEST_F(SocketAdapterTest, FactoriesMakeOpenAdaptersOfTheRequestedType) {
    std::unique_ptr<ISocket> unique = factory_.create(ZMQ_DEALER);
    std::shared_ptr<ISocket> shared = factory_.createShared(ZMQ_ROUTER);
    ASSERT_NE(dynamic_cast<yrd::ZmqSocketAdapter*>(unique.get()), nullptr);
    ASSERT_NE(dynamic_cast<yrd::ZmqSocketAdapter*>(shared.get()), nullptr);
    EXPECT_TRUE(unique->valid());
    EXPECT_TRUE(shared->valid());

    // No socket type has the value -1, so a call that wrote nothing would fail the comparison
    // below.
    int type = -1;
    size_t length = sizeof(type);
    unique->getsockopt(ZMQ_TYPE, &type, &length);
    EXPECT_EQ(type, ZMQ_DEALER);
    EXPECT_EQ(length, sizeof(int));
    shared->getsockopt(ZMQ_TYPE, &type, &length);
    EXPECT_EQ(type, ZMQ_ROUTER);
}

// Both values lie outside the range of ZeroMQ's socket types, so the failure has to surface at
// creation and not at the first use.
TEST_F(SocketAdapterTest, AnUnknownSocketTypeThrows) {
    EXPECT_THROW(factory_.create(9999), zmq::error_t);
    EXPECT_THROW(factory_.createShared(-1), zmq::error_t);
}

TEST_F(SocketAdapterTest, MessagesBuffersAndMultipartsTravelOverInproc) {
    makePair();

    zmq::message_t out("hello", 5);
    ASSERT_TRUE(client_->send(out, 0));
    zmq::message_t in;
    ASSERT_TRUE(server_->recv(in, 0));
    EXPECT_EQ(text(in), "hello");

    // PAIR sockets carry messages both ways, so the reply direction serves to cover the rvalue
    // send and the receive through a pointer.
    ASSERT_TRUE(server_->send(zmq::message_t("rvalue", 6), 0));
    zmq::message_t by_pointer;
    ASSERT_TRUE(client_->recv(&by_pointer, 0));
    EXPECT_EQ(text(by_pointer), "rvalue");

    // The raw buffer overloads report a byte count instead of a bool, so 0 is left to mean that
    // the call would have blocked.
    EXPECT_EQ(client_->send("abcdef", 6, 0), 6u);
    char buffer[16] = {};
    EXPECT_EQ(server_->recv(buffer, sizeof(buffer), 0), 6u);
    EXPECT_EQ(std::string(buffer, 6), "abcdef");

    zmq::multipart_t parts;
    parts.addstr("topic");
    parts.addstr("");
    parts.addstr("payload");
    ASSERT_TRUE(client_->send(parts, 0));
    // A successful multipart send consumes the caller's frames; whoever needs them again has to
    // copy them first.
    EXPECT_TRUE(parts.empty());

    zmq::multipart_t received;
    // The receive must replace the old content: with this frame kept, the size below would be 4
    // and not 3.
    received.addstr("left over from before");
    ASSERT_TRUE(server_->recv(received));
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].to_string(), "topic");
    // An empty frame is still a frame of its own, neither dropped nor merged with its neighbours.
    EXPECT_EQ(received[1].size(), 0u);
    EXPECT_EQ(received[2].to_string(), "payload");
}

// The return value is the size of the frame, not the number of bytes stored. Here 10 comes back
// for a capacity of 4, so a result above the capacity is how a caller detects that the frame was
// cut.
TEST_F(SocketAdapterTest, ABufferReceiveReportsTheWholeFrameAndCutsTheRest) {
    makePair();
    ASSERT_EQ(client_->send("0123456789", 10, 0), 10u);
    char buffer[5];
    // The fifth byte lies beyond the capacity passed in and works as a guard: it must still be 'x'
    // after "0123" has been written.
    std::memset(buffer, 'x', sizeof(buffer));
    EXPECT_EQ(server_->recv(buffer, 4, 0), 10u);
    EXPECT_EQ(std::string(buffer, 5), "0123x");
}

TEST_F(SocketAdapterTest, ReceivesThatWouldBlockReturnFalseOrZero) {
    makePair();
    zmq::message_t message("unchanged", 9);
    EXPECT_FALSE(server_->recv(message, ZMQ_DONTWAIT));
    EXPECT_FALSE(server_->recv(&message, ZMQ_DONTWAIT));

    char buffer[8];
    EXPECT_EQ(server_->recv(buffer, sizeof(buffer), ZMQ_DONTWAIT), 0u);

    zmq::multipart_t parts;
    // Old frames are cleared even when nothing arrives, so after a false result the caller cannot
    // mistake them for a new message.
    parts.addstr("stale");
    EXPECT_FALSE(server_->recv(parts, ZMQ_DONTWAIT));
    EXPECT_TRUE(parts.empty());
}

// With flags 0 the receive waits up to 10 ms and then ends with the same error as a non-blocking
// call, EAGAIN. It is therefore reported as false and not thrown.
TEST_F(SocketAdapterTest, AReceiveTimeOutCountsAsWouldBlock) {
    makePair();
    const int timeout_ms = 10;
    server_->setsockopt(ZMQ_RCVTIMEO, &timeout_ms, sizeof(timeout_ms));
    zmq::message_t message;
    EXPECT_FALSE(server_->recv(message, 0));
}

TEST_F(SocketAdapterTest, SendsThatWouldBlockReturnFalseOrZeroAndKeepTheMessage) {
    // A DEALER without any peer has nowhere to put a message.
    std::shared_ptr<ISocket> dealer = factory_.createShared(ZMQ_DEALER);
    // The lvalue overload leaves a refused message intact, so the caller can try the same object
    // again. The multipart case further down differs, as its first frame is lost.
    zmq::message_t message("kept", 4);
    EXPECT_FALSE(dealer->send(message, ZMQ_DONTWAIT));
    EXPECT_EQ(text(message), "kept");
    EXPECT_FALSE(dealer->send(zmq::message_t("x", 1), ZMQ_DONTWAIT));
    EXPECT_EQ(dealer->send("abc", 3, ZMQ_DONTWAIT), 0u);

    zmq::multipart_t parts;
    parts.addstr("first");
    parts.addstr("second");
    EXPECT_FALSE(dealer->send(parts, ZMQ_DONTWAIT));
    // The refused first frame is dropped; the rest stays with the caller.
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].to_string(), "second");
}

TEST_F(SocketAdapterTest, OptionsRoundTrip) {
    std::shared_ptr<ISocket> socket = factory_.createShared(ZMQ_DEALER);
    struct Case {
        int option;
        int value;
    };
    // ZMQ_LINGER appears with two values, so a getter that returned a fixed number could not pass
    // both rows. A high-water mark of 0 means no limit and has to come back as 0.
    const Case cases[] = {{ZMQ_LINGER, 0},          {ZMQ_LINGER, 250},
                          {ZMQ_SNDHWM, 17},         {ZMQ_RCVHWM, 0},
                          {ZMQ_HEARTBEAT_IVL, 500}, {ZMQ_HEARTBEAT_TIMEOUT, 1500},
                          {ZMQ_TCP_MAXRT, 3000}};
    for (const Case& c : cases) {
        socket->setsockopt(c.option, &c.value, sizeof(c.value));
        // A value that no row uses, so an option that was never written shows up as a mismatch.
        int read = -12345;
        size_t length = sizeof(read);
        socket->getsockopt(c.option, &read, &length);
        EXPECT_EQ(read, c.value) << "option " << c.option;
    }
}

TEST_F(SocketAdapterTest, TheTextOptionCarriesNoTerminatingNul) {
    std::shared_ptr<ISocket> dealer = factory_.createShared(ZMQ_DEALER);
    const std::string id = "0123456789abcdefghijklmno";
    ASSERT_EQ(id.size(), 25u);
    // The identity is set before connecting because it is sent to the peer during the connection
    // handshake; a later change would not reach that connection.
    dealer->setsockopt(ZMQ_ROUTING_ID, id);

    char buffer[256];
    size_t length = sizeof(buffer);
    dealer->getsockopt(ZMQ_ROUTING_ID, buffer, &length);
    // `length` goes in as the capacity, 256, and comes back as the size stored. A terminator sent
    // along by the text overload would make it 26 and break the comparison.
    EXPECT_EQ(std::string(buffer, length), id);

    // A ROUTER over tcp sees exactly those 25 bytes as the peer's identity frame.
    std::shared_ptr<ISocket> router = factory_.createShared(ZMQ_ROUTER);
    // The system picks a free port, so runs in parallel do not collide; the client then asks for
    // the real endpoint.
    router->bind("tcp://127.0.0.1:*");
    dealer->connect(lastEndpoint(*router));
    ASSERT_TRUE(dealer->send(zmq::message_t("ping", 4), 0));
    zmq::multipart_t request;
    ASSERT_TRUE(router->recv(request));
    // A ROUTER puts the sender's identity in front of what was sent, so the single "ping" frame
    // arrives as two.
    ASSERT_EQ(request.size(), 2u);
    EXPECT_EQ(request[0].to_string(), id);
    EXPECT_EQ(request[1].to_string(), "ping");

    // The reply routed back by that identity arrives at the DEALER.
    zmq::multipart_t reply;
    // On the way out a ROUTER takes the first frame as the address and strips it, which is why the
    // DEALER receives "pong" alone.
    reply.addstr(id);
    reply.addstr("pong");
    ASSERT_TRUE(router->send(reply, 0));
    zmq::message_t pong;
    ASSERT_TRUE(dealer->recv(pong, 0));
    EXPECT_EQ(text(pong), "pong");
}

TEST_F(SocketAdapterTest, DisconnectAndUnbindEndTheEndpoint) {
    std::shared_ptr<ISocket> server = factory_.createShared(ZMQ_PAIR);
    std::shared_ptr<ISocket> client = factory_.createShared(ZMQ_DEALER);
    server->bind("tcp://127.0.0.1:*");
    const std::string endpoint = lastEndpoint(*server);
    client->connect(endpoint);
    client->disconnect(endpoint);
    // Without its only peer the DEALER has nowhere to send.
    EXPECT_FALSE(client->send(zmq::message_t("x", 1), ZMQ_DONTWAIT));
    // The first disconnect removed the endpoint from the socket, so a second one names something
    // unknown and throws. The same holds for the repeated unbind below.
    EXPECT_THROW(client->disconnect(endpoint), zmq::error_t);

    server->unbind(endpoint);
    EXPECT_THROW(server->unbind(endpoint), zmq::error_t);
    // The port is free again for another socket, once the I/O thread has closed it.
    std::shared_ptr<ISocket> rebound = factory_.createShared(ZMQ_PAIR);
    bool bound = false;
    // `bound` is set only after `bind` has returned. An attempt that throws, as when the port is
    // still held, leaves it false and pauses 5 ms before the next one.
    EXPECT_TRUE(yrd_test::repeatUntil([&] { return bound; },
                                      [&] {
                                          try {
                                              rebound->bind(endpoint);
                                              bound = true;
                                          } catch (const zmq::error_t&) {
                                              std::this_thread::sleep_for(
                                                  std::chrono::milliseconds(5));
                                          }
                                      }));
}

TEST_F(SocketAdapterTest, TransportFailuresThrowWithTheTransportsErrorNumber) {
    std::shared_ptr<ISocket> socket = factory_.createShared(ZMQ_PAIR);
    const int value = 1;
    try {
        socket->setsockopt(99999, &value, sizeof(value));
        // Reached only if the call did not throw; without it, an accepted option would let the
        // test pass unnoticed.
        FAIL() << "unknown option accepted";
    } catch (const zmq::error_t& e) {
        EXPECT_EQ(e.num(), EINVAL);
    }
    try {
        socket->bind("nonsense://here");
        FAIL() << "bad endpoint accepted";
    } catch (const zmq::error_t& e) {
        EXPECT_EQ(e.num(), EPROTONOSUPPORT);
    }
    EXPECT_THROW(socket->connect("tcp://"), zmq::error_t);
    // The cast selects the message pointer overload. A null message is expected to come back as an
    // error from the transport and not as a crash.
    EXPECT_THROW(socket->recv(static_cast<zmq::message_t*>(nullptr), 0), zmq::error_t);
}

TEST_F(SocketAdapterTest, CloseIsIdempotentAndAClosedSocketThrows) {
    std::shared_ptr<ISocket> socket = factory_.createShared(ZMQ_PAIR);
    socket->close();
    EXPECT_FALSE(socket->valid());
    EXPECT_NO_THROW(socket->close());
    EXPECT_FALSE(socket->valid());
    // After closing, both raw handles must read as null, so code that takes them from the adapter
    // cannot go on using a dead socket.
    EXPECT_EQ(dynamic_cast<yrd::ZmqSocketAdapter&>(*socket).handle(), nullptr);
    EXPECT_EQ(dynamic_cast<yrd::ZmqSocketAdapter&>(*socket).contextHandle(), nullptr);

    zmq::message_t message("x", 1);
    // ZMQ_DONTWAIT keeps the test from hanging: a socket that was wrongly still open would return
    // false here, and the missing throw would be reported.
    EXPECT_THROW(socket->send(message, ZMQ_DONTWAIT), zmq::error_t);
    EXPECT_THROW(socket->recv(message, ZMQ_DONTWAIT), zmq::error_t);
    EXPECT_THROW(socket->bind("inproc://closed"), zmq::error_t);
    int type = 0;
    size_t length = sizeof(type);
    EXPECT_THROW(socket->getsockopt(ZMQ_TYPE, &type, &length), zmq::error_t);
}

// Signals that reach a thread in a transport call, with the handler installed with SA_RESTART and
// without: the transport reports each one as EINTR, and the call goes on as if none had come. A
// wait bounded by the socket's time-out lasts the whole time-out and no longer.
class SignalsDuringATransportCall : public ::testing::TestWithParam<bool> {
protected:
    // Runs `act` on another thread once the storm has interrupted this one a few times.
    void later(std::function<void()> act) {
        // Waiting for 20 signals gives the test thread time to enter its blocking call. Use this
        // once per running helper: assigning to a `std::thread` that is still joinable terminates
        // the process.
        helper_ = std::thread([this, act = std::move(act)] {
            storm_.wait_received(20);
            act();
        });
    }
    void TearDown() override {
        // The helper is joined before the storm stops, because it may still be waiting for signals
        // from it. Tests that never started a helper, or joined it themselves, skip this.
        if (helper_.joinable()) {
            helper_.join();
        }
        storm_.stop();
    }

    // Without lingering: a test that fails leaves no message to wait for at the context's end.
    std::shared_ptr<ISocket> socket(int type) {
        std::shared_ptr<ISocket> made = factory_.createShared(type);
        const int linger = 0;
        made->setsockopt(ZMQ_LINGER, &linger, sizeof(linger));
        return made;
    }

    ZmqSocketAdapterFactory factory_{1, 1023};
    // The parameter selects whether the handler is installed with SA_RESTART. Being declared after
    // the factory, the storm is destroyed before the context is.
    zarn_test::SignalStorm storm_{GetParam(), zarn_test::SignalStorm::Target::kThread};
    std::thread helper_;
};

TEST_P(SignalsDuringATransportCall, ABlockingReceiveEndsWithTheMessage) {
    std::shared_ptr<ISocket> server = socket(ZMQ_PAIR);
    std::shared_ptr<ISocket> client = socket(ZMQ_PAIR);
    server->bind("inproc://signals-receive");
    client->connect("inproc://signals-receive");
    // The lambda holds its own reference to the client, which keeps the socket alive until the
    // helper is done. ZeroMQ sockets must not be used by two threads at once, so the test thread
    // leaves the client alone from here on.
    later([client] {
        zmq::multipart_t parts;
        parts.addstr("first");
        parts.addstr("second");
        client->send(parts, ZMQ_DONTWAIT);
    });
    zmq::multipart_t received;
    // Without a time-out only the message can end this call. An interruption that surfaced would
    // make it fail before both frames were in.
    EXPECT_TRUE(server->recv(received, 0));
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].to_string(), "first");
    EXPECT_EQ(received[1].to_string(), "second");
}

TEST_P(SignalsDuringATransportCall, ABoundedReceiveLastsItsWholeTimeOutAndKeepsIt) {
    std::shared_ptr<ISocket> server = socket(ZMQ_PAIR);
    std::shared_ptr<ISocket> client = socket(ZMQ_PAIR);
    server->bind("inproc://signals-bounded");
    client->connect("inproc://signals-bounded");
    const int timeout_ms = 300;
    server->setsockopt(ZMQ_RCVTIMEO, &timeout_ms, sizeof(timeout_ms));
    // Makes sure that signals are really arriving before the clock starts.
    ASSERT_TRUE(storm_.wait_received(3));

    const auto start = std::chrono::steady_clock::now();
    zmq::message_t message;
    EXPECT_FALSE(server->recv(message, 0));
    // Checks the lower bound: an interruption taken for a time-out would end the wait before 300
    // ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(timeout_ms));
    // Checks the upper bound: if a signal restarted the full 300 ms, the wait could not end until
    // the signals did, and the storm would no longer be running.
    EXPECT_TRUE(storm_.running()) << "the wait went on for as long as the signals came";
    int kept = 0;
    size_t length = sizeof(kept);
    server->getsockopt(ZMQ_RCVTIMEO, &kept, &length);
    // However the remaining time is tracked across interruptions, the socket's own option must
    // still read 300 afterwards.
    EXPECT_EQ(kept, timeout_ms);

    // A message that comes within the time-out ends the wait.
    const int long_ms = 30000;
    server->setsockopt(ZMQ_RCVTIMEO, &long_ms, sizeof(long_ms));
    later([client] { client->send(zmq::message_t("late", 4), ZMQ_DONTWAIT); });
    EXPECT_TRUE(server->recv(message, 0));
    EXPECT_EQ(text(message), "late");
}

TEST_P(SignalsDuringATransportCall, ABlockingSendEndsOnceThePeerTakesAndLosesNothing) {
    std::shared_ptr<ISocket> pull = socket(ZMQ_PULL);
    std::shared_ptr<ISocket> push = socket(ZMQ_PUSH);
    const int one = 1;
    // The limits are set before bind and connect because they apply only to connections made
    // later. Small queues make the sender block after a few messages.
    pull->setsockopt(ZMQ_RCVHWM, &one, sizeof(one));
    push->setsockopt(ZMQ_SNDHWM, &one, sizeof(one));
    // The reader gives up after a guard, so that a send that failed cannot hang the test.
    const int guard_ms = 20000;
    pull->setsockopt(ZMQ_RCVTIMEO, &guard_ms, sizeof(guard_ms));
    pull->bind("inproc://signals-send");
    push->connect("inproc://signals-send");
    int queued = 0;
    // Fills the queue with "0", "1" and so on until a send is refused. The refused number is not
    // counted, so with 2 accepted the payloads are "0" and "1", and "2" is never delivered.
    while (push->send(zmq::message_t(std::to_string(queued).data(), std::to_string(queued).size()),
                      ZMQ_DONTWAIT)) {
        ++queued;
    }
    ASSERT_GT(queued, 0);
    auto taken = std::make_shared<std::vector<std::string>>();
    later([pull, queued, taken] {
        zmq::message_t message;
        // Takes one message more than was queued: with `queued` at 2 it reads at sizes 0, 1 and 2
        // and then stops. A receive that times out ends the loop too.
        while (static_cast<int>(taken->size()) <= queued && pull->recv(message, 0)) {
            taken->push_back(text(message));
        }
    });
    // The queue is full, so this blocks, under signals, until the helper starts reading.
    EXPECT_TRUE(push->send(zmq::message_t("last", 4), 0));
    // `taken` may be read only after the join, since the helper writes to it without a lock.
    helper_.join();
    ASSERT_EQ(taken->size(), static_cast<size_t>(queued) + 1);
    for (int i = 0; i < queued; ++i) {
        EXPECT_EQ((*taken)[i], std::to_string(i));
    }
    EXPECT_EQ(taken->back(), "last");
}

// Calls that do not wait look at the socket's pending commands first, and report a signal that
// comes just then as EINTR all the same.
TEST_P(SignalsDuringATransportCall, CallsThatDoNotWaitAreMadeAgainToo) {
    std::shared_ptr<ISocket> server = socket(ZMQ_PAIR);
    std::shared_ptr<ISocket> lonely = socket(ZMQ_DEALER);  // no peer: nowhere to send to
    ASSERT_TRUE(storm_.wait_received(3));
    // The count is cumulative, so the test measures the difference from this starting value.
    const int before = zarn_test::SignalStorm::received();
    // Runs until 400 more signals have come, so that some are likely to hit the short calls. The
    // round limit ends the loop if signals stop, and the check after it then fails.
    for (int i = 0; i < 10000000 && zarn_test::SignalStorm::received() - before < 400; ++i) {
        zmq::message_t message;
        EXPECT_FALSE(server->recv(message, ZMQ_DONTWAIT));
        EXPECT_FALSE(lonely->send(message, ZMQ_DONTWAIT));
        uint32_t events = 0;
        size_t length = sizeof(events);
        server->getsockopt(ZMQ_EVENTS, &events, &length);
        // Nobody sends to this socket, so the readable bit has to stay clear; an interrupted query
        // must neither throw nor invent an event.
        EXPECT_EQ(events & ZMQ_POLLIN, 0u);
    }
    EXPECT_GE(zarn_test::SignalStorm::received() - before, 400);
}

INSTANTIATE_TEST_SUITE_P(RestartOrNot, SignalsDuringATransportCall, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "WithRestart" : "WithoutRestart";
                         });

TEST(SocketFactoryTest, DestroyingTheFactoryWaitsForItsOpenSockets) {
    auto factory = std::make_unique<ZmqSocketAdapterFactory>(1, 1023);
    std::shared_ptr<ISocket> socket = factory->createShared(ZMQ_PAIR);
    // Without lingering, pending messages cannot delay the context's end, so the open socket is
    // the only thing the destruction waits for.
    const int linger = 0;
    socket->setsockopt(ZMQ_LINGER, &linger, sizeof(linger));

    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        factory.reset();
        destroyed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // An EXPECT and not an ASSERT, because returning here would destroy a joinable thread and
    // terminate the process. The close below is what lets the destroyer finish.
    EXPECT_FALSE(destroyed.load());
    socket->close();
    destroyer.join();
    EXPECT_TRUE(destroyed.load());
}

TEST(SocketFactoryTest, TheContextSettingsAreApplied) {
    // The two values differ from ZeroMQ's defaults of 1 and 1023, so settings that were ignored or
    // swapped would be noticed.
    ZmqSocketAdapterFactory factory(2, 64);
    EXPECT_EQ(zmq_ctx_get(factory.context().handle(), ZMQ_IO_THREADS), 2);
    EXPECT_EQ(zmq_ctx_get(factory.context().handle(), ZMQ_MAX_SOCKETS), 64);
}

// The multipart send of the interface, against a socket that refuses a chosen frame.
class RefusingSocket : public ISocket {
public:
    // `refuse_at` is the zero-based index of the send to refuse; -1 matches no call, so nothing is
    // refused.
    explicit RefusingSocket(int refuse_at) : refuse_at_(refuse_at) {}

    using ISocket::recv;
    using ISocket::send;
    using ISocket::setsockopt;

    // Overriding one overload hides the others of that name, which is why the using declarations
    // above bring back the interface's multipart send and text option.
    void setsockopt(int, const void*, size_t) override {}
    void getsockopt(int, void*, size_t*) override {}
    bool send(zmq::message_t& message, int flags) override {
        // The moved argument selects the rvalue overload, so both ways of sending share one
        // counter and one log.
        return send(std::move(message), flags);
    }
    bool send(zmq::message_t&& message, int flags) override {
        const int index = calls_++;
        // Logged before the verdict, so a refused frame appears in `attempts` as well.
        attempts.push_back({message.to_string(), flags});
        return index != refuse_at_;
    }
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

    struct Attempt {
        std::string frame;
        int flags;
    };
    std::vector<Attempt> attempts;

private:
    int refuse_at_;
    int calls_ = 0;
};

TEST(MultipartSendTest, ARefusedFrameIsDroppedAndTheRestStays) {
    RefusingSocket socket(1);
    zmq::multipart_t parts;
    parts.addstr("one");
    parts.addstr("two");
    parts.addstr("three");
    // "one" is accepted, "two" is refused at index 1 and lost, and sending stops there. "three" is
    // never attempted and stays in `parts`.
    EXPECT_FALSE(socket.send(parts, ZMQ_DONTWAIT));
    ASSERT_EQ(socket.attempts.size(), 2u);
    EXPECT_EQ(socket.attempts[0].frame, "one");
    // The caller's flag is kept and ZMQ_SNDMORE is added, because more frames follow.
    EXPECT_EQ(socket.attempts[0].flags, ZMQ_DONTWAIT | ZMQ_SNDMORE);
    EXPECT_EQ(socket.attempts[1].frame, "two");
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].to_string(), "three");
}

TEST(MultipartSendTest, OnlyTheLastFrameGoesWithoutMore) {
    RefusingSocket socket(-1);
    zmq::multipart_t parts;
    parts.addstr("a");
    parts.addstr("b");
    parts.addstr("c");
    // A caller's ZMQ_SNDMORE does not leak onto the last frame.
    EXPECT_TRUE(socket.send(parts, ZMQ_SNDMORE));
    EXPECT_TRUE(parts.empty());
    ASSERT_EQ(socket.attempts.size(), 3u);
    EXPECT_EQ(socket.attempts[0].flags, ZMQ_SNDMORE);
    EXPECT_EQ(socket.attempts[1].flags, ZMQ_SNDMORE);
    EXPECT_EQ(socket.attempts[2].flags, 0);

    zmq::multipart_t empty;
    // An empty multipart counts as sent without a call to the transport, so the number of attempts
    // stays at 3.
    EXPECT_TRUE(socket.send(empty, 0));
    EXPECT_EQ(socket.attempts.size(), 3u);
}

TEST(MultipartSendTest, TheTextOptionPassesExactlyTheTextsBytes) {
    struct Recorder : RefusingSocket {
        Recorder() : RefusingSocket(-1) {}
        void setsockopt(int option, const void* value, size_t length) override {
            last_option = option;
            bytes.assign(static_cast<const char*>(value), length);
        }
        int last_option = 0;
        std::string bytes;
    } socket;
    // Called through the interface because the override in `Recorder` hides the text overload.
    // That overload then reaches the override by virtual dispatch.
    ISocket& base = socket;
    // The explicit length of 7 keeps the NUL in the middle. Measured as a C string, the text would
    // end after "abc" and the test would not notice cut bytes.
    base.setsockopt(ZMQ_SUBSCRIBE, std::string("abc\0def", 7));
    EXPECT_EQ(socket.last_option, ZMQ_SUBSCRIBE);
    EXPECT_EQ(socket.bytes, std::string("abc\0def", 7));
}

}  // namespace
