// The notification queue: the wake-up byte is read straight from the queue's descriptor, and the
// timer thread is held or synchronised with so that no expectation depends on timing.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "PoolClock.h"
#include "QXConsumer.h"
#include "datapath/BatchTrim.h"
#include "datapath/IDataQueue.h"
#include "datapath/NotifyQueue.h"
#include "datapath/QueuedMessage.h"
#include "datapath/SourcedDataQueue.h"
#include "support/LockingLoggingCallback.h"
#include "support/NoDescriptors.h"
#include "yrd/TimerManager.h"
#include "zarn/zarn_Log.h"

// Counts the heap allocations of the threads that ask for it (t_counting), whatever they
// allocate through; the others are not counted.
namespace {
thread_local bool t_counting = false;
std::atomic<long> g_counted_allocations{0};
}  // namespace

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    if (t_counting) {
        g_counted_allocations.fetch_add(1, std::memory_order_relaxed);
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

using mdtest::PoolClock;
using Norvane::Quessel::BatchTrim;
using Norvane::Quessel::IDataQueue;
using Norvane::Quessel::NotifyQueue;
using Norvane::Quessel::QueuedMessage;
using Norvane::Quessel::QXConsumer;
using Norvane::Quessel::SourcedDataQueue;
using Norvane::Quessel::test_support::LockingLoggingCallback;
using Norvane::Quessel::test_support::without_descriptors;
using Messages = Norvane::Quessel::QueuedBatch;

constexpr int kGuardMs = 5000;  // generous bound for anything that must happen
constexpr int kFarMs = 600000;  // a flush delay that no test outlives

std::mutex log_mutex;
std::vector<zarn::LogRecord> log_records;

void capture_sink(const zarn::LogRecord* records, size_t count) {
    std::lock_guard<std::mutex> lock(log_mutex);
    log_records.insert(log_records.end(), records, records + count);
}

std::vector<std::string> errors() {
    std::lock_guard<std::mutex> lock(log_mutex);
    std::vector<std::string> out;
    for (const zarn::LogRecord& r : log_records) {
        if (r.level == zarn::ZARN_LOG_ERROR) {
            out.push_back(r.text);
        }
    }
    return out;
}

std::unique_ptr<QueuedMessage> message(int n) {
    auto m = std::make_unique<QueuedMessage>();
    m->topic = std::to_string(n);
    return m;
}

// Bytes waiting on the read end, looked at without consuming them.
std::string pending_bytes(uint64_t fd) {
    char buffer[64];
    const ssize_t n = ::recv(static_cast<int>(fd), buffer, sizeof(buffer), MSG_PEEK | MSG_DONTWAIT);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

bool wait_readable(uint64_t fd, int timeout_ms) {
    pollfd p{static_cast<int>(fd), POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN) != 0;
}

// Runs on the timer thread until released: timer handlers that become due meanwhile wait.
class TimerThreadHold {
public:
    explicit TimerThreadHold(yrd::TimerManager& timers) {
        std::promise<void> started;
        std::future<void> running = started.get_future();
        std::shared_future<void> release = release_.get_future().share();
        boost::asio::post(timers.ioContext(), [&started, release] {
            started.set_value();
            release.wait();
        });
        running.wait();
    }
    ~TimerThreadHold() { release(); }
    void release() {
        if (!released_) {
            released_ = true;
            release_.set_value();
        }
    }

private:
    std::promise<void> release_;
    bool released_ = false;
};

// Returns once every timer that expired before the call has run its handler: a timer armed now
// expires after them and its handler runs after theirs.
void timer_barrier(yrd::TimerManager& timers) {
    boost::asio::steady_timer barrier(timers.ioContext());
    barrier.expires_after(std::chrono::milliseconds(0));
    std::promise<void> done;
    barrier.async_wait([&done](const boost::system::error_code&) { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::milliseconds(kGuardMs)),
              std::future_status::ready);
}

class NotifyQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        previous_sink_ = zarn::Logger::set_sink(&capture_sink);
        zarn::Logger::severity = zarn::ZARN_LOG_ALL;
        {
            std::lock_guard<std::mutex> lock(log_mutex);
            log_records.clear();
        }
        timers_ = std::make_shared<yrd::TimerManager>();
    }
    void TearDown() override {
        NotifyQueue::message_limit = 100;
        NotifyQueue::time_limit_ms = 10;
        zarn::Logger::set_sink(previous_sink_);
    }

    std::unique_ptr<NotifyQueue> open_queue() {
        auto queue = std::make_unique<NotifyQueue>();
        EXPECT_TRUE(queue->open(timers_));
        return queue;
    }

    std::shared_ptr<yrd::TimerManager> timers_;

private:
    zarn::Logger::Sink previous_sink_ = nullptr;
};

