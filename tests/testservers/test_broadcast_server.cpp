// The test broadcast server against the client's own pieces: requests sent through the control
// channel with the shared-key cipher, answers parsed by it; data subscribed by a Subscriber
// spreading over Workers and delivered by the Collector; recoveries and out-of-band snapshots
// received by their channels. Raw ZeroMQ where the client has no piece.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "support/ChannelTestSupport.h"

#include "channels/ControlChannel.h"
#include "channels/OutOfBandSnapshotChannel.h"
#include "channels/RecoveryChannel.h"
#include "datapath/Collector.h"
#include "datapath/LatencyTracker.h"
#include "datapath/SourcedDataQueue.h"
#include "datapath/Subscriber.h"
#include "datapath/Worker.h"
#include "json/JsonConfigurationRequest.h"
#include "json/JsonHeartbeat.h"
#include "json/JsonLoginRequest.h"
#include "json/JsonLogoutRequest.h"
#include "json/JsonSnapshotRequest.h"
#include "json/JsonSubscribeRequest.h"
#include "json/JsonTimeRecoveryRequest.h"
#include "md/MD_FieldMap.h"
#include "protocol/ConfigurationResponse.h"
#include "protocol/ForceDisconnect.h"
#include "protocol/Heartbeat.h"
#include "protocol/LoginResponse.h"
#include "protocol/LogoutResponse.h"
#include "protocol/RecoveryComplete.h"
#include "protocol/RecoveryPermissionResponse.h"
#include "protocol/RecoveryResponse.h"
#include "protocol/RequestResponse.h"
#include "protocol/SnapshotComplete.h"
#include "protocol/SnapshotError.h"
#include "protocol/SnapshotPermissionResponse.h"
#include "protocol/SnapshotResponse.h"
#include "protocol/SubscribePermissionResponse.h"
#include "protocol/SubscribeResponse.h"
#include "protocol/UnsubscribeResponse.h"
#include "testservers/BroadcastFrames.h"
#include "testservers/BroadcastServer.h"
#include "testservers/ConnectionKeyTable.h"
#include "testservers/LiveEnvironment.h"
#include "testservers/RandomText.h"
#include "yrd/LockingUuidGenerator.h"
#include "zarn/zarn_SharedKeyCipher.h"

namespace NQ = Norvane::Quessel;
namespace SM = Norvane::Quessel::ServerMessages;
namespace TS = Norvane::Quessel::TestServers;
using NQ::Error;
using NQ::QXConsumer;
using NQ::channel_test_support::EngineSide;
using NQ::channel_test_support::make_factories;
using TS::BroadcastServer;

namespace {

// Upper bound for the waits made by WorkerReports::wait and deliver_until. Both return as soon as
// their condition holds, so the full ten seconds pass only when something expected never comes.
constexpr auto kGuard = std::chrono::seconds(10);

// The server's own field map, loaded once for every message of this program.
class FieldMapEnvironment : public ::testing::Environment {
public:
    // GoogleTest runs this before the first test. A fatal failure here keeps the tests from
    // running at all, which is why it asserts: records could not be read by field name without the
    // map.
    void SetUp() override {
        ASSERT_TRUE(BroadcastServer::install_field_map(BroadcastServer::default_field_map()));
    }
};
// The initializer registers the environment before main() gets to run the tests; the variable
// itself is not read again. GoogleTest takes ownership of the object, so it must not be deleted
// here.
const ::testing::Environment* const field_map_environment =
    ::testing::AddGlobalTestEnvironment(new FieldMapEnvironment);

// Turns random hex text into bytes, two digits to a byte: "0f" becomes 15 and "ff" becomes 255, so
// the key has half as many bytes as the text has digits. The loop relies on an even number of
// digits, and std::stoi would throw on text that is not hexadecimal.
std::vector<unsigned char> random_key() {
    const std::string hex = TS::random_hex(32);
    std::vector<unsigned char> key;
    for (size_t i = 0; i < hex.size(); i += 2) {
        key.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return key;
}

// What the application's data callbacks received: per topic, the sequence numbers in order.
struct Delivered {
    // Taken by record_delivery for each record and by deliver_until around its predicate, so a
    // predicate must read the fields directly and not lock again.
    std::mutex mutex;
    // Looking a topic up with [] adds an empty entry for it, so the size of this map also counts
    // topics that were only asked for.
    std::map<std::string, std::vector<long long>> by_topic;
    // Records over all topics together, for tests that know how many must arrive in total but not
    // in which order the topics come.
    size_t total = 0;
};

// The callback that register_delivery installs; the closure is the address of the test's own
// Delivered, which therefore has to stay alive while the Collector dispatches. The sequence starts
// at -1 so that a field left unread is not recorded as 0, which is a genuine value for a snapshot
// taken before anything was published.
void record_delivery(const std::string& topic, MD::MD_Message& message, void* closure) {
    auto* delivered = static_cast<Delivered*>(closure);
    long long sequence = -1;
    message.get(BroadcastServer::kSequenceField, sequence);
    std::lock_guard<std::mutex> lock(delivered->mutex);
    delivered->by_topic[topic].push_back(sequence);
    ++delivered->total;
}

// The Workers' reports to the engine: end-of-snapshot copies and release acknowledgements.
struct WorkerReports {
    // Guards both vectors below. The two callbacks given to each Worker in start() append under it
    // and then notify cv, so a waiting test looks again after each report.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::shared_ptr<NQ::ServerMessage>> messages;
    // The topic released and the number of records the Worker reported for it, one pair for each
    // acknowledgement.
    std::vector<std::pair<std::string, unsigned>> releases;

    // The predicate runs with the mutex held, so it may read the vectors and even take entries
    // out, as SnapshotEnds does, but must not lock the mutex itself. The result is the predicate's
    // last answer: false means it still did not hold after kGuard.
    template <typename Predicate>
    bool wait(Predicate predicate) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, kGuard, [&] { return predicate(); });
    }
};

// ---------------------------------------------------------------------------------------------
// A client made of the landed pieces, connected to a fresh server under a connection id whose
// key the server's table holds.

// Public: the case tables below drive the fixture through lambdas.
class BroadcastServerTest : public ::testing::Test {
public:
    void SetUp() override { start(1); }

