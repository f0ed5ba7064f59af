// The channel component base: its thread and command socket, the command protocol between a
// sender's DEALER socket and the component, the senders, and the small structures every channel
// is built from. Real ZeroMQ sockets on in-process addresses.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "channels/ComponentFactories.h"
#include "channels/SocketSettings.h"
#include "channels/ZmqComponent.h"
#include "engine/CallbackThreadRegistry.h"
#include "json/JsonMessage.h"
#include "yrd/ISocketMonitor.h"
#include "yrd/ZmqMonitorFactory.h"
#include "yrd/ZmqPollFactory.h"
#include "yrd/ZmqSocketAdapterFactory.h"
#include "zarn/zarn_Log.h"
#include "zarn/zarn_SharedKeyCipher.h"

namespace Norvane {
namespace Quessel {
namespace {

using Frames = std::vector<std::string>;

// This only bounds the wait in wait_for_requests. A passing test returns as soon as its requests
// arrive, so the ten seconds are spent only when something has gone wrong.
constexpr std::chrono::seconds kGuard{10};

// The explicit size keeps embedded zero bytes, which int32 and uuid frames are full of. A
// constructor working on a C string would cut them short.
std::string bytes(const void* data, size_t size) {
    return std::string(static_cast<const char*>(data), size);
}

// The four bytes are in the machine's own order, which is enough because sender and component
// share one process here. The value -1 becomes four 0xff bytes.
std::string int32_bytes(std::int32_t value) {
    return bytes(&value, sizeof(value));
}

std::string uuid_bytes(const boost::uuids::uuid& id) {
    return bytes(id.data, id.size());
}

// The same seed gives the same id and different seeds differ in the first byte. Component names
// and addresses are built from the id, so tests pick separate seeds to stay apart, or equal ones
// to collide on purpose. Seed 1 gives the bytes 1, 8, 15 and so on up to 106.
boost::uuids::uuid make_id(unsigned char seed) {
    boost::uuids::uuid id{};
    for (size_t i = 0; i < id.size(); ++i) {
        id.data[i] = static_cast<unsigned char>(seed + i * 7);
    }
    return id;
}

Frames to_frames(const zmq::multipart_t& message) {
    Frames frames;
    for (size_t i = 0; i < message.size(); ++i) {
        frames.push_back(ZmqComponent::frame_to_string(message[i]));
    }
    return frames;
}

// An empty string becomes an empty frame, not a missing one, so positions in the list match
// positions in the message.
zmq::multipart_t from_frames(const Frames& frames) {
    zmq::multipart_t message;
    for (const std::string& frame : frames) {
        message.addstr(frame);
    }
    return message;
}

// Keeps the log lines of one test.
class LogCapture {
public:
    // The texts live in function-local statics because the sink is a static function without an
    // object. A new capture therefore clears what an earlier one left, and two captures alive at
    // once would share one store.
    LogCapture() {
        store().clear();
        previous_sink_ = zarn::Logger::set_sink(&LogCapture::sink);
        // exchange opens the level fully and hands back the old value in one step, so the
        // destructor can restore the logger for the tests that follow.
        previous_severity_ = zarn::Logger::severity.exchange(zarn::ZARN_LOG_ALL);
        previous_mask_ = zarn::Logger::debug_mask.exchange(zarn::DEB_TRACE);
    }
    ~LogCapture() {
        zarn::Logger::set_sink(previous_sink_);
        zarn::Logger::severity = previous_severity_;
        zarn::Logger::debug_mask = previous_mask_;
    }
    // Each record is searched on its own, so a fragment spread over two records is not found. The
    // lock is needed because the component thread may be logging while the test thread searches.
    static bool contains(const std::string& fragment) {
        std::lock_guard<std::mutex> lock(mutex());
        for (const std::string& text : store()) {
            if (text.find(fragment) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

private:
    // Records arrive in batches and from whichever thread logs. Only the text is copied, so the
    // store does not depend on the records after this returns.
    static void sink(const zarn::LogRecord* records, size_t count) {
        std::lock_guard<std::mutex> lock(mutex());
        for (size_t i = 0; i < count; ++i) {
            store().push_back(records[i].text);
        }
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& store() {
        static std::vector<std::string> texts;
        return texts;
    }

    zarn::Logger::Sink previous_sink_;
    uint32_t previous_severity_;
    uint32_t previous_mask_;
};

// What the test component saw, shared with the test thread.
struct Observed {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Frames> requests;
    // A default-constructed id here means create_sockets has not run.
    std::thread::id create_thread;
    bool created_on_callback_thread = false;
    std::thread::id close_thread;
    // This is a count rather than a flag, so that closing twice shows up as well as not closing at
    // all.
    int close_calls = 0;

    // The frames are copied into plain strings under the lock, so the test can look at them after
    // the component has finished with the request.
    void record(const zmq::multipart_t& request) {
        std::lock_guard<std::mutex> lock(mutex);
        requests.push_back(to_frames(request));
        cv.notify_all();
    }
    // The count is the total since this object was made, not since the call. Requests that have
    // already arrived satisfy the predicate at once, and false means that kGuard ran out first.
    bool wait_for_requests(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, kGuard, [&] { return requests.size() >= count; });
    }
    // A copy is returned because the component thread may append to the vector, and so move its
    // elements, as soon as the lock is released.
    Frames last() {
        std::lock_guard<std::mutex> lock(mutex);
        return requests.empty() ? Frames() : requests.back();
    }
    // For an answered request no wait is needed before reading this: handle_request records the
    // request before it returns the answer the sender is waiting for.
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return requests.size();
    }
};

// A component with one data socket that answers every request type of the protocol with a
// code and text of its own and echoes the request's frames back as result frames, so that a
// test sees both directions of the round trip.
class TestComponent : public ZmqComponent {
public:
    // Both failures strike at the end of create_sockets, after the data socket is bound and
    // registered, so the clean-up has something real to close.
    enum class Failure { NONE, THROW_IN_CREATE, THROW_ZMQ_IN_CREATE };

    TestComponent(const boost::uuids::uuid& id, const ComponentFactories& factories,
                  std::shared_ptr<Observed> observed, Failure failure = Failure::NONE)
        : ZmqComponent("TestComponent", id, factories),
          observed_(std::move(observed)),
          failure_(failure) {}
    // The thread has to end while this class is still whole, because it calls the virtual
    // close_sockets, which uses observed_ and data_socket_. By the time the base destructor runs,
    // those members and overrides are gone.
    ~TestComponent() override { stop(); }

    // The code each known type answers with: every value travels unchanged.
    static Error::ErrorCode answer_code(std::int32_t type) {
        // Codes are shifted by 100 so that each request type has its own recognisable answer:
        // CONNECT is 0 and answers 100, DISCONNECT is 1 and answers 101. They travel as plain
        // int32 values and need not be named enumerators.
        return static_cast<Error::ErrorCode>(100 + type);
    }

protected:
    void create_sockets() override {
        {
            // The thread is noted before any socket work, so it is known even when set-up fails
            // below. The inner scope releases the lock before that work starts.
            std::lock_guard<std::mutex> lock(observed_->mutex);
            observed_->create_thread = std::this_thread::get_id();
            observed_->created_on_callback_thread = is_callback_thread();
        }
        data_socket_ = get_factories().socket_factory->createShared(ZMQ_PAIR);
        data_socket_->bind("inproc://" + get_name() + "Data");
        // The handler is empty because no test sends anything to this socket. It exists so that
        // the component has a second registered socket besides the command socket.
        add_socket(get_name() + "DataSocket", data_socket_, [](zmq::multipart_t&) {});
        if (failure_ == Failure::THROW_IN_CREATE) {
            throw std::runtime_error("no data port");
        }
        if (failure_ == Failure::THROW_ZMQ_IN_CREATE) {
            // ZeroMQ rejects an unknown transport in connect itself, without any network traffic,
            // so this gives a prompt and repeatable zmq::error_t whose text contains "not
            // supported".
            data_socket_->connect("nosuchtransport://x");
        }
    }

    // Runs on the component thread, including after a failed create_sockets. It takes the Observed
    // mutex, so a test that calls stop() while holding that mutex would wait for ever.
    void close_sockets() override {
        std::lock_guard<std::mutex> lock(observed_->mutex);
        observed_->close_thread = std::this_thread::get_id();
        ++observed_->close_calls;
        // The pointer is still null if creating the socket was what failed.
        if (data_socket_) {
            data_socket_->close();
        }
    }

    // The returned Error becomes the first two reply frames, code and text, and whatever is put in
    // reply follows them. A DISCONNECT with argument "x" comes back as 101, "handled 1", "x".
    Error handle_request(zmq::multipart_t& request, zmq::multipart_t& reply) override {
        // Recording comes first so that requests which fail or throw further down are seen too.
        observed_->record(request);
        std::int32_t type = -1;
        // The base has already taken off the routing id and the flag, so frame 0 is the type. A
        // frame that is not four bytes long leaves type at -1 and is refused here.
        if (!frame_to_int32(request[0], type)) {
            return Error(Error::INVALID, "Bad request type frame");
        }
        switch (type) {
            case CONNECT:
            case DISCONNECT:
            case SUBSCRIBE:
            case UNSUBSCRIBE:
            case ENCRYPTED_REQUEST:
            case SNAPSHOT_COMPLETE:
            case SET_PENDING_SNAPSHOTS:
            case UNENCRYPTED_REQUEST:
                // Starts at 1 to leave out the type frame. The bytes are copied into new messages,
                // so the request stays intact.
                for (size_t i = 1; i < request.size(); ++i) {
                    reply.add(zmq::message_t(request[i].data(), request[i].size()));
                }
                return Error(answer_code(type), "handled " + std::to_string(type));
            case UNSET_PENDING_SNAPSHOTS:
                // A ZeroMQ failure half-way through a request, with a partial reply built.
                reply.addstr("partial");
                // The transport is unknown, so connect throws and the return below is not reached.
                // The base has to turn the exception into an answer. Using the topic as the
                // address also puts it into a failing request, which the log test relies on.
                data_socket_->connect("nosuchtransport://" + frame_to_string(request[1]));
                return Error::NoError;
            default:
                return Error(Error::UNKNOWN_REQUEST,
                             "Unknown request type: " + std::to_string(type));
        }
    }

private:
    std::shared_ptr<Observed> observed_;
    Failure failure_;
    std::shared_ptr<yrd::ISocket> data_socket_;
};

// An ISocket over a real one that counts connects and disconnects and can refuse or fail
// sends and receives on demand.
class RecordingSocket : public yrd::ISocket {
public:
    // Each value drives issue_request out through a different exit, so that a test can check the
    // clean-up on every one of them.
    enum class Fault { NONE, REFUSE_SEND, THROW_ON_SEND, THROW_ON_RECV, THROW_ON_DISCONNECT };

    RecordingSocket(std::shared_ptr<yrd::ISocket> inner, Fault fault)
        : inner_(std::move(inner)), fault_(fault) {}

    using yrd::ISocket::recv;
    using yrd::ISocket::send;
    using yrd::ISocket::setsockopt;

    // Plain integers suffice because the tests read them on the same thread that issues the
    // request.
    int connects = 0;
    int disconnects = 0;
    std::vector<std::pair<int, std::int32_t>> options;

    void setsockopt(int option, const void* value, size_t length) override {
        // Only options of int32 size are noted. Others are still forwarded but leave no trace in
        // the list. memcpy avoids assuming anything about the alignment of the caller's pointer.
        if (length == sizeof(std::int32_t)) {
            std::int32_t number = 0;
            std::memcpy(&number, value, sizeof(number));
            options.emplace_back(option, number);
        }
        inner_->setsockopt(option, value, length);
    }
    void getsockopt(int option, void* value, size_t* length) override {
        inner_->getsockopt(option, value, length);
    }
    bool send(zmq::message_t& message, int flags) override {
        // A refusal is reported by the return value and the message is left untouched. A failure
        // is reported by an exception. The sender must handle both.
        if (fault_ == Fault::REFUSE_SEND) {
            return false;
        }
        if (fault_ == Fault::THROW_ON_SEND) {
            throw zmq::error_t();
        }
        return inner_->send(message, flags);
    }
    // A named rvalue reference is itself an lvalue, so this goes to the overload above and meets
    // the same faults.
    bool send(zmq::message_t&& message, int flags) override { return send(message, flags); }
    size_t send(const void* data, size_t length, int flags) override {
        return inner_->send(data, length, flags);
    }
    // The receive fault sits only in the multipart form. The other receive overloads always pass
    // through.
    bool recv(zmq::multipart_t& message, int flags) override {
        if (fault_ == Fault::THROW_ON_RECV) {
            throw zmq::error_t();
        }
        return inner_->recv(message, flags);
    }
    bool recv(zmq::message_t& message, int flags) override { return inner_->recv(message, flags); }
    bool recv(zmq::message_t* message, int flags) override { return inner_->recv(message, flags); }
    size_t recv(void* buffer, size_t length, int flags) override {
        return inner_->recv(buffer, length, flags);
    }
    void close() override { inner_->close(); }
    void bind(const std::string& endpoint) override { inner_->bind(endpoint); }
    void unbind(const std::string& endpoint) override { inner_->unbind(endpoint); }
    void connect(const std::string& endpoint) override {
        // Counted before forwarding, so an attempt that throws is counted as well.
        ++connects;
        inner_->connect(endpoint);
    }
    void disconnect(const std::string& endpoint) override {
        ++disconnects;
        // The real disconnect is done before the throw, so the wrapped DEALER does not keep a
        // connection that would disturb the next case.
        inner_->disconnect(endpoint);
        if (fault_ == Fault::THROW_ON_DISCONNECT) {
            throw zmq::error_t();
        }
    }
    bool valid() override { return inner_->valid(); }

private:
    std::shared_ptr<yrd::ISocket> inner_;
    Fault fault_;
};

class ZmqComponentTest : public ::testing::Test {
protected:
    ZmqComponentTest() {
        // An in-process address can be reached only within one ZeroMQ context, so the test's own
        // sockets and the component's are all made by this one factory.
        socket_factory_ = std::make_shared<yrd::ZmqSocketAdapterFactory>(1, 1023);
        factories_.socket_factory = socket_factory_;
        factories_.poll_factory = std::make_shared<yrd::ZmqPollFactory>();
        factories_.monitor_factory = std::make_shared<yrd::ZmqMonitorFactory>();
        dealer_ = socket_factory_->createShared(ZMQ_DEALER);
    }
    ~ZmqComponentTest() override {
        // The component goes first, which joins its thread before the DEALER is closed and before
        // the members it works with are destroyed.
        component_.reset();
        if (dealer_) {
            dealer_->close();
        }
    }

    // The id is fixed, so the address is the same in every test using this helper. The reference
    // is valid until component_ is reset or replaced.
    TestComponent& start_component(TestComponent::Failure failure = TestComponent::Failure::NONE) {
        component_ = std::make_unique<TestComponent>(make_id(1), factories_, observed_, failure);
        component_->start();
        return *component_;
    }

    // A raw exchange on the caller's DEALER, without the senders.
    zmq::multipart_t raw_request(const Frames& frames) {
        // The frames go out exactly as given, so the caller has to supply the flag frame in front
        // of the type. That makes it possible to send what the senders would never produce.
        dealer_->connect(component_->get_command_address());
        zmq::multipart_t request = from_frames(frames);
        EXPECT_TRUE(dealer_->send(request, 0));
        zmq::multipart_t reply;
        dealer_->recv(reply, 0);
        // A DEALER spreads its messages over all its connections, so one left behind could draw
        // off a later request.
        dealer_->disconnect(component_->get_command_address());
        return reply;
    }

    std::shared_ptr<yrd::ZmqSocketAdapterFactory> socket_factory_;
    ComponentFactories factories_;
    // Shared, because the component holds it as well. Tests that start several components replace
    // it to get fresh counters.
    std::shared_ptr<Observed> observed_ = std::make_shared<Observed>();
    std::shared_ptr<yrd::ISocket> dealer_;
    std::unique_ptr<TestComponent> component_;
};

TEST_F(ZmqComponentTest, NameAddressAndIdCarryTheId) {
    // The component is not started, which shows that name, address and id are ready after
    // construction alone. The thread id is still the empty one.
    const boost::uuids::uuid id = make_id(9);
    TestComponent component(id, factories_, observed_);
    const std::string id_text = boost::uuids::to_string(id);
    // A uuid is written as 32 hexadecimal digits and 4 hyphens, 36 characters in all.
    ASSERT_EQ(36u, id_text.size());
    EXPECT_EQ("TestComponent" + id_text, component.get_name());
    EXPECT_EQ("inproc://TestComponent" + id_text + "ControlAddress",
              component.get_command_address());
    EXPECT_EQ(id, component.get_id());
    EXPECT_EQ(std::thread::id(), component.get_thread_id());
}

TEST_F(ZmqComponentTest, StartRunsSetUpOnTheComponentThreadAndStopClosesThere) {
    TestComponent& component = start_component();
    // Copied now, because it is compared with the closing thread after the component has been
    // stopped.
    const std::thread::id thread = component.get_thread_id();
    EXPECT_NE(std::thread::id(), thread);
    EXPECT_NE(std::this_thread::get_id(), thread);
    {
        // The scope has to end before the connect below: handle_request takes the same mutex, and
        // the sender would be waiting for an answer that cannot come.
        std::lock_guard<std::mutex> lock(observed_->mutex);
        EXPECT_EQ(thread, observed_->create_thread);
        EXPECT_EQ(0, observed_->close_calls);
    }
    // Served at once: start returned only once the command socket was registered.
    EXPECT_EQ(Error(TestComponent::answer_code(ZmqComponent::CONNECT), "handled 0"),
              component.connect(dealer_, "tcp://127.0.0.1:1"));

    // stop() joins the thread, so close_sockets has finished when it returns. The mutex is taken
    // only after both calls because close_sockets needs it.
    component.stop();
    component.stop();  // nothing left to join
    std::lock_guard<std::mutex> lock(observed_->mutex);
    EXPECT_EQ(1, observed_->close_calls);
    EXPECT_EQ(thread, observed_->close_thread);
}

TEST_F(ZmqComponentTest, StartTwiceIsRefused) {
    TestComponent& component = start_component();
    // The refusal must leave the first thread running and joinable, since the fixture still stops
    // it afterwards.
    EXPECT_THROW(component.start(), std::logic_error);
}

TEST_F(ZmqComponentTest, EverySenderDeliversItsFramesAndReturnsTheAnswer) {
    TestComponent& component = start_component();
    const boost::uuids::uuid peer = make_id(40);
    struct Case {
        const char* name;
        std::function<Error()> send;
        std::int32_t type;
        Frames arguments;
    };
    // The arguments are the frames expected after the type. They also pin the defaults: connect
    // without an id sends sixteen zero bytes, and subscribe without a port sends -1 and an empty
    // last frame, so the frame count does not depend on the overload.
    const std::vector<Case> cases = {
        {"connect",
         [&] { return component.connect(dealer_, "tcp://h:1"); },
         ZmqComponent::CONNECT,
         {"tcp://h:1", std::string(16, '\0')}},
        {"connect with id",
         [&] { return component.connect(dealer_, "tcp://h:2", peer); },
         ZmqComponent::CONNECT,
         {"tcp://h:2", uuid_bytes(peer)}},
        {"disconnect",
         [&] { return component.disconnect(dealer_, "tcp://h:3"); },
         ZmqComponent::DISCONNECT,
         {"tcp://h:3"}},
        {"subscribe",
         [&] { return component.subscribe(dealer_, "OTT-abcdefgh-1"); },
         ZmqComponent::SUBSCRIBE,
         {"OTT-abcdefgh-1", int32_bytes(-1), ""}},
        {"subscribe with port",
         [&] { return component.subscribe(dealer_, "OTT-2", 7001, "IBM.N"); },
         ZmqComponent::SUBSCRIBE,
         {"OTT-2", int32_bytes(7001), "IBM.N"}},
        {"unsubscribe",
         [&] { return component.unsubscribe(dealer_, "OTT-3", 7002); },
         ZmqComponent::UNSUBSCRIBE,
         {"OTT-3", int32_bytes(7002)}},
        {"set pending snapshots",
         [&] { return component.set_pending_snapshots(dealer_, "OTT-4", "VOD.L", 250); },
         ZmqComponent::SET_PENDING_SNAPSHOTS,
         {"OTT-4", "VOD.L", int32_bytes(250)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing the counts before and after shows that one call sends exactly one request.
        const size_t before = observed_->count();
        const Error result = c.send();
        EXPECT_EQ(TestComponent::answer_code(c.type), result.code());
        EXPECT_EQ("handled " + std::to_string(c.type), result.description());
        ASSERT_EQ(before + 1, observed_->count());
        Frames expected = {int32_bytes(c.type)};
        expected.insert(expected.end(), c.arguments.begin(), c.arguments.end());
        EXPECT_EQ(expected, observed_->last());
    }
}

TEST_F(ZmqComponentTest, IssueRequestReturnsTheFramesAfterCodeAndText) {
    TestComponent& component = start_component();
    // The empty frame in the middle has to survive the trip in both directions and keep its place.
    zmq::multipart_t arguments = from_frames({"a", "", "ccc"});
    // The old content must be replaced, not added to.
    zmq::multipart_t results = from_frames({"stale"});
    const Error result =
        component.issue_request(dealer_, ZmqComponent::DISCONNECT, arguments, results, false);
    EXPECT_EQ(Error(TestComponent::answer_code(ZmqComponent::DISCONNECT), "handled 1"), result);
    EXPECT_EQ((Frames{"a", "", "ccc"}), to_frames(results));
    // Sending uses up the arguments, so a caller who wants to repeat a request has to build them
    // again.
    EXPECT_TRUE(arguments.empty());
}

TEST_F(ZmqComponentTest, SnapshotCompleteIsSentWithoutWaitingAndGetsNoReply) {
    TestComponent& component = start_component();
    // Success here says only that the request was sent. The handler may not have run yet, hence
    // the wait on the next line.
    EXPECT_EQ(Error::NoError, component.snapshot_complete(dealer_, "OTT-done"));
    ASSERT_TRUE(observed_->wait_for_requests(1));
    EXPECT_EQ((Frames{int32_bytes(ZmqComponent::SNAPSHOT_COMPLETE), "OTT-done"}),
              observed_->last());

    // A no-reply command followed by an ordinary one on one connection: the first answer that
    // comes back is the second command's, so the first produced none.
    dealer_->connect(component.get_command_address());
    // The first frame is the flag: a byte of 1 asks for no reply, a byte of 0 for one. Type 77 is
    // unknown to the component, so this also shows that a no-reply command stays silent when it
    // fails.
    zmq::multipart_t silent = from_frames({std::string(1, '\x01'), int32_bytes(77)});
    ASSERT_TRUE(dealer_->send(silent, 0));
    zmq::multipart_t asked =
        from_frames({std::string(1, '\0'), int32_bytes(ZmqComponent::DISCONNECT), "x"});
    ASSERT_TRUE(dealer_->send(asked, 0));
    zmq::multipart_t reply;
    // Commands on one connection are handled in order, so an answer to the silent command would
    // have been received here first.
    dealer_->recv(reply, 0);
    dealer_->disconnect(component.get_command_address());
    EXPECT_EQ((Frames{int32_bytes(TestComponent::answer_code(ZmqComponent::DISCONNECT)),
                      "handled 1", "x"}),
              to_frames(reply));
}

TEST_F(ZmqComponentTest, UnknownRequestTypeIsAnsweredUnchanged) {
    TestComponent& component = start_component();
    zmq::multipart_t arguments = from_frames({"whatever"});
    zmq::multipart_t results;
    // The test depends on 8 matching no case in handle_request. Giving that number to a new,
    // handled request type would break it.
    const Error result = component.issue_request(dealer_, static_cast<ZmqComponent::RequestType>(8),
                                                 arguments, results, false);
    EXPECT_EQ(Error(Error::UNKNOWN_REQUEST, "Unknown request type: 8"), result);
}

TEST_F(ZmqComponentTest, ZeroMqErrorInsideARequestIsAnsweredAndTheComponentGoesOn) {
    LogCapture log;
    TestComponent& component = start_component();
    // The topic travels as the first argument, and handle_request turns it into an address with an
    // unknown transport, so the failure happens while the request is being handled.
    const Error result = component.unset_pending_snapshots(dealer_, "SECRETTOKEN-0123456789");
    EXPECT_EQ(Error::OPERATION_FAILED, result.code());
    EXPECT_NE(std::string::npos, result.description().find(component.get_name()))
        << result.description();
    EXPECT_NE(std::string::npos, result.description().find("not supported"))
        << result.description();
    // The failure is logged with the request, the one-time topic cut to its first characters.
    EXPECT_TRUE(LogCapture::contains("trying to process control message"));
    // The log keeps the first eight characters, "SECRETTO", followed by dots. The next check looks
    // for a longer piece of the token in every captured line.
    EXPECT_TRUE(LogCapture::contains("SECRETTO..."));
    EXPECT_FALSE(LogCapture::contains("SECRETTOKEN"));

    EXPECT_EQ(Error(TestComponent::answer_code(ZmqComponent::DISCONNECT), "handled 1"),
              component.disconnect(dealer_, "tcp://h:1"));
}

TEST_F(ZmqComponentTest, MalformedCommandsAreAnsweredWithAnError) {
    LogCapture log;
    TestComponent& component = start_component();
    const std::string name = component.get_name();
    struct Case {
        const char* name;
        Frames request;
        Frames reply;
    };
    // The flag must be exactly one byte long. Zero or two bytes count as an invalid flag even
    // though a good type follows, while a good flag without a type counts as an empty message.
    const std::vector<Case> cases = {
        {"only the flag",
         {std::string(1, '\0')},
         {int32_bytes(Error::OPERATION_FAILED), "Empty control message sent to " + name}},
        {"flag of two bytes",
         {std::string(2, '\0'), int32_bytes(ZmqComponent::CONNECT)},
         {int32_bytes(Error::INVALID),
          "Invalid flag of 2 bytes in control message sent to " + name}},
        {"empty flag",
         {std::string(), int32_bytes(ZmqComponent::CONNECT)},
         {int32_bytes(Error::INVALID),
          "Invalid flag of 0 bytes in control message sent to " + name}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // These have to be sent raw, because the senders always put a correct flag in front.
        EXPECT_EQ(c.reply, to_frames(raw_request(c.request)));
    }
    EXPECT_TRUE(LogCapture::contains("Error 7 for " + name +
                                     " trying to process control message: Empty control "
                                     "message sent to " +
                                     name + ", request contents:"));
    // All three are refused by the base before handle_request, so a component's own handler can
    // count on a type frame being there.
    EXPECT_EQ(0u, observed_->count());
}

TEST_F(ZmqComponentTest, EncryptedRequestCarriesIvAndCipherTextAndNeverLogsThePlainText) {
    class SecretMessage : public JsonMessages::JsonMessage {
    public:
        SecretMessage() : JsonMessage("subscribe_request") {}

    protected:
        void write_fields(rapidjson::Document& document) const override {
            // The base fields are written first, so the message looks like any other apart from
            // the additional token.
            JsonMessage::write_fields(document);
            add_string(document, "one_time_topic", "TOPSECRET-TOKEN-VALUE");
        }
    };
    LogCapture log;
    TestComponent& component = start_component();
    zarn::SharedKeyCipher cipher;
    // The test keeps the cipher, so it can decrypt what the component received and compare it with
    // the original.
    cipher.set_key(std::vector<unsigned char>(32, 0x5a));
    const boost::uuids::uuid request_id = make_id(77);
    const SecretMessage message;

    const Error result = component.send_encrypted_request(dealer_, request_id, message, cipher);
    EXPECT_EQ(TestComponent::answer_code(ZmqComponent::ENCRYPTED_REQUEST), result.code());

    const Frames frames = observed_->last();
    // The layout is type, request id, initialisation vector and cipher text. The assertion stops
    // the test before the frames are indexed below.
    ASSERT_EQ(4u, frames.size());
    EXPECT_EQ(int32_bytes(ZmqComponent::ENCRYPTED_REQUEST), frames[0]);
    EXPECT_EQ(uuid_bytes(request_id), frames[1]);
    // The vector travels in clear beside the cipher text because the receiver needs it to decrypt.
    ASSERT_EQ(16u, frames[2].size());
    std::string plain;
    std::string error;
    ASSERT_EQ(0, cipher.decrypt(std::vector<unsigned char>(frames[3].begin(), frames[3].end()),
                                std::vector<unsigned char>(frames[2].begin(), frames[2].end()),
                                plain, error));
    // The message is serialised a second time for this comparison, so serialising must give the
    // same text on each call.
    EXPECT_EQ(message.serialize(), plain);

    // The message type may be logged, but its fields may not.
    EXPECT_TRUE(LogCapture::contains("Sending message to server: subscribe_request"));
    EXPECT_FALSE(LogCapture::contains("TOPSECRET"));
}

TEST_F(ZmqComponentTest, EncryptionFailureSendsNothing) {
    TestComponent& component = start_component();
    // No key is set, so encryption itself fails and the sender has to give up before it touches
    // the socket.
    const zarn::SharedKeyCipher no_key;
    const Error result = component.send_encrypted_request(
        dealer_, make_id(3), JsonMessages::JsonMessage("heartbeat"), no_key);
    EXPECT_EQ(Error::OPERATION_FAILED, result.code());
    // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
    // text is left open.
    EXPECT_EQ(0u, result.description().rfind("Error 1 encrypting request: ", 0))
        << result.description();
    EXPECT_EQ(0u, observed_->count());
}

TEST_F(ZmqComponentTest, UnencryptedRequestCarriesAnEmptyIvFrameAndTheJson) {
    TestComponent& component = start_component();
    const JsonMessages::JsonMessage message("heartbeat");
    const boost::uuids::uuid request_id = make_id(5);
    EXPECT_EQ(TestComponent::answer_code(ZmqComponent::UNENCRYPTED_REQUEST),
              component.send_unencrypted_request(dealer_, request_id, message).code());
    // The empty third frame keeps the same four positions as an encrypted request, so the receiver
    // finds the payload at index 3 in both cases.
    EXPECT_EQ((Frames{int32_bytes(ZmqComponent::UNENCRYPTED_REQUEST), uuid_bytes(request_id), "",
                      message.serialize()}),
              observed_->last());
}

TEST_F(ZmqComponentTest, SenderLeavesTheComponentOnEveryPath) {
    TestComponent& component = start_component();
    using Fault = RecordingSocket::Fault;
    struct Case {
        const char* name;
        Fault fault;
        bool no_reply;
        Error::ErrorCode code;
        std::string text;
    };
    // The text is compared as a prefix, since ZeroMQ's own message follows in some cases. The 2 in
    // it is the number of SUBSCRIBE. With no_reply set, success comes back with an empty text.
    const std::vector<Case> cases = {
        {"answered", Fault::NONE, false, TestComponent::answer_code(ZmqComponent::SUBSCRIBE),
         "handled 2"},
        {"no reply", Fault::NONE, true, Error::SUCCESS, ""},
        {"send refused", Fault::REFUSE_SEND, false, Error::OPERATION_FAILED,
         "Unable to send 2 request"},
        {"send fails", Fault::THROW_ON_SEND, false, Error::OPERATION_FAILED,
         "Unable to issue 2 request: "},
        {"receive fails", Fault::THROW_ON_RECV, false, Error::OPERATION_FAILED,
         "Unable to issue 2 request: "},
        {"disconnect fails", Fault::THROW_ON_DISCONNECT, false, Error::OPERATION_FAILED,
         "Unable to issue 2 request: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case wraps the same DEALER, so anything one case leaves behind would spoil the
        // next. When receiving fails the request has already gone out and is answered, and that
        // answer must not be taken for a later one.
        auto socket = std::make_shared<RecordingSocket>(dealer_, c.fault);
        zmq::multipart_t arguments = from_frames({"OTT", int32_bytes(-1), ""});
        zmq::multipart_t results;
        const Error result = component.issue_request(socket, ZmqComponent::SUBSCRIBE, arguments,
                                                     results, c.no_reply);
        EXPECT_EQ(c.code, result.code());
        EXPECT_EQ(0u, result.description().rfind(c.text, 0)) << result.description();
        // One connect has to be matched by one disconnect, whether the sender returns normally, is
        // refused or catches an exception.
        EXPECT_EQ(1, socket->connects);
        EXPECT_EQ(1, socket->disconnects);
    }
    // The shared DEALER is clean after all of that: an ordinary request gets its own answer.
    EXPECT_EQ(Error(TestComponent::answer_code(ZmqComponent::DISCONNECT), "handled 1"),
              component.disconnect(dealer_, "tcp://h:9"));
}

TEST_F(ZmqComponentTest, RequestToAStoppedComponentFailsInsteadOfWaiting) {
    TestComponent& component = start_component();
    component.stop();
    auto socket = std::make_shared<RecordingSocket>(dealer_, RecordingSocket::Fault::NONE);
    const Error result = component.disconnect(socket, "tcp://h:1");
    EXPECT_EQ(Error::OPERATION_FAILED, result.code());
    EXPECT_EQ("Unable to issue 1 request: " + component.get_name() + " is stopped",
              result.description());
    // No connect at all means that the sender sees the stopped state before it uses the socket,
    // instead of queueing a request nobody will read.
    EXPECT_EQ(0, socket->connects);
}

// The reply is outside input for the sender: a stand-in ROUTER at the component's address
// answers with malformed replies.
TEST_F(ZmqComponentTest, MalformedRepliesAreRefused) {
    // It only lends its address and its senders. Since it never starts, the address stays free for
    // the ROUTER to bind.
    TestComponent component(make_id(2), factories_, observed_);  // not started
    auto router = socket_factory_->createShared(ZMQ_ROUTER);
    router->bind(component.get_command_address());
    struct Case {
        const char* name;
        Frames reply;
        Error expected;
    };
    const std::vector<Case> cases = {
        {"one frame",
         {int32_bytes(0)},
         Error(Error::UNKNOWN_REQUEST, "Too few frames returned by " + component.get_name())},
        {"nothing",
         {},
         Error(Error::UNKNOWN_REQUEST, "Too few frames returned by " + component.get_name())},
        {"short code",
         {"abc", "text"},
         Error(Error::OPERATION_FAILED, "Invalid reply returned by " + component.get_name())},
        {"any code passes",
         {int32_bytes(4242), "far away"},
         Error(static_cast<Error::ErrorCode>(4242), "far away")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::thread server([&] {
            zmq::multipart_t request;
            router->recv(request, 0);
            zmq::multipart_t reply = from_frames(c.reply);
            // A ROUTER puts the sender's routing id in front of what it receives and needs the
            // same id in front of what it sends. Moving that frame over addresses the reply.
            reply.push(request.pop());
            // The ROUTER uses up the routing id, so with nothing behind it there would be no frame
            // to deliver. The sender then sees one empty frame, which is still fewer than the two
            // it needs.
            if (reply.size() == 1) {
                reply.add(zmq::message_t());  // an empty frame behind the routing id
            }
            router->send(reply, 0);
        });
        const Error result = component.disconnect(dealer_, "tcp://h:1");
        // Joined before the next round, so only one thread at a time uses the ROUTER and the
        // captured case stays alive.
        server.join();
        EXPECT_EQ(c.expected, result);
    }
    router->close();
}

// A component that never answers (stopped after taking the request, or stuck) must not hold
// the sender for ever: the wait is bounded, and the late reply does not reach a later request.
TEST_F(ZmqComponentTest, UnansweredRequestFailsAfterTheTimeOut) {
    TestComponent component(make_id(3), factories_, observed_);  // not started
    // Short, because this test has to sit through the whole time-out once.
    component.set_request_timeout(std::chrono::milliseconds(50));
    auto router = socket_factory_->createShared(ZMQ_ROUTER);
    router->bind(component.get_command_address());
    const int previous_timeout = 1234;
    // The sender bounds its wait through the socket's receive time-out. The unusual value 1234
    // makes it visible whether the caller's setting is put back afterwards.
    dealer_->setsockopt(ZMQ_RCVTIMEO, &previous_timeout, sizeof(previous_timeout));

    const Error unanswered = component.disconnect(dealer_, "tcp://h:1");
    EXPECT_EQ(Error(Error::OPERATION_FAILED,
                    "No reply from " + component.get_name() + " to 1 request within 50 ms"),
              unanswered);
    int timeout = 0;
    size_t length = sizeof(timeout);
    dealer_->getsockopt(ZMQ_RCVTIMEO, &timeout, &length);
    EXPECT_EQ(timeout, previous_timeout) << "the caller's own setting is back";

    // The stand-in answers the first request late, then the second one in time.
    component.set_request_timeout(std::chrono::seconds(10));
    std::thread server([&] {
        zmq::multipart_t first;
        // The first request is still queued at the ROUTER although its sender has given up.
        ASSERT_TRUE(router->recv(first, 0));
        zmq::multipart_t late = from_frames({int32_bytes(1), "late"});
        late.push(first.pop());
        // The connection this reply is addressed to has been closed. ZMQ_DONTWAIT keeps the thread
        // from blocking here and missing the second request.
        router->send(late, ZMQ_DONTWAIT);
        zmq::multipart_t second;
        ASSERT_TRUE(router->recv(second, 0));
        zmq::multipart_t answer = from_frames({int32_bytes(2), "in time"});
        // The second request carries its own routing id, so the answer goes to the connection that
        // is now waiting.
        answer.push(second.pop());
        router->send(answer, 0);
    });
    EXPECT_EQ(Error(static_cast<Error::ErrorCode>(2), "in time"),
              component.disconnect(dealer_, "tcp://h:2"));
    server.join();
    router->close();
}

TEST_F(ZmqComponentTest, SetUpFailureReachesTheStarterAndCleansUp) {
    struct Case {
        const char* name;
        TestComponent::Failure failure;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"exception", TestComponent::Failure::THROW_IN_CREATE, "no data port"},
        {"ZeroMQ error", TestComponent::Failure::THROW_ZMQ_IN_CREATE, "not supported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh object per case keeps close_calls at 1 instead of adding up over the cases.
        observed_ = std::make_shared<Observed>();
        component_ = std::make_unique<TestComponent>(
            make_id(static_cast<unsigned char>(30 + static_cast<int>(c.failure))), factories_,
            observed_, c.failure);
        // The two cases throw different types, and the text matters as well, so this catches the
        // common base class. ADD_FAILURE only records a failure and does not throw, so it cannot
        // land in the handler.
        try {
            component_->start();
            ADD_FAILURE() << "start did not throw";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string::npos, std::string(e.what()).find(c.text)) << e.what();
        }
        {
            std::lock_guard<std::mutex> lock(observed_->mutex);
            // start reports the failure only after the component thread has cleaned up, so the
            // count is already final here.
            EXPECT_EQ(1, observed_->close_calls);
        }
        // After a failed start the sender has to report an error, just as it does for a stopped
        // component.
        EXPECT_EQ(Error::OPERATION_FAILED, component_->disconnect(dealer_, "tcp://h:1").code());
        component_.reset();
    }
}

TEST_F(ZmqComponentTest, CommandAddressInUseFailsTheSecondStart) {
    start_component();
    // The same seed as in start_component gives the same id and so the same command address. It
    // has its own Observed, so the two components do not mix their records.
    TestComponent twin(make_id(1), factories_, std::make_shared<Observed>());
    // The bind fails on the new thread, yet the exception reaches the caller of start with its
    // ZeroMQ type intact.
    EXPECT_THROW(twin.start(), zmq::error_t);
}

TEST_F(ZmqComponentTest, ComponentThreadLeavesTheCallbackRegistryWhenItEnds) {
    TestComponent& component = start_component();
    const std::thread::id thread = component.get_thread_id();
    register_callback_thread(thread);
    EXPECT_TRUE(is_callback_thread(thread));
    // A thread id may be reused once its thread has ended. An entry left behind could mark an
    // unrelated new thread as a callback thread.
    component.stop();
    EXPECT_FALSE(is_callback_thread(thread));
}

// Marked before it starts, the component thread refuses synchronous calls from its first work
// on, not only once its id is known; unmarked it never does.
TEST_F(ZmqComponentTest, AMarkedComponentThreadIsACallbackThreadFromItsStart) {
    for (const bool marked : {false, true}) {
        SCOPED_TRACE(marked);
        observed_ = std::make_shared<Observed>();
        // An id of its own each time: a closed component's in-process address may linger.
        component_ =
            std::make_unique<TestComponent>(make_id(marked ? 8 : 7), factories_, observed_);
        if (marked) {
            // This must come before start: the thread has no id yet, so the component has to
            // remember the mark and apply it when the thread begins.
            component_->register_as_callback_thread();
        }
        component_->start();
        const std::thread::id thread = component_->get_thread_id();
        {
            std::lock_guard<std::mutex> lock(observed_->mutex);
            // The value was taken inside create_sockets, so it shows the state during set-up and
            // not merely after start returned.
            EXPECT_EQ(observed_->created_on_callback_thread, marked);
        }
        EXPECT_EQ(is_callback_thread(thread), marked);
        // The id was copied above because the component is gone after this line.
        component_.reset();
        EXPECT_FALSE(is_callback_thread(thread));
    }
}

TEST(ZmqComponentFrames, ReadersCheckTheLength) {
    std::int32_t number = 5;
    EXPECT_TRUE(ZmqComponent::frame_to_int32(zmq::message_t(int32_bytes(-7)), number));
    EXPECT_EQ(-7, number);
    // The sizes lie on both sides of the required four bytes. After each refusal the 5 must still
    // be there, since callers such as handle_request rely on their own default staying in place.
    for (size_t size : {0u, 3u, 5u, 16u}) {
        number = 5;
        EXPECT_FALSE(ZmqComponent::frame_to_int32(zmq::message_t(std::string(size, 'x')), number));
        EXPECT_EQ(5, number);
    }
    const boost::uuids::uuid id = make_id(11);
    boost::uuids::uuid read{};
    EXPECT_TRUE(ZmqComponent::frame_to_uuid(zmq::message_t(uuid_bytes(id)), read));
    EXPECT_EQ(id, read);
    // The lengths surround the sixteen bytes of a uuid, and a refused frame leaves the target nil.
    for (size_t size : {0u, 4u, 15u, 17u}) {
        read = boost::uuids::uuid{};
        EXPECT_FALSE(ZmqComponent::frame_to_uuid(zmq::message_t(std::string(size, 'x')), read));
        EXPECT_TRUE(read.is_nil());
    }
    // The explicit length keeps the zero byte in the middle. Without it the string would end after
    // "a".
    const std::string with_nul("a\0b", 3);
    EXPECT_EQ(with_nul, ZmqComponent::frame_to_string(zmq::message_t(with_nul)));
}

// A monitor whose events the test raises by hand.
class ManualMonitor : public yrd::ISocketMonitor {
public:
    void start(std::shared_ptr<yrd::ISocket>) override {}
    void stop() override {}
    bool attach(const std::shared_ptr<yrd::ISocket>&) override { return true; }
    void detach() override {}
    // The handler runs directly on the calling thread, so the test needs neither a lock nor a
    // wait.
    void raise(Kind kind) {
        Callback handler = callback(kind);
        // Kinds for which no callback was set give an empty handler, and raising them does
        // nothing.
        if (handler) {
            handler(Event{0, 0}, "tcp://127.0.0.1:1");
        }
    }
    using yrd::ISocketMonitor::Kind;
};

TEST(ZmqComponentMonitor, ConnectionEventsReachTheStatusCallback) {
    auto monitor = std::make_shared<ManualMonitor>();
    std::vector<bool> states;
    ZmqComponent::set_monitor_callbacks(monitor, [&](bool up) { states.push_back(up); });
    monitor->raise(ManualMonitor::Kind::CONNECTED);
    monitor->raise(ManualMonitor::Kind::DISCONNECTED);
    monitor->raise(ManualMonitor::Kind::CONNECTED);
    monitor->raise(ManualMonitor::Kind::CLOSED);
    monitor->raise(ManualMonitor::Kind::ACCEPTED);  // not a connection change
    // Five events give four entries: CLOSED counts as down just like DISCONNECTED, and ACCEPTED
    // adds nothing.
    EXPECT_EQ((std::vector<bool>{true, false, true, false}), states);

    // Without a status callback the events are ignored.
    ZmqComponent::set_monitor_callbacks(monitor, ZmqComponent::StatusCallback());
    EXPECT_NO_THROW(monitor->raise(ManualMonitor::Kind::CONNECTED));
    // Still four, so the second call replaced the earlier callbacks and did not leave them active
    // beside the empty one.
    EXPECT_EQ(4u, states.size());
}

TEST(SocketSettingsTest, OnlyTheSetOptionsReachTheSocketInOrder) {
    auto factory = std::make_shared<yrd::ZmqSocketAdapterFactory>(1, 16);
    using Options = std::vector<std::pair<int, std::int32_t>>;
    // Builds a setting that is switched on. The flag decides whether it is applied, so a value of
    // 0 can be told from one that was never set.
    auto with = [](std::int32_t value) { return SocketSettings::Setting{true, value}; };
    struct Case {
        const char* name;
        SocketSettings settings;
        Options expected;
    };
    SocketSettings all;
    all.high_watermark = with(500);
    all.heartbeat_interval = with(1000);
    all.heartbeat_timeout = with(3000);
    // libzmq keeps this option in tenths of a second, so a multiple of 100 is needed for the value
    // read back below to match exactly.
    all.heartbeat_ttl = with(6000);
    SocketSettings timeout_only;
    timeout_only.heartbeat_timeout = with(2500);
    SocketSettings unset_value;
    unset_value.high_watermark.value = 7;  // a value without its flag is not applied
    // Some settings fan out: the high watermark goes to both the receiving and the sending side,
    // and the heartbeat timeout also sets ZMQ_TCP_MAXRT. That is how four settings become six
    // options in the last case.
    const std::vector<Case> cases = {
        {"none", SocketSettings(), {}},
        {"value without flag", unset_value, {}},
        {"timeout only", timeout_only, {{ZMQ_HEARTBEAT_TIMEOUT, 2500}, {ZMQ_TCP_MAXRT, 2500}}},
        {"all",
         all,
         {{ZMQ_RCVHWM, 500},
          {ZMQ_SNDHWM, 500},
          {ZMQ_HEARTBEAT_IVL, 1000},
          {ZMQ_HEARTBEAT_TIMEOUT, 3000},
          {ZMQ_TCP_MAXRT, 3000},
          {ZMQ_HEARTBEAT_TTL, 6000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new socket, so options applied by an earlier case cannot hide a missing
        // one.
        auto inner = factory->createShared(ZMQ_DEALER);
        auto socket = std::make_shared<RecordingSocket>(inner, RecordingSocket::Fault::NONE);
        std::shared_ptr<yrd::ISocket> as_socket = socket;
        c.settings.apply(as_socket);
        // The lists are compared as a whole, so an additional option or a changed order fails too.
        EXPECT_EQ(c.expected, socket->options);
        // The real socket took them.
        for (const auto& option : c.expected) {
            std::int32_t value = 0;
            size_t length = sizeof(value);
            inner->getsockopt(option.first, &value, &length);
            EXPECT_EQ(option.second, value) << "option " << option.first;
        }
        inner->close();
    }
}

}  // namespace
}  // namespace Quessel
}  // namespace Norvane