// A batch that is drained, used and emptied over and over keeps its storage in steady state (no
// allocation per use), also when its largest uses come back only every few hundred uses (a
// flood's drains come a millisecond apart, and a reader held up for a moment makes one large),
// and gives back what a backlog made it grow to once the backlog is seconds old and uses are
// small again, keeping room ahead of the recent uses. The time is the pools' clock, which the test
// moves on with each use.
TEST(BatchTrimTest, KeepsWhatComesBackWithinSecondsAndGivesBackWhatABacklogLeft) {
    PoolClock::freeze();
    BatchTrim trim;
    Messages batch;
    auto use = [&](size_t messages, std::chrono::milliseconds lasts) {
        batch.resize(messages);
        batch.clear();
        trim.after_use(batch, messages);
        PoolClock::advance(lasts);
    };
    use(20000, std::chrono::milliseconds(1));
    const size_t steady = batch.capacity();
    for (int i = 0; i < 2000; ++i) {
        use(i % 400 == 399 ? 20000 : (i % 2 == 0 ? 3000 : 10), std::chrono::milliseconds(1));
        ASSERT_EQ(batch.capacity(), steady) << i;
    }
    use(400000, std::chrono::milliseconds(1));
    EXPECT_GE(batch.capacity(), 400000u);  // just used: kept
    for (int i = 0; i < 30; ++i) {
        use(3000, std::chrono::milliseconds(100));
    }
    EXPECT_GE(batch.capacity(), 400000u);  // 3 seconds later: kept, it may come back
    for (int i = 0; i < 30; ++i) {
        use(3000, std::chrono::milliseconds(100));
    }
    // What stays is what the recent uses need with room ahead of them: a backlog's drain is no
    // hold-up's, and its storage is not kept for one.
    EXPECT_LE(batch.capacity(), std::max<size_t>(BatchTrim::KEEP, 4 * 3000));
    EXPECT_GE(batch.capacity(), 3000u);
}

// In a flood, a reader held up for longer than usual comes back every few seconds, not always
// within the seconds that keep a batch's largest recent use: the batch keeps the storage of the
// deepest drain of the last half minute, so that such a drain, seven seconds after the last,
// finds it and grows nothing.
TEST(BatchTrimTest, AFloodsDeepDrainsThatComeBackSecondsApartKeepTheirStorage) {
    PoolClock::freeze();
    BatchTrim trim;
    Messages batch;
    auto use = [&](size_t messages) {
        batch.resize(messages);
        batch.clear();
        trim.after_use(batch, messages);
        PoolClock::advance(std::chrono::milliseconds(100));
    };
    use(20000);
    const auto* storage = batch.data();
    const size_t capacity = batch.capacity();
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 70; ++i) {
            use(100);  // 7 s of the flood's usual drains
        }
        use(20000);
        EXPECT_EQ(batch.data(), storage) << round;
        EXPECT_EQ(batch.capacity(), capacity) << round;
    }
}

// In a flood, a reader held up a little longer than before makes a drain deeper than any of the
// last seconds. The batch has room ahead of its recent uses (twice as deep at least, up to a
// bound that a flood's drains do not reach), made while it was empty, so that such a drain does
// not grow it on the way.
TEST(BatchTrimTest, ADrainDeeperThanAnyRecentOneFindsRoomAhead) {
    PoolClock::freeze();
    for (size_t depth : {1000, 3000, 20000}) {
        SCOPED_TRACE(depth);
        BatchTrim trim;
        Messages batch;
        for (int i = 0; i < 3; ++i) {
            batch.resize(depth);
            batch.clear();
            trim.after_use(batch, depth);
            PoolClock::advance(std::chrono::milliseconds(1));
        }
        const size_t capacity = batch.capacity();
        batch.resize(depth + std::min(2 * depth, BatchTrim::MAX_AHEAD));
        EXPECT_EQ(batch.capacity(), capacity);
    }
}

// A bounded queue refuses what finds it full, leaving the message with the caller; a run of
// refusals is counted and logged twice: when it starts, and with its count at the next message
// taken.
TEST_F(NotifyQueueTest, ABoundedQueueRefusesWhatFindsItFullAndLogsEachRunOnce) {
    auto queue = std::make_unique<NotifyQueue>();
    queue->limit(3, "Test queue");
    ASSERT_TRUE(queue->open(timers_));
    auto warnings = [] {
        std::lock_guard<std::mutex> lock(log_mutex);
        std::vector<std::string> out;
        for (const zarn::LogRecord& r : log_records) {
            if (r.level == zarn::ZARN_LOG_WARN) {
                out.push_back(r.text);
            }
        }
        return out;
    };
    int next = 0;
    auto push = [&] {
        std::unique_ptr<QueuedMessage> m = message(next++);
        queue->push(m);
        return m == nullptr;  // taken
    };
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(push()) << i;
    }
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(push()) << i;
    }
    EXPECT_EQ(queue->dropped(), 4u);
    EXPECT_EQ(warnings(), std::vector<std::string>{"Test queue is full: dropping messages for it"});

    Messages out;
    queue->drain(out);
    ASSERT_EQ(out.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(out[static_cast<size_t>(i)]->topic, std::to_string(i));
    }
    EXPECT_TRUE(push());
    EXPECT_TRUE(push());
    EXPECT_EQ(warnings(),
              (std::vector<std::string>{"Test queue is full: dropping messages for it",
                                        "Test queue takes messages again after 4 were dropped"}));
    EXPECT_EQ(queue->dropped(), 4u);
}