    // Builds the client in the order its parts depend on one another: key and server, shared
    // factories and sockets, the three channels, the Workers, and last the Collector over all of
    // the data sources. A failing ASSERT leaves only this function, but since it runs within
    // SetUp, GoogleTest then skips the test body.
    void start(size_t worker_count) {
        keys_ = std::make_shared<TS::ConnectionKeyTable>();
        connection_id_ = TS::random_uuid_upper();
        key_ = random_key();
        // The same key goes into the server's table and into cipher_, so each side can decrypt
        // what the other encrypted. It has to be there before the first request, because the
        // server finds the key by connection id.
        ASSERT_TRUE(keys_->set(connection_id_, key_));
        cipher_.set_key(key_);
        // The fixture keeps its own pointer to the table it hands over, which lets a test see the
        // server remove the key on log-out.
        server_ = std::make_unique<BroadcastServer>(BroadcastServer::Options(), keys_);

        factories_ = make_factories();
        timers_ = std::make_shared<yrd::TimerManager>();
        tracker_ = std::make_shared<NQ::LatencyTracker>(1, timers_);
        requester_ = factories_.socket_factory->createShared(ZMQ_DEALER);

        control_ = make_channel<NQ::ControlChannel>(control_side_);
        recovery_ = make_channel<NQ::RecoveryChannel>(recovery_side_);
        oob_ = make_channel<NQ::OutOfBandSnapshotChannel>(oob_side_);
        // The channel takes the id as a UUID, while the server reports connections by upper-case
        // text. Boost prints UUIDs in lower case, so comparisons with the server's lists use
        // connection_id_ and not the UUID turned back into text.
        ASSERT_EQ(control_->connect(requester_, server_->control_endpoint(),
                                    boost::uuids::string_generator()(connection_id_)),
                  Error::NoError);
        // Requests are sent right after start() returns, so the control channel must have reported
        // itself connected by then.
        ASSERT_TRUE(control_side_.wait_for_status(true));
        ASSERT_EQ(recovery_->connect(requester_, server_->recovery_endpoint()), Error::NoError);
        ASSERT_EQ(oob_->connect(requester_, server_->snapshot_endpoint()), Error::NoError);

        std::vector<NQ::SourcedDataQueue> producers;
        for (size_t i = 0; i < worker_count; ++i) {
            // The id is stored before the Worker is built because the constructor takes it from
            // the end of this list. Later each Subscriber is given the whole list, so that it
            // knows every Worker it can spread data over; Workers added after the first Subscriber
            // would be unknown to it.
            worker_ids_.push_back(uuids_.generate());
            auto worker = std::make_shared<NQ::Worker>(
                [this](const std::shared_ptr<NQ::ServerMessage>& message) {
                    // Called by the Worker, not by the test, hence the lock. The message is kept
                    // as a shared pointer, so the test can look at it after the Worker has gone
                    // on.
                    std::lock_guard<std::mutex> lock(reports_.mutex);
                    reports_.messages.push_back(message);
                    reports_.cv.notify_all();
                },
                [this](const std::string& topic, unsigned count, const Error&, const std::string&) {
                    std::lock_guard<std::mutex> lock(reports_.mutex);
                    reports_.releases.emplace_back(topic, count);
                    reports_.cv.notify_all();
                },
                worker_ids_.back(), 0, factories_, tracker_, timers_);
            worker->start();
            workers_.push_back(worker);
            // Each source is tagged with the kind of data it carries. The callback that
            // register_delivery installs names one of these kinds, which is how the recovery test
            // and the snapshot test each ask for their own records.
            producers.emplace_back(worker, QXConsumer::MARKET_DATA);
        }
        producers.emplace_back(recovery_, QXConsumer::RECOVERY);
        producers.emplace_back(oob_, QXConsumer::OUT_OF_BAND_SNAPSHOT);
        // Built last, since it takes the complete list of producers; a Worker created after this
        // point would not be read.
        collector_ = std::make_unique<NQ::Collector>(producers, tracker_, timers_);
        collector_->start();
    }

    // Each component takes up to its poll time-out to stop: they stop side by side.
    void TearDown() override {
        // The Collector goes first, as it was built over the components that stop below.
        collector_.reset();
        // Gathers one reference to each component under the common base type. The fixture's own
        // pointers are dropped next, so that the reference held here is the one whose release ends
        // the component.
        std::vector<std::shared_ptr<NQ::ZmqComponent>> components = {control_, recovery_, oob_};
        for (auto& entry : subscribers_) {
            components.push_back(entry.second);
        }
        components.insert(components.end(), workers_.begin(), workers_.end());
        subscribers_.clear();
        workers_.clear();
        worker_ids_.clear();
        control_.reset();
        recovery_.reset();
        oob_.reset();
        std::vector<std::thread> stopping;
        for (auto& component : components) {
            // The pointer is moved, not copied, into the thread's function, so the vector no
            // longer holds the component and c.reset() runs the destructor on that thread. The
            // lambda is mutable because reset() changes the captured pointer.
            stopping.emplace_back([c = std::move(component)]() mutable { c.reset(); });
        }
        // All components must be gone before the requester socket they were driven through is
        // closed and before the server they talk to is destroyed.
        for (auto& thread : stopping) {
            thread.join();
        }
        requester_->close();
        server_.reset();
        std::lock_guard<std::mutex> lock(reports_.mutex);
        reports_.messages.clear();
        reports_.releases.clear();
    }

    // Works for each of the three channel types, since they are all built from the same
    // ChannelOptions. The callbacks hold a reference to `side`, so the EngineSide has to outlive
    // the channel; the fixture's members do, because TearDown stops the channels first. The
    // channel is already started when it is returned, but not connected.
    template <typename Channel>
    std::shared_ptr<Channel> make_channel(EngineSide& side) {
        NQ::ChannelOptions options;
        options.id = uuids_.generate();
        options.status_callback = [&side](bool connected) { side.on_status(connected); };
        options.message_callback = [&side](const std::shared_ptr<NQ::ServerMessage>& message) {
            side.on_message(message);
        };
        options.factories = factories_;
        options.timer_manager = timers_;
        auto channel = std::make_shared<Channel>(options);
        channel->start();
        return channel;
    }

    // Sends an encrypted request under a fresh request id and returns that id.
    boost::uuids::uuid send(const NQ::JsonMessages::JsonMessage& request) {
        const boost::uuids::uuid id = uuids_.generate();
        // EXPECT is used in this and the other helpers that return a value, because an ASSERT can
        // only leave a function returning void. The caller gets the id even when sending failed
        // and then finds out by the missing answer.
        EXPECT_EQ(control_->send_encrypted_request(requester_, id, request, cipher_),
                  Error::NoError);
        return id;
    }

    // Takes the next message of the control channel whatever its type and only then casts it. A
    // message of another type is therefore used up and reported as a failure, not skipped, which
    // makes each call also a check on the order of answers. The result is null when nothing came
    // or the type differs, so callers assert it before use.
    template <typename Message>
    std::shared_ptr<Message> next() {
        auto message = control_side_.next_message<NQ::ServerMessage>();
        EXPECT_TRUE(message) << "no control message";
        auto typed = std::dynamic_pointer_cast<Message>(message);
        EXPECT_TRUE(typed) << "unexpected " << (message ? message->to_string() : "nothing");
        return typed;
    }

    // Has to precede any request for data, which the server otherwise refuses with
    // REQUEST_FAIL_NOT_LOGGED_IN. A failing ASSERT returns from this helper only; the calling test
    // goes on.
    void log_in() {
        const auto id = send(NQ::JsonMessages::LoginRequest());
        auto answer = next<NQ::LoginResponse>();
        ASSERT_TRUE(answer);
        ASSERT_FALSE(answer->is_error());
        ASSERT_EQ(answer->get_request_id(), id);
    }

    // The cipher returns 0 for success. Without `status` any other result fails the test; with it
    // the result is handed to the caller, for cases where the decryption is meant to fail.
    std::string decrypt(const std::vector<uint8_t>& iv, const std::vector<uint8_t>& encrypted,
                        int* status = nullptr) {
        std::string plain;
        std::string error;
        const int result =
            cipher_.decrypt(std::vector<unsigned char>(encrypted.begin(), encrypted.end()),
                            std::vector<unsigned char>(iv.begin(), iv.end()), plain, error);
        if (status) {
            *status = result;
        } else {
            EXPECT_EQ(result, 0) << error;
        }
        return plain;
    }

    // Returns the one Subscriber for a port, creating it at first use; the reference into the map
    // is what stores the new one. Subscribing and unsubscribing on the same port thus go through
    // the same Subscriber. Whether it handles compressed data follows from the port alone.
    std::shared_ptr<NQ::Subscriber> subscriber_for(uint16_t port) {
        auto& subscriber = subscribers_[port];
        if (!subscriber) {
            subscriber = std::make_shared<NQ::Subscriber>(
                [](bool) {}, uuids_.generate(), port, worker_ids_, 0,
                port == server_->compressed_port(), factories_, tracker_, NQ::SocketSettings{});
            subscriber->start();
            // The Workers are told to connect to the Subscriber's output before the Subscriber
            // connects to the server, so that data does not start to come in while there is nobody
            // to pass it to. The address is asked for only after the Subscriber has been started.
            for (const auto& worker : workers_) {
                EXPECT_EQ(worker->connect(requester_, subscriber->get_publisher_address()),
                          Error::NoError);
            }
            EXPECT_EQ(subscriber->connect(requester_, server_->broadcast_host()), Error::NoError);
        }
        return subscriber;
    }

    // What a permission gives the client. An empty topic with port 0 means that no permission
    // arrived.
    struct Granted {
        std::string one_time_topic;
        uint16_t port = 0;
    };

