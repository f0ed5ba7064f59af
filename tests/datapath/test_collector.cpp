// The collector between the producers' queues and the application's callbacks: routing by the
// longest prefix per data source, dispatch and dispatch_fd, registration and its errors, and the
// batching rule of the notification queues as the application sees it. The producers are plain
// notification queues that the tests fill.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "QXConsumer.h"
#include "datapath/Collector.h"
#include "datapath/IDataQueue.h"
#include "datapath/NotifyQueue.h"
#include "datapath/QueuedMessage.h"
#include "datapath/SourcedDataQueue.h"
#include "md/MD_FieldMap.h"
#include "md/MD_Message.h"
#include "md/PBFormat.h"
#include "support/Gate.h"
#include "support/LockingLoggingCallback.h"
#include "support/NoDescriptors.h"
#include "yrd/TimerManager.h"
#include "zarn/zarn_Log.h"
#include "zarn/zarn_Logger.h"
#include "zarn/zarn_networking.h"

namespace Norvane {
namespace Quessel {
namespace {

using Source = QXConsumer::DataSource;
using test_support::LockingLoggingCallback;
constexpr unsigned short kSeqField = 10;  // an INT field carrying each test message's number
constexpr auto kGuard = std::chrono::seconds(5);

// A producer as the Workers and channels are to the collector: a notification queue.
class TestProducer : public IDataQueue {
public:
    explicit TestProducer(const std::shared_ptr<yrd::TimerManager>& timers) {
        EXPECT_TRUE(queue_.open(timers));
    }
    uint64_t get_notify_socket() override { return queue_.get_notify_socket(); }
    bool drain(QueuedBatch& out) override {
        // `out` is the storage the collector hands this queue for its next messages.
        {
            std::lock_guard<std::mutex> lock(offered_mutex_);
            offered_.push_back(out.capacity());
        }
        return queue_.drain(out);
    }
    // The capacity of the storage handed to this queue at each drain so far.
    std::vector<size_t> offered() {
        std::lock_guard<std::mutex> lock(offered_mutex_);
        return offered_;
    }
    void push(const std::string& topic, int seq) {
        auto record = std::make_unique<QueuedMessage>();
        record->topic = topic;
        record->message = MD::MD_Message::createFromPB(MD::PB_MSG_T);
        EXPECT_TRUE(record->message->add(kSeqField, seq));
        queue_.push(record);
    }

private:
    NotifyQueue queue_;
    std::mutex offered_mutex_;
    std::vector<size_t> offered_;
};

// What one callback registration received, in order.
struct Received {
    explicit Received(std::string n = "") : name(std::move(n)) {}
    std::string name;
    std::mutex mutex;
    std::vector<std::pair<std::string, int>> messages;  // topic, number
};

void record_callback(const std::string& topic, MD::MD_Message& message, void* closure) {
    auto* received = static_cast<Received*>(closure);
    int seq = -1;
    message.get(kSeqField, seq);
    std::lock_guard<std::mutex> lock(received->mutex);
    received->messages.emplace_back(topic, seq);
}

// 0, 1, ..., count - 1.
std::vector<int> numbers(int count) {
    std::vector<int> out(static_cast<size_t>(count));
    std::iota(out.begin(), out.end(), 0);
    return out;
}

// The message numbers a registration received, in order.
std::vector<int> numbers_of(Received& r) {
    std::lock_guard<std::mutex> lock(r.mutex);
    std::vector<int> out;
    for (const auto& message : r.messages) {
        out.push_back(message.second);
    }
    return out;
}

// What a data callback of the application throws: the library lets it leave dispatch.
struct CallbackFault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A callback that records each message's number and throws at every `every`-th call, after
// running `before_throw` (if any); the message it threw at has been seen. Dispatched on one
// thread at a time.
struct Throwing {
    int every = 0;
    std::function<void()> before_throw;
    int calls = 0;
    std::vector<int> seen;
};

void throwing_callback(const std::string&, MD::MD_Message& message, void* closure) {
    auto* self = static_cast<Throwing*>(closure);
    int seq = -1;
    message.get(kSeqField, seq);
    self->seen.push_back(seq);
    if (++self->calls % self->every == 0) {
        if (self->before_throw) {
            self->before_throw();
        }
        throw CallbackFault("callback fault at message " + std::to_string(seq));
    }
}

size_t count_of(Received& r) {
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.messages.size();
}

bool readable(uint64_t fd, int timeout_ms) {
    int revents = 0;
    return zarn::sys_poll1(fd, zarn::SYS_POLL_READ, &revents, timeout_ms) == 0 &&
           (revents & zarn::SYS_POLL_READ) != 0;
}

// Application threads that dispatch over and over until stopped (at the latest when it goes).
class DispatchingThreads {
public:
    DispatchingThreads(Collector& collector, int count) {
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([this, &collector] {
                while (!stop_.load()) {
                    collector.dispatch(5);
                }
            });
        }
    }
    ~DispatchingThreads() { stop(); }
    DispatchingThreads(const DispatchingThreads&) = delete;
    DispatchingThreads& operator=(const DispatchingThreads&) = delete;

    void stop() {
        stop_ = true;
        for (std::thread& t : threads_) {
            if (t.joinable()) {
                t.join();
            }
        }
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// One producer per data source (plus, where a test asks, one of a source that does not exist)
// and a started collector.
class CollectorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char dir[] = "/tmp/collector_test_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        const std::string file = std::string(dir) + "/field_map.txt";
        std::ofstream(file) << "SEQ 10 INT\n";
        MD::MD_FieldMap::reload_text(file);
        std::remove(file.c_str());
        rmdir(dir);
    }

    void SetUp() override { build({}); }

    void TearDown() override {
        collector_.reset();
        NotifyQueue::message_limit = 100;
        NotifyQueue::time_limit_ms = 10;
    }

    void build(const std::vector<int>& extra_sources, size_t queue_limit = 0) {
        collector_.reset();
        producers_.clear();
        std::vector<SourcedDataQueue> sourced;
        for (int source = 0; source < 3; ++source) {
            producers_.push_back(std::make_shared<TestProducer>(timers_));
            sourced.emplace_back(producers_.back(), static_cast<Source>(source));
        }
        for (int source : extra_sources) {
            producers_.push_back(std::make_shared<TestProducer>(timers_));
            sourced.emplace_back(producers_.back(), static_cast<Source>(source));
        }
        collector_ = std::make_unique<Collector>(sourced, nullptr, timers_, queue_limit);
        collector_->start();
    }

    uint64_t add(const std::string& prefix, Source source, Received& into) {
        return add(prefix, record_callback, &into, source);
    }
    uint64_t add(const std::string& prefix, QXConsumer::DataCallback callback, void* closure,
                 Source source = QXConsumer::MARKET_DATA) {
        uint64_t fd = 0;
        const Error e = collector_->register_callback(prefix, callback, closure, source, fd);
        EXPECT_EQ(e, Error::NoError) << e.description();
        return fd;
    }

    // Dispatches until `total` messages have arrived in `all` (or the guard runs out).
    void dispatch_until(const std::vector<Received*>& all, size_t total) {
        const auto deadline = std::chrono::steady_clock::now() + kGuard;
        for (;;) {
            size_t now = 0;
            for (Received* r : all) {
                now += count_of(*r);
            }
            if (now >= total || std::chrono::steady_clock::now() > deadline) {
                return;
            }
            collector_->dispatch(100);
        }
    }