// A batch pushed at once follows the rule of its messages pushed one by one: in order, one byte
// when the queue reaches the message limit (whichever message of which batch brings it there),
// none before; the batch is left empty.
TEST_F(NotifyQueueTest, ABatchFollowsTheRuleOfItsMessagesWithOneByte) {
    NotifyQueue::time_limit_ms = kFarMs;
    struct Case {
        uint64_t limit;
        std::vector<int> batches;  // sizes, pushed one after the other
        size_t first_byte_after;   // the batch after which the byte is there (SIZE_MAX: none)
    };
    const Case cases[] = {
        {100, {99}, SIZE_MAX},                  // one short of the limit
        {100, {99, 2}, 1},                      // the limit reached inside the second batch
        {100, {40, 60, 5}, 1},                  // exactly at the end of a batch
        {1, {3}, 0},                            // a limit of 1: the first batch, once
        {1, {1, 1, 1}, 0},     {5, {0, 5}, 1},  // an empty batch changes nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit) + ", " + std::to_string(c.batches.size()) +
                     " batches");
        NotifyQueue::message_limit = c.limit;
        auto queue = open_queue();
        const uint64_t fd = queue->get_notify_socket();
        int next = 0;
        for (size_t b = 0; b < c.batches.size(); ++b) {
            Messages batch;
            for (int i = 0; i < c.batches[b]; ++i) {
                batch.push_back(message(next++));
            }
            ASSERT_TRUE(queue->push(batch));
            EXPECT_TRUE(batch.empty());
            const bool due = c.first_byte_after != SIZE_MAX && b >= c.first_byte_after;
            if (due) {
                ASSERT_TRUE(wait_readable(fd, kGuardMs)) << "after batch " << b;
            }
            EXPECT_EQ(pending_bytes(fd), due ? std::string(1, '\0') : std::string())
                << "after batch " << b;
        }
        Messages out;
        queue->drain(out);
        ASSERT_EQ(out.size(), static_cast<size_t>(next));
        for (int i = 0; i < next; ++i) {
            EXPECT_EQ(out[static_cast<size_t>(i)]->topic, std::to_string(i));
        }
    }
}

// A bounded queue takes what fits of a batch, in order, and counts the rest as dropped; the run
// of drops is logged when it starts and, with its count, when a later batch is taken again.
TEST_F(NotifyQueueTest, ABoundedQueueTakesWhatFitsOfABatchAndCountsTheRest) {
    auto queue = std::make_unique<NotifyQueue>();
    queue->limit(3, "Test queue");
    ASSERT_TRUE(queue->open(timers_));
    auto warnings = [] {
        std::lock_guard<std::mutex> lock(log_mutex);
        std::vector<std::string> out;
        for (const zarn::LogRecord& r : log_records) {
            if (r.level == zarn::ZARN_LOG_WARN) {
                out.push_back(r.text);
            }
        }
        return out;
    };
    int next = 0;
    auto push = [&](int count) {
        Messages batch;
        for (int i = 0; i < count; ++i) {
            batch.push_back(message(next++));
        }
        queue->push(batch);
        EXPECT_TRUE(batch.empty());
    };
    push(2);
    push(3);  // one of the three fits
    EXPECT_EQ(queue->dropped(), 2u);
    push(1);
    EXPECT_EQ(queue->dropped(), 3u);
    EXPECT_EQ(warnings(), std::vector<std::string>{"Test queue is full: dropping messages for it"});

    Messages out;
    queue->drain(out);
    ASSERT_EQ(out.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(out[static_cast<size_t>(i)]->topic, std::to_string(i));
    }
    // The run ends at the first message taken, and a new one starts within the same batch.
    push(5);
    EXPECT_EQ(queue->dropped(), 5u);
    EXPECT_EQ(warnings(),
              (std::vector<std::string>{"Test queue is full: dropping messages for it",
                                        "Test queue takes messages again after 3 were dropped",
                                        "Test queue is full: dropping messages for it"}));
    queue->drain(out);
    ASSERT_EQ(out.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(out[static_cast<size_t>(i)]->topic, std::to_string(6 + i));
    }
}

TEST_F(NotifyQueueTest, ByteAtTheHundredthMessageNotBeforeAndNotAgain) {
    EXPECT_EQ(NotifyQueue::message_limit.load(), 100u);
    EXPECT_EQ(NotifyQueue::time_limit_ms.load(), 10);
    NotifyQueue::time_limit_ms = kFarMs;
    auto queue = open_queue();
    const uint64_t fd = queue->get_notify_socket();

    for (int i = 0; i < 99; ++i) {
        std::unique_ptr<QueuedMessage> m = message(i);
        ASSERT_TRUE(queue->push(m));
        EXPECT_FALSE(m);
    }
    EXPECT_EQ(pending_bytes(fd), "");

    std::unique_ptr<QueuedMessage> hundredth = message(99);
    ASSERT_TRUE(queue->push(hundredth));
    ASSERT_TRUE(wait_readable(fd, kGuardMs));
    std::unique_ptr<QueuedMessage> extra = message(100);
    ASSERT_TRUE(queue->push(extra));
    EXPECT_EQ(pending_bytes(fd), std::string(1, '\0'));

    // Whatever `out` held is replaced; the messages come out in arrival order.
    Messages out;
    out.push_back(message(-1));
    ASSERT_TRUE(queue->drain(out));
    ASSERT_EQ(out.size(), 101u);
    for (int i = 0; i < 101; ++i) {
        EXPECT_EQ(out[static_cast<size_t>(i)]->topic, std::to_string(i));
    }
    EXPECT_EQ(pending_bytes(fd), "");

    // A new batch starts counting from zero again.
    for (int i = 0; i < 99; ++i) {
        std::unique_ptr<QueuedMessage> m = message(i);
        ASSERT_TRUE(queue->push(m));
    }
    EXPECT_EQ(pending_bytes(fd), "");
    EXPECT_TRUE(errors().empty());
}

