// What a pool no longer needs is deleted on a thread of the library's own, not on the thread that
// returned the objects (which delivers data): handing a surplus over never waits for its
// deletion, everything handed over is deleted in the end (also when the trimmer stops or the
// process exits with work pending), and the heap is walked to give pages back at most once per
// interval, only after a large release. Once nothing idle is left beyond what the pools keep, that
// thread ends, however many of their objects stay in use.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "PoolClock.h"
#include "PoolTrimmer.h"
#include "md/ForkHooks.h"
#include "md/ReusableContainer.h"

namespace {

using Clock = std::chrono::steady_clock;
using MD::PoolTrimmer;
using mdtest::eventually;
using mdtest::PoolClock;

// Holds the threads that reach it until it is opened.
class Gate {
public:
    void close() {
        std::lock_guard<std::mutex> guard(lock_);
        open_ = false;
        reached_ = false;
    }
    void open() {
        std::lock_guard<std::mutex> guard(lock_);
        open_ = true;
        changed_.notify_all();
    }
    // Waits until the gate opens; bounded, so that a test whose gate never opens fails instead
    // of hanging.
    void pass() {
        std::unique_lock<std::mutex> guard(lock_);
        reached_ = true;
        changed_.notify_all();
        changed_.wait_for(guard, std::chrono::seconds(30), [this] { return open_; });
    }
    // True once a thread waits at the gate (or passed it), within `limit`.
    bool reachedWithin(Clock::duration limit) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, limit, [this] { return reached_; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = true;
    bool reached_ = false;
};

// A thread that sets this waits at the gate in its next allocation, and the pointer is cleared:
// a test holds a thread inside a pool's lock that way (where the pool's list grows).
thread_local Gate* t_holdNextAllocation = nullptr;

}  // namespace

// Every allocation of the program, malloc-backed on both sides.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    if (Gate* gate = t_holdNextAllocation) {
        t_holdNextAllocation = nullptr;
        gate->pass();
    }
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

// A pooled object that notes which thread deletes it. Deletions away from the releasing thread
// wait at the gate, so that a test can hold the trimmer inside a deletion.
struct Probe {
    static std::atomic<long> alive;
    static std::atomic<long> deletedOnReleaser;
    static std::thread::id releaser;
    // Never destroyed: a trimmer may still wait at it while the process exits.
    static Gate& gate;

    Probe() { ++alive; }
    ~Probe() {
        if (std::this_thread::get_id() == releaser)
            ++deletedOnReleaser;
        else
            gate.pass();
        --alive;
    }
};
std::atomic<long> Probe::alive{0};
std::atomic<long> Probe::deletedOnReleaser{0};
std::thread::id Probe::releaser;
Gate& Probe::gate = *new Gate;

using ProbePool = MD::ReusableContainer<Probe>;

// `count` objects in flight at once, all given back.
template <typename T>
void backlog(MD::ReusableContainer<T>& pool, size_t count) {
    std::vector<T*> objects(count);
    for (T*& object : objects)
        object = pool.take();
    for (T* object : objects)
        pool.give(object);
}

// A few objects in flight at a time for `periods` trim periods of 2 seconds each on the pools'
// clock: the pool's usual pace, which lets it find a backlog's surplus idle and release it once
// the backlog is seconds old.
template <typename T>
void usualPace(MD::ReusableContainer<T>& pool, size_t periods) {
    T* in_flight[8];
    constexpr size_t kPeriod = MD::ReusableContainer<T>::TRIM_PERIOD;
    for (size_t done = 0; done < periods * kPeriod; done += 2 * 8) {
        for (T*& object : in_flight)
            object = pool.take();
        for (T* object : in_flight)
            pool.give(object);
        PoolClock::advance(PoolClock::Clock::duration(std::chrono::seconds(2)) * 2 * 8 / kPeriod);
    }
}

