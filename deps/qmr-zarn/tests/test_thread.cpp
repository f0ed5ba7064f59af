// Threads, locks, conditions and the one-time initialisation.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <stdexcept>
#include <thread>
#include <vector>

#include "zarn/zarn_ScopedLock.h"
#include "zarn/zarn_lock.h"
#include "zarn/zarn_once.h"
#include "zarn/zarn_socket_errors.h"
#include "zarn/zarn_sync.h"
#include "zarn/zarn_thread.h"

namespace {

// Dereferences its argument, so the int must stay alive until the thread has read it; the tests
// keep it in a local and join before that local goes away.
int return_arg(void* arg) {
    return *static_cast<int*>(arg);
}

// Many threads released at once, each adding to a plain counter under the mutex.
struct CounterRun {
    zarn::Mutex* mutex;
    // Threads that have started; run_counter opens the gate when this reaches the thread count.
    std::atomic<int> at_gate{0};
    std::atomic<bool> go{false};
    // A plain long, so the mutex alone keeps two read-add-write steps apart: if two threads got in
    // together, an increment could be lost and the total would come out short.
    long counter = 0;
    int rounds = 0;
    std::atomic<int> lock_errors{0};
};

int count_under_lock(void* raw) {
    CounterRun* run = static_cast<CounterRun*>(raw);
    run->at_gate.fetch_add(1);
    // Holding the threads here until go is set brings their first lock calls close together, which
    // puts the lazy initialisation of a fresh mutex under contention.
    while (!run->go.load()) {
        std::this_thread::yield();
    }
    for (int i = 0; i < run->rounds; ++i) {
        // A refused lock skips both the add and the unlock, so it shows up twice: in lock_errors
        // and in a total that is too small.
        if (zarn::MutexLock(run->mutex) != 0) {
            run->lock_errors.fetch_add(1);
            continue;
        }
        run->counter = run->counter + 1;
        zarn::MutexUnlock(run->mutex);
    }
    return 0;
}

// Fills in the run before any thread starts, so the threads can read mutex and rounds without a
// lock. With 8 threads and 20000 rounds the counter must end at 160000.
void run_counter(zarn::Mutex* mutex, int threads, int rounds) {
    CounterRun run;
    run.mutex = mutex;
    run.rounds = rounds;
    std::vector<zarn::ThreadHandle> handles(threads);
    for (auto& h : handles) {
        ASSERT_EQ(zarn::ThreadCreate(&h, count_under_lock, &run), 0);
    }
    while (run.at_gate.load() != threads) {
        std::this_thread::yield();
    }
    run.go.store(true);
    for (auto& h : handles) {
        ASSERT_EQ(zarn::ThreadJoin(&h, nullptr), 0);
    }
    EXPECT_EQ(run.lock_errors.load(), 0);
    // The joins above order the threads' writes before this read, so the counter needs no lock
    // here.
    EXPECT_EQ(run.counter, static_cast<long>(threads) * rounds);
}

// Its first lock must come from the test that asserts the lazy kind; a test that locked it earlier
// would make that assertion fail.
zarn::Mutex g_static_cs{zarn::MUTEX_CRITICAL_SECTION_LAZY};
zarn::Mutex g_static_event;  // all zero: the event kind, lazily initialised

}  // namespace

TEST(Thread, JoinReturnsTheFunctionsResultAsExitCode) {
    // The negative and the large value show that the whole int comes back, not eight bits of it as
    // with a process exit status, where -7 would read as 249.
    for (int value : {0, 1, 42, -7, 1 << 30}) {
        zarn::ThreadHandle h;
        int arg = value;
        ASSERT_EQ(zarn::ThreadCreate(&h, return_arg, &arg), 0);
        EXPECT_NE(h.impl, nullptr);
        // Not one of the values tried, so a join that left the code unwritten would fail the
        // comparison.
        int code = 12345;
        ASSERT_EQ(zarn::ThreadJoin(&h, &code), 0);
        EXPECT_EQ(code, value);
        EXPECT_EQ(h.impl, nullptr) << "a joined handle is released";
    }
}

TEST(Thread, BadArgumentsAreRefused) {
    zarn::ThreadHandle h;
    EXPECT_EQ(zarn::ThreadCreate(&h, nullptr, nullptr), zarn::kErrInvalidArgument);
    EXPECT_EQ(zarn::ThreadCreate(nullptr, return_arg, nullptr), zarn::kErrInvalidArgument);
    // The refused create left h without a thread, so join and detach have nothing to act on and
    // must say so.
    EXPECT_EQ(zarn::ThreadJoin(&h, nullptr), zarn::kErrInvalidArgument);
    EXPECT_EQ(zarn::ThreadDetach(&h), zarn::kErrInvalidArgument);
}