TEST_F(NotifyQueueTest, ByteAfterTheTimeLimitOfTheFirstMessage) {
    auto queue = open_queue();  // default limits: 100 messages, 10 ms
    const uint64_t fd = queue->get_notify_socket();
    for (int i = 0; i < 3; ++i) {
        std::unique_ptr<QueuedMessage> m = message(i);
        ASSERT_TRUE(queue->push(m));
    }
    ASSERT_TRUE(wait_readable(fd, kGuardMs));
    timer_barrier(*timers_);
    EXPECT_EQ(pending_bytes(fd), std::string(1, '\0'));

    Messages out;
    ASSERT_TRUE(queue->drain(out));
    EXPECT_EQ(out.size(), 3u);
    EXPECT_EQ(pending_bytes(fd), "");

    // The next message into the empty queue arms the timer again.
    std::unique_ptr<QueuedMessage> m = message(3);
    ASSERT_TRUE(queue->push(m));
    ASSERT_TRUE(wait_readable(fd, kGuardMs));
    EXPECT_EQ(pending_bytes(fd), std::string(1, '\0'));
    EXPECT_TRUE(errors().empty());
}

// A queue that a producer keeps emptying between batches (a Worker flooding a reader that keeps
// up) has its flush tick armed again by the producer's thread at each new batch: that takes
// nothing from the heap.
TEST_F(NotifyQueueTest, ArmingTheFlushTickFromTheProducersThreadAllocatesNothing) {
    NotifyQueue::time_limit_ms = 1;
    auto queue = open_queue();
    const uint64_t fd = queue->get_notify_socket();
    constexpr int kBatches = 20;
    std::vector<std::unique_ptr<QueuedMessage>> made;
    for (int i = 0; i < kBatches + 2; ++i) {
        made.push_back(message(i));
    }
    Messages out;
    out.reserve(1);
    long allocated = 0;
    for (int i = 0; i < kBatches + 2; ++i) {
        // The first two batches give the queue and the batch it is drained into their storage.
        t_counting = i >= 2;
        const long before = g_counted_allocations.load();
        ASSERT_TRUE(queue->push(made[i]));
        allocated += g_counted_allocations.load() - before;
        t_counting = false;
        // The tick writes the byte, and stops: the next batch arms it again.
        ASSERT_TRUE(wait_readable(fd, kGuardMs)) << i;
        ASSERT_TRUE(queue->drain(out)) << i;
        ASSERT_EQ(out.size(), 1u);
        out.clear();
        timer_barrier(*timers_);
        ASSERT_FALSE(queue->flush_tick_armed()) << i;
    }
    EXPECT_EQ(allocated, 0) << "over " << kBatches << " batches";
    EXPECT_TRUE(errors().empty());
}

TEST_F(NotifyQueueTest, LimitsChangedAtRunTimeApplyToTheNextPush) {
    struct Case {
        uint64_t message_limit;
        int time_limit_ms;
        int pushes_before_byte;  // pushes that leave the pipe empty
    };
    const Case cases[] = {
        {3, kFarMs, 2},
        {1, kFarMs, 0},
        {0, kFarMs, 0},
    };
    auto queue = open_queue();
    const uint64_t fd = queue->get_notify_socket();
    for (const Case& c : cases) {
        SCOPED_TRACE("message_limit " + std::to_string(c.message_limit));
        NotifyQueue::message_limit.exchange(c.message_limit);
        NotifyQueue::time_limit_ms.exchange(c.time_limit_ms);
        for (int i = 0; i < c.pushes_before_byte; ++i) {
            std::unique_ptr<QueuedMessage> m = message(i);
            ASSERT_TRUE(queue->push(m));
        }
        EXPECT_EQ(pending_bytes(fd), "");
        std::unique_ptr<QueuedMessage> m = message(c.pushes_before_byte);
        ASSERT_TRUE(queue->push(m));
        ASSERT_TRUE(wait_readable(fd, kGuardMs));
        Messages out;
        ASSERT_TRUE(queue->drain(out));
        EXPECT_EQ(out.size(), static_cast<size_t>(c.pushes_before_byte + 1));
    }

    // A time limit of 0 flushes the first message at once, whatever the message limit.
    NotifyQueue::message_limit = 1000;
    NotifyQueue::time_limit_ms = 0;
    std::unique_ptr<QueuedMessage> m = message(0);
    ASSERT_TRUE(queue->push(m));
    ASSERT_TRUE(wait_readable(fd, kGuardMs));
    EXPECT_TRUE(errors().empty());
}

// With a message limit of one, every message that enters an empty queue carries its byte with
// it: there is never a batch left to flush later, so no flush tick may be armed (each would
// cost the timer thread a wake-up per message). A larger limit still arms one.
TEST_F(NotifyQueueTest, ALimitOfOneMessageWritesTheByteAtOnceAndArmsNoTimer) {
    struct Case {
        uint64_t message_limit;
        bool tick;
    };
    const Case cases[] = {{1, false}, {0, false}, {2, true}};
    NotifyQueue::time_limit_ms = kFarMs;
    for (const Case& c : cases) {
        SCOPED_TRACE("message_limit " + std::to_string(c.message_limit));
        NotifyQueue::message_limit = c.message_limit;
        auto queue = open_queue();
        const uint64_t fd = queue->get_notify_socket();
        for (int round = 0; round < 3; ++round) {
            std::unique_ptr<QueuedMessage> m = message(round);
            ASSERT_TRUE(queue->push(m));
            EXPECT_EQ(queue->flush_tick_armed(), c.tick);
            EXPECT_EQ(pending_bytes(fd), c.tick ? "" : std::string(1, '\0'));
            Messages out;
            EXPECT_EQ(queue->drain(out), !c.tick);
            EXPECT_EQ(out.size(), 1u);
        }
    }
    EXPECT_TRUE(errors().empty());
}