TEST(PoolTrimmerInPools, ABacklogsSurplusIsDeletedOffTheReleasingThreadWhichDoesNotWaitForIt) {
    PoolClock::freeze();
    constexpr long kBacklog = 100000;
    Probe::deletedOnReleaser = 0;
    Probe::gate.close();
    // On a thread of its own, whose cache of the pools goes when it ends.
    std::thread([&] {
        Probe::releaser = std::this_thread::get_id();
        // Two pools release a backlog's surplus while the trimmer is held inside the first
        // deletion: neither release waits for it, and neither deletes anything itself.
        ProbePool first(1);
        ProbePool second(1);
        backlog(first, kBacklog);
        backlog(second, kBacklog);
        usualPace(first, ProbePool::TRIM_WINDOW + 4);
        usualPace(second, ProbePool::TRIM_WINDOW + 4);
        EXPECT_TRUE(Probe::gate.reachedWithin(std::chrono::seconds(30)));
        EXPECT_EQ(Probe::alive.load(), 2 * kBacklog);
        EXPECT_EQ(Probe::deletedOnReleaser.load(), 0);

        Probe::gate.open();
        // The surplus goes in the end; what the usual pace needs stays.
        EXPECT_TRUE(PoolClock::eventually([] { return Probe::alive.load() <= 2 * 1024; }))
            << Probe::alive.load() << " objects still alive";
        EXPECT_GE(Probe::alive.load(), 2 * 8);
        EXPECT_EQ(Probe::deletedOnReleaser.load(), 0);
    }).join();
    // The rest went with the pools, or after them when a last release was handed over.
    EXPECT_TRUE(eventually([] { return Probe::alive.load() == 0; })) << Probe::alive.load();
}

// A pool that goes while it holds a backlog's objects hands them over like a surplus: they are
// deleted off the thread that let the pool go, and the heap gives its free pages back after them.
TEST(PoolTrimmerInPools, APoolThatGoesWithABacklogsObjectsHandsThemOver) {
    constexpr long kBacklog = 100000;
    Probe::deletedOnReleaser = 0;
    Probe::gate.open();
    MD::PoolTrimmer* trimmer = PoolTrimmer::process();
    ASSERT_NE(trimmer, nullptr);
    const long alive_before = Probe::alive.load();
    const size_t walks = trimmer->heapReleases();
    // The list goes when this thread ends: its cache of the pool holds it until then.
    std::thread([&] {
        Probe::releaser = std::this_thread::get_id();
        ProbePool pool(1);
        backlog(pool, kBacklog);
    }).join();
    EXPECT_EQ(Probe::deletedOnReleaser.load(), 0);
    EXPECT_TRUE(eventually([&] { return Probe::alive.load() <= alive_before; }))
        << Probe::alive.load() - alive_before << " objects still alive";
    EXPECT_TRUE(eventually([&] { return trimmer->heapReleases() > walks; }));
}

// Objects handed to a trimmer of the test's own.
struct Item {
    static std::atomic<long> alive;
    Item() { ++alive; }
    ~Item() { --alive; }
};
std::atomic<long> Item::alive{0};

void destroyItem(void* object) {
    delete static_cast<Item*>(object);
}

std::vector<void*> makeItems(size_t count) {
    std::vector<void*> items;
    for (size_t i = 0; i < count; ++i)
        items.push_back(new Item());
    return items;
}

// The heap walks a trimmer made: when each began.
std::mutex g_walksLock;
std::vector<Clock::time_point> g_walks;

void recordWalk() {
    std::lock_guard<std::mutex> guard(g_walksLock);
    g_walks.push_back(Clock::now());
}

std::vector<Clock::time_point> walks() {
    std::lock_guard<std::mutex> guard(g_walksLock);
    return g_walks;
}

class PoolTrimmerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Item::alive = 0;
        std::lock_guard<std::mutex> guard(g_walksLock);
        g_walks.clear();
    }
};