TEST(Thread, DetachedThreadRunsOnAndTheHandleIsReleased) {
    // Static, so that the lambda can use it without a capture (a capturing lambda does not convert
    // to a function pointer) and so that it outlives a thread nobody joins.
    static std::atomic<int> ran{0};
    zarn::ThreadHandle h;
    ASSERT_EQ(zarn::ThreadCreate(
                  &h,
                  [](void*) {
                      ran.store(1);
                      return 0;
                  },
                  nullptr),
              0);
    ASSERT_EQ(zarn::ThreadDetach(&h), 0);
    EXPECT_EQ(h.impl, nullptr);
    EXPECT_EQ(zarn::ThreadJoin(&h, nullptr), zarn::kErrInvalidArgument);
    // With the handle released there is no join to wait on; the flag is the sign that the thread
    // ran.
    while (ran.load() == 0) {
        std::this_thread::yield();
    }
}

TEST(Thread, SetNameIsNotSupportedAndChangesNothing) {
    zarn::ThreadHandle h;
    int arg = 3;
    ASSERT_EQ(zarn::ThreadCreate(&h, return_arg, &arg), 0);
    EXPECT_EQ(zarn::ThreadSetName(&h, "zarn::Logger"), zarn::kErrNotSupported);
    // Null arguments give the same answer as good ones, so the refusal does not depend on what is
    // passed.
    EXPECT_EQ(zarn::ThreadSetName(nullptr, nullptr), zarn::kErrNotSupported);
    int code = 0;
    // The handle is still joinable and the result still arrives after the refused call.
    ASSERT_EQ(zarn::ThreadJoin(&h, &code), 0);
    EXPECT_EQ(code, 3);
}

TEST(Thread, CurrentIdIsTheKernelIdOfEachThread) {
    const uint64_t main_id = zarn::ThreadCurrentId();
    EXPECT_EQ(main_id, static_cast<uint64_t>(syscall(SYS_gettid)));
    uint64_t other_id = 0;
    // Starts out different from other_id, so the comparison fails if the thread wrote neither.
    uint64_t other_kernel = 1;
    std::thread t([&] {
        other_id = zarn::ThreadCurrentId();
        other_kernel = static_cast<uint64_t>(syscall(SYS_gettid));
    });
    // Both ids are plain variables; the join is what makes reading them here well defined.
    t.join();
    EXPECT_EQ(other_id, other_kernel);
    EXPECT_NE(other_id, main_id);
}

// The test program's main runs the tests on the process's initial thread.
TEST(Thread, OnlyTheThreadThatRunsMainIsTheInitialOne) {
    EXPECT_TRUE(zarn::ThreadIsInitial());
    // Starts as the wrong answer, so the check fails unless the thread really stored false.
    bool other = true;
    std::thread t([&] { other = zarn::ThreadIsInitial(); });
    t.join();
    EXPECT_FALSE(other);
}

TEST(Mutex, FreshStaticCriticalSectionLockedByManyThreadsAtOnce) {
    ASSERT_EQ(g_static_cs.kind.load(), zarn::MUTEX_CRITICAL_SECTION_LAZY);
    run_counter(&g_static_cs, 8, 20000);
    // The first lock replaces the lazy kind with the initialised one, and unlocking does not turn
    // it back.
    EXPECT_EQ(g_static_cs.kind.load(), zarn::MUTEX_CRITICAL_SECTION);
}

TEST(Mutex, FreshStaticEventKindLockedByManyThreadsAtOnce) {
    ASSERT_EQ(g_static_event.kind.load(), zarn::MUTEX_EVENT_LAZY);
    run_counter(&g_static_event, 8, 20000);
    EXPECT_EQ(g_static_event.kind.load(), zarn::MUTEX_EVENT);
    EXPECT_EQ(g_static_event.count.load(), 0) << "nobody holds or waits";
}

TEST(Mutex, CriticalSectionIsRecursiveAndNeedsAsManyUnlocks) {
    zarn::Mutex m{zarn::MUTEX_CRITICAL_SECTION_LAZY};
    ASSERT_EQ(zarn::MutexLock(&m), 0);
    ASSERT_EQ(zarn::MutexLock(&m), 0);
    // Two locks less one unlock leaves the mutex held once, which is what must keep the other
    // thread out below.
    EXPECT_EQ(zarn::MutexUnlock(&m), 0);

    std::atomic<bool> other_has_it{false};
    std::thread other([&] {
        zarn::MutexLock(&m);
        other_has_it.store(true);
        zarn::MutexUnlock(&m);
    });
    // Still held once by this thread: the other thread cannot be inside.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The pause gives a wrong entry time to show. A slow start of the other thread cannot fail
    // this check, since entry is due only after the unlock that follows.
    EXPECT_FALSE(other_has_it.load());
    EXPECT_EQ(zarn::MutexUnlock(&m), 0);
    other.join();
    EXPECT_TRUE(other_has_it.load());
    zarn::MutexDestroy(&m);
}