    // What the engine does for a subscription: request, permission, Workers told to hold the
    // topic back, Subscriber subscribed to the one-time topic, subscribe response.
    Granted subscribe(const std::string& topic, bool snapshot, bool compress) {
        // Returns once the Subscriber has been told to subscribe, without reading the server's
        // SubscribeResponse. The caller has to take that message with next() before expecting any
        // other answer, or it will turn up in the other's place.
        Granted granted;
        const auto id = send(NQ::JsonMessages::SubscribeRequest(
            topic, snapshot ? QXConsumer::SNAPSHOT : QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME,
            compress));
        auto permission = next<NQ::SubscribePermissionResponse>();
        if (!permission) {
            return granted;
        }
        EXPECT_FALSE(permission->is_error());
        EXPECT_EQ(permission->get_request_id(), id);
        EXPECT_EQ(permission->get_subscribed_topic(), topic);
        EXPECT_EQ(permission->get_port(), server_->port_for(topic, compress));
        granted.port = permission->get_port();
        granted.one_time_topic = decrypt(permission->get_iv(), permission->get_one_time_topic());
        // The length of a UUID as text: 32 hexadecimal digits and 4 hyphens.
        EXPECT_EQ(granted.one_time_topic.size(), 36u);
        // This must come before the Subscriber subscribes: once the one-time topic is subscribed,
        // snapshot and live records can flow, and a Worker not yet told would have no reason to
        // hold the live ones back. Every Worker is told, as any of them may get records of the
        // topic.
        if (snapshot) {
            for (const auto& worker : workers_) {
                EXPECT_EQ(worker->set_pending_snapshots(requester_, granted.one_time_topic, topic,
                                                        100000),
                          Error::NoError);
            }
        }
        EXPECT_EQ(subscriber_for(granted.port)->subscribe(requester_, granted.one_time_topic),
                  Error::NoError);
        return granted;
    }

    // Dispatches until `done` holds for what was delivered, or the guard runs out.
    template <typename Predicate>
    bool deliver_until(Delivered& delivered, Predicate done) {
        const auto deadline = std::chrono::steady_clock::now() + kGuard;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                // The lock covers only the predicate and is released before dispatch(), where
                // record_delivery takes the same mutex; holding it across the call could deadlock,
                // as std::mutex is not recursive.
                std::lock_guard<std::mutex> lock(delivered.mutex);
                if (done(delivered)) {
                    return true;
                }
            }
            EXPECT_EQ(collector_->dispatch(50), Error::NoError);
        }
        // One more look after the deadline, so that records delivered by the last dispatch still
        // count.
        std::lock_guard<std::mutex> lock(delivered.mutex);
        return done(delivered);
    }

    // An empty prefix, as the tests pass, asks for every topic of the given source. The
    // registration keeps the address of `delivered`, not a copy.
    uint64_t register_delivery(const std::string& prefix, QXConsumer::DataSource source,
                               Delivered& delivered) {
        uint64_t fd = 0;
        EXPECT_EQ(collector_->register_callback(prefix, record_delivery, &delivered, source, fd),
                  Error::NoError);
        return fd;
    }

    std::shared_ptr<TS::ConnectionKeyTable> keys_;
    std::string connection_id_;
    std::vector<unsigned char> key_;
    zarn::SharedKeyCipher cipher_;
    std::unique_ptr<BroadcastServer> server_;

    yrd::LockingUuidGenerator uuids_;
    NQ::ComponentFactories factories_;
    std::shared_ptr<yrd::TimerManager> timers_;
    std::shared_ptr<NQ::LatencyTracker> tracker_;
    std::shared_ptr<yrd::ISocket> requester_;
    EngineSide control_side_;
    EngineSide recovery_side_;
    EngineSide oob_side_;
    std::shared_ptr<NQ::ControlChannel> control_;
    std::shared_ptr<NQ::RecoveryChannel> recovery_;
    std::shared_ptr<NQ::OutOfBandSnapshotChannel> oob_;
    // Filled by the Workers' callbacks, so it is used after the Workers have been built and must
    // last until they have stopped.
    WorkerReports reports_;
    std::vector<boost::uuids::uuid> worker_ids_;
    std::vector<std::shared_ptr<NQ::Worker>> workers_;
    // One Subscriber for each data port in use, keyed by port; filled by subscriber_for.
    std::map<uint16_t, std::shared_ptr<NQ::Subscriber>> subscribers_;
    std::unique_ptr<NQ::Collector> collector_;
};

// ---------------------------------------------------------------------------------------------
// Control requests

TEST_F(BroadcastServerTest, AnswersEachRequestAndRecordsItDecrypted) {
    const auto login = send(NQ::JsonMessages::LoginRequest());
    auto login_answer = next<NQ::LoginResponse>();
    ASSERT_TRUE(login_answer);
    EXPECT_FALSE(login_answer->is_error());
    EXPECT_EQ(login_answer->get_request_id(), login);

    const auto heartbeat = send(NQ::JsonMessages::Heartbeat());
    auto heartbeat_answer = next<NQ::Heartbeat>();
    ASSERT_TRUE(heartbeat_answer);
    EXPECT_EQ(heartbeat_answer->get_request_id(), heartbeat);
    EXPECT_FALSE(heartbeat_answer->is_timed_out());

    const auto file = send(NQ::JsonMessages::ConfigurationRequest("field_map.txt"));
    auto file_answer = next<NQ::ConfigurationResponse>();
    ASSERT_TRUE(file_answer);
    EXPECT_FALSE(file_answer->is_error());
    EXPECT_EQ(file_answer->get_request_id(), file);
    EXPECT_EQ(file_answer->get_description(), "field_map.txt");
    EXPECT_EQ(file_answer->get_text(), BroadcastServer::default_field_map());

    // A file the server does not have is still answered with a ConfigurationResponse, marked as an
    // error and with empty text, not with the general RequestResponse.
    send(NQ::JsonMessages::ConfigurationRequest("missing.txt"));
    auto missing = next<NQ::ConfigurationResponse>();
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->is_error());
    EXPECT_EQ(missing->get_text(), "");

    // A well-formed request of a type the server has no answer for gets the general
    // RequestResponse, carrying the request's own id.
    const auto other = send(NQ::JsonMessages::JsonMessage("status_request"));
    auto other_answer = next<NQ::RequestResponse>();
    ASSERT_TRUE(other_answer);
    EXPECT_EQ(other_answer->get_request_id(), other);
    EXPECT_EQ(other_answer->get_response_code(), "REQUEST_FAIL_UNKNOWN_REQUEST");

    // Recorded in order of arrival and whatever the answer was: the unknown type and the missing
    // file are listed too.
    const std::vector<BroadcastServer::Request> seen = server_->requests(connection_id_);
    std::vector<std::string> types;
    for (const auto& request : seen) {
        types.push_back(request.type);
    }
    EXPECT_EQ(types,
              (std::vector<std::string>{"login_request", "heartbeat", "configuration_request",
                                        "configuration_request", "status_request"}));
    // The record keeps the id as its 16 raw bytes, so the UUID is copied byte by byte and not
    // printed. Index 2 is the first configuration request, after the log-in and the heartbeat.
    EXPECT_EQ(seen[2].request_id, std::string(file.begin(), file.end()));
    EXPECT_NE(seen[2].text.find("\"key\":\"field_map.txt\""), std::string::npos);
    EXPECT_EQ(server_->connections(), std::vector<std::string>{connection_id_});
    EXPECT_EQ(server_->count_requests(connection_id_, "heartbeat"), 1u);
}

