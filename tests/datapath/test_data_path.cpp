// The whole market-data path with real sockets: a test publisher (XPUB on tcp loopback, in the
// server's place) -> Subscriber -> Workers -> Collector -> the application's callbacks, through
// dispatch and through dispatch_fd. Each message must reach the callback with the longest
// matching prefix for its data source, decoded, in order per topic, and none may be lost.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "channels/ComponentFactories.h"
#include "channels/SocketSettings.h"
#include "datapath/Collector.h"
#include "datapath/IDataQueue.h"
#include "datapath/LatencyTracker.h"
#include "datapath/NotifyQueue.h"
#include "datapath/QueuedMessage.h"
#include "datapath/SourcedDataQueue.h"
#include "datapath/Subscriber.h"
#include "datapath/Worker.h"
#include "md/MD_FieldMap.h"
#include "md/MD_Message.h"
#include "md/PBFormat.h"
#include "yrd/LockingUuidGenerator.h"
#include "yrd/TimerManager.h"
#include "yrd/ZmqMonitorFactory.h"
#include "yrd/ZmqPollFactory.h"
#include "yrd/ZmqSocketAdapterFactory.h"
#include "zarn/zarn_networking.h"

namespace Norvane {
namespace Quessel {
namespace {

// Both numbers must match the SEQ and VENDOR_SYMBOL lines of the field map that SetUpTestSuite
// loads.
constexpr unsigned short kSeqField = 10;
constexpr unsigned short kVendorSymbol = 1010;
// Upper bound for one deliver call, so that a lost message ends in a failed comparison and not in
// a hang.
constexpr auto kGuard = std::chrono::seconds(15);

// Encodes a message body whose one field is the sequence number. The bytes are copied into the
// string because the message is destroyed on return.
std::string md_bytes(int seq) {
    std::unique_ptr<MD::MD_Message> m = MD::MD_Message::createFromPB(MD::PB_MSG_T);
    EXPECT_TRUE(m->add(kSeqField, seq));
    return std::string(m->data(), m->size());
}

// A server header: version 1, type 0 (live update), big-endian timestamp.
std::string live_update_header(uint64_t timestamp) {
    std::string header(9, '\0');
    // The version sits in the upper four bits and the type in the lower four, so version 1 with
    // type 0 gives 0x10.
    header[0] = static_cast<char>(0x10);
    // Bytes 1 to 8 hold the timestamp, highest byte first: i = 0 shifts by 56, i = 7 by 0.
    for (int i = 0; i < 8; ++i) {
        header[static_cast<size_t>(1 + i)] = static_cast<char>((timestamp >> (56 - 8 * i)) & 0xff);
    }
    return header;
}

// The fourth '|'-separated part of a topic, which the Worker copies into VENDOR_SYMBOL.
std::string fourth_part(const std::string& topic) {
    size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        at = topic.find('|', at) + 1;
    }
    return topic.substr(at, topic.find('|', at) - at);
}

// Everything one registration received: per topic, the message numbers in arrival order.
struct Received {
    // Guards the fields below; record_callback writes under it, and deliver and the final checks
    // read under it.
    std::mutex mutex;
    std::map<std::string, std::vector<int>> by_topic;
    size_t total = 0;
    // Messages whose VENDOR_SYMBOL differed from the topic's fourth part; the test expects 0.
    size_t wrong_symbol = 0;
};

// The closure is the Received that add passed at registration, so one function serves each
// registration and the counts show which one was chosen.
void record_callback(const std::string& topic, MD::MD_Message& message, void* closure) {
    auto* received = static_cast<Received*>(closure);
    // No sender uses -1, so a message without a readable sequence number shows up as a mismatch in
    // the final comparison.
    int seq = -1;
    message.get(kSeqField, seq);
    std::string symbol;
    message.getString(kVendorSymbol, symbol);
    // The fields are read before locking; the lock covers just the bookkeeping.
    std::lock_guard<std::mutex> lock(received->mutex);
    received->by_topic[topic].push_back(seq);
    ++received->total;
    if (symbol != fourth_part(topic)) {
        ++received->wrong_symbol;
    }
}

// The recovery channel's place: a notification queue that the test fills with decoded records.
class RecoveryProducer : public IDataQueue {
public:
    explicit RecoveryProducer(const std::shared_ptr<yrd::TimerManager>& timers) {
        EXPECT_TRUE(queue_.open(timers));
    }
    uint64_t get_notify_socket() override { return queue_.get_notify_socket(); }
    bool drain(QueuedBatch& out) override { return queue_.drain(out); }
    // Encodes the number and decodes it again, so the record carries a message built from bytes.
    // The record goes straight into the queue and passes through no Worker.
    void push(const std::string& topic, int seq) {
        auto record = std::make_unique<QueuedMessage>();
        record->topic = topic;
        const std::string bytes = md_bytes(seq);
        record->message =
            MD::MD_Message::createFromBytes(reinterpret_cast<const unsigned char*>(bytes.data()),
                                            static_cast<unsigned>(bytes.size()));
        // No Worker fills in VENDOR_SYMBOL for this record, so it is set here; without it
        // record_callback would count a wrong symbol.
        EXPECT_TRUE(record->message->updateString(kVendorSymbol, fourth_part(topic)));
        queue_.push(record);
    }

private:
    NotifyQueue queue_;
};

struct PathCase {
    size_t workers;
    bool use_dispatch_fd;  // the application's own poll loop instead of dispatch
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of PathCase.
void PrintTo(const PathCase& c, std::ostream* os) {
    *os << c.workers << " Workers, " << (c.use_dispatch_fd ? "dispatch_fd" : "dispatch");
}

class DataPathTest : public ::testing::TestWithParam<PathCase> {
protected:
    // Runs once, before the first case of the suite. The field map is loaded through a static
    // call, not per fixture object, so the cases share it.
    static void SetUpTestSuite() {
        // mkdtemp overwrites the X characters in place, hence a writable array and not a pointer
        // to a literal.
        char dir[] = "/tmp/data_path_test_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        const std::string file = std::string(dir) + "/field_map.txt";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before reload_text opens it.
        std::ofstream(file) << "TOPIC_NUMBER 4 INT\n"
                               "SEQ 10 INT\n"
                               "ISO_CODE 17 STRING\n"
                               "VENDOR_SYMBOL 1010 STRING\n"
                               "MSG_GENESIS 1409 INT64\n"
                               "TOPIC_SECOND 13129 STRING\n";
        MD::MD_FieldMap::reload_text(file);
        // The file goes first, since rmdir removes only an empty directory.
        std::remove(file.c_str());
        rmdir(dir);
    }