    std::shared_ptr<yrd::TimerManager> timers_ = std::make_shared<yrd::TimerManager>();
    std::vector<std::shared_ptr<TestProducer>> producers_;
    std::unique_ptr<Collector> collector_;
};

TEST_F(CollectorTest, RoutesToLongestPrefixOfTheProducersSourceInOrder) {
    Received any{"''"}, seven{"'7|'"}, seven_ab{"'7|AB|'"}, recovery_seven{"R '7|'"};
    std::map<std::string, Received*> by_name;
    for (Received* r : {&any, &seven, &seven_ab, &recovery_seven}) {
        by_name[r->name] = r;
    }
    const uint64_t fd_any = add("", QXConsumer::MARKET_DATA, any);
    const uint64_t fd_seven = add("7|", QXConsumer::MARKET_DATA, seven);
    const uint64_t fd_seven_ab = add("7|AB|", QXConsumer::MARKET_DATA, seven_ab);
    const uint64_t fd_recovery = add("7|", QXConsumer::RECOVERY, recovery_seven);

    struct Case {
        Source source;
        std::string topic;
        std::string to;  // name of the registration, or "" for dropped
    };
    const std::vector<Case> cases = {
        {QXConsumer::MARKET_DATA, "7|AB|GB|VOD", "'7|AB|'"},
        {QXConsumer::MARKET_DATA, "7|ABC|GB|VOD", "'7|'"},
        {QXConsumer::MARKET_DATA, "8|X|Y|Z", "''"},
        {QXConsumer::MARKET_DATA, "7", "''"},  // shorter than the prefix '7|'
        {QXConsumer::MARKET_DATA, "", "''"},
        {QXConsumer::RECOVERY, "7|AB|GB|VOD", "R '7|'"},
        {QXConsumer::RECOVERY, "8|AB|GB|VOD", ""},              // nothing matches for RECOVERY
        {QXConsumer::OUT_OF_BAND_SNAPSHOT, "7|AB|GB|VOD", ""},  // nothing registered
    };
    // Several rounds, so that order is checked across batches too.
    constexpr int kRounds = 60;
    std::map<std::string, std::vector<std::pair<std::string, int>>> expected;
    size_t total = 0;
    int seq = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (const Case& c : cases) {
            producers_[static_cast<size_t>(c.source)]->push(c.topic, seq);
            if (!c.to.empty()) {
                expected[c.to].emplace_back(c.topic, seq);
                ++total;
            }
            ++seq;
        }
    }
    dispatch_until({&any, &seven, &seven_ab, &recovery_seven}, total);
    // Everything routed was queued before the last of it: a final pass over every descriptor
    // picks up whatever a wrong route might have left behind.
    for (uint64_t fd : {fd_any, fd_seven, fd_seven_ab, fd_recovery}) {
        EXPECT_EQ(collector_->dispatch_fd(fd), Error::NoError);
    }
    for (const auto& entry : by_name) {
        EXPECT_EQ(entry.second->messages, expected[entry.first]) << "registration " << entry.first;
    }
}

TEST_F(CollectorTest, ProducerOfAnUnknownSourceIsNotRouted) {
    build({3});
    Received any{"''"};
    add("", QXConsumer::MARKET_DATA, any);
    for (Source source : {static_cast<Source>(3), static_cast<Source>(-1)}) {
        SCOPED_TRACE(static_cast<int>(source));
        uint64_t fd = 77;
        Received other;
        const std::string text =
            "Source [" + std::to_string(static_cast<int>(source)) + "] is invalid";
        EXPECT_EQ(collector_->register_callback("", record_callback, &other, source, fd),
                  Error(Error::INVALID, text));
        EXPECT_EQ(collector_->get_notify_socket("", source, fd), Error(Error::INVALID, text));
        EXPECT_EQ(fd, 77u);
    }
    // The producer tagged 3 comes after the three valid ones; its messages go nowhere while the
    // market data behind it still arrives.
    producers_[3]->push("7|AB|GB|VOD", 1);
    producers_[0]->push("7|AB|GB|VOD", 2);
    dispatch_until({&any}, 1);
    producers_[3]->push("7|AB|GB|VOD", 3);
    producers_[0]->push("7|AB|GB|VOD", 4);
    dispatch_until({&any}, 2);
    EXPECT_EQ(any.messages,
              (std::vector<std::pair<std::string, int>>{{"7|AB|GB|VOD", 2}, {"7|AB|GB|VOD", 4}}));
}

// Live data that no registration matches is dropped, and the log says so once per topic, with
// a bound on the lines however many topics come: the topics beyond the first of an interval are
// counted into a later line.
std::mutex log_mutex;
std::vector<std::string> warnings;

void capture_warnings(const zarn::LogRecord* records, size_t count) {
    std::lock_guard<std::mutex> lock(log_mutex);
    for (size_t i = 0; i < count; ++i) {
        if (records[i].level == zarn::ZARN_LOG_WARN) {
            warnings.push_back(records[i].text);
        }
    }
}

std::vector<std::string> unmatched_lines() {
    std::lock_guard<std::mutex> lock(log_mutex);
    std::vector<std::string> out;
    for (const std::string& line : warnings) {
        if (line.find("matched no callback") != std::string::npos ||
            line.find("No callback matches") != std::string::npos) {
            out.push_back(line);
        }
    }
    return out;
}

TEST_F(CollectorTest, TopicsNobodyListensToAreNamedOncePerTopic) {
    {
        std::lock_guard<std::mutex> lock(log_mutex);
        warnings.clear();
    }
    const zarn::Logger::Sink previous = zarn::Logger::set_sink(&capture_warnings);
    Received seven;
    add("7|", QXConsumer::MARKET_DATA, seven);
    int seq = 0;
    // Each round's marker arrives after what was pushed before it.
    auto round = [&](const std::vector<std::string>& unmatched) {
        for (const std::string& topic : unmatched) {
            producers_[0]->push(topic, seq++);
        }
        producers_[0]->push("7|X", seq++);
        dispatch_until({&seven}, count_of(seven) + 1);
    };
    round({"9|A|B|C", "9|A|B|C", "9|A|B|C"});
    EXPECT_EQ(unmatched_lines(),
              std::vector<std::string>{
                  "No callback matches topic 9|A|B|C (data source 0): its messages are dropped"});

    // Neither a later message of that topic nor a change of the registrations names it again.
    Received eight;
    add("8|", QXConsumer::MARKET_DATA, eight);
    round({"9|A|B|C"});
    EXPECT_EQ(unmatched_lines().size(), 1u);

    // A flood of new topics: far fewer lines than topics.
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> many;
    for (int i = 0; i < 300; ++i) {
        many.push_back("9|T" + std::to_string(i));
    }
    round(many);
    round(many);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count();
    // One line per 10 s interval at most, and one more that reports a count by itself.
    EXPECT_LE(unmatched_lines().size(), 1u + 2u + static_cast<size_t>(seconds / 10));
    EXPECT_EQ(count_of(seven), 4u);
    zarn::Logger::set_sink(previous);
}

TEST_F(CollectorTest, DispatchFdDeliversWhatMadeTheDescriptorReadable) {
    Received r;
    const uint64_t fd = add("7|", QXConsumer::MARKET_DATA, r);

    // Nothing waiting: success, no call.
    EXPECT_EQ(collector_->dispatch_fd(fd), Error::NoError);
    EXPECT_EQ(count_of(r), 0u);

    for (int i = 0; i < 3; ++i) {
        producers_[0]->push("7|AB|GB|VOD", i);
    }
    ASSERT_TRUE(readable(fd, 5000));
    size_t delivered = 0;
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (delivered < 3 && std::chrono::steady_clock::now() < deadline) {
        if (readable(fd, 1000)) {
            EXPECT_EQ(collector_->dispatch_fd(fd), Error::NoError);
        }
        delivered = count_of(r);
    }
    EXPECT_EQ(r.messages, (std::vector<std::pair<std::string, int>>{
                              {"7|AB|GB|VOD", 0}, {"7|AB|GB|VOD", 1}, {"7|AB|GB|VOD", 2}}));
    // The wake-up byte was consumed with the batch.
    EXPECT_FALSE(readable(fd, 0));

    const uint64_t unknown = fd + 1000;
    EXPECT_EQ(collector_->dispatch_fd(unknown),
              Error(Error::INVALID,
                    "File descriptor [" + std::to_string(unknown) + "] is invalid for dispatch"));
}

// What dispatch_fd hands out is an ordinary descriptor for the application's own event loop:
// poll(2) and a level-triggered epoll both see it readable while data waits, and neither once a
// dispatch has delivered it. Each round uses one of the two notification rules.
TEST_F(CollectorTest, TheDescriptorServesPollAndEpollAndIsQuietAfterADispatch) {
    NotifyQueue::time_limit_ms = 5;
    Received r;
    const uint64_t fd = add("7|", QXConsumer::MARKET_DATA, r);
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(epoll, 0);
    epoll_event interest{};
    interest.events = EPOLLIN;
    interest.data.u64 = fd;
    ASSERT_EQ(::epoll_ctl(epoll, EPOLL_CTL_ADD, static_cast<int>(fd), &interest), 0);
    const auto epoll_readable = [epoll, fd](int timeout_ms) {
        epoll_event ready{};
        const int n = ::epoll_wait(epoll, &ready, 1, timeout_ms);
        return n == 1 && ready.data.u64 == fd && (ready.events & EPOLLIN) != 0;
    };

    EXPECT_FALSE(readable(fd, 0));
    EXPECT_FALSE(epoll_readable(0));
    int sent = 0;
    for (uint64_t limit : {uint64_t{1}, uint64_t{100}}) {
        SCOPED_TRACE("message limit " + std::to_string(limit));
        NotifyQueue::message_limit = limit;
        for (int i = 0; i < 3; ++i) {
            producers_[0]->push("7|AB|GB|VOD", sent++);
        }
        ASSERT_TRUE(epoll_readable(5000));
        ASSERT_TRUE(readable(fd, 0));
        const auto deadline = std::chrono::steady_clock::now() + kGuard;
        while (count_of(r) < static_cast<size_t>(sent) &&
               std::chrono::steady_clock::now() < deadline) {
            if (epoll_readable(1000)) {
                EXPECT_EQ(collector_->dispatch_fd(fd), Error::NoError);
            }
        }
        ASSERT_EQ(count_of(r), static_cast<size_t>(sent));
        EXPECT_FALSE(epoll_readable(20));
        EXPECT_FALSE(readable(fd, 0));
    }
    ::close(epoll);
}

TEST_F(CollectorTest, DispatchTimesOut) {
    // With nothing registered there is nothing to wait on, yet a dispatch loop run before the
    // first registration must not spin: dispatch waits its time-out and succeeds.
    EXPECT_EQ(collector_->dispatch(0), Error::NoError);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(collector_->dispatch(50), Error::NoError);
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(50));