// resignal answers a reader of an edge-triggered epoll set that took a wake-up's edge and left
// its byte unread: a queue whose announced messages still wait gets a fresh byte in place of the
// old one (a new edge, still one byte pending); a queue that was drained meanwhile gets nothing.
// Either way its next wake-up follows the usual rule.
TEST_F(NotifyQueueTest, ResignalRenewsTheEdgeOnlyForMessagesStillWaiting) {
    NotifyQueue::message_limit = 1;
    struct Case {
        const char* name;
        bool drained;  // the queue was drained (byte and message) before resignal
    };
    for (const Case& c : {Case{"messages waiting", false}, Case{"drained", true}}) {
        SCOPED_TRACE(c.name);
        auto queue = open_queue();
        const uint64_t fd = queue->get_notify_socket();
        const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
        ASSERT_GE(epoll, 0);
        epoll_event interest{};
        interest.events = EPOLLIN | EPOLLET;
        ASSERT_EQ(::epoll_ctl(epoll, EPOLL_CTL_ADD, static_cast<int>(fd), &interest), 0);
        const auto edges = [epoll](int timeout_ms) {
            epoll_event ready{};
            return ::epoll_wait(epoll, &ready, 1, timeout_ms);
        };

        std::unique_ptr<QueuedMessage> m = message(0);
        ASSERT_TRUE(queue->push(m));
        ASSERT_EQ(edges(kGuardMs), 1);  // the edge a reader took
        Messages out;
        if (c.drained) {
            ASSERT_TRUE(queue->drain(out));
            ASSERT_EQ(out.size(), 1u);
        }
        EXPECT_EQ(edges(0), 0);
        EXPECT_TRUE(queue->resignal());
        EXPECT_EQ(edges(0), c.drained ? 0 : 1);
        EXPECT_EQ(pending_bytes(fd), c.drained ? "" : std::string(1, '\0'));
        out.clear();
        EXPECT_EQ(queue->drain(out), !c.drained);
        EXPECT_EQ(out.size(), c.drained ? 0u : 1u);

        // The next message wakes the set again.
        m = message(1);
        ASSERT_TRUE(queue->push(m));
        EXPECT_EQ(edges(kGuardMs), 1);
        EXPECT_EQ(pending_bytes(fd), std::string(1, '\0'));
        ::close(epoll);
    }
    EXPECT_TRUE(errors().empty());
}

// Messages a drain handed out and its reader could not deliver go back ahead of what arrived
// since, in order, and stay where they lie: the next drain hands out the very storage put back,
// with the same message in each slot from where delivery stopped, however many there are, so a
// put-back costs the same whatever the backlog (nothing is moved, erased or inserted); what
// arrived meanwhile comes with the drain after it. A bounded queue keeps them past its bound (they
// were taken already) and refuses what comes next until a drain. The queue is announced again
// with one byte: written by put_back when none is pending, not doubled when one is, and written
// afresh for the arrivals once the messages put back have gone out without them. Put back twice
// without a drain between, the later ones go first.
TEST_F(NotifyQueueTest, PutBackLeavesTheMessagesWhereTheyLieAheadOfLaterArrivalsWithOneByte) {
    NotifyQueue::time_limit_ms = kFarMs;
    struct Case {
        const char* name;
        int drained;     // messages the reader took
        size_t from;     // the first of them it did not deliver
        size_t bound;    // 0: none
        int arrived;     // pushed after the drain, before put_back
        uint64_t limit;  // message limit: the arrivals write a byte themselves at 2
        bool twice;      // a second batch is put back without a drain between
    };
    for (const Case& c :
         {Case{"no byte pending", 4, 1, 0, 2, 100, false},
          Case{"byte pending", 4, 1, 0, 2, 2, false},
          Case{"nothing arrived, nothing delivered", 4, 0, 0, 0, 100, false},
          Case{"a backlog of 100,000", 100000, 1, 0, 2, 100, false},
          Case{"bounded, at its bound with what was put back", 2, 1, 2, 1, 100, false},
          Case{"put back twice", 4, 1, 0, 2, 100, true}}) {
        SCOPED_TRACE(c.name);
        NotifyQueue::message_limit = c.limit;
        auto queue = std::make_unique<NotifyQueue>();
        if (c.bound != 0) {
            queue->limit(c.bound, "Test queue");
        }
        ASSERT_TRUE(queue->open(timers_));
        const uint64_t fd = queue->get_notify_socket();

        Messages empty;
        EXPECT_TRUE(queue->put_back(empty));
        EXPECT_EQ(pending_bytes(fd), "");

        for (int i = 0; i < c.drained; ++i) {
            std::unique_ptr<QueuedMessage> m = message(i);
            ASSERT_TRUE(queue->push(m));
        }
        Messages undelivered;
        size_t from = 99;
        EXPECT_FALSE(queue->drain_from(undelivered, from));
        ASSERT_EQ(undelivered.size(), static_cast<size_t>(c.drained));
        EXPECT_EQ(from, 0u);
        for (size_t i = 0; i < c.from; ++i) {
            undelivered[i].reset();  // delivered
        }
        // What must stay where it lies: the storage and the message in each slot.
        const std::unique_ptr<QueuedMessage>* storage = undelivered.data();
        std::vector<const QueuedMessage*> slots;
        for (const auto& m : undelivered) {
            slots.push_back(m.get());
        }
        for (int i = 0; i < c.arrived; ++i) {
            std::unique_ptr<QueuedMessage> m = message(1000000 + i);
            ASSERT_TRUE(queue->push(m));
            ASSERT_EQ(m, nullptr);
        }
        EXPECT_EQ(pending_bytes(fd), c.limit <= 2 ? std::string(1, '\0') : "");

        EXPECT_TRUE(queue->put_back(undelivered, c.from));
        EXPECT_TRUE(undelivered.empty());
        EXPECT_EQ(pending_bytes(fd), std::string(1, '\0'));
        std::vector<std::string> later;  // put back by the second put_back
        if (c.twice) {
            Messages again;
            for (int i = 0; i < 2; ++i) {
                again.push_back(message(-2 + i));
                later.push_back(std::to_string(-2 + i));
            }
            EXPECT_TRUE(queue->put_back(again));
            EXPECT_EQ(pending_bytes(fd), std::string(1, '\0'));
        }
        EXPECT_EQ(queue->dropped(), 0u);
        if (c.bound != 0) {
            std::unique_ptr<QueuedMessage> m = message(99);
            queue->push(m);
            EXPECT_NE(m, nullptr) << "a queue past its bound took a message";
            EXPECT_EQ(queue->dropped(), 1u);
        }

        std::vector<std::string> expected = later;
        for (int i = static_cast<int>(c.from); i < c.drained; ++i) {
            expected.push_back(std::to_string(i));
        }
        Messages out;
        EXPECT_TRUE(queue->drain_from(out, from));
        std::vector<std::string> topics;
        for (size_t i = from; i < out.size(); ++i) {
            topics.push_back(out[i]->topic);
        }
        EXPECT_EQ(topics, expected);
        if (!c.twice) {
            EXPECT_EQ(out.data(), storage) << "the messages put back were moved";
            EXPECT_EQ(from, c.from);
            ASSERT_EQ(out.size(), slots.size());
            size_t moved = 0;
            for (size_t i = from; i < out.size(); ++i) {
                moved += out[i].get() != slots[i];
            }
            EXPECT_EQ(moved, 0u);
        }
        // The arrivals wait behind, announced by a byte of their own.
        EXPECT_EQ(pending_bytes(fd), c.arrived != 0 ? std::string(1, '\0') : "");
        out.clear();
        EXPECT_EQ(queue->drain_from(out, from), false);
        EXPECT_EQ(from, 0u);
        topics.clear();
        for (const auto& m : out) {
            topics.push_back(m->topic);
        }
        expected.clear();
        for (int i = 0; i < c.arrived; ++i) {
            expected.push_back(std::to_string(1000000 + i));
        }
        EXPECT_EQ(topics, expected);
        EXPECT_EQ(pending_bytes(fd), "");
    }
    EXPECT_TRUE(errors().empty());
}