    // Builds the path from the server end towards the application: publisher, Workers, Subscriber,
    // then the Collector over the finished list of producers. Callbacks and subscriptions are left
    // to the test body.
    void SetUp() override {
        factories_.socket_factory = std::make_shared<yrd::ZmqSocketAdapterFactory>(1, 1024);
        factories_.poll_factory = std::make_shared<yrd::ZmqPollFactory>();
        factories_.monitor_factory = std::make_shared<yrd::ZmqMonitorFactory>();
        tracker_ = std::make_shared<LatencyTracker>(1, timers_);
        // Recording on, reports far apart: the stages' records run with the data.
        tracker_->enable(3600);

        // The server: no limit and no drop on its queue, so that nothing is lost before the
        // client's Subscriber.
        publisher_ = zmq::socket_t(server_context_, zmq::socket_type::xpub);
        // The options are set before bind because ZeroMQ applies the high-water mark only to later
        // binds and connects.
        publisher_.set(zmq::sockopt::sndhwm, 0);
        publisher_.set(zmq::sockopt::xpub_nodrop, 1);
        // Lets the recv in subscribe give up after five seconds instead of blocking forever.
        publisher_.set(zmq::sockopt::rcvtimeo, 5000);
        // Unsent messages are dropped on close; otherwise ending the context could block on them.
        publisher_.set(zmq::sockopt::linger, 0);
        // The wildcard lets the system pick a free port, which is then read back from the socket.
        publisher_.bind("tcp://127.0.0.1:*");
        const std::string endpoint = publisher_.get(zmq::sockopt::last_endpoint);
        const uint16_t port =
            static_cast<uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));

        dealer_ = factories_.socket_factory->createShared(ZMQ_DEALER);
        const int zero = 0;
        dealer_->setsockopt(ZMQ_LINGER, &zero, sizeof(zero));

        std::vector<boost::uuids::uuid> ids;
        // Pairs each queue with its data source, which is how recovered and live records for the
        // same prefix can be told apart.
        std::vector<SourcedDataQueue> producers;
        for (size_t i = 0; i < GetParam().workers; ++i) {
            ids.push_back(uuids_.generate());
            // Both callbacks do nothing; this test judges a Worker by the data that comes out of
            // it.
            auto worker = std::make_shared<Worker>(
                [](const std::shared_ptr<ServerMessage>&) {},
                [](const std::string&, unsigned, const Error&, const std::string&) {}, ids.back(),
                0, factories_, tracker_, timers_);
            worker->start();
            workers_.push_back(worker);
            producers.emplace_back(worker, QXConsumer::MARKET_DATA);
        }
        recovery_ = std::make_shared<RecoveryProducer>(timers_);
        producers.emplace_back(recovery_, QXConsumer::RECOVERY);