TEST_F(PoolTrimmerTest, WalksTheHeapAtMostOncePerIntervalWhileManyPoolsReleaseLarge) {
    const auto interval = std::chrono::milliseconds(100);
    // The thread ends when idle for 5 ms, so it also ends and starts again between releases:
    // the interval holds across its lifetimes.
    PoolTrimmer trimmer(interval, std::chrono::milliseconds(5), &recordWalk);
    // Four releasers, each handing a large release over every few milliseconds for several
    // intervals.
    std::vector<std::thread> releasers;
    std::atomic<long> refused{0};
    std::mutex lastLock;
    Clock::time_point lastRelease;  // when the last large release was handed over
    for (int r = 0; r < 4; ++r) {
        releasers.emplace_back([&] {
            for (int round = 0; round < 40; ++round) {
                std::vector<void*> items = makeItems(64);
                {
                    std::lock_guard<std::mutex> guard(lastLock);
                    lastRelease = std::max(lastRelease, Clock::now());
                }
                if (!trimmer.handOver(items, &destroyItem, true)) {
                    ++refused;
                    for (void* item : items)
                        destroyItem(item);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(round % 8 == 0 ? 30 : 10));
            }
        });
    }
    for (std::thread& releaser : releasers)
        releaser.join();
    EXPECT_EQ(refused.load(), 0);

    // Everything is deleted, and the heap is walked once more after the last large release
    // however soon it came after the walk before.
    EXPECT_TRUE(eventually([] { return Item::alive.load() == 0; }));
    EXPECT_TRUE(eventually([&] {
        const std::vector<Clock::time_point> w = walks();
        return !w.empty() && w.back() >= lastRelease;
    }));
    const std::vector<Clock::time_point> w = walks();
    ASSERT_GE(w.size(), 2u);
    for (size_t i = 1; i < w.size(); ++i)
        EXPECT_GE(w[i] - w[i - 1], interval) << "walks " << i - 1 << " and " << i;
}

TEST_F(PoolTrimmerTest, SmallReleasesDoNotWalkTheHeap) {
    {
        PoolTrimmer trimmer(std::chrono::milliseconds(1), std::chrono::seconds(10), &recordWalk);
        for (int round = 0; round < 50; ++round) {
            std::vector<void*> items = makeItems(16);
            ASSERT_TRUE(trimmer.handOver(items, &destroyItem, false));
            EXPECT_TRUE(items.empty());
        }
        EXPECT_TRUE(eventually([] { return Item::alive.load() == 0; }));
    }
    EXPECT_TRUE(walks().empty());
}

// A release asked for from outside the pools (a burst of other short-lived objects has ended):
// the heap is walked even though the thread was waiting with nothing to do, then at most once per
// interval however often it is asked, and once more after the last ask; a stopped trimmer walks
// it no more.
TEST_F(PoolTrimmerTest, AnAskedReleaseWalksTheHeapAtMostOncePerInterval) {
    const auto interval = std::chrono::milliseconds(100);
    // Idle for longer than any wait below: the thread waits between the asks, and only an ask
    // wakes it.
    PoolTrimmer trimmer(interval, std::chrono::seconds(60), &recordWalk);
    std::vector<void*> items = makeItems(4);
    ASSERT_TRUE(trimmer.handOver(items, &destroyItem, false));  // starts the thread: no walk
    ASSERT_TRUE(eventually([] { return Item::alive.load() == 0; }));
    trimmer.releaseHeapSoon();
    EXPECT_TRUE(eventually([] { return walks().size() == 1; }));

    Clock::time_point lastAsk;
    for (int round = 0; round < 30; ++round) {
        lastAsk = Clock::now();
        trimmer.releaseHeapSoon();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(eventually([&] { return walks().back() >= lastAsk; }));
    const std::vector<Clock::time_point> w = walks();
    ASSERT_GE(w.size(), 2u);
    for (size_t i = 1; i < w.size(); ++i)
        EXPECT_GE(w[i] - w[i - 1], interval) << "walks " << i - 1 << " and " << i;

    trimmer.stop();
    const size_t walked = walks().size();
    trimmer.releaseHeapSoon();
    std::this_thread::sleep_for(3 * interval);
    EXPECT_EQ(walks().size(), walked);
}

// A trimmer of its own whose thread is held inside a deletion while more is handed over.
TEST_F(PoolTrimmerTest, StopDeletesWhatIsPendingAndLaterHandOversStayTheCallers) {
    static Gate gate;
    static std::atomic<long> deletedByTrimmer{0};
    static std::thread::id stopper;
    gate.close();
    deletedByTrimmer = 0;
    stopper = std::this_thread::get_id();
    // Held at the gate on the trimmer's thread; opened by the stopping thread once it deletes
    // what was pending (before it waits for the trimmer's thread).
    auto held = [](void* object) {
        if (std::this_thread::get_id() == stopper) {
            gate.open();
        } else {
            gate.pass();
            ++deletedByTrimmer;
        }
        delete static_cast<Item*>(object);
    };

    PoolTrimmer trimmer(std::chrono::seconds(10), std::chrono::seconds(10), &recordWalk);
    std::vector<void*> first = makeItems(1);
    ASSERT_TRUE(trimmer.handOver(first, held, true));
    ASSERT_TRUE(gate.reachedWithin(std::chrono::seconds(30)));
    for (int batch = 0; batch < 10; ++batch) {
        std::vector<void*> items = makeItems(1000);
        ASSERT_TRUE(trimmer.handOver(items, held, true));
    }
    trimmer.stop();
    EXPECT_EQ(Item::alive.load(), 0);
    EXPECT_EQ(deletedByTrimmer.load(), 1);
    EXPECT_TRUE(walks().empty());  // no walk of the heap owed at a stop

    std::vector<void*> late = makeItems(3);
    EXPECT_FALSE(trimmer.handOver(late, &destroyItem, true));
    EXPECT_EQ(late.size(), 3u);
    for (void* item : late)
        destroyItem(item);
    trimmer.stop();  // again: nothing to do
}

// The process's trimmer is stopped when the process exits: a surplus still pending then is
// deleted on the exiting thread, even while the trimmer's thread is held inside a deletion.
void exitWithPendingSurplus() {
    static std::atomic<long> left{0};
    Probe::gate.close();
    static std::thread::id exiting;
    exiting = std::this_thread::get_id();
    auto destroy = [](void* object) {
        if (std::this_thread::get_id() == exiting) {
            Probe::gate.open();
            if (--left == 0)
                std::_Exit(3);  // all deleted: the status says so
        }
        delete static_cast<Item*>(object);
    };
    MD::PoolTrimmer* trimmer = PoolTrimmer::process();
    if (trimmer == nullptr)
        std::_Exit(1);
    // Held at the gate.
    std::vector<void*> first = makeItems(1);
    if (!trimmer->handOver(
            first,
            [](void* object) {
                Probe::gate.pass();
                delete static_cast<Item*>(object);
            },
            true))
        std::_Exit(1);
    if (!Probe::gate.reachedWithin(std::chrono::seconds(30)))
        std::_Exit(1);
    left = 5000;
    for (int batch = 0; batch < 5; ++batch) {
        std::vector<void*> items = makeItems(1000);
        if (!trimmer->handOver(items, destroy, true))
            std::_Exit(1);
    }
    std::exit(0);
}

TEST(PoolTrimmerDeathTest, TheProcessExitsDeletingWhatIsPending) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exitWithPendingSurplus(), ::testing::ExitedWithCode(3), "");
}