TEST_F(BroadcastServerTest, RefusesWhatItCannotRead) {
    // Before log-in, requests for data are refused.
    send(NQ::JsonMessages::SubscribeRequest("7|", QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME,
                                            false));
    auto not_logged_in = next<NQ::RequestResponse>();
    ASSERT_TRUE(not_logged_in);
    EXPECT_EQ(not_logged_in->get_response_code(), "REQUEST_FAIL_NOT_LOGGED_IN");

    // Under another key: the server cannot decrypt it.
    zarn::SharedKeyCipher wrong;
    // Only the client side changes its key; the server's table still holds key_. The request is
    // sent directly through the channel below because send() would use cipher_.
    wrong.set_key(random_key());
    const auto undecryptable = uuids_.generate();
    ASSERT_EQ(control_->send_encrypted_request(requester_, undecryptable,
                                               NQ::JsonMessages::LoginRequest(), wrong),
              Error::NoError);
    auto refused = next<NQ::RequestResponse>();
    ASSERT_TRUE(refused);
    // The id comes back although the server could not decrypt the request, so it does not travel
    // in the encrypted part.
    EXPECT_EQ(refused->get_request_id(), undecryptable);
    EXPECT_EQ(refused->get_response_code(), "REQUEST_FAIL_INVALID_REQUEST");

    // A log-out: answered, then the connection is forgotten, key and all.
    const auto logout = send(NQ::JsonMessages::LogoutRequest());
    auto logged_out = next<NQ::LogoutResponse>();
    ASSERT_TRUE(logged_out);
    EXPECT_EQ(logged_out->get_request_id(), logout);
    // The table is the one shared with the server, so its size shows that the log-out removed the
    // key. The log-out was answered here without any log-in before it.
    EXPECT_EQ(keys_->size(), 0u);
    send(NQ::JsonMessages::Heartbeat());
    auto unknown = next<NQ::RequestResponse>();
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->get_response_code(), "REQUEST_FAIL_NO_CONNECTION");
    // Three requests were turned down above, but the counter says two: being refused does not by
    // itself mean being counted here.
    EXPECT_EQ(server_->refused_requests(), 2u);
    // The heartbeat sent after the log-out was answered with an error and is not recorded under
    // the old connection id.
    EXPECT_EQ(server_->count_requests(connection_id_, "heartbeat"), 0u);
}

// One table of replaced answers: each request draws the misbehaving answer the step was set to.
TEST_F(BroadcastServerTest, ReplacedAnswers) {
    using Reply = BroadcastServer::Reply;
    // One misbehaving answer: the step it replaces, the reply put in its place, and a function
    // that sends the request and checks what arrives. An ASSERT inside that function ends only
    // that case, and the loop goes on to the next.
    struct Case {
        const char* name;
        BroadcastServer::Step step;
        Reply reply;
        std::function<void(BroadcastServerTest&)> request_and_check;
    };
    const auto subscribe_request = [](BroadcastServerTest& t) {
        return t.send(NQ::JsonMessages::SubscribeRequest("7|EQ|", QXConsumer::SNAPSHOT,
                                                         QXConsumer::REAL_TIME, false));
    };
    const Case cases[] = {
        {"refused log-in", BroadcastServer::LOGIN, Reply::refuse("REFUSED", "unknown user"),
         [](BroadcastServerTest& t) {
             t.send(NQ::JsonMessages::LoginRequest());
             auto answer = t.next<NQ::LoginResponse>();
             ASSERT_TRUE(answer);
             EXPECT_EQ(answer->get_response_code(), "REFUSED");
             EXPECT_EQ(answer->get_response_key(), "unknown user");
         }},
        {"log-in answered by a request response", BroadcastServer::LOGIN,
         Reply::request_response("OK", "later"),
         [](BroadcastServerTest& t) {
             t.send(NQ::JsonMessages::LoginRequest());
             auto answer = t.next<NQ::RequestResponse>();
             ASSERT_TRUE(answer);
             EXPECT_EQ(answer->get_response_code(), "OK");
             EXPECT_EQ(answer->get_response_key(), "later");
         }},
        {"heartbeat answered by no connection", BroadcastServer::HEARTBEAT,
         Reply::request_response("REQUEST_FAIL_NO_CONNECTION", "gone"),
         [](BroadcastServerTest& t) {
             const auto id = t.send(NQ::JsonMessages::Heartbeat());
             auto answer = t.next<NQ::RequestResponse>();
             ASSERT_TRUE(answer);
             EXPECT_EQ(answer->get_request_id(), id);
             EXPECT_EQ(answer->get_response_code(), "REQUEST_FAIL_NO_CONNECTION");
         }},
        {"refused subscription", BroadcastServer::SUBSCRIBE_PERMISSION,
         Reply::refuse("REQUEST_FAIL_NOT_ENTITLED", "no entitlement"),
         [subscribe_request](BroadcastServerTest& t) {
             subscribe_request(t);
             auto answer = t.next<NQ::SubscribePermissionResponse>();
             ASSERT_TRUE(answer);
             EXPECT_EQ(answer->get_response_code(), "REQUEST_FAIL_NOT_ENTITLED");
             // A refused permission carries neither a port nor a topic, and the server keeps no
             // subscription for it.
             EXPECT_EQ(answer->get_port(), 0);
             EXPECT_TRUE(answer->get_one_time_topic().empty());
             EXPECT_TRUE(t.server_->subscriptions().empty());
         }},
        {"undecryptable subscription topic", BroadcastServer::SUBSCRIBE_PERMISSION,
         Reply::with(Reply::BAD_ONE_TIME_TOPIC),
         [subscribe_request](BroadcastServerTest& t) {
             subscribe_request(t);
             auto answer = t.next<NQ::SubscribePermissionResponse>();
             ASSERT_TRUE(answer);
             // The permission itself looks like a success; only the attempt to decrypt its topic
             // shows that something is wrong.
             EXPECT_FALSE(answer->is_error());
             int status = 0;
             t.decrypt(answer->get_iv(), answer->get_one_time_topic(), &status);
             EXPECT_NE(status, 0);
         }},
        {"empty subscription topic", BroadcastServer::SUBSCRIBE_PERMISSION,
         Reply::with(Reply::EMPTY_ONE_TIME_TOPIC),
         [subscribe_request](BroadcastServerTest& t) {
             subscribe_request(t);
             auto answer = t.next<NQ::SubscribePermissionResponse>();
             ASSERT_TRUE(answer);
             // Unlike the undecryptable topic, this one decrypts without an error, since no status
             // is passed to decrypt(), and gives an empty string. A client has to check for that
             // separately.
             EXPECT_EQ(t.decrypt(answer->get_iv(), answer->get_one_time_topic()), "");
         }},
        {"refused recovery", BroadcastServer::RECOVERY_PERMISSION,
         Reply::refuse("REQUEST_FAIL_RANGE", "too old"),
         [](BroadcastServerTest& t) {
             t.send(NQ::JsonMessages::TimeRecoveryRequest("7|EQ|", 1, 2, QXConsumer::REAL_TIME));
             auto answer = t.next<NQ::RecoveryPermissionResponse>();
             ASSERT_TRUE(answer);
             EXPECT_EQ(answer->get_response_code(), "REQUEST_FAIL_RANGE");
             // A refused recovery still names the topic asked for, so it can be matched by topic
             // as well as by request id.
             EXPECT_EQ(answer->get_topic(), "7|EQ|");
             EXPECT_TRUE(answer->get_one_time_topic().empty());
         }},
        {"undecryptable recovery topic", BroadcastServer::RECOVERY_PERMISSION,
         Reply::with(Reply::BAD_ONE_TIME_TOPIC),
         [](BroadcastServerTest& t) {
             t.send(NQ::JsonMessages::TimeRecoveryRequest("7|EQ|", 1, 2, QXConsumer::REAL_TIME));
             auto answer = t.next<NQ::RecoveryPermissionResponse>();
             ASSERT_TRUE(answer);
             int status = 0;
             t.decrypt(answer->get_iv(), answer->get_one_time_topic(), &status);
             EXPECT_NE(status, 0);
         }},
        {"empty snapshot topic", BroadcastServer::SNAPSHOT_PERMISSION,
         Reply::with(Reply::EMPTY_ONE_TIME_TOPIC),
         [](BroadcastServerTest& t) {
             t.send(NQ::JsonMessages::SnapshotRequest("7|EQ|", QXConsumer::REAL_TIME));
             auto answer = t.next<NQ::SnapshotPermissionResponse>();
             ASSERT_TRUE(answer);
             EXPECT_FALSE(answer->is_error());
             EXPECT_EQ(t.decrypt(answer->get_iv(), answer->get_one_time_topic()), "");
         }},
        {"refused file", BroadcastServer::CONFIGURATION, Reply::refuse("REQUEST_FAIL", "busy"),
         [](BroadcastServerTest& t) {
             t.send(NQ::JsonMessages::ConfigurationRequest("field_map.txt"));
             auto answer = t.next<NQ::ConfigurationResponse>();
             ASSERT_TRUE(answer);
             EXPECT_EQ(answer->get_response_code(), "REQUEST_FAIL");
             // The refusal still names the file, while its text stays empty.
             EXPECT_EQ(answer->get_description(), "field_map.txt");
             EXPECT_EQ(answer->get_text(), "");
         }},
    };
    // The log-in cases come first, while the connection is not logged in.
    bool logged_in = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Logs in once, before the first case that is not about the log-in. By then the previous
        // round has put the normal log-in answer back, so log_in() meets an ordinary server.
        if (c.step != BroadcastServer::LOGIN && !logged_in) {
            log_in();
            logged_in = true;
        }
        server_->set_reply(c.step, c.reply);
        c.request_and_check(*this);
        // Put back after each case, or the reply would also hit later cases that use the same
        // step.
        server_->set_reply(c.step, Reply());
    }
}