        // Receives the ids of the Workers created above, and the port separately from the host
        // that connect gets below.
        subscriber_ = std::make_shared<Subscriber>([](bool) {}, uuids_.generate(), port, ids, 0,
                                                   false, factories_, tracker_, SocketSettings{});
        subscriber_->start();
        // The Workers are attached before the Subscriber connects to the server, so the later
        // stages are in place when data starts to flow.
        for (const auto& worker : workers_) {
            ASSERT_EQ(worker->connect(dealer_, subscriber_->get_publisher_address()),
                      Error::NoError);
        }
        ASSERT_EQ(subscriber_->connect(dealer_, "tcp://127.0.0.1"), Error::NoError);

        collector_ = std::make_unique<Collector>(producers, tracker_, timers_);
        collector_->start();
    }

    // Takes the path down from the consuming end: the Collector goes before the Subscriber and the
    // queues it reads, and the shared dealer is closed after its users are released.
    void TearDown() override {
        collector_.reset();
        subscriber_.reset();
        workers_.clear();
        recovery_.reset();
        // GoogleTest calls TearDown even when SetUp failed, so the dealer may not exist yet.
        if (dealer_) {
            dealer_->close();
        }
        dealer_.reset();
        // The socket must be closed before server_context_ is destroyed, because ending a context
        // waits for its sockets.
        publisher_.close();
        tracker_.reset();
    }

    // Subscribes the Subscriber to `prefix` and waits until the server has seen it.
    void subscribe(const std::string& prefix) {
        // An XPUB socket discards messages for topics nobody has subscribed to, so publishing
        // before the wait below is over could lose the first ones. Use each prefix once per test:
        // by default XPUB reports only new subscriptions, and a repeat would time out.
        ASSERT_EQ(subscriber_->subscribe(dealer_, prefix), Error::NoError);
        zmq::message_t subscription;
        ASSERT_TRUE(publisher_.recv(subscription)) << "no subscription for " << prefix;
        // A subscription arrives as the byte 1 followed by the prefix.
        EXPECT_EQ(subscription.to_string(), std::string(1, '\x01') + prefix);
    }

    void publish(const std::string& topic, int seq) {
        const uint64_t now =
            static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
        // Three frames in fixed order: topic, header, body.
        zmq::multipart_t message;
        message.addstr(topic);
        message.addstr(live_update_header(now));
        message.addstr(md_bytes(seq));
        ASSERT_TRUE(message.send(publisher_));
    }

    // `into` is registered by address and must outlive the deliveries. The returned descriptor is
    // the one deliver polls in the dispatch_fd case.
    uint64_t add(const std::string& prefix, QXConsumer::DataSource source, Received& into) {
        uint64_t fd = 0;
        const Error e = collector_->register_callback(prefix, record_callback, &into, source, fd);
        // EXPECT and not ASSERT, because ASSERT returns without a value and this function has one
        // to return.
        EXPECT_EQ(e, Error::NoError) << e.description();
        return fd;
    }

    // The application's side: until `total` messages have arrived or the guard runs out.
    void deliver(const std::vector<Received*>& all, const std::vector<uint64_t>& fds,
                 size_t total) {
        const auto deadline = std::chrono::steady_clock::now() + kGuard;
        std::vector<zarn::sys_pollfd> items;
        for (uint64_t fd : fds) {
            items.push_back(zarn::sys_pollfd{fd, zarn::SYS_POLL_READ, 0});
        }
        for (;;) {
            // The sum runs over the registrations together, so a message sent to the wrong one
            // still counts here and is caught by the comparison in the test.
            size_t now = 0;
            for (Received* r : all) {
                std::lock_guard<std::mutex> lock(r->mutex);
                now += r->total;
            }
            // Running out of time is not reported here; the caller's comparison then fails and
            // shows what is missing.
            if (now >= total || std::chrono::steady_clock::now() > deadline) {
                return;
            }
            if (!GetParam().use_dispatch_fd) {
                // The short wait brings the loop back to the deadline check even when nothing
                // arrives.
                EXPECT_EQ(collector_->dispatch(100), Error::NoError);
                continue;
            }
            int ready = 0;
            ASSERT_EQ(zarn::sys_poll(items.data(), static_cast<int>(items.size()), &ready, 100), 0);
            // The ready count is not needed: after a timeout no item has the read flag, and the
            // loop passes over them.
            for (zarn::sys_pollfd& item : items) {
                if ((item.revents & zarn::SYS_POLL_READ) != 0) {
                    EXPECT_EQ(collector_->dispatch_fd(item.socket), Error::NoError);
                }
            }
        }
    }