    // Without a limit it waits for a registration, which it watches from the next dispatch on;
    // should the registration come first, the message makes that wait end.
    Received r;
    std::thread waiting([&] { EXPECT_EQ(collector_->dispatch(-1), Error::NoError); });
    add("7|", QXConsumer::MARKET_DATA, r);
    producers_[0]->push("7|X|Y|Z", 0);
    waiting.join();
    dispatch_until({&r}, 1);

    for (long timeout : {0L, 30L}) {
        EXPECT_EQ(collector_->dispatch(timeout), Error::NoError) << timeout;
    }
    EXPECT_EQ(count_of(r), 1u);

    // A long time-out or an unbounded wait returns as soon as something is delivered.
    for (long timeout : {-1L, static_cast<long>(INT_MAX) + 1, LONG_MAX}) {
        producers_[0]->push("7|X|Y|Z", static_cast<int>(count_of(r)));
        EXPECT_EQ(collector_->dispatch(timeout), Error::NoError) << timeout;
    }
    EXPECT_EQ(count_of(r), 4u);
}

// The poll thread waits on the producers without a time-out: destroying the collector wakes
// it, so the destructor returns at once, with messages having passed or with none.
TEST_F(CollectorTest, DestructionWakesThePollThread) {
    constexpr auto kHangBound = std::chrono::seconds(3);
    for (const bool used : {false, true}) {
        SCOPED_TRACE(used);
        if (!collector_) {
            build({});
        }
        if (used) {
            Received r;
            add("7|", QXConsumer::MARKET_DATA, r);
            producers_[0]->push("7|X", 1);
            dispatch_until({&r}, 1);
            ASSERT_EQ(count_of(r), 1u);
        }
        auto destroyed = std::make_shared<std::promise<void>>();
        std::future<void> done = destroyed->get_future();
        std::thread destroyer([collector = std::move(collector_), destroyed]() mutable {
            collector.reset();
            destroyed->set_value();
        });
        const bool prompt = done.wait_for(kHangBound) == std::future_status::ready;
        if (prompt) {
            destroyer.join();
        } else {
            destroyer.detach();  // a poll thread never woken: nothing can end it
        }
        EXPECT_TRUE(prompt) << "the poll thread was not woken";
    }
}

TEST_F(CollectorTest, RegistrationErrors) {
    Received r;
    uint64_t fd = 0;
    EXPECT_EQ(collector_->register_callback("7|", nullptr, &r, QXConsumer::MARKET_DATA, fd),
              Error(Error::INVALID, "Callback must not be null"));

    const uint64_t fd_market = add("7|", QXConsumer::MARKET_DATA, r);
    EXPECT_EQ(collector_->register_callback("7|", record_callback, &r, QXConsumer::MARKET_DATA, fd),
              Error(Error::INVALID, "Callback for [7|] already registered for source [0]"));
    const uint64_t fd_recovery = add("7|", QXConsumer::RECOVERY, r);
    EXPECT_NE(fd_market, fd_recovery);

    EXPECT_EQ(collector_->get_notify_socket("7|", QXConsumer::MARKET_DATA, fd), Error::NoError);
    EXPECT_EQ(fd, fd_market);
    EXPECT_EQ(collector_->get_notify_socket("7|", QXConsumer::RECOVERY, fd), Error::NoError);
    EXPECT_EQ(fd, fd_recovery);

    add("", QXConsumer::MARKET_DATA, r);
    add("8|", QXConsumer::MARKET_DATA, r);
    EXPECT_EQ(collector_->get_notify_socket("9|", QXConsumer::MARKET_DATA, fd),
              Error(Error::NOT_FOUND,
                    "Callback for [9|] for source [0] not registered, topics known:  7| 8| "));
    EXPECT_EQ(
        collector_->get_notify_socket("9|", QXConsumer::OUT_OF_BAND_SNAPSHOT, fd),
        Error(Error::NOT_FOUND, "Callback for [9|] for source [2] not registered, topics known: "));
}

// A registration that cannot open its socket says so in the log: that line reaches an
// application's logging callback once the collector's mutex is free, so that the callback may take
// a lock of the application's under which another thread asks for a socket.
TEST_F(CollectorTest, ARegistrationsFailureReachesTheLoggingCallbackWithTheCollectorFree) {
#ifdef NVQQX_TEST_SANITIZED
    GTEST_SKIP() << "needs a process without sanitizer runtimes";
#endif
    Received r;
    const uint64_t registered = add("7|", QXConsumer::MARKET_DATA, r);
    const LockingLoggingCallback application;
    LockingLoggingCallback::run(
        [&] {
            uint64_t fd = 0;
            Error refused;
            EXPECT_TRUE(test_support::without_descriptors([&] {
                refused = collector_->register_callback("8|", record_callback, &r,
                                                        QXConsumer::MARKET_DATA, fd);
            }));
            EXPECT_EQ(refused.code(), Error::FILE_DESCRIPTOR_FAILED);
        },
        "Unable to open tcp pipe",
        [&] {
            uint64_t fd = 0;
            EXPECT_EQ(collector_->get_notify_socket("7|", QXConsumer::MARKET_DATA, fd),
                      Error::NoError);
            EXPECT_EQ(fd, registered);
        });
    EXPECT_TRUE(LockingLoggingCallback::triggered());
    EXPECT_EQ(LockingLoggingCallback::gave_up(), std::vector<std::string>{})
        << LockingLoggingCallback::deadlock_text("get_notify_socket");
}

TEST_F(CollectorTest, UnregisterByPrefixAndByDescriptor) {
    Received seven{"'7|'"}, seven_ab{"'7|AB|'"}, eight{"'8|'"};
    add("7|", QXConsumer::MARKET_DATA, seven);
    const uint64_t fd_seven_ab = add("7|AB|", QXConsumer::MARKET_DATA, seven_ab);
    const uint64_t fd_eight = add("8|", QXConsumer::MARKET_DATA, eight);

    // Never registered: refused, and nothing is left behind.
    EXPECT_EQ(collector_->unregister_callback("9|", QXConsumer::MARKET_DATA),
              Error(Error::NOT_FOUND,
                    "Topic prefix [9|]  for source [0] is not associated with a callback"));
    EXPECT_EQ(collector_->unregister_callback("7|", QXConsumer::RECOVERY),
              Error(Error::NOT_FOUND,
                    "Topic prefix [7|]  for source [1] is not associated with a callback"));
    EXPECT_EQ(collector_->unregister_callback("7|", static_cast<Source>(5)),
              Error(Error::NOT_FOUND,
                    "Topic prefix [7|]  for source [5] is not associated with a callback"));
    Received nine;
    const uint64_t fd_nine = add("9|", QXConsumer::MARKET_DATA, nine);
    uint64_t fd = 0;
    EXPECT_EQ(collector_->get_notify_socket("9|", QXConsumer::MARKET_DATA, fd), Error::NoError);
    EXPECT_EQ(fd, fd_nine);

    producers_[0]->push("7|AB|GB|VOD", 1);
    producers_[0]->push("8|X|Y|Z", 2);
    dispatch_until({&seven, &seven_ab, &eight}, 2);

    // By prefix: its topics fall back to the next shorter prefix.
    EXPECT_EQ(collector_->unregister_callback("7|AB|", QXConsumer::MARKET_DATA), Error::NoError);
    EXPECT_EQ(collector_->get_notify_socket("7|AB|", QXConsumer::MARKET_DATA, fd).code(),
              Error::NOT_FOUND);
    EXPECT_EQ(collector_->dispatch_fd(fd_seven_ab).code(), Error::INVALID);
    // By descriptor: its topics are dropped; twice is refused.
    EXPECT_EQ(collector_->unregister_callback(fd_eight), Error::NoError);
    EXPECT_EQ(collector_->unregister_callback(fd_eight),
              Error(Error::NOT_FOUND, "File descriptor [" + std::to_string(fd_eight) +
                                          "] is not associated with a callback"));
    EXPECT_EQ(collector_->unregister_callback("8|", QXConsumer::MARKET_DATA).code(),
              Error::NOT_FOUND);

    producers_[0]->push("8|X|Y|Z", 3);
    producers_[0]->push("7|AB|GB|VOD", 4);
    dispatch_until({&seven, &seven_ab, &eight}, 3);
    EXPECT_EQ(seven.messages, (std::vector<std::pair<std::string, int>>{{"7|AB|GB|VOD", 4}}));
    EXPECT_EQ(seven_ab.messages, (std::vector<std::pair<std::string, int>>{{"7|AB|GB|VOD", 1}}));
    EXPECT_EQ(eight.messages, (std::vector<std::pair<std::string, int>>{{"8|X|Y|Z", 2}}));

    // The prefix can be registered again afterwards.
    Received again;
    add("8|", QXConsumer::MARKET_DATA, again);
    producers_[0]->push("8|X|Y|Z", 5);
    dispatch_until({&again}, 1);
    EXPECT_EQ(again.messages, (std::vector<std::pair<std::string, int>>{{"8|X|Y|Z", 5}}));
}