// --- a process forked while the pools are busy -----------------------------------------------

using ItemPool = MD::ReusableContainer<Item>;

// A program of the message library alone registers the pools' fork handlers itself (the
// consumer's library registers them with every other library's).
[[maybe_unused]] const bool poolsForkHandlers =
    ::pthread_atfork(&MD::poolsBeforeFork, &MD::poolsAfterForkInParent,
                     &MD::poolsAfterForkInChild) == 0;

// Runs `child` in a forked child of this process and reports whether it returned true. The child
// ends with _exit, running none of the parent's exit handlers, and within a minute whatever it
// does: an alarm ends a child that hangs. `forked` is set in the parent once fork has returned.
bool inForkedChild(const std::function<bool()>& child, std::atomic<bool>* forked = nullptr) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(60);
        ::_exit(child() ? 0 : 1);
    }
    if (forked != nullptr)
        *forked = true;
    if (pid < 0)
        return false;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Gives back a backlog and then works at the usual pace: true once the backlog's surplus has been
// deleted.
bool backlogSurplusDeleted() {
    const long before = Item::alive.load();
    ItemPool pool(1);
    backlog(pool, 100000);
    usualPace(pool, ItemPool::TRIM_WINDOW + 4);
    return PoolClock::eventually([&] { return Item::alive.load() - before <= 1024; });
}

// A child forked while the trimmer's thread runs has no such thread: it starts one of its own
// when its pools have surplus to delete, as the parent does.
TEST(PoolTrimmerAfterFork, AChildForkedWhileTheTrimmerRunsDeletesItsPoolsSurplus) {
    PoolClock::freeze();
    static Gate& held = *new Gate;  // the trimmer's thread may still wait at it at exit
    held.close();
    std::vector<void*> first = makeItems(1);
    MD::detail::deleteLater(
        first,
        [](void* object) {
            held.pass();
            destroyItem(object);
        },
        false);
    ASSERT_TRUE(held.reachedWithin(std::chrono::seconds(30)));
    const bool deletedInChild = inForkedChild(&backlogSurplusDeleted);
    held.open();
    EXPECT_TRUE(deletedInChild);
    // The parent's trimmer goes on as before.
    EXPECT_TRUE(backlogSurplusDeleted());
}