// The event kind knows no owner: the holder's second lock blocks like a stranger's, and an unlock
// from a thread that never locked it releases it. The critical section kind instead lets its
// holder in again.
TEST(Mutex, EventKindLockedTwiceByItsHolderWaitsUntilAnotherUnlock) {
    zarn::Mutex m;
    ASSERT_EQ(zarn::MutexInit(&m, false), 0);
    EXPECT_EQ(m.kind.load(), zarn::MUTEX_EVENT);
    std::atomic<int> stage{0};
    std::thread holder([&] {
        zarn::MutexLock(&m);
        stage.store(1);
        zarn::MutexLock(&m);  // not recursive: waits
        stage.store(2);
        zarn::MutexUnlock(&m);
    });
    while (stage.load() == 0) {
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(stage.load(), 1) << "the second lock by the holder must not return";
    // The count covers the holder and the waiter: 1 for the lock that succeeded and 1 for the lock
    // still waiting.
    EXPECT_EQ(m.count.load(), 2);
    // One unlock lets exactly the one waiter in.
    zarn::MutexUnlock(&m);
    holder.join();
    EXPECT_EQ(stage.load(), 2);
    // Two locks were matched by two unlocks, one from this thread and one from the holder, so the
    // count is back at 0.
    EXPECT_EQ(m.count.load(), 0);
    zarn::MutexDestroy(&m);
}

// Each kind returns to its own lazy value, so a mutex that was recursive is recursive again when
// the next lock initialises it. A null impl goes with the lazy state.
TEST(Mutex, DestroyMakesTheMutexLazyAgain) {
    zarn::Mutex cs{zarn::MUTEX_CRITICAL_SECTION_LAZY};
    ASSERT_EQ(zarn::MutexLock(&cs), 0);
    zarn::MutexUnlock(&cs);
    zarn::MutexDestroy(&cs);
    EXPECT_EQ(cs.kind.load(), zarn::MUTEX_CRITICAL_SECTION_LAZY);
    EXPECT_EQ(cs.impl.load(), nullptr);
    ASSERT_EQ(zarn::MutexLock(&cs), 0) << "a destroyed mutex initialises itself again";
    EXPECT_EQ(cs.kind.load(), zarn::MUTEX_CRITICAL_SECTION);
    zarn::MutexUnlock(&cs);
    zarn::MutexDestroy(&cs);

    zarn::Mutex ev;
    ASSERT_EQ(zarn::MutexInit(&ev, false), 0);
    zarn::MutexDestroy(&ev);
    EXPECT_EQ(ev.kind.load(), zarn::MUTEX_EVENT_LAZY);
    EXPECT_EQ(ev.impl.load(), nullptr);

    zarn::Mutex never;  // holds nothing: destroying it is harmless
    zarn::MutexDestroy(&never);
    EXPECT_EQ(never.kind.load(), zarn::MUTEX_EVENT_LAZY);
}

TEST(Mutex, ScopedLockUnlocksWhenAnExceptionLeavesTheScope) {
    zarn::Mutex m;
    ASSERT_EQ(zarn::MutexInit(&m, false), 0);
    try {
        zarn::ScopedLock lock(&m);
        EXPECT_TRUE(lock.locked());
        // Shows the lock was really taken, so that the 0 after the catch can be credited to the
        // destructor.
        EXPECT_EQ(m.count.load(), 1);
        throw std::runtime_error("leave");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(m.count.load(), 0);
    {
        zarn::ScopedLock lock(&m);
        lock.unlock();
        lock.unlock();  // a second early unlock does nothing
        EXPECT_EQ(m.count.load(), 0);
    }
    // The destructor must notice the early unlock; one more unlock from it would move the count
    // away from 0.
    EXPECT_EQ(m.count.load(), 0);
    zarn::MutexDestroy(&m);
}

// Gives each test a fresh event mutex and condition. A test must have unlocked the mutex and
// joined its threads by the time it ends, because TearDown destroys both objects.
class ConditionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(zarn::MutexInit(&mutex_, false), 0);
        ASSERT_EQ(zarn::SemCreate(&cond_), 0);
    }
    void TearDown() override {
        zarn::SemClose(&cond_);
        zarn::MutexDestroy(&mutex_);
    }
    zarn::Mutex mutex_;
    zarn::Condition cond_;
};