// Silence and holding: nothing is answered, and the answer that follows shows it (one
// connection keeps its order).
TEST_F(BroadcastServerTest, SilenceAndHeldAnswers) {
    using Reply = BroadcastServer::Reply;
    server_->set_reply(BroadcastServer::LOGIN, Reply::with(Reply::SILENCE));
    send(NQ::JsonMessages::LoginRequest());
    // The proof of silence: had the log-in been answered, that answer would come first and next()
    // would fail on its type. It also shows that a heartbeat is answered before any log-in.
    const auto heartbeat = send(NQ::JsonMessages::Heartbeat());
    auto answer = next<NQ::Heartbeat>();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->get_request_id(), heartbeat);

    server_->set_reply(BroadcastServer::LOGIN, Reply());
    log_in();

    // Two subscriptions of one topic held, then released: both granted, with their own
    // one-time topics (the client's own map has to refuse the second).
    server_->set_reply(BroadcastServer::SUBSCRIBE_PERMISSION, Reply::with(Reply::HOLD));
    const NQ::JsonMessages::SubscribeRequest request("7|EQ|", QXConsumer::NO_SNAPSHOT,
                                                     QXConsumer::REAL_TIME, false);
    const auto first = send(request);
    const auto second = send(request);
    // This heartbeat is sent after the two subscriptions but answered before them, which shows
    // that they are being held and that holding one step does not block the others.
    const auto later = send(NQ::JsonMessages::Heartbeat());
    auto heartbeat_answer = next<NQ::Heartbeat>();
    ASSERT_TRUE(heartbeat_answer);
    EXPECT_EQ(heartbeat_answer->get_request_id(), later);
    // The step goes back to normal before the release, so that later subscriptions are not held as
    // well.
    server_->set_reply(BroadcastServer::SUBSCRIBE_PERMISSION, Reply());
    server_->release(BroadcastServer::SUBSCRIBE_PERMISSION);
    auto one = next<NQ::SubscribePermissionResponse>();
    auto two = next<NQ::SubscribePermissionResponse>();
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->get_request_id(), first);
    EXPECT_EQ(two->get_request_id(), second);
    EXPECT_EQ(one->get_subscribed_topic(), two->get_subscribed_topic());
    // The decrypted topics are compared, not the encrypted bytes: under different IVs those would
    // differ even for the same topic.
    EXPECT_NE(decrypt(one->get_iv(), one->get_one_time_topic()),
              decrypt(two->get_iv(), two->get_one_time_topic()));

    // Silent towards this connection: heartbeats are recorded but not answered.
    server_->set_silent(connection_id_, true);
    send(NQ::JsonMessages::Heartbeat());
    // The third heartbeat of this test, after the two answered above. There is no answer to wait
    // for, so the server's record is polled; lifting the silence before the request was recorded
    // could let it be answered after all.
    ASSERT_TRUE(server_->wait_for(
        [&] { return server_->count_requests(connection_id_, "heartbeat") == 3; }));
    server_->set_silent(connection_id_, false);
    const auto heard = send(NQ::JsonMessages::Heartbeat());
    auto heard_answer = next<NQ::Heartbeat>();
    ASSERT_TRUE(heard_answer);
    EXPECT_EQ(heard_answer->get_request_id(), heard);
}

// One table of messages the server sends of its own accord, as the control channel parses them.
TEST_F(BroadcastServerTest, UnsolicitedMessages) {
    const std::string ott = "0f0e0d0c-0b0a-4908-8706-050403020100";
    // Sixteen equal bytes, the size of a UUID, so that the id can be compared byte for byte when
    // it comes back.
    const std::string request_id(16, '\x42');
    struct Case {
        const char* name;
        std::function<void(BroadcastServer&, const std::string&)> send;
        // Gets a null pointer when no message arrived. The cast of a null pointer is null too, so
        // the first ASSERT in each check covers both a missing message and one of the wrong type.
        std::function<void(const std::shared_ptr<NQ::ServerMessage>&)> check;
    };
    const Case cases[] = {
        {"subscribe response",
         [&](BroadcastServer& s, const std::string& id) {
             s.send_subscribe_response(id, "7|EQ|", ott, "OK", "");
         },
         [&](const std::shared_ptr<NQ::ServerMessage>& m) {
             auto r = std::dynamic_pointer_cast<NQ::SubscribeResponse>(m);
             ASSERT_TRUE(r);
             EXPECT_EQ(r->get_topic(), "7|EQ|");
             EXPECT_EQ(r->get_one_time_topic(), ott);
             EXPECT_FALSE(r->is_error());
         }},
        {"unsubscribe response",
         [&](BroadcastServer& s, const std::string& id) {
             s.send_unsubscribe_response(id, "7|EQ|", ott, "REQUEST_FAIL", "dropped");
         },
         [&](const std::shared_ptr<NQ::ServerMessage>& m) {
             auto r = std::dynamic_pointer_cast<NQ::UnsubscribeResponse>(m);
             ASSERT_TRUE(r);
             EXPECT_EQ(r->get_topic(), "7|EQ|");
             EXPECT_EQ(r->get_response_key(), "dropped");
         }},
        {"log-out with the nil id",
         [&](BroadcastServer& s, const std::string& id) {
             // An empty request id goes in here and arrives as the nil UUID, as for a log-out that
             // answers no request.
             s.send_logout_response(id, "", "OK", "");
         },
         [&](const std::shared_ptr<NQ::ServerMessage>& m) {
             auto r = std::dynamic_pointer_cast<NQ::LogoutResponse>(m);
             ASSERT_TRUE(r);
             EXPECT_TRUE(r->get_request_id().is_nil());
         }},
        {"request response",
         [&](BroadcastServer& s, const std::string& id) {
             s.send_request_response(id, request_id, "REQUEST_FAIL_NO_CONNECTION", "restart");
         },
         [&](const std::shared_ptr<NQ::ServerMessage>& m) {
             auto r = std::dynamic_pointer_cast<NQ::RequestResponse>(m);
             ASSERT_TRUE(r);
             const boost::uuids::uuid id = r->get_request_id();
             EXPECT_EQ(std::string(id.begin(), id.end()), request_id);
             EXPECT_EQ(r->get_response_code(), "REQUEST_FAIL_NO_CONNECTION");
         }},
        {"forced disconnection",
         [&](BroadcastServer& s, const std::string& id) { s.force_disconnect(id, "maintenance"); },
         [&](const std::shared_ptr<NQ::ServerMessage>& m) {
             auto r = std::dynamic_pointer_cast<NQ::ForceDisconnect>(m);
             ASSERT_TRUE(r);
             EXPECT_EQ(r->get_reason(), "maintenance");
         }},
        {"any frames",
         [&](BroadcastServer& s, const std::string& id) {
             // Sends frames built separately, for messages that need no sending method of their
             // own. Here it is a heartbeat that nobody asked for.
             s.send_control(id, TS::BroadcastFrames::heartbeat(request_id));
         },
         [&](const std::shared_ptr<NQ::ServerMessage>& m) {
             auto r = std::dynamic_pointer_cast<NQ::Heartbeat>(m);
             ASSERT_TRUE(r);
             EXPECT_FALSE(r->is_timed_out());
         }},
    };
    // The router can reach the connection once it has heard from it.
    log_in();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.send(*server_, connection_id_);
        c.check(control_side_.next_message<NQ::ServerMessage>());
    }
    // Silent towards every connection: the next one arrives only once it speaks again.
    server_->set_silent("", true);
    server_->force_disconnect(connection_id_, "not heard");
    server_->set_silent("", false);
    server_->force_disconnect(connection_id_, "heard");
    auto heard = control_side_.next_message<NQ::ForceDisconnect>();
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->get_reason(), "heard");
}