// Routes already taken are not kept past a change of the registrations: a longer prefix
// registered later takes its topics from the next message on, and a topic nobody listened to is
// delivered once somebody registers for it.
TEST_F(CollectorTest, RegistrationMadeLaterTakesTopicsAlreadyRouted) {
    Received seven{"'7|'"}, seven_ab{"'7|AB|'"}, nine{"'9|'"};
    add("7|", QXConsumer::MARKET_DATA, seven);
    // Queued first, so that it has been dropped once the other one has arrived.
    producers_[0]->push("9|X|Y|Z", 2);  // nobody listens yet: dropped
    producers_[0]->push("7|AB|GB|VOD", 1);
    dispatch_until({&seven}, 1);

    add("7|AB|", QXConsumer::MARKET_DATA, seven_ab);
    add("9|", QXConsumer::MARKET_DATA, nine);
    producers_[0]->push("7|AB|GB|VOD", 3);
    producers_[0]->push("9|X|Y|Z", 4);
    producers_[0]->push("7|ABC|GB|VOD", 5);
    dispatch_until({&seven, &seven_ab, &nine}, 4);
    using Got = std::vector<std::pair<std::string, int>>;
    EXPECT_EQ(seven.messages, (Got{{"7|AB|GB|VOD", 1}, {"7|ABC|GB|VOD", 5}}));
    EXPECT_EQ(seven_ab.messages, (Got{{"7|AB|GB|VOD", 3}}));
    EXPECT_EQ(nine.messages, (Got{{"9|X|Y|Z", 4}}));
}

// A callback may use the collector: here it removes its own registration in the middle of a
// batch. The call that removed it finishes; nothing after it is delivered, the rest of its batch
// included.
struct SelfRemoving {
    Collector* collector = nullptr;
    uint64_t fd = 0;
    std::vector<int> seen;
    Error result;
};

void self_removing_callback(const std::string&, MD::MD_Message& message, void* closure) {
    auto* self = static_cast<SelfRemoving*>(closure);
    int seq = -1;
    message.get(kSeqField, seq);
    self->seen.push_back(seq);
    if (self->seen.size() == 1) {
        self->result = self->collector->unregister_callback(self->fd);
    }
}

TEST_F(CollectorTest, CallbackRemovesItsOwnRegistration) {
    NotifyQueue::message_limit = 3;
    NotifyQueue::time_limit_ms = 60000;
    SelfRemoving self;
    self.collector = collector_.get();
    self.fd = add("7|", self_removing_callback, &self);
    Received rest;
    add("", QXConsumer::MARKET_DATA, rest);
    for (int i = 0; i < 3; ++i) {
        producers_[0]->push("7|AB|GB|VOD", i);
    }
    ASSERT_TRUE(readable(self.fd, 5000));
    EXPECT_EQ(collector_->dispatch_fd(self.fd), Error::NoError);
    EXPECT_EQ(self.result, Error::NoError);
    EXPECT_EQ(self.seen, (std::vector<int>{0}));

    NotifyQueue::message_limit = 1;
    producers_[0]->push("7|AB|GB|VOD", 3);
    dispatch_until({&rest}, 1);
    EXPECT_EQ(rest.messages, (std::vector<std::pair<std::string, int>>{{"7|AB|GB|VOD", 3}}));
    EXPECT_EQ(self.seen.size(), 1u);
}

// A callback that counts the calls that began after its registration was removed: by then an
// application may have freed its closure. On its first call it runs `first_call`, if any.
struct Watched {
    std::function<void()> first_call;
    std::atomic<bool> unregistered{false};
    std::atomic<int> calls{0};
    std::atomic<int> calls_after{0};
};

void watched_callback(const std::string&, MD::MD_Message&, void* closure) {
    auto* self = static_cast<Watched*>(closure);
    if (self->unregistered.load()) {
        ++self->calls_after;
    }
    if (self->calls++ == 0 && self->first_call) {
        self->first_call();
    }
}

// On one thread, callback 1 removes callback 2 while both have messages waiting: after
// unregister_callback returns, callback 2 never runs again, neither in the dispatch that is
// serving both nor in an outer call of its own on the same thread (which finishes its current
// message only).
TEST_F(CollectorTest, ACallbackRemovedByAnotherNeverRunsAgain) {
    NotifyQueue::message_limit = 1;
    NotifyQueue::time_limit_ms = 60000;
    struct Case {
        const char* name;
        bool by_prefix;
        bool nested;  // callback 2 is running (dispatching callback 1) when it is removed
    };
    for (const Case& c : {Case{"by descriptor", false, false}, Case{"by prefix", true, false},
                          Case{"by descriptor, from inside callback 2", false, true}}) {
        SCOPED_TRACE(c.name);
        build({});
        Watched one, two;
        const uint64_t fd_one = add("1|", watched_callback, &one);
        const uint64_t fd_two = add("2|", watched_callback, &two);
        Error removed(Error::UNKNOWN_REQUEST, "not called");
        one.first_call = [&] {
            removed = c.by_prefix ? collector_->unregister_callback("2|", QXConsumer::MARKET_DATA)
                                  : collector_->unregister_callback(fd_two);
            two.unregistered = true;
        };
        if (c.nested) {
            two.first_call = [&] { collector_->dispatch_fd(fd_one); };
        }
        for (int i = 0; i < 3; ++i) {
            producers_[0]->push("1|X", i);
            producers_[0]->push("2|X", i);
        }
        ASSERT_TRUE(readable(fd_one, 5000));
        ASSERT_TRUE(readable(fd_two, 5000));
        if (c.nested) {
            EXPECT_EQ(collector_->dispatch_fd(fd_two), Error::NoError);
            EXPECT_EQ(two.calls.load(), 1);
        } else {
            // The poll set serves in registration order: callback 1 first.
            EXPECT_EQ(collector_->dispatch(0), Error::NoError);
            EXPECT_EQ(two.calls.load(), 0);
        }
        EXPECT_EQ(removed, Error::NoError);
        // Whatever comes later for its topics finds nobody: once callback 1 has its message,
        // the one routed before it has gone wherever it went.
        producers_[0]->push("2|X", 3);
        producers_[0]->push("1|X", 3);
        const auto deadline = std::chrono::steady_clock::now() + kGuard;
        while (one.calls.load() < 4 && std::chrono::steady_clock::now() < deadline) {
            collector_->dispatch(100);
        }
        EXPECT_EQ(one.calls.load(), 4);
        EXPECT_EQ(two.calls_after.load(), 0);
    }
}

// Removed from another thread while its callback runs: unregister_callback returns only once
// that call has returned, so the application may free the closure as soon as it returns.
TEST_F(CollectorTest, UnregisterWaitsForTheCallRunningOnAnotherThread) {
    NotifyQueue::message_limit = 1;
    Watched watched;
    test_support::Gate entered, leave;
    std::atomic<bool> returned{false};
    watched.first_call = [&] {
        entered.open();
        leave.wait();
        returned = true;
    };
    const uint64_t fd = add("7|", watched_callback, &watched);
    producers_[0]->push("7|X", 0);
    producers_[0]->push("7|X", 1);
    ASSERT_TRUE(readable(fd, 5000));
    std::thread dispatcher([&] { collector_->dispatch_fd(fd); });
    ASSERT_TRUE(entered.wait());

    std::promise<bool> outcome;
    std::future<bool> call_had_returned = outcome.get_future();
    std::thread remover([&] {
        const Error e = collector_->unregister_callback(fd);
        EXPECT_EQ(e, Error::NoError);
        outcome.set_value(returned.load());
        watched.unregistered = true;
    });
    // Released while the remover waits, or after it returned too early (which is the fault).
    call_had_returned.wait_for(std::chrono::milliseconds(200));
    leave.open();
    remover.join();
    dispatcher.join();
    EXPECT_TRUE(call_had_returned.get()) << "unregister_callback returned while its callback ran";
    EXPECT_EQ(watched.calls_after.load(), 0);
    EXPECT_EQ(watched.calls.load(), 1);
}

// A prefix registered again starts with a queue of its own: with several dispatchers and the
// prefix removed and registered again over and over, one callback and closure, its messages keep
// their order and never overlap.
struct InOrder {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> backwards{0};
    std::atomic<int> calls{0};
    int last = -1;  // touched by one call at a time, unless overlaps counts otherwise
};