// A reader that drains without an offset gets the messages put back from the first one it did
// not deliver, then what arrived since, and the queue, once empty, is quiet. A queue with nothing
// put back drains as before.
TEST_F(NotifyQueueTest, ThePlainDrainHandsOutWhatWasPutBackFromItsFirst) {
    NotifyQueue::time_limit_ms = kFarMs;
    auto queue = open_queue();
    const uint64_t fd = queue->get_notify_socket();
    for (int i = 0; i < 3; ++i) {
        std::unique_ptr<QueuedMessage> m = message(i);
        ASSERT_TRUE(queue->push(m));
    }
    Messages batch;
    queue->drain(batch);
    ASSERT_EQ(batch.size(), 3u);
    std::unique_ptr<QueuedMessage> m = message(10);
    ASSERT_TRUE(queue->push(m));
    batch[0].reset();
    EXPECT_TRUE(queue->put_back(batch, 1));

    std::vector<std::vector<std::string>> drains;
    while (!pending_bytes(fd).empty()) {
        Messages out;
        EXPECT_TRUE(queue->drain(out));
        drains.emplace_back();
        for (const auto& taken : out) {
            drains.back().push_back(taken->topic);
        }
    }
    EXPECT_EQ(drains, (std::vector<std::vector<std::string>>{{"1", "2"}, {"10"}}));
    EXPECT_TRUE(errors().empty());
}

// The byte is written outside the queue's lock. The flush tick runs on the timer thread and
// may claim a byte just as the queue is destroyed on another: that byte must never go to one of
// the closed descriptors, whose number another file may take at once. Each round destroys a
// queue whose tick is due right then, opens a pipe that would take such a number and checks
// that nothing was written to it.
TEST_F(NotifyQueueTest, AFlushRacingTheCloseNeverWritesToAClosedDescriptor) {
    NotifyQueue::message_limit = 1000;
    NotifyQueue::time_limit_ms = 0;
    for (int round = 0; round < 500; ++round) {
        auto queue = open_queue();
        std::unique_ptr<QueuedMessage> m = message(round);
        ASSERT_TRUE(queue->push(m));
        if (round % 2 == 1) {
            std::this_thread::sleep_for(std::chrono::microseconds(round % 50));
        }
        queue.reset();
        int probe[2];
        ASSERT_EQ(::pipe2(probe, O_NONBLOCK), 0);
        char buffer[8];
        EXPECT_EQ(::read(probe[0], buffer, sizeof buffer), -1);  // nothing written to it
        ::close(probe[0]);
        ::close(probe[1]);
    }
    timer_barrier(*timers_);
    EXPECT_TRUE(errors().empty());
}