// ---------------------------------------------------------------------------------------------
// Data ports

struct DataCase {
    // Chooses the compressed data port or a plain one.
    bool compress;
    size_t workers;
};

class SnapshotAndUpdatesTest : public BroadcastServerTest,
                               public ::testing::WithParamInterface<DataCase> {
protected:
    // Replaces the base version and does not call it, as that would build a second client with one
    // Worker over the first.
    void SetUp() override { start(GetParam().workers); }
};

// Updates published before, during and after the subscription: each instrument's snapshot
// record, then every following sequence number once, through the Workers and the Collector.
TEST_P(SnapshotAndUpdatesTest, SnapshotThenEveryLaterUpdateOnce) {
    Delivered delivered;
    register_delivery("", QXConsumer::MARKET_DATA, delivered);
    log_in();
    const std::string topic = "7|EQ|";
    // The full topics of the single instruments under the prefix. Records are delivered under
    // these names, not under the subscribed prefix.
    const std::vector<std::string> instruments = server_->instruments(topic);
    ASSERT_EQ(instruments.size(), 4u);
    // With four instruments this makes 4 x 150 = 600 updates in all, the total waited for further
    // down.
    constexpr uint64_t kPerInstrument = 150;
    server_->publish({topic}, kPerInstrument, 3000);
    // At least 60 of the 600 updates are out before the subscription is made, so the snapshot has
    // something to hold and its sequence numbers need not start at 1.
    ASSERT_TRUE(server_->wait_for([&] { return server_->published() >= 60; }));

    const Granted granted = subscribe(topic, true, GetParam().compress);
    auto response = next<NQ::SubscribeResponse>();
    ASSERT_TRUE(response);
    EXPECT_FALSE(response->is_error());
    EXPECT_EQ(response->get_topic(), topic);
    EXPECT_EQ(response->get_one_time_topic(), granted.one_time_topic);

    // Every Worker hands on its copy of the end of the snapshot; then the engine releases.
    ASSERT_TRUE(reports_.wait([&] { return reports_.messages.size() == workers_.size(); }));
    // Each copy carries the count of the whole snapshot, 4, and not the share of the Worker that
    // passes it on. With two Workers there are two copies, both saying 4.
    for (const auto& message : reports_.messages) {
        auto end = std::dynamic_pointer_cast<NQ::SnapshotComplete>(message);
        ASSERT_TRUE(end);
        EXPECT_EQ(end->get_one_time_topic(), granted.one_time_topic);
        EXPECT_EQ(end->get_message_count(), instruments.size());
    }
    // Only after every Worker has handed on the end is any of them released; until then they hold
    // the topic's live updates back. The release is asked for by one-time topic, while its
    // acknowledgement names the real one.
    for (const auto& worker : workers_) {
        worker->snapshot_complete(requester_, granted.one_time_topic);
    }
    ASSERT_TRUE(reports_.wait([&] { return reports_.releases.size() == workers_.size(); }));
    unsigned snapshot_records = 0;
    // Here each count is a Worker's own share. With two Workers they might be 3 and 1 or 4 and 0;
    // only the sum has to match the snapshot's 4 records.
    for (const auto& release : reports_.releases) {
        EXPECT_EQ(release.first, topic);
        snapshot_records += release.second;
    }
    EXPECT_EQ(snapshot_records, instruments.size());

    ASSERT_TRUE(server_->wait_for(
        [&] { return server_->published() == kPerInstrument * instruments.size(); }));
    // Done when the last record of every instrument is number 150. That says nothing about gaps or
    // repeats, which are checked afterwards on the complete lists.
    ASSERT_TRUE(deliver_until(delivered, [&](Delivered& d) {
        for (const std::string& instrument : instruments) {
            const auto& seen = d.by_topic[instrument];
            if (seen.empty() || seen.back() != static_cast<long long>(kPerInstrument)) {
                return false;
            }
        }
        return true;
    }));
    std::lock_guard<std::mutex> lock(delivered.mutex);
    for (const std::string& instrument : instruments) {
        const std::vector<long long>& seen = delivered.by_topic[instrument];
        std::vector<long long> expected;
        // The first record is the snapshot's, and its number depends on when the subscription
        // reached the server, so the expected list starts there. If it is 37, the list must be
        // exactly 37 to 150, 114 entries; a lost, repeated or swapped update makes the two differ.
        for (long long s = seen.front(); s <= static_cast<long long>(kPerInstrument); ++s) {
            expected.push_back(s);
        }
        EXPECT_EQ(seen, expected) << instrument;
    }
    // The lookups above have already created an entry for each instrument, so a larger size means
    // that records came under some other topic.
    EXPECT_EQ(delivered.by_topic.size(), instruments.size());
}

// Two combinations: a plain port with one Worker, and the compressed port with two. The function
// below names them "Plain1Workers" and "Compressed2Workers".
INSTANTIATE_TEST_SUITE_P(PortsAndWorkers, SnapshotAndUpdatesTest,
                         ::testing::Values(DataCase{false, 1}, DataCase{true, 2}),
                         [](const ::testing::TestParamInfo<DataCase>& info) {
                             return std::string(info.param.compress ? "Compressed" : "Plain") +
                                    std::to_string(info.param.workers) + "Workers";
                         });

// How a subscription's snapshot ends, as the Workers hand it to the engine.
TEST_F(BroadcastServerTest, SnapshotEnds) {
    using End = BroadcastServer::StreamEnd;
    struct Case {
        const char* name;
        std::string topic;
        End end;
        int type;
        uint32_t count;
    };
    // The number in an End is added to the true count. "7|EQ|US|" has two instruments, so an
    // offset of 3 makes the server announce 2 + 3 = 5; the default adds nothing and gives 2. The
    // count of the error case is not compared.
    const Case cases[] = {
        {"complete", "7|EQ|GB|", End(), SM::SNAPSHOT_COMPLETE, 2},
        {"count that differs", "7|EQ|US|", End{End::COMPLETE, 3, ""}, SM::SNAPSHOT_COMPLETE, 5},
        {"error", "8|FX|", End{End::ERROR, 0, "snapshot unavailable"}, SM::SNAPSHOT_ERROR, 0},
    };
    log_in();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the subscription, because the snapshot and its end follow as soon as the
        // one-time topic is subscribed.
        server_->set_stream_end(BroadcastServer::SUBSCRIPTION_SNAPSHOT, c.end);
        const Granted granted = subscribe(c.topic, true, false);
        ASSERT_TRUE(next<NQ::SubscribeResponse>());
        std::shared_ptr<NQ::ServerMessage> message;
        // The predicate takes the message out while it holds the lock, so the next case starts
        // with an empty list. There is a single Worker here, hence one end for each snapshot.
        ASSERT_TRUE(reports_.wait([&] {
            if (reports_.messages.empty()) {
                return false;
            }
            message = reports_.messages.front();
            reports_.messages.clear();
            return true;
        }));
        ASSERT_EQ(message->get_type(), c.type);
        auto end = std::dynamic_pointer_cast<NQ::FinalSnapshotMessage>(message);
        ASSERT_TRUE(end);
        EXPECT_EQ(end->get_one_time_topic(), granted.one_time_topic);
        if (c.type == SM::SNAPSHOT_COMPLETE) {
            EXPECT_EQ(std::dynamic_pointer_cast<NQ::SnapshotComplete>(end)->get_message_count(),
                      c.count);
        } else {
            EXPECT_EQ(std::dynamic_pointer_cast<NQ::SnapshotError>(end)->get_error_message(),
                      "snapshot unavailable");
        }
    }

    // A withheld end: the next end on the same port and pipe is the next subscription's.
    server_->set_stream_end(BroadcastServer::SUBSCRIPTION_SNAPSHOT, End{End::WITHHOLD, 0, ""});
    // Both subscriptions ask for compression and so share one port and one Subscriber. An end sent
    // for the first would therefore arrive ahead of the second's.
    subscribe("8|FX|XX|EURUSD|", true, true);
    ASSERT_TRUE(next<NQ::SubscribeResponse>());
    // Changed only after the first subscription's response has been read, so that the withholding
    // applies to the first and not to the second.
    server_->set_stream_end(BroadcastServer::SUBSCRIPTION_SNAPSHOT, End());
    const Granted second = subscribe("8|FX|XX|GBPUSD|", true, true);
    ASSERT_TRUE(next<NQ::SubscribeResponse>());
    ASSERT_TRUE(reports_.wait([&] { return !reports_.messages.empty(); }));
    auto end = std::dynamic_pointer_cast<NQ::SnapshotComplete>(reports_.messages.front());
    ASSERT_TRUE(end);
    // The first message to arrive belongs to the second subscription, so the first one's end was
    // really left out. Its count is 1 because the topic names a single instrument.
    EXPECT_EQ(end->get_one_time_topic(), second.one_time_topic);
    EXPECT_EQ(end->get_message_count(), 1u);
}