TEST_F(ConditionTest, TimedWaitWithoutPostTimesOutWithTheMutexHeldAgain) {
    ASSERT_EQ(zarn::MutexLock(&mutex_), 0);
    // The wait is entered with the mutex held and returns with it held, on a timeout too, so the
    // caller still owes the unlock.
    EXPECT_EQ(zarn::CondWait(&cond_, &mutex_, 50), zarn::kErrTimedOut);
    EXPECT_EQ(mutex_.count.load(), 1) << "held again by this thread";
    EXPECT_EQ(cond_.waiters.load(), 0);
    // A timeout of 0 does not block, yet reports the same timeout; -1, used further down, waits
    // without limit.
    EXPECT_EQ(zarn::CondWait(&cond_, &mutex_, 0), zarn::kErrTimedOut);
    zarn::MutexUnlock(&mutex_);
}

// Despite the Sem names this is no counting semaphore: two posts with nobody waiting leave nothing
// behind, and the later wait still times out. Waiters therefore have to test a predicate under the
// mutex.
TEST_F(ConditionTest, PostWithoutWaiterIsNotKept) {
    EXPECT_EQ(zarn::SemPost(&cond_), 0);
    EXPECT_EQ(zarn::SemPost(&cond_), 0);
    ASSERT_EQ(zarn::MutexLock(&mutex_), 0);
    EXPECT_EQ(zarn::CondWait(&cond_, &mutex_, 50), zarn::kErrTimedOut);
    zarn::MutexUnlock(&mutex_);
}

TEST_F(ConditionTest, PostWakesAWaiterThatTestsItsPredicate) {
    bool ready = false;
    // Neither success nor a value the waiter starts from, so a waiter that never stored its result
    // is noticed.
    std::atomic<int> result{-2};
    std::thread waiter([&] {
        zarn::MutexLock(&mutex_);
        int rc = 0;
        // If the main thread gets the mutex first, ready is already true and no wait happens;
        // waiting regardless would hang, as the post is not kept. Testing rc ends the loop on an
        // error.
        while (!ready && rc == 0) {
            rc = zarn::CondWait(&cond_, &mutex_, -1);
        }
        result.store(rc);
        zarn::MutexUnlock(&mutex_);
    });
    zarn::MutexLock(&mutex_);
    // Changed under the mutex, so it cannot slip in between the waiter's test of ready and its
    // wait.
    ready = true;
    EXPECT_EQ(zarn::SemPost(&cond_), 0);
    zarn::MutexUnlock(&mutex_);
    waiter.join();
    EXPECT_EQ(result.load(), 0);
}

// A producer and a consumer in the logger's pattern: nothing is lost or stuck.
TEST_F(ConditionTest, ProducerConsumerLosesNoWakeUp) {
    constexpr int kItems = 20000;
    std::deque<int> queue;
    bool done = false;
    long sum = 0;
    int received = 0;
    std::thread consumer([&] {
        zarn::MutexLock(&mutex_);
        for (;;) {
            while (queue.empty() && !done) {
                zarn::CondWait(&cond_, &mutex_, -1);
            }
            // Takes everything queued, not one item per wake-up: posts made while the consumer was
            // not waiting are not kept, so one wake-up may stand for many items.
            while (!queue.empty()) {
                sum += queue.front();
                queue.pop_front();
                ++received;
            }
            // Tested after the drain and under the same hold of the mutex, so items pushed before
            // done was set have been taken by now.
            if (done) {
                break;
            }
        }
        zarn::MutexUnlock(&mutex_);
    });
    long expected = 0;
    for (int i = 1; i <= kItems; ++i) {
        zarn::MutexLock(&mutex_);
        queue.push_back(i);
        zarn::SemPost(&cond_);
        zarn::MutexUnlock(&mutex_);
        expected += i;
    }
    zarn::MutexLock(&mutex_);
    done = true;
    // Without this post a consumer already waiting on an empty queue would never see done, as its
    // wait has no time limit.
    zarn::SemPost(&cond_);
    zarn::MutexUnlock(&mutex_);
    consumer.join();
    EXPECT_EQ(received, kItems);
    // The sum of 1 to 20000 is 200010000; together with the item count it shows up an item lost or
    // taken twice.
    EXPECT_EQ(sum, expected);
}

TEST(Once, ConcurrentFirstCallsAllSucceed) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            if (zarn::library_init() != 0) {
                failures.fetch_add(1);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // A call after the initialisation is done reports success as well, so callers need not know
    // whether they are the first.
    EXPECT_EQ(zarn::library_init(), 0);
}