// A drain that finds no byte is the expected course when several threads dispatch one queue
// (another took the byte first), so it is a debug line; a read end that is broken is an error.
TEST_F(NotifyQueueTest, DrainBeforeTheTimerFiresLeavesNoByte) {
    const uint32_t debug_mask = zarn::Logger::debug_mask.load();
    zarn::Logger::set_debug(zarn::DEB_TRACE);
    struct Case {
        const char* name;
        bool shut_down;  // the read end can no longer be read
        int level;
        int code;
    };
    for (const Case& c : {Case{"no byte pending", false, zarn::ZARN_LOG_DEBUG, 10035},
                          Case{"read end shut down", true, zarn::ZARN_LOG_ERROR, 10057}}) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(log_mutex);
            log_records.clear();
        }
        NotifyQueue::time_limit_ms = 0;
        auto queue = open_queue();
        const uint64_t fd = queue->get_notify_socket();
        if (c.shut_down) {
            ASSERT_EQ(::shutdown(static_cast<int>(fd), SHUT_RD), 0);
        }
        {
            TimerThreadHold hold(*timers_);
            std::unique_ptr<QueuedMessage> m = message(0);
            ASSERT_TRUE(queue->push(m));
            // No byte is pending yet: the messages are handed over, the read fails.
            Messages out;
            EXPECT_FALSE(queue->drain(out));
            EXPECT_EQ(out.size(), 1u);
        }
        timer_barrier(*timers_);
        EXPECT_EQ(pending_bytes(fd), "");
        std::vector<std::pair<int, std::string>> drains;
        {
            std::lock_guard<std::mutex> lock(log_mutex);
            for (const zarn::LogRecord& r : log_records) {
                if (r.text.find("Unable to drain") != std::string::npos) {
                    drains.emplace_back(r.level, r.text);
                }
            }
        }
        ASSERT_EQ(drains.size(), 1u);
        EXPECT_EQ(drains[0].first, c.level);
        EXPECT_THAT(drains[0].second, ::testing::EndsWith("Unable to drain " + std::to_string(fd) +
                                                          ": error " + std::to_string(c.code)));
        EXPECT_EQ(errors().size(), c.level == zarn::ZARN_LOG_ERROR ? 1u : 0u);
    }
    zarn::Logger::set_debug(debug_mask);
}

// The flush tick of a batch that was drained early is not cancelled: when it fires it finds the
// next batch, which started later, and must leave it its own time limit rather than flush it.
TEST_F(NotifyQueueTest, TickOfAnEarlierBatchLeavesALaterBatchItsOwnTimeLimit) {
    NotifyQueue::time_limit_ms = 0;
    auto queue = open_queue();
    const uint64_t fd = queue->get_notify_socket();
    {
        TimerThreadHold hold(*timers_);
        std::unique_ptr<QueuedMessage> first = message(0);
        ASSERT_TRUE(queue->push(first));  // due at once: the tick waits for the timer thread
        Messages out;
        queue->drain(out);  // no byte yet: would block
        ASSERT_EQ(out.size(), 1u);

        NotifyQueue::time_limit_ms = kFarMs;
        std::unique_ptr<QueuedMessage> second = message(1);
        ASSERT_TRUE(queue->push(second));  // due far later; the pending tick stays
    }
    timer_barrier(*timers_);
    EXPECT_EQ(pending_bytes(fd), "");

    // The message limit still flushes the later batch at once.
    NotifyQueue::message_limit = 2;
    std::unique_ptr<QueuedMessage> third = message(2);
    ASSERT_TRUE(queue->push(third));
    ASSERT_TRUE(wait_readable(fd, kGuardMs));
    Messages out;
    ASSERT_TRUE(queue->drain(out));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]->topic, "1");
    EXPECT_EQ(out[1]->topic, "2");
}

// The descriptors open in this process.
std::set<int> open_descriptors() {
    std::set<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
        return fds;
    while (dirent* entry = ::readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] != '.' && fd != ::dirfd(dir))
            fds.insert(fd);
    }
    ::closedir(dir);
    return fds;
}

// The writing end of a queue's pair: the socket that the open made besides the read end.
int find_write_end(const std::set<int>& before, uint64_t read_end) {
    int found = -1;
    for (int fd : open_descriptors()) {
        int type = 0;
        socklen_t size = sizeof type;
        if (before.count(fd) == 0 && static_cast<uint64_t>(fd) != read_end &&
            ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0) {
            if (found != -1)
                return -1;  // ambiguous
            found = fd;
        }
    }
    return found;
}

TEST_F(NotifyQueueTest, WouldBlockOnAFullPipeIsRetriedWithoutAnErrorLine) {
    NotifyQueue::message_limit = 2;
    NotifyQueue::time_limit_ms = kFarMs;
    timer_barrier(*timers_);
    const std::set<int> before = open_descriptors();
    auto queue = open_queue();
    const uint64_t read_end = queue->get_notify_socket();
    const int write_end = find_write_end(before, read_end);
    ASSERT_GE(write_end, 0);

    // Fill the pipe from the writing side until it would block.
    const std::vector<char> filler(65536, 'x');
    size_t filled = 0;
    for (;;) {
        const ssize_t n = ::send(write_end, filler.data(), filler.size(), MSG_DONTWAIT);
        if (n < 0)
            break;
        filled += static_cast<size_t>(n);
        ASSERT_LT(filled, size_t{1} << 30);
    }
    ASSERT_EQ(errno, EAGAIN);

    std::unique_ptr<QueuedMessage> first = message(0);
    ASSERT_TRUE(queue->push(first));
    std::unique_ptr<QueuedMessage> second = message(1);
    EXPECT_FALSE(queue->push(second));  // the byte was due and could not be written
    EXPECT_FALSE(second);               // the message is queued all the same
    EXPECT_TRUE(errors().empty());

    // Empty the pipe; the next push that finds the limit reached writes the byte.
    std::vector<char> sink(65536);
    size_t emptied = 0;
    while (emptied < filled) {
        ASSERT_TRUE(wait_readable(read_end, kGuardMs));
        const ssize_t n = ::recv(static_cast<int>(read_end), sink.data(), sink.size(), 0);
        ASSERT_GT(n, 0);
        emptied += static_cast<size_t>(n);
    }
    pollfd writable{write_end, POLLOUT, 0};
    ASSERT_EQ(::poll(&writable, 1, kGuardMs), 1);
    std::unique_ptr<QueuedMessage> third = message(2);
    EXPECT_TRUE(queue->push(third));
    ASSERT_TRUE(wait_readable(read_end, kGuardMs));
    EXPECT_EQ(pending_bytes(read_end), std::string(1, '\0'));
    Messages out;
    EXPECT_TRUE(queue->drain(out));
    EXPECT_EQ(out.size(), 3u);
    EXPECT_TRUE(errors().empty());
}