TEST_F(BroadcastServerTest, UnsubscribeAndRefusedSubscription) {
    log_in();
    const Granted granted = subscribe("8|FX|", false, false);
    ASSERT_TRUE(next<NQ::SubscribeResponse>());
    // The subscription is listed and marked active on the server's side, which can lag behind the
    // client, so it is polled before anything is checked or undone.
    ASSERT_TRUE(server_->wait_for([&] {
        const auto list = server_->subscriptions();
        return list.size() == 1 && list[0].active;
    }));
    EXPECT_EQ(server_->subscriptions()[0].connection_id, connection_id_);
    // subscriber_for returns the Subscriber that subscribe() created for this port. It sends the
    // unsubscription under the one-time topic, while the answer comes over the control channel.
    ASSERT_EQ(
        subscriber_for(granted.port)->unsubscribe(requester_, granted.one_time_topic, granted.port),
        Error::NoError);
    auto unsubscribed = next<NQ::UnsubscribeResponse>();
    ASSERT_TRUE(unsubscribed);
    EXPECT_FALSE(unsubscribed->is_error());
    EXPECT_EQ(unsubscribed->get_topic(), "8|FX|");
    EXPECT_EQ(unsubscribed->get_one_time_topic(), granted.one_time_topic);
    EXPECT_TRUE(server_->subscriptions().empty());

    // A refusal at the later step: the permission is still granted and passes the checks in
    // subscribe(), and only the answer to the subscribed one-time topic is an error. No
    // subscription may be left behind.
    server_->set_reply(BroadcastServer::SUBSCRIBE_RESPONSE,
                       BroadcastServer::Reply::refuse("REQUEST_FAIL_NOT_ENTITLED", "late"));
    subscribe("7|EQ|", false, true);
    auto refused = next<NQ::SubscribeResponse>();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->get_response_code(), "REQUEST_FAIL_NOT_ENTITLED");
    EXPECT_TRUE(server_->subscriptions().empty());
}

// A plain ZeroMQ subscriber on a data port gets the live updates of the topics it asks for.
TEST_F(BroadcastServerTest, RawSubscriberReceivesLiveUpdates) {
    zmq::context_t context(1);
    zmq::socket_t raw(context, zmq::socket_type::sub);
    // With no linger the socket does not keep the context's destructor waiting for unsent messages
    // when the test ends early.
    raw.set(zmq::sockopt::linger, 0);
    // Bounds recv() to ten seconds, so that a missing update fails the test and does not hang it.
    raw.set(zmq::sockopt::rcvtimeo, 10000);
    raw.set(zmq::sockopt::subscribe, "8|FX|XX|EURUSD|");
    raw.connect(server_->broadcast_host() + ":" + std::to_string(server_->data_port(1)));
    // A ZeroMQ publisher drops what nobody has subscribed to yet, and a SUB socket is not told
    // when its subscription has arrived. So each try publishes one more update and waits up to 20
    // ms for any to come through.
    ASSERT_TRUE(server_->wait_for([&] {
        // The subscription has reached the server once a published update arrives.
        server_->publish({"8|FX|XX|EURUSD|"}, 1);
        zmq::pollitem_t item{raw.handle(), 0, ZMQ_POLLIN, 0};
        return zmq::poll(&item, 1, std::chrono::milliseconds(20)) > 0;
    }));
    zmq::multipart_t update;
    ASSERT_TRUE(update.recv(raw));
    // The frames of an update: the topic, the header and the record in its binary form.
    ASSERT_EQ(update.size(), 3u);
    EXPECT_EQ(update[0].to_string(), "8|FX|XX|EURUSD|");
    NQ::ServerMessages::Header header;
    ASSERT_TRUE(SM::parse_header(update[1], header));
    EXPECT_EQ(header.type, SM::STREAMING_UPDATE);
    auto record = MD::MD_Message::createFromBytes(
        static_cast<const unsigned char*>(update[2].data()), update[2].size());
    ASSERT_TRUE(record);
    long long sequence = 0;
    EXPECT_TRUE(record->get(BroadcastServer::kSequenceField, sequence));
    // Not compared with 1: the updates of earlier tries may have been dropped, so the first one
    // received can have any later number.
    EXPECT_GE(sequence, 1);
}

// ---------------------------------------------------------------------------------------------
// Recovery and out-of-band snapshots

TEST_F(BroadcastServerTest, RecoveryOfATimeRange) {
    Delivered delivered;
    register_delivery("", QXConsumer::RECOVERY, delivered);
    log_in();
    const std::string topic = "8|FX|XX|EURUSD|";
    // The prefix covers two instruments, so three updates for each make the 6 waited for on the
    // next line. Only one of the two is recovered below.
    server_->publish({"8|FX|"}, 3);
    ASSERT_TRUE(server_->wait_for([&] { return server_->published() == 6; }));

    struct Case {
        int64_t offset;
        uint32_t expected;
    };
    // The offset changes only the count the server announces. It sends 3 records both times: with
    // 0 it announces 3, with -1 it announces 3 - 1 = 2, and the client must report its own count
    // and the announced one side by side.
    for (const Case& c : {Case{0, 3}, Case{-1, 2}}) {
        server_->set_stream_end(
            BroadcastServer::RECOVERY,
            BroadcastServer::StreamEnd{BroadcastServer::StreamEnd::COMPLETE, c.offset, ""});
        // From 0 to the largest 64-bit value, so that every update published above falls into the
        // range whatever the clock says.
        const auto id = send(NQ::JsonMessages::TimeRecoveryRequest(
            topic, 0, std::numeric_limits<int64_t>::max(), QXConsumer::REAL_TIME));
        auto permission = next<NQ::RecoveryPermissionResponse>();
        ASSERT_TRUE(permission);
        ASSERT_FALSE(permission->is_error());
        EXPECT_EQ(permission->get_request_id(), id);
        const std::string ott = decrypt(permission->get_iv(), permission->get_one_time_topic());
        // Subscribing to the one-time topic is what starts the recovery. The response then comes
        // over the control channel, while the records and their end come over the recovery
        // channel.
        ASSERT_EQ(recovery_->subscribe(requester_, ott), Error::NoError);
        auto response = next<NQ::RecoveryResponse>();
        ASSERT_TRUE(response);
        EXPECT_FALSE(response->is_error());
        EXPECT_EQ(response->get_request_id(), id);
        EXPECT_EQ(response->get_topic(), topic);
        auto complete = recovery_side_.next_message<NQ::RecoveryComplete>();
        ASSERT_TRUE(complete);
        // The end names the one-time topic, whereas the response above names the real one.
        EXPECT_EQ(complete->get_topic(), ott);
        EXPECT_EQ(complete->get_actual_message_count(), 3u);
        EXPECT_EQ(complete->get_expected_message_count(), c.expected);
    }
    // Two rounds of three records. They wait to be dispatched until now, since nothing calls the
    // Collector during the rounds.
    ASSERT_TRUE(deliver_until(delivered, [](Delivered& d) { return d.total == 6; }));
    std::lock_guard<std::mutex> lock(delivered.mutex);
    // The records arrive under the instrument's own topic. The second recovery brings the same
    // three again, as each one stands for itself and nothing is dropped as already seen.
    EXPECT_EQ(delivered.by_topic[topic], (std::vector<long long>{1, 2, 3, 1, 2, 3}));
}