// A fork made while another thread is inside a pool's lock waits until it leaves: the child
// never inherits the lock held, and can use the pool.
TEST(PoolTrimmerAfterFork, AForkWaitsForAThreadInsideAPoolsLock) {
    static Gate inside;
    inside.close();
    ItemPool pool(1);  // its list has room for one object
    std::thread holder([&] {
        Item* a = pool.take();
        Item* b = pool.take();
        pool.give(a);
        t_holdNextAllocation = &inside;
        pool.give(b);  // the list grows for b under the lock, and waits there
    });
    ASSERT_TRUE(inside.reachedWithin(std::chrono::seconds(30)));

    std::atomic<bool> forked{false};
    bool childUsedThePool = false;
    std::thread forker([&] {
        childUsedThePool = inForkedChild(
            [&] {
                Item* object = pool.take();
                pool.give(object);
                return true;
            },
            &forked);
    });
    // A fork that does not wait for the lock has returned by now; one that waits is let through.
    eventually([&] { return forked.load(); }, std::chrono::seconds(2));
    inside.open();
    forker.join();
    holder.join();
    EXPECT_TRUE(childUsedThePool);
}

// --- objects that stay in use --------------------------------------------------------------------

// Whether the thread `tid` of this process still runs.
bool threadRuns(pid_t tid) {
    return ::access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0;
}

// The id of the pools' thread: the one that deletes what is handed over now (started for it when
// none runs). 0 when nothing deleted it.
pid_t poolsThread() {
    static std::atomic<pid_t> deleter{0};
    static int marker = 0;
    deleter = 0;
    std::vector<void*> batch{&marker};
    MD::detail::deleteLater(
        batch, [](void*) { deleter = ::gettid(); }, false);
    eventually([] { return deleter.load() != 0; });
    return deleter.load();
}

// Objects that the application keeps for good (the last message of each instrument) are in use,
// not idle: beyond them a list keeps idle only what its busiest recent period would need again,
// KEEP_IDLE at least. With no further traffic the rest goes back once it is seconds old, after a
// steady surplus as after a later backlog on the same list, and then the pools' thread ends: a
// quiet process keeps no thread waking up for its pools.
TEST(PoolTrimmerInPools, IdleObjectsBeyondWhatAListKeepsGoBackAndTheThreadEndsWhateverStaysInUse) {
    PoolClock::freeze();
    const struct {
        size_t in_use;  // for good
        size_t idle;    // at first
    } cases[] = {{100, 2000}, {300, 1000}, {2000, 1000}, {5000, 20000}};
    for (const auto& c : cases) {
        const long before = Item::alive.load();
        // On a thread of its own, so that no thread cache holds objects of another case's pool.
        std::thread([&] {
            SCOPED_TRACE(::testing::Message() << c.in_use << " in use, " << c.idle << " idle");
            ItemPool pool(1);
            std::vector<Item*> held(c.in_use);
            for (Item*& object : held)
                object = pool.take();
            const struct {
                const char* what;
                size_t idle;  // in flight at once beside the held ones, then given back
            } phases[] = {{"a steady surplus", c.idle}, {"a backlog later", 20000}};
            for (const auto& phase : phases) {
                SCOPED_TRACE(phase.what);
                backlog(pool, phase.idle);
                const long kept = static_cast<long>(c.in_use + ItemPool::KEEP_IDLE);
                EXPECT_TRUE(PoolClock::eventually([&] {
                    return Item::alive.load() - before <= kept;
                })) << Item::alive.load() - before
                    << " objects alive, " << kept << " kept";
                EXPECT_GE(Item::alive.load() - before, kept);
                const pid_t thread = poolsThread();
                ASSERT_NE(thread, 0);
                EXPECT_TRUE(eventually([&] { return !threadRuns(thread); }))
                    << "the pools' thread still runs";
            }
            for (Item* object : held)
                pool.give(object);
        }).join();
        EXPECT_TRUE(eventually([&] { return Item::alive.load() == before; }));
    }
}

}  // namespace