TEST_F(NotifyQueueTest, DestroyingAQueueWithAPendingFlush) {
    // A wait that has not completed: cancelled by the destructor, which closes both ends.
    NotifyQueue::time_limit_ms = kFarMs;
    {
        auto queue = open_queue();
        const uint64_t fd = queue->get_notify_socket();
        std::unique_ptr<QueuedMessage> m = message(0);
        ASSERT_TRUE(queue->push(m));
        queue.reset();
        EXPECT_EQ(::fcntl(static_cast<int>(fd), F_GETFD), -1);
    }
    timer_barrier(*timers_);

    // An expiry whose handler is already due when the queue goes: it must find nothing to do.
    NotifyQueue::time_limit_ms = 0;
    {
        TimerThreadHold hold(*timers_);
        for (int i = 0; i < 4; ++i) {
            auto queue = open_queue();
            std::unique_ptr<QueuedMessage> m = message(i);
            ASSERT_TRUE(queue->push(m));
        }
    }
    timer_barrier(*timers_);
    EXPECT_TRUE(errors().empty());
}

TEST_F(NotifyQueueTest, OpenFailsWhenThePairCannotBeMade) {
#ifdef NVQQX_TEST_SANITIZED
    GTEST_SKIP() << "needs a process without sanitizer runtimes";
#endif
    NotifyQueue queue;
    EXPECT_EQ(queue.get_notify_socket(), ~uint64_t{0});

    // No descriptor left for the pair (the timer thread's own descriptors exist already).
    timer_barrier(*timers_);
    bool opened = true;
    ASSERT_TRUE(without_descriptors([&] { opened = queue.open(timers_); }));

    EXPECT_FALSE(opened);
    const std::vector<std::string> lines = errors();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Unable to open tcp pipe: error " + std::to_string(EMFILE));

    // A later open can still succeed.
    ASSERT_TRUE(queue.open(timers_));
    EXPECT_NE(queue.get_notify_socket(), ~uint64_t{0});
}

// What a queue logs while it holds its mutex reaches an application's logging callback only once
// the mutex is free: the callback may take a lock of the application's under which another thread
// asks the queue for its socket (as get_notify_socket, register_callback and dispatch do).
TEST_F(NotifyQueueTest, WhatItLogsReachesTheLoggingCallbackWithTheQueueFree) {
    const LockingLoggingCallback application;
    zarn::Logger::debug_mask = zarn::DEB_TRACE;
    std::unique_ptr<NotifyQueue> drained = open_queue();
    NotifyQueue unopened;
    timer_barrier(*timers_);
    const struct {
        const char* name;
        NotifyQueue* queue;
        std::function<void()> operation;
        const char* trigger;
        bool needs_no_sanitizer;
    } cases[] = {
        {"a drain with no byte waiting", drained.get(),
         [&] {
             Messages batch;
             drained->drain(batch);
         },
         "Unable to drain", false},
        {"an open without descriptors", &unopened,
         [&] {
             bool opened = true;
             EXPECT_TRUE(without_descriptors([&] { opened = unopened.open(timers_); }));
             EXPECT_FALSE(opened);
         },
         "Unable to open tcp pipe", true},
    };
    for (const auto& c : cases) {
#ifdef NVQQX_TEST_SANITIZED
        if (c.needs_no_sanitizer) {
            continue;  // see NoDescriptors.h
        }
#endif
        LockingLoggingCallback::run(c.operation, c.trigger, [&] { c.queue->get_notify_socket(); });
        EXPECT_TRUE(LockingLoggingCallback::triggered()) << c.name;
        EXPECT_EQ(LockingLoggingCallback::gave_up(), std::vector<std::string>{})
            << c.name << ": " << LockingLoggingCallback::deadlock_text("get_notify_socket");
    }
}

// A producer answering from its own queue, as the Workers and channels do.
class Producer : public IDataQueue {
public:
    explicit Producer(const std::shared_ptr<yrd::TimerManager>& timers) { queue.open(timers); }
    uint64_t get_notify_socket() override { return queue.get_notify_socket(); }
    bool drain(Messages& out) override { return queue.drain(out); }
    NotifyQueue queue;
};

TEST_F(NotifyQueueTest, SourcedDataQueueForwardsToItsProducer) {
    NotifyQueue::message_limit = 1;
    auto producer = std::make_shared<Producer>(timers_);
    SourcedDataQueue sourced(producer, QXConsumer::RECOVERY);
    SourcedDataQueue copy = sourced;
    EXPECT_EQ(copy.get_source(), QXConsumer::RECOVERY);
    EXPECT_EQ(copy.get_notify_socket(), producer->get_notify_socket());

    std::unique_ptr<QueuedMessage> m = message(7);
    ASSERT_TRUE(producer->queue.push(m));
    ASSERT_TRUE(wait_readable(copy.get_notify_socket(), kGuardMs));
    Messages out;
    ASSERT_TRUE(copy.drain(out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->topic, "7");
}

}  // namespace