    // Declared before publisher_ so that it is destroyed after it.
    zmq::context_t server_context_;
    zmq::socket_t publisher_;
    yrd::LockingUuidGenerator uuids_;
    std::shared_ptr<yrd::TimerManager> timers_ = std::make_shared<yrd::TimerManager>();
    ComponentFactories factories_;
    std::shared_ptr<LatencyTracker> tracker_;
    std::shared_ptr<yrd::ISocket> dealer_;
    std::vector<std::shared_ptr<Worker>> workers_;
    std::shared_ptr<RecoveryProducer> recovery_;
    std::shared_ptr<Subscriber> subscriber_;
    std::unique_ptr<Collector> collector_;
};

TEST_P(DataPathTest, EveryMessageReachesItsLongestPrefixInOrder) {
    Received any, seven, seven_ab, recovery_seven_ab;
    // "7|AB|" is registered twice, differing only in data source, so routing has to look at the
    // source as well as the prefix.
    const std::vector<uint64_t> fds = {
        add("", QXConsumer::MARKET_DATA, any),
        add("7|", QXConsumer::MARKET_DATA, seven),
        add("7|AB|", QXConsumer::MARKET_DATA, seven_ab),
        add("7|AB|", QXConsumer::RECOVERY, recovery_seven_ab),
    };
    // These two prefixes cover the topics published below; the registration for "" gets what the
    // longer prefixes leave, here the "8|" topics.
    subscribe("7|");
    subscribe("8|");

    // Topics spread over the Workers by their hash; each goes to one registration.
    const std::vector<std::pair<std::string, Received*>> topics = {
        {"7|AB|GB|VOD", &seven_ab}, {"7|AB|GB|BARC", &seven_ab}, {"7|ABC|US|IBM", &seven},
        {"7|XY|DE|SAP", &seven},    {"8|P|Q|R", &any},           {"8|P|Q|S", &any},
        {"7|AB|FR|ORA", &seven_ab}, {"8|Z|Q|T", &any},
    };
    constexpr int kPerTopic = 250;
    // The topics are interleaved, so each round sends one number on each of them and order can be
    // checked per topic.
    for (int seq = 0; seq < kPerTopic; ++seq) {
        for (const auto& topic : topics) {
            publish(topic.first, seq);
        }
    }
    // Recovered data of the same topics: only the recovery registration may see it, and only
    // for the topics under its prefix.
    constexpr int kRecovered = 40;
    for (int seq = 0; seq < kRecovered; ++seq) {
        recovery_->push("7|AB|GB|VOD", seq);
        // No recovery registration covers this topic, and it must not slip into the market-data
        // one for "7|", whose list would then hold extra numbers.
        recovery_->push("7|ABC|US|IBM", seq);
    }

    // 8 topics times 250 plus 40 recovered makes 2040; the 40 recovered IBM records are left out,
    // as no callback should get them.
    const size_t total = topics.size() * kPerTopic + kRecovered;
    deliver({&any, &seven, &seven_ab, &recovery_seven_ab}, fds, total);

    std::vector<int> numbers(kPerTopic);
    for (int i = 0; i < kPerTopic; ++i) {
        numbers[static_cast<size_t>(i)] = i;
    }
    // Comparing whole lists against 0 to 249 exposes loss, duplicates, wrong order and wrong
    // routing at once.
    std::map<Received*, std::map<std::string, std::vector<int>>> expected;
    for (const auto& topic : topics) {
        expected[topic.second][topic.first] = numbers;
    }
    expected[&recovery_seven_ab]["7|AB|GB|VOD"] =
        std::vector<int>(numbers.begin(), numbers.begin() + kRecovered);
    // Labels for failure messages; the map also lists the four registrations to check.
    const std::map<Received*, std::string> names = {{&any, "''"},
                                                    {&seven, "'7|'"},
                                                    {&seven_ab, "'7|AB|'"},
                                                    {&recovery_seven_ab, "recovery '7|AB|'"}};
    for (const auto& entry : names) {
        Received* r = entry.first;
        std::lock_guard<std::mutex> lock(r->mutex);
        EXPECT_EQ(r->by_topic, expected[r]) << "registration " << entry.second;
        EXPECT_EQ(r->wrong_symbol, 0u) << "registration " << entry.second;
    }
}

// One Worker, several Workers, and several Workers read through the application's own poll loop.
INSTANTIATE_TEST_SUITE_P(Paths, DataPathTest,
                         ::testing::Values(PathCase{1, false}, PathCase{3, false},
                                           PathCase{3, true}),
                         [](const ::testing::TestParamInfo<PathCase>& info) {
                             // Gives names such as "3WorkersDispatchFd". GoogleTest wants unique
                             // names of letters and digits, so the PrintTo text with its comma and
                             // spaces would not do.
                             return std::to_string(info.param.workers) + "Workers" +
                                    (info.param.use_dispatch_fd ? "DispatchFd" : "Dispatch");
                         });

}  // namespace
}  // namespace Quessel
}  // namespace Norvane