TEST_F(BroadcastServerTest, OutOfBandSnapshot) {
    Delivered delivered;
    register_delivery("", QXConsumer::OUT_OF_BAND_SNAPSHOT, delivered);
    log_in();
    using End = BroadcastServer::StreamEnd;
    // The same snapshot twice, ending once normally and once with an error.
    for (const End& end : {End(), End{End::ERROR, 0, "no snapshot"}}) {
        server_->set_stream_end(BroadcastServer::OUT_OF_BAND_SNAPSHOT, end);
        const auto id = send(NQ::JsonMessages::SnapshotRequest("7|EQ|US|", QXConsumer::REAL_TIME));
        auto permission = next<NQ::SnapshotPermissionResponse>();
        ASSERT_TRUE(permission);
        ASSERT_FALSE(permission->is_error());
        const std::string ott = decrypt(permission->get_iv(), permission->get_one_time_topic());
        ASSERT_EQ(oob_->subscribe(requester_, ott), Error::NoError);
        auto response = next<NQ::SnapshotResponse>();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->get_request_id(), id);
        auto final_message = oob_side_.next_message<NQ::FinalSnapshotMessage>();
        ASSERT_TRUE(final_message);
        EXPECT_EQ(final_message->get_topic(), ott);
        EXPECT_EQ(final_message->get_one_time_topic(), ott);
        // The records come before the end in both rounds, so the client has counted 2 of them even
        // when the snapshot ends with an error.
        EXPECT_EQ(final_message->get_actual_message_count(), 2);
        if (end.kind == End::COMPLETE) {
            EXPECT_EQ(
                std::dynamic_pointer_cast<NQ::SnapshotComplete>(final_message)->get_message_count(),
                2u);
        } else {
            EXPECT_EQ(
                std::dynamic_pointer_cast<NQ::SnapshotError>(final_message)->get_error_message(),
                "no snapshot");
        }
    }
    // Two instruments in each of two rounds. The records of the failed snapshot are delivered too.
    ASSERT_TRUE(deliver_until(delivered, [](Delivered& d) { return d.total == 4; }));
    std::lock_guard<std::mutex> lock(delivered.mutex);
    // Nothing was published in this test, so each snapshot record carries sequence number 0, once
    // for each round.
    EXPECT_EQ(delivered.by_topic["7|EQ|US|IBM|"], (std::vector<long long>{0, 0}));
    EXPECT_EQ(delivered.by_topic["7|EQ|US|MSFT|"], (std::vector<long long>{0, 0}));
}

// ---------------------------------------------------------------------------------------------
// Beside the authentication services

TEST(LiveEnvironmentTest, EndpointsNameTheBroadcastServerWhichReadsTheAuthenticationKeys) {
    TS::LiveEnvironment::Options options;
    // Port 0 is the usual way to ask the system for any free port, so that the tests do not
    // collide with each other or with another service.
    options.auth.https_port = 0;
    TS::LiveEnvironment live(options);
    BroadcastServer& broadcast = live.broadcast();
    EXPECT_EQ(live.auth().auth_server().connection_keys(), broadcast.connection_keys());
    EXPECT_EQ(broadcast.host(), live.auth().options().otp_host);
    const std::string endpoints = live.auth().endpoints_json();
    // Each text is searched for with its opening quote. The host gets a closing quote as well,
    // because it is also the beginning of longer texts with a port behind it and would otherwise
    // be found in those.
    for (const std::string& endpoint :
         {broadcast.control_endpoint(), broadcast.recovery_endpoint(),
          broadcast.snapshot_endpoint(), broadcast.broadcast_host() + "\""}) {
        EXPECT_NE(endpoints.find("\"" + endpoint), std::string::npos) << endpoint;
    }
}

// A server's endpoints: control, recovery and snapshot first, then the three data ports.
std::vector<std::string> endpoints_of(const BroadcastServer& server) {
    const std::string data = server.broadcast_host() + ":";
    return {server.control_endpoint(),
            server.recovery_endpoint(),
            server.snapshot_endpoint(),
            data + std::to_string(server.data_port(0)),
            data + std::to_string(server.data_port(1)),
            data + std::to_string(server.compressed_port())};
}

// Servers that come back elsewhere: every port differs from the old server's, and the endpoints
// response names the new one.
TEST(LiveEnvironmentTest, ABroadcastServerRestartedOnOtherPortsIsTheOneNamed) {
    TS::LiveEnvironment::Options options;
    options.auth.https_port = 0;
    TS::LiveEnvironment live(options);
    // Kept as text before the restart, since the old server can no longer be asked afterwards. For
    // the same reason live.broadcast() is called anew each time and no reference to the server is
    // kept.
    const std::vector<std::string> old_endpoints = endpoints_of(live.broadcast());
    const std::string host = live.broadcast().host();

    live.restart_broadcast_on_other_ports();
    // With the host unchanged, endpoints that differ must differ in their ports.
    EXPECT_EQ(live.broadcast().host(), host);
    const std::vector<std::string> new_endpoints = endpoints_of(live.broadcast());
    for (const std::string& endpoint : new_endpoints) {
        // Each new endpoint is looked for among all the old ones, not only at its own place, so
        // that a port moving from one service to another is caught as well.
        EXPECT_EQ(std::count(old_endpoints.begin(), old_endpoints.end(), endpoint), 0) << endpoint;
    }
    const std::string endpoints = live.auth().endpoints_json();
    // Only the control, recovery and snapshot endpoints, which endpoints_of() puts first, are
    // looked up in the response. They are searched with both quotes, so a port that merely begins
    // with the same digits does not match.
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NE(endpoints.find("\"" + new_endpoints[i] + "\""), std::string::npos)
            << new_endpoints[i];
        EXPECT_EQ(endpoints.find("\"" + old_endpoints[i] + "\""), std::string::npos)
            << old_endpoints[i];
    }
}

// A server that goes down and comes back where it was: every port is the old one, and the
// endpoints response still names it.
TEST(LiveEnvironmentTest, ABroadcastServerStartedAgainListensOnItsOldPorts) {
    TS::LiveEnvironment::Options options;
    options.auth.https_port = 0;
    TS::LiveEnvironment live(options);
    const std::vector<std::string> old_endpoints = endpoints_of(live.broadcast());
    // Taken while the first server is still running, to be compared with the response after it has
    // come back.
    const std::string endpoints = live.auth().endpoints_json();

    live.stop_broadcast();
    live.start_broadcast_again();
    // Compares the lists place by place, so each service must be back on its own port.
    EXPECT_EQ(endpoints_of(live.broadcast()), old_endpoints);
    // The answer's time stamp moves on with the clock; all else is as it was.
    const auto without_time_stamp = [](std::string json) {
        const std::string key = "\"message_timestamp\":\"";
        const size_t at = json.find(key);
        if (at != std::string::npos) {
            // Removes what stands between the value's quotes and keeps the quotes:
            // "message_timestamp":"123" becomes "message_timestamp":"". The key ends with the
            // value's opening quote, so the erasing starts right behind it and stops before the
            // next quote. Text without the key is returned as it came.
            json.erase(at + key.size(), json.find('"', at + key.size()) - (at + key.size()));
        }
        return json;
    };
    EXPECT_EQ(without_time_stamp(live.auth().endpoints_json()), without_time_stamp(endpoints));
}

}  // namespace