void in_order_callback(const std::string&, MD::MD_Message& message, void* closure) {
    auto* self = static_cast<InOrder*>(closure);
    if (self->inside.fetch_add(1) != 0) {
        ++self->overlaps;
    }
    int seq = -1;
    message.get(kSeqField, seq);
    if (self->overlaps.load() == 0) {
        if (seq <= self->last) {
            ++self->backwards;
        }
        self->last = seq;
    }
    ++self->calls;
    std::this_thread::yield();
    self->inside.fetch_sub(1);
}

TEST_F(CollectorTest, APrefixRegisteredAgainNeverSeesTheOldRegistrationsMessages) {
    NotifyQueue::message_limit = 1;
    InOrder seen;
    DispatchingThreads dispatchers(*collector_, 4);
    constexpr int kRounds = 300;
    constexpr int kPerRound = 10;
    int seq = 0;
    for (int round = 0; round < kRounds; ++round) {
        add("7|", in_order_callback, &seen);
        const int before = seen.calls.load();
        for (int i = 0; i < kPerRound; ++i) {
            producers_[0]->push("7|X", seq++);
        }
        // Let some of them through before the registration goes.
        const auto deadline = std::chrono::steady_clock::now() + kGuard;
        while (seen.calls.load() == before && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        ASSERT_EQ(collector_->unregister_callback("7|", QXConsumer::MARKET_DATA), Error::NoError);
    }
    dispatchers.stop();
    EXPECT_EQ(seen.overlaps.load(), 0);
    EXPECT_EQ(seen.backwards.load(), 0);
    EXPECT_GT(seen.calls.load(), 0);
}

// Unregistering from inside a data callback never waits for ever: two callbacks running on two
// threads at once remove each other, and both calls return.
TEST_F(CollectorTest, CallbacksOnTwoThreadsRemovingEachOtherBothReturn) {
    NotifyQueue::message_limit = 1;
    Watched a, b;
    const uint64_t fd_a = add("A|", watched_callback, &a);
    const uint64_t fd_b = add("B|", watched_callback, &b);
    // Each waits until the other is inside its callback too, then removes it.
    std::atomic<int> inside{0};
    auto meet_then_remove = [&](uint64_t other) {
        ++inside;
        const auto deadline = std::chrono::steady_clock::now() + kGuard;
        while (inside.load() < 2 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        EXPECT_EQ(collector_->unregister_callback(other), Error::NoError);
    };
    a.first_call = [&] { meet_then_remove(fd_b); };
    b.first_call = [&] { meet_then_remove(fd_a); };
    producers_[0]->push("A|X", 0);
    producers_[0]->push("B|X", 0);
    ASSERT_TRUE(readable(fd_a, 5000));
    ASSERT_TRUE(readable(fd_b, 5000));
    auto serve = [this](uint64_t fd) {
        return std::async(std::launch::async, [this, fd] { return collector_->dispatch_fd(fd); });
    };
    std::future<Error> served_a = serve(fd_a);
    std::future<Error> served_b = serve(fd_b);
    constexpr auto kHangBound = std::chrono::seconds(10);
    const bool both = served_a.wait_for(kHangBound) == std::future_status::ready &&
                      served_b.wait_for(kHangBound) == std::future_status::ready;
    ASSERT_TRUE(both) << "two callbacks removing each other wait for ever";
    EXPECT_EQ(served_a.get(), Error::NoError);
    EXPECT_EQ(served_b.get(), Error::NoError);
    EXPECT_EQ(a.calls.load(), 1);
    EXPECT_EQ(b.calls.load(), 1);
}

// Stopping ends every dispatch that is waiting, whatever it waits on, and any dispatch made later
// returns at once.
TEST_F(CollectorTest, StopEndsEveryWaitingDispatch) {
    constexpr auto kHangBound = std::chrono::seconds(3);
    struct Case {
        const char* name;
        bool registered;  // a registration with nothing queued
        bool busy;        // its only readable queue is being drained by another thread
    };
    for (const Case& c : {Case{"a registration with nothing queued", true, false},
                          Case{"nothing registered", false, false},
                          Case{"a queue another thread is draining", true, true}}) {
        SCOPED_TRACE(c.name);
        build({});
        NotifyQueue::message_limit = 1;
        Watched watched;
        test_support::Gate entered, leave;
        uint64_t fd = 0;
        if (c.registered) {
            fd = add("9|", watched_callback, &watched);
        }
        std::thread draining;
        if (c.busy) {
            watched.first_call = [&] {
                entered.open();
                leave.wait();
            };
            producers_[0]->push("9|X", 0);
            ASSERT_TRUE(readable(fd, 5000));
            draining = std::thread([&] { collector_->dispatch_fd(fd); });
            ASSERT_TRUE(entered.wait());
            producers_[0]->push("9|X", 1);  // readable again while the first batch runs
            ASSERT_TRUE(readable(fd, 5000));
        }
        std::future<Error> waiting =
            std::async(std::launch::async, [this] { return collector_->dispatch(-1); });
        collector_->stop();
        const bool prompt = waiting.wait_for(kHangBound) == std::future_status::ready;
        EXPECT_TRUE(prompt) << "a dispatch kept waiting after the stop";
        if (!prompt && c.registered) {
            ::shutdown(static_cast<int>(fd), SHUT_RD);  // readable now: let it go
        }
        leave.open();
        EXPECT_EQ(waiting.get(), Error::NoError);
        if (draining.joinable()) {
            draining.join();
        }
        // Later dispatches return at once too.
        std::future<Error> later =
            std::async(std::launch::async, [this] { return collector_->dispatch(-1); });
        const bool later_prompt = later.wait_for(kHangBound) == std::future_status::ready;
        EXPECT_TRUE(later_prompt) << "a dispatch after the stop waited";
        if (!later_prompt && c.registered) {
            ::shutdown(static_cast<int>(fd), SHUT_RD);
        }
        EXPECT_EQ(later.get(), Error::NoError);
        EXPECT_EQ(watched.calls.load(), c.busy ? 1 : 0);
    }
}

// The application is woken once per batch: at the 100th message, or 10 ms after the first.
TEST_F(CollectorTest, ApplicationIsWokenAtTheMessageLimitOrAfterTheTimeLimit) {
    // A time limit nobody waits for: only the message count wakes anyone.
    NotifyQueue::time_limit_ms = 60000;
    Received r;
    const uint64_t fd = add("7|", QXConsumer::MARKET_DATA, r);
    for (int i = 0; i < 99; ++i) {
        producers_[0]->push("7|AB|GB|VOD", i);
    }
    EXPECT_EQ(collector_->dispatch(50), Error::NoError);
    EXPECT_FALSE(readable(fd, 0));
    EXPECT_EQ(count_of(r), 0u);

    producers_[0]->push("7|AB|GB|VOD", 99);
    ASSERT_TRUE(readable(fd, 5000));
    EXPECT_EQ(collector_->dispatch_fd(fd), Error::NoError);
    ASSERT_EQ(count_of(r), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(r.messages[static_cast<size_t>(i)].second, i);
    }

    // 50 more stay in the queues: nothing wakes the application for them.
    for (int i = 100; i < 150; ++i) {
        producers_[0]->push("7|AB|GB|VOD", i);
    }
    EXPECT_EQ(collector_->dispatch(50), Error::NoError);
    EXPECT_EQ(count_of(r), 100u);

    // A lower limit applies from the next push on: the 50 come along with it.
    NotifyQueue::time_limit_ms = 10;
    NotifyQueue::message_limit = 1;
    producers_[0]->push("7|AB|GB|VOD", 150);
    dispatch_until({&r}, 151);
    ASSERT_EQ(count_of(r), 151u);

    // With the default time limit a single message into quiet queues wakes the application by
    // itself; the count cannot be what wakes anyone now.
    NotifyQueue::message_limit = 1000;
    producers_[0]->push("7|AB|GB|VOD", 151);
    dispatch_until({&r}, 152);
    ASSERT_EQ(count_of(r), 152u);
    for (int i = 0; i < 152; ++i) {
        EXPECT_EQ(r.messages[static_cast<size_t>(i)].second, i);
    }
}

// Producers that take turns, one with bursts and one with single messages, as Workers with
// topics of different rates do: each producer's queue gets back, at every drain, storage that
// holds its own bursts, so that a burst allocates nothing once the first has passed.
TEST_F(CollectorTest, EachProducersQueueKeepsStorageForItsOwnBursts) {
    // Each burst goes to the collector in one drain: only the time limit wakes it.
    NotifyQueue::message_limit = 1000;
    NotifyQueue::time_limit_ms = 100;
    build({QXConsumer::MARKET_DATA});
    Received r;
    add("7|", QXConsumer::MARKET_DATA, r);
    constexpr size_t kBurst = 500;
    constexpr int kRounds = 5;
    TestProducer& bursts = *producers_[0];
    TestProducer& singles = *producers_[3];
    size_t sent = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (size_t i = 0; i < kBurst; ++i) {
            bursts.push("7|AB|GB|VOD", static_cast<int>(sent++));
        }
        dispatch_until({&r}, sent);
        ASSERT_EQ(count_of(r), sent);
        singles.push("7|AB|GB|BT", static_cast<int>(sent++));
        dispatch_until({&r}, sent);
        ASSERT_EQ(count_of(r), sent);
    }
    const std::vector<size_t> offered = bursts.offered();
    ASSERT_GE(offered.size(), static_cast<size_t>(kRounds));
    // The first drain hands over storage that has held nothing yet; every later one, the
    // storage the previous burst left.
    for (size_t drain = 1; drain < offered.size(); ++drain) {
        EXPECT_GE(offered[drain], kBurst) << "drain " << drain;
    }
}

// Registrations come and go while another thread dispatches and messages flow; a stable
// registration loses nothing. Meant for the thread sanitizer as much as for the result.
TEST_F(CollectorTest, RegistrationsChangeWhileAnotherThreadDispatches) {
    Received stable;
    add("7|", QXConsumer::MARKET_DATA, stable);
    std::atomic<bool> stop{false};
    std::thread dispatcher([&] {
        while (!stop.load()) {
            collector_->dispatch(5);
        }
    });
    constexpr int kMessages = 400;
    constexpr int kRounds = 100;
    // One closure per round's registration.
    std::vector<Received> passing(kRounds);
    int sent = 0;
    for (int round = 0; round < kRounds; ++round) {
        const std::string prefix = "8|" + std::to_string(round) + "|";
        const uint64_t fd =
            add(prefix, QXConsumer::MARKET_DATA, passing[static_cast<size_t>(round)]);
        for (int i = 0; i < kMessages / kRounds; ++i) {
            producers_[0]->push("7|AB|GB|VOD", sent++);
        }
        producers_[0]->push(prefix + "X", 0);
        if (round % 2 == 0) {
            EXPECT_EQ(collector_->unregister_callback(fd), Error::NoError);
        } else {
            EXPECT_EQ(collector_->unregister_callback(prefix, QXConsumer::MARKET_DATA),
                      Error::NoError);
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (count_of(stable) < static_cast<size_t>(kMessages) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop = true;
    dispatcher.join();
    ASSERT_EQ(count_of(stable), static_cast<size_t>(kMessages));
    for (int i = 0; i < kMessages; ++i) {
        EXPECT_EQ(stable.messages[static_cast<size_t>(i)].second, i);
    }
}

// Several application threads dispatching at once: a callback's queue is drained by one thread
// at a time, so each callback runs on one thread at a time and sees every topic in order; the
// other dispatchers pass over a queue that is being drained.
struct Serialised {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::mutex mutex;
    std::map<std::string, std::vector<int>> by_topic;
};

void serialised_callback(const std::string& topic, MD::MD_Message& message, void* closure) {
    auto* self = static_cast<Serialised*>(closure);
    if (self->inside.fetch_add(1) != 0) {
        ++self->overlaps;
    }
    int seq = -1;
    message.get(kSeqField, seq);
    {
        std::lock_guard<std::mutex> lock(self->mutex);
        self->by_topic[topic].push_back(seq);
    }
    std::this_thread::yield();  // long enough for another dispatcher to come by
    self->inside.fetch_sub(1);
}

TEST_F(CollectorTest, ConcurrentDispatchersRunEachCallbackOnOneThreadInOrder) {
    NotifyQueue::message_limit = 1;  // many small batches: many chances to meet
    Serialised seven, eight;
    add("7|", serialised_callback, &seven);
    add("8|", serialised_callback, &eight);
    constexpr int kTopics = 20;
    constexpr int kPerTopic = 500;
    auto delivered = [&] {
        size_t count = 0;
        for (Serialised* s : {&seven, &eight}) {
            std::lock_guard<std::mutex> lock(s->mutex);
            for (const auto& topic : s->by_topic) {
                count += topic.second.size();
            }
        }
        return count;
    };
    DispatchingThreads dispatchers(*collector_, 4);
    for (int seq = 0; seq < kPerTopic; ++seq) {
        for (int topic = 0; topic < kTopics; ++topic) {
            producers_[0]->push(std::to_string(7 + topic % 2) + "|T" + std::to_string(topic), seq);
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (delivered() < static_cast<size_t>(kTopics * kPerTopic) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    dispatchers.stop();
    for (Serialised* s : {&seven, &eight}) {
        EXPECT_EQ(s->overlaps.load(), 0);
        ASSERT_EQ(s->by_topic.size(), static_cast<size_t>(kTopics / 2));
        for (const auto& topic : s->by_topic) {
            const std::vector<int>& seqs = topic.second;
            ASSERT_EQ(seqs.size(), static_cast<size_t>(kPerTopic)) << topic.first;
            for (size_t i = 0; i < seqs.size(); ++i) {
                ASSERT_EQ(seqs[i], static_cast<int>(i)) << topic.first << " message " << i;
            }
        }
    }
}

// Application threads that share one edge-triggered epoll set (no EPOLLONESHOT) over the
// registrations' descriptors and call dispatch_fd for each event, as an application's own event
// loop on several threads would.
class EdgeTriggeredThreads {
public:
    EdgeTriggeredThreads(Collector& collector, const std::vector<uint64_t>& fds)
        : collector_(collector), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
        EXPECT_GE(epoll_, 0);
        for (uint64_t fd : fds) {
            epoll_event interest{};
            interest.events = EPOLLIN | EPOLLET;
            interest.data.u64 = fd;
            EXPECT_EQ(::epoll_ctl(epoll_, EPOLL_CTL_ADD, static_cast<int>(fd), &interest), 0);
        }
    }
    ~EdgeTriggeredThreads() {
        stop();
        ::close(epoll_);
    }
    EdgeTriggeredThreads(const EdgeTriggeredThreads&) = delete;
    EdgeTriggeredThreads& operator=(const EdgeTriggeredThreads&) = delete;

    void start(int count) {
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([this] {
                while (!stop_.load()) {
                    serve_once(20);
                }
            });
        }
    }
    void stop() {
        stop_ = true;
        for (std::thread& t : threads_) {
            if (t.joinable()) {
                t.join();
            }
        }
    }
    // One wait of the shared set, then dispatch_fd for each descriptor it names.
    void serve_once(int timeout_ms) {
        epoll_event ready[8];
        const int n = ::epoll_wait(epoll_, ready, 8, timeout_ms);
        for (int i = 0; i < n; ++i) {
            // An application's loop catches what its callback throws around each call, so
            // that the other events of the wait are still served.
            try {
                EXPECT_EQ(collector_.dispatch_fd(ready[i].data.u64), Error::NoError);
            } catch (const CallbackFault&) {
                ++thrown_;
            }
            ++served_;
        }
    }
    // dispatch_fd calls that have returned, or ended by the callback's exception.
    uint64_t served() const { return served_.load(); }
    uint64_t thrown() const { return thrown_.load(); }

private:
    Collector& collector_;
    const int epoll_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> served_{0};
    std::atomic<uint64_t> thrown_{0};
    std::vector<std::thread> threads_;
};

template <typename Condition>
bool eventually(Condition done, std::chrono::seconds guard = kGuard) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A thread that finds a queue being drained (by another thread, or by itself in a callback that
// serves the set again) passes it over, and so takes the edge of its wake-up without reading the
// byte. Once the drain ends, a queue that still holds messages must raise a new edge: otherwise
// the set never names it again, and what it holds waits for ever. So too when the drain ends by
// the callback's exception, with a message of its batch behind the one it threw at.
TEST_F(CollectorTest, AQueuePassedOverUnderASharedEdgeTriggeredSetIsSignalledAgain) {
    struct Case {
        const char* name;
        int threads;
        uint64_t limit;
        bool nested;  // the draining callback itself serves the set and passes its own queue
        bool throws;  // the draining callback throws once it is let go
    };
    for (const Case& c : {Case{"2 threads, limit 1", 2, 1, false, false},
                          Case{"3 threads, limit 100", 3, 100, false, false},
                          Case{"4 threads, limit 1", 4, 1, false, false},
                          Case{"2 threads, limit 100", 2, 100, false, false},
                          Case{"1 thread, nested, limit 1", 1, 1, true, false},
                          Case{"1 thread, nested, limit 100", 1, 100, true, false},
                          Case{"2 threads, limit 1, throws", 2, 1, false, true},
                          Case{"3 threads, limit 100, throws", 3, 100, false, true},
                          Case{"1 thread, nested, limit 100, throws", 1, 100, true, true}}) {
        SCOPED_TRACE(c.name);
        build({});
        NotifyQueue::message_limit = c.limit;
        Watched watched;
        const uint64_t fd = add("7|", watched_callback, &watched);
        EdgeTriggeredThreads set(*collector_, {fd});
        test_support::Gate entered, leave;
        bool passed = false;  // set by the test, or by the callback when nested
        watched.first_call = [&] {
            const uint64_t before = set.served();
            producers_[0]->push("7|X", 1);  // wakes the set while this call drains the queue
            if (c.nested) {
                passed = eventually([&] {
                    set.serve_once(20);
                    return set.served() > before;
                });
            } else {
                entered.open();
                leave.wait();
            }
            if (c.throws) {
                throw CallbackFault("first call");
            }
        };
        set.start(c.threads);
        producers_[0]->push("7|X", 0);
        if (c.throws) {
            producers_[0]->push("7|X", 2);  // in the throwing call's batch, unless it comes late
        }
        const int expected = c.throws ? 3 : 2;
        if (!c.nested) {
            ASSERT_TRUE(entered.wait());
            // Another thread takes the edge of message 1 and passes the queue over.
            passed = eventually([&] { return set.served() > 0; });
        }
        leave.open();
        const bool delivered = eventually([&] { return watched.calls.load() == expected; });
        set.stop();
        EXPECT_TRUE(passed) << "no dispatch_fd passed the queue over while it was drained";
        EXPECT_TRUE(delivered) << "a message was lost, or waits with no new edge: "
                               << watched.calls.load() << " calls";
        EXPECT_EQ(set.thrown(), c.throws ? 1u : 0u);
        EXPECT_EQ(collector_->dispatch_fd(fd), Error::NoError);
        EXPECT_EQ(watched.calls.load(), expected);
    }
}

// Six registrations fed at once, served only by threads that share an edge-triggered set: every
// message reaches its callback, in order, without a dispatch of the test's own.
struct Sequence {
    std::atomic<int> next{0};
    std::atomic<int> out_of_order{0};
};

void sequence_callback(const std::string&, MD::MD_Message& message, void* closure) {
    auto* self = static_cast<Sequence*>(closure);
    int seq = -1;
    message.get(kSeqField, seq);
    if (seq != self->next.load()) {
        ++self->out_of_order;
    }
    self->next = seq + 1;
    std::this_thread::yield();  // long enough for the next wake-up to find the queue drained
}

TEST_F(CollectorTest, ASharedEdgeTriggeredSetLeavesNoQueueWaiting) {
    constexpr int kRegistrations = 6;
    constexpr int kPerRegistration = 2000;
    struct Case {
        int threads;
        uint64_t limit;
    };
    for (const Case& c : {Case{2, 1}, Case{4, 1}, Case{2, 100}, Case{3, 100}}) {
        SCOPED_TRACE(std::to_string(c.threads) + " threads, limit " + std::to_string(c.limit));
        build({});
        NotifyQueue::message_limit = c.limit;
        std::vector<Sequence> seen(kRegistrations);
        std::vector<uint64_t> fds;
        for (int r = 0; r < kRegistrations; ++r) {
            fds.push_back(add(std::to_string(r) + "|", sequence_callback, &seen[r]));
        }
        EdgeTriggeredThreads set(*collector_, fds);
        set.start(c.threads);
        for (int seq = 0; seq < kPerRegistration; ++seq) {
            for (int r = 0; r < kRegistrations; ++r) {
                producers_[0]->push(std::to_string(r) + "|X", seq);
            }
            if (seq % 20 == 0) {
                std::this_thread::yield();  // spreads the feed out a little
            }
        }
        const bool all = eventually(
            [&] {
                for (const Sequence& s : seen) {
                    if (s.next.load() != kPerRegistration) {
                        return false;
                    }
                }
                return true;
            },
            std::chrono::seconds(20));
        set.stop();
        std::string counts;
        for (const Sequence& s : seen) {
            counts += " " + std::to_string(s.next.load());
        }
        EXPECT_TRUE(all) << "messages delivered per registration:" << counts;
        for (int r = 0; r < kRegistrations; ++r) {
            EXPECT_EQ(seen[r].out_of_order.load(), 0) << "registration " << r;
        }
    }
}

// An edge-triggered epoll set of the application's own that watches the descriptors, each event
// carrying its descriptor; -1, with a failure added, when it cannot be made.
int edge_triggered_set(std::initializer_list<uint64_t> fds) {
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) {
        ADD_FAILURE() << "epoll_create1: " << std::strerror(errno);
        return -1;
    }
    for (uint64_t fd : fds) {
        epoll_event interest{};
        interest.events = EPOLLIN | EPOLLET;
        interest.data.u64 = fd;
        if (::epoll_ctl(epoll, EPOLL_CTL_ADD, static_cast<int>(fd), &interest) != 0) {
            ADD_FAILURE() << "epoll_ctl " << fd << ": " << std::strerror(errno);
            ::close(epoll);
            return -1;
        }
    }
    return epoll;
}

// A data callback's exception leaves dispatch and dispatch_fd, but what its batch held behind the
// message it threw at stays queued for the next dispatch: over a feed of a few thousand messages,
// with a throw at every 50th (or at every message), each message reaches the callback once and in
// order, and so does every message of a registration served by the same dispatches. Served by
// dispatch, and by dispatch_fd under an edge-triggered set (a wait names both descriptors at
// times).
TEST_F(CollectorTest, ACallbackThatThrowsLosesNothingOfItsBatch) {
    constexpr int kMessages = 3000;
    struct Case {
        const char* name;
        bool edge_triggered;  // dispatch_fd for each event of the set, else dispatch
        uint64_t limit;
        int every;  // the callback throws at every `every`-th message
    };
    for (const Case& c :
         {Case{"dispatch, limit 100", false, 100, 50}, Case{"dispatch, limit 1", false, 1, 50},
          Case{"edge-triggered dispatch_fd, limit 100", true, 100, 50},
          Case{"edge-triggered dispatch_fd, limit 1", true, 1, 50},
          Case{"dispatch, limit 100, throws at every message", false, 100, 1},
          Case{"edge-triggered dispatch_fd, limit 100, throws at every message", true, 100, 1}}) {
        SCOPED_TRACE(c.name);
        build({});
        NotifyQueue::message_limit = c.limit;
        Throwing seven;
        seven.every = c.every;
        Received eight;
        // The throwing registration comes first in the order dispatch serves them.
        const uint64_t fd_seven = add("7|", throwing_callback, &seven);
        const uint64_t fd_eight = add("8|", QXConsumer::MARKET_DATA, eight);
        const int epoll = edge_triggered_set({fd_seven, fd_eight});
        ASSERT_GE(epoll, 0);
        // Fed while the test dispatches, so that messages arrive behind a batch being served.
        std::thread feeder([&] {
            for (int seq = 0; seq < kMessages; ++seq) {
                producers_[0]->push("7|X", seq);
                producers_[0]->push("8|X", seq);
                if (seq % 10 == 0) {
                    std::this_thread::yield();
                }
            }
        });
        int thrown = 0;
        const auto serve = [&](const std::function<Error()>& call) {
            try {
                EXPECT_EQ(call(), Error::NoError);
            } catch (const CallbackFault&) {
                ++thrown;
            }
        };
        // Until both have their last message (a loss shows as a gap).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((seven.seen.empty() || seven.seen.back() != kMessages - 1 ||
                count_of(eight) < static_cast<size_t>(kMessages)) &&
               std::chrono::steady_clock::now() < deadline) {
            if (!c.edge_triggered) {
                serve([&] { return collector_->dispatch(20); });
                continue;
            }
            epoll_event ready[2];
            const int n = ::epoll_wait(epoll, ready, 2, 20);
            for (int i = 0; i < n; ++i) {
                serve([&] { return collector_->dispatch_fd(ready[i].data.u64); });
            }
        }
        feeder.join();
        ::close(epoll);
        EXPECT_EQ(seven.seen, numbers(kMessages)) << seven.seen.size() << " delivered";
        EXPECT_EQ(numbers_of(eight), numbers(kMessages)) << count_of(eight) << " delivered";
        EXPECT_EQ(thrown, kMessages / c.every);
    }
}

// What a throw left queued is the registration's: removed, by its own callback before it throws
// or by the application after the throw, or with the collector stopped, the messages behind the
// one it threw at are never delivered, neither to it nor to a registration of the same prefix
// made afterwards, which receives only what arrives after it.
TEST_F(CollectorTest, WhatAThrowLeftQueuedGoesWithItsRegistration) {
    NotifyQueue::time_limit_ms = 60000;
    constexpr int kBatch = 50;  // the message limit: a batch wakes the application
    enum class End { REMOVED_BY_THE_CALLBACK, REMOVED_AFTER_THE_THROW, STOPPED_AFTER_THE_THROW };
    struct Case {
        const char* name;
        End end;
    };
    for (const Case& c : {Case{"removed by the callback", End::REMOVED_BY_THE_CALLBACK},
                          Case{"removed after the throw", End::REMOVED_AFTER_THE_THROW},
                          Case{"stopped after the throw", End::STOPPED_AFTER_THE_THROW}}) {
        SCOPED_TRACE(c.name);
        build({});
        NotifyQueue::message_limit = kBatch;
        Throwing throwing;
        throwing.every = 1;
        const uint64_t fd = add("7|", throwing_callback, &throwing);
        if (c.end == End::REMOVED_BY_THE_CALLBACK) {
            throwing.before_throw = [&] {
                EXPECT_EQ(collector_->unregister_callback(fd), Error::NoError);
            };
        }
        for (int i = 0; i < kBatch; ++i) {
            producers_[0]->push("7|X", i);
        }
        ASSERT_TRUE(readable(fd, 5000));
        EXPECT_THROW(collector_->dispatch_fd(fd), CallbackFault);
        EXPECT_EQ(throwing.seen, numbers(1));
        if (c.end == End::STOPPED_AFTER_THE_THROW) {
            collector_->stop();
            EXPECT_EQ(collector_->dispatch(0), Error::NoError);
            EXPECT_NO_THROW(collector_->dispatch_fd(fd));
            EXPECT_EQ(throwing.seen, numbers(1));
            continue;
        }
        if (c.end == End::REMOVED_AFTER_THE_THROW) {
            EXPECT_EQ(collector_->unregister_callback(fd), Error::NoError);
        }
        Received again;
        const uint64_t fd_again = add("7|", QXConsumer::MARKET_DATA, again);
        for (int i = 0; i < kBatch; ++i) {
            producers_[0]->push("7|X", 1000 + i);
        }
        dispatch_until({&again}, kBatch);
        EXPECT_EQ(collector_->dispatch_fd(fd_again), Error::NoError);
        std::vector<int> expected = numbers(kBatch);
        for (int& n : expected) {
            n += 1000;
        }
        EXPECT_EQ(numbers_of(again), expected);
        EXPECT_EQ(throwing.seen, numbers(1));
    }
}

// After a callback's exception the descriptor is readable again while messages of its batch
// wait, with a new edge for an edge-triggered set, though nothing else would wake anyone (the
// time limit is far off): the application serves the rest at once. A bounded queue keeps them
// even when it filled up to its bound while the callback ran: they had been taken already.
TEST_F(CollectorTest, WhatFollowsAThrowStaysQueuedWithTheDescriptorReadable) {
    NotifyQueue::time_limit_ms = 60000;
    constexpr int kBatch = 100;  // the message limit: a batch wakes the application
    constexpr int kEvery = 10;
    struct Case {
        const char* name;
        size_t bound;
        int arriving;  // messages that reach the queue while the first throwing call runs
    };
    for (const Case& c : {Case{"unbounded, nothing arrives meanwhile", 0, 0},
                          Case{"bounded, filled to its bound meanwhile", kBatch, kBatch}}) {
        SCOPED_TRACE(c.name);
        build({}, c.bound);
        {
            std::lock_guard<std::mutex> lock(log_mutex);
            warnings.clear();
        }
        struct Capture {
            zarn::Logger::Sink previous = zarn::Logger::set_sink(&capture_warnings);
            ~Capture() { zarn::Logger::set_sink(previous); }
        } capture;
        NotifyQueue::message_limit = kBatch;
        Throwing throwing;
        throwing.every = kEvery;
        const uint64_t fd = add("7|", throwing_callback, &throwing);
        const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
        ASSERT_GE(epoll, 0);
        epoll_event interest{};
        interest.events = EPOLLIN | EPOLLET;
        ASSERT_EQ(::epoll_ctl(epoll, EPOLL_CTL_ADD, static_cast<int>(fd), &interest), 0);
        const auto edges = [epoll](int timeout_ms) {
            epoll_event ready{};
            return ::epoll_wait(epoll, &ready, 1, timeout_ms);
        };
        throwing.before_throw = [&] {
            if (throwing.calls != kEvery) {
                return;
            }
            for (int i = 0; i < c.arriving; ++i) {
                producers_[0]->push("7|X", kBatch + i);
            }
            if (c.arriving != 0) {
                EXPECT_TRUE(readable(fd, 5000)) << "the arrivals were not queued";
            }
        };
        for (int i = 0; i < kBatch; ++i) {
            producers_[0]->push("7|X", i);
        }
        const int total = kBatch + c.arriving;
        ASSERT_EQ(edges(5000), 1);
        int thrown = 0;
        while (throwing.seen.size() < static_cast<size_t>(total)) {
            ASSERT_TRUE(readable(fd, 0)) << throwing.seen.size() << " delivered, " << thrown
                                         << " throws: the rest waits unannounced";
            try {
                EXPECT_EQ(collector_->dispatch_fd(fd), Error::NoError);
            } catch (const CallbackFault&) {
                ++thrown;
                const bool more = throwing.seen.size() < static_cast<size_t>(total);
                EXPECT_EQ(edges(0), more ? 1 : 0) << "after throw " << thrown;
            }
        }
        EXPECT_FALSE(readable(fd, 0));
        EXPECT_EQ(throwing.seen, numbers(total)) << throwing.seen.size() << " delivered";
        EXPECT_EQ(thrown, total / kEvery);
        ::close(epoll);
        std::lock_guard<std::mutex> lock(log_mutex);
        for (const std::string& line : warnings) {
            EXPECT_EQ(line.find("dropping"), std::string::npos) << line;
        }
    }
}

// A callback that throws at every message, with a backlog queued for it, beside one that never
// throws: each call after a throw serves the other registration before it comes back to the
// thrower, so the other is served at every call however long the thrower's backlog, and the
// thrower still gets one message a call. Under an edge-triggered set each wait names both
// descriptors, and the application's loop, which catches around each dispatch_fd, serves both.
// Nothing is lost, repeated or reordered on either side.
TEST_F(CollectorTest, AfterAThrowTheOtherCallbacksAreServedBeforeTheThrower) {
    constexpr int kBacklog = 2000;
    constexpr int kGuardMs = 5000;
    struct Case {
        const char* name;
        bool edge_triggered;  // dispatch_fd for each event of the set, else dispatch
    };
    for (const Case& c : {Case{"edge-triggered dispatch_fd", true}, Case{"dispatch", false}}) {
        SCOPED_TRACE(c.name);
        build({});
        NotifyQueue::message_limit = 1;  // each message makes its descriptor readable at once
        Throwing seven;
        seven.every = 1;
        Received eight;
        // How many messages the other callback had received at each throw.
        std::vector<size_t> eight_at_throw;
        seven.before_throw = [&] { eight_at_throw.push_back(count_of(eight)); };
        // The thrower comes first in the order dispatch serves them.
        const uint64_t fd_seven = add("7|", throwing_callback, &seven);
        const uint64_t fd_eight = add("8|", QXConsumer::MARKET_DATA, eight);
        const int epoll = edge_triggered_set({fd_seven, fd_eight});
        ASSERT_GE(epoll, 0);
        for (int seq = 0; seq < kBacklog; ++seq) {
            producers_[0]->push("7|X", seq);
        }
        ASSERT_TRUE(readable(fd_seven, kGuardMs));
        int thrown = 0;
        const auto serve = [&] {
            if (!c.edge_triggered) {
                try {
                    EXPECT_EQ(collector_->dispatch(kGuardMs), Error::NoError);
                } catch (const CallbackFault&) {
                    ++thrown;
                }
                return;
            }
            epoll_event ready[2];
            const int n = ::epoll_wait(epoll, ready, 2, kGuardMs);
            for (int i = 0; i < n; ++i) {
                try {
                    EXPECT_EQ(collector_->dispatch_fd(ready[i].data.u64), Error::NoError);
                } catch (const CallbackFault&) {
                    ++thrown;
                }
            }
        };
        serve();  // the first throw, with nothing queued for the other yet
        ASSERT_EQ(thrown, 1);
        size_t rounds = 0;
        while (seven.seen.size() < static_cast<size_t>(kBacklog) && rounds < 2 * kBacklog) {
            producers_[0]->push("8|X", static_cast<int>(rounds));
            ASSERT_TRUE(readable(fd_eight, kGuardMs));
            serve();
            ++rounds;
            if (count_of(eight) != rounds) {
                ADD_FAILURE() << "round " << rounds << ": the call after a throw left the other "
                              << "callback waiting (" << count_of(eight) << " delivered to it, "
                              << seven.seen.size() << " to the thrower)";
                break;
            }
        }
        ::close(epoll);
        EXPECT_EQ(seven.seen, numbers(kBacklog)) << seven.seen.size() << " delivered";
        EXPECT_EQ(numbers_of(eight), numbers(static_cast<int>(rounds)));
        EXPECT_EQ(thrown, kBacklog);
        if (!c.edge_triggered) {
            // At every throw after the first, that call had already served the other.
            for (size_t i = 1; i < eight_at_throw.size(); ++i) {
                ASSERT_EQ(eight_at_throw[i], i) << "throw " << i;
            }
        }
    }
}

}  // namespace
}  // namespace Quessel
}  // namespace Norvane
