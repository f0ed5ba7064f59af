// The timer manager: timers fire on its one thread, cancelled and re-armed timers report
// operation_aborted, destruction does not wait for armed timers, and handlers armed through
// the weak-owner helper never run on an owner that has gone.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ZmqTestSupport.h"
#include "yrd/TimerManager.h"
#include "yrd/TimerWaitMemory.h"

namespace {

using boost::asio::steady_timer;
using std::chrono::milliseconds;
using yrd_test::kGuard;

TEST(TimerManagerTest, ATimerFiresOnTheTimerThreadWithoutError) {
    yrd::TimerManager manager;
    auto timer = std::make_shared<steady_timer>(manager.ioContext());
    std::promise<std::pair<boost::system::error_code, std::thread::id>> fired;
    timer->expires_after(milliseconds(10));
    timer->async_wait([&fired](const boost::system::error_code& error) {
        fired.set_value({error, std::this_thread::get_id()});
    });
    auto result = fired.get_future();
    ASSERT_EQ(result.wait_for(kGuard), std::future_status::ready);
    const auto [error, thread] = result.get();
    EXPECT_FALSE(error);
    EXPECT_NE(thread, std::this_thread::get_id());
}

TEST(TimerManagerTest, EveryHandlerRunsOnTheSameThread) {
    yrd::TimerManager manager;
    constexpr int kTimers = 20;
    std::vector<std::shared_ptr<steady_timer>> timers;
    std::mutex mutex;
    std::vector<std::thread::id> threads;
    std::promise<void> all_fired;
    for (int i = 0; i < kTimers; ++i) {
        timers.push_back(std::make_shared<steady_timer>(manager.ioContext()));
        timers.back()->expires_after(milliseconds(i % 5));
        timers.back()->async_wait([&](const boost::system::error_code&) {
            std::lock_guard<std::mutex> lock(mutex);
            threads.push_back(std::this_thread::get_id());
            if (threads.size() == kTimers) {
                all_fired.set_value();
            }
        });
    }
    ASSERT_EQ(all_fired.get_future().wait_for(kGuard), std::future_status::ready);
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& id : threads) {
        EXPECT_EQ(id, threads.front());
    }
}

TEST(TimerManagerTest, CancellingReportsOperationAborted) {
    yrd::TimerManager manager;
    auto timer = std::make_shared<steady_timer>(manager.ioContext());
    std::promise<boost::system::error_code> done;
    timer->expires_after(std::chrono::hours(1));
    timer->async_wait([&done](const boost::system::error_code& error) { done.set_value(error); });
    timer->cancel();
    auto result = done.get_future();
    ASSERT_EQ(result.wait_for(kGuard), std::future_status::ready);
    EXPECT_EQ(result.get(), boost::asio::error::operation_aborted);
}

TEST(TimerManagerTest, ReArmingAbortsTheFirstWaitAndFiresAtTheNewExpiry) {
    yrd::TimerManager manager;
    auto timer = std::make_shared<steady_timer>(manager.ioContext());
    std::mutex mutex;
    std::vector<boost::system::error_code> results;
    std::promise<void> both;
    auto handler = [&](const boost::system::error_code& error) {
        std::lock_guard<std::mutex> lock(mutex);
        results.push_back(error);
        if (results.size() == 2) {
            both.set_value();
        }
    };
    timer->expires_after(std::chrono::hours(1));
    timer->async_wait(handler);
    timer->expires_after(milliseconds(5));
    timer->async_wait(handler);
    ASSERT_EQ(both.get_future().wait_for(kGuard), std::future_status::ready);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0], boost::asio::error::operation_aborted);
    EXPECT_FALSE(results[1]);
}

TEST(TimerManagerTest, DestructionDoesNotWaitForArmedTimersAndCallsNoHandler) {
    std::atomic<int> calls{0};
    auto destroyed = std::async(std::launch::async, [&calls] {
        std::shared_ptr<steady_timer> timer;
        {
            yrd::TimerManager manager;
            timer = manager.create_timer();
            timer->expires_after(std::chrono::hours(1));
            timer->async_wait([&calls](const boost::system::error_code&) { ++calls; });
        }
        // Released after the manager: cancelling the wait now queues its handler on a stopped
        // context, which destroys it without calling it. (A timer released while its manager
        // still runs would have its handler called with operation_aborted.)
        timer.reset();
    });
    ASSERT_EQ(destroyed.wait_for(kGuard), std::future_status::ready);
    EXPECT_EQ(calls.load(), 0);
}

TEST(TimerManagerTest, AManagerDestroyedRightAfterConstructionEnds) {
    auto done = std::async(std::launch::async, [] {
        for (int i = 0; i < 200; ++i) {
            yrd::TimerManager manager;
        }
    });
    EXPECT_EQ(done.wait_for(kGuard), std::future_status::ready);
}

TEST(TimerManagerTest, AThrowingHandlerDoesNotEndTheTimerThread) {
    yrd_test::CapturedLog log;
    yrd::TimerManager manager;
    boost::asio::post(manager.ioContext(), [] { throw std::runtime_error("handler failed"); });
    std::promise<void> later;
    boost::asio::post(manager.ioContext(), [&later] { later.set_value(); });
    ASSERT_EQ(later.get_future().wait_for(kGuard), std::future_status::ready);
    EXPECT_TRUE(yrd_test::LogCapture::contains("handler failed"));
}

TEST(TimerManagerTest, AManagerDestroyedByItsOwnHandlerDoesNotDeadlockOrRaceThePoster) {
    // The handler destroys the manager while the posting thread may still be returning from
    // post(): the context must not go while the poster is inside it (ThreadSanitizer watches
    // this one; repeated so that the window is hit).
    for (int i = 0; i < 50; ++i) {
        auto manager = std::make_shared<yrd::TimerManager>();
        std::promise<void> destroyed;
        boost::asio::post(manager->ioContext(), [&manager, &destroyed] {
            manager.reset();
            destroyed.set_value();
        });
        ASSERT_EQ(destroyed.get_future().wait_for(kGuard), std::future_status::ready);
    }
}

// The thread hooks run on the timer thread: the start before the first handler, the end once the
// thread leaves, also when a handler destroyed the manager.
TEST(TimerManagerTest, ThreadHooksRunOnTheTimerThreadAroundItsHandlers) {
    for (const bool destroyed_by_handler : {false, true}) {
        SCOPED_TRACE(destroyed_by_handler);
        std::mutex mutex;
        std::vector<std::pair<std::string, std::thread::id>> seen;
        auto note = [&](const char* what) {
            std::lock_guard<std::mutex> lock(mutex);
            seen.emplace_back(what, std::this_thread::get_id());
        };
        std::promise<void> ended;
        auto manager = std::make_shared<yrd::TimerManager>([&] { note("start"); },
                                                           [&] {
                                                               note("end");
                                                               ended.set_value();
                                                           });
        std::promise<void> handled;
        boost::asio::post(manager->ioContext(), [&] {
            note("handler");
            if (destroyed_by_handler) {
                manager.reset();
            }
            handled.set_value();
        });
        ASSERT_EQ(handled.get_future().wait_for(kGuard), std::future_status::ready);
        manager.reset();
        ASSERT_EQ(ended.get_future().wait_for(kGuard), std::future_status::ready);
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[0].first, "start");
        EXPECT_EQ(seen[1].first, "handler");
        EXPECT_EQ(seen[2].first, "end");
        EXPECT_NE(seen[0].second, std::this_thread::get_id());
        EXPECT_EQ(seen[1].second, seen[0].second);
        EXPECT_EQ(seen[2].second, seen[0].second);
    }
}

// An owner of a timer, as the components hold them.
struct Owner {
    std::atomic<int>* calls;
    void onTimer(const boost::system::error_code&) { ++*calls; }
};

// Holds the timer thread in a handler of its own until `release` is set, so that whatever becomes
// due meanwhile is queued behind it; returns once the thread is held.
void holdTimerThread(yrd::TimerManager& manager, std::shared_future<void> release) {
    std::promise<void> blocked;
    boost::asio::post(manager.ioContext(), [&blocked, release] {
        blocked.set_value();
        release.wait();
    });
    ASSERT_EQ(blocked.get_future().wait_for(kGuard), std::future_status::ready);
}

// Returns once every handler queued on the timer thread before the call has run.
void drainTimerThread(yrd::TimerManager& manager) {
    std::promise<void> drained;
    boost::asio::post(manager.ioContext(), [&drained] { drained.set_value(); });
    ASSERT_EQ(drained.get_future().wait_for(kGuard), std::future_status::ready);
}

TEST(TimerManagerTest, AWeaklyHeldOwnerThatHasGoneIsNotCalled) {
    yrd::TimerManager manager;
    std::atomic<int> calls{0};
    auto owner = std::make_shared<Owner>(Owner{&calls});
    steady_timer timer(manager.ioContext());

    // The timer thread is held in a handler of its own while the timer expires, so that the
    // expired handler is queued behind it: cancelling now cannot stop it any more.
    std::promise<void> release;
    holdTimerThread(manager, release.get_future().share());
    timer.expires_after(milliseconds(0));
    yrd::TimerManager::asyncWait(
        timer, std::weak_ptr<Owner>(owner),
        [](Owner& self, const boost::system::error_code& error) { self.onTimer(error); });
    std::this_thread::sleep_for(milliseconds(20));
    timer.cancel();
    owner.reset();
    release.set_value();

    drainTimerThread(manager);
    EXPECT_EQ(calls.load(), 0);
}

TEST(TimerManagerTest, ALiveOwnerIsCalledThroughTheHelper) {
    yrd::TimerManager manager;
    std::atomic<int> calls{0};
    auto owner = std::make_shared<Owner>(Owner{&calls});
    steady_timer timer(manager.ioContext());
    std::promise<boost::system::error_code> fired;
    timer.expires_after(milliseconds(1));
    yrd::TimerManager::asyncWait(timer, std::weak_ptr<Owner>(owner),
                                 [&fired](Owner& self, const boost::system::error_code& error) {
                                     self.onTimer(error);
                                     fired.set_value(error);
                                 });
    auto result = fired.get_future();
    ASSERT_EQ(result.wait_for(kGuard), std::future_status::ready);
    EXPECT_FALSE(result.get());
    EXPECT_EQ(calls.load(), 1);
}

// Waits made in a timer's own memory: more at once than it has room for (each re-arming while
// the timer thread is held leaves a cancelled wait queued) go to the heap, and every one ends as a
// wait does; the memory outlives a wait that still holds it after its owner and the owner's handle
// on the memory are gone.
TEST(TimerManagerTest, WaitsInATimersOwnMemoryEndAsWaitsDoWhenItIsFullOrReleased) {
    yrd::TimerManager manager;
    std::atomic<int> calls{0};
    auto owner = std::make_shared<Owner>(Owner{&calls});
    auto memory = std::make_shared<yrd::TimerWaitMemory>();
    steady_timer timer(manager.ioContext());
    constexpr size_t kWaits = 2 * yrd::TimerWaitMemory::SLOTS + 1;
    std::mutex mutex;
    std::vector<boost::system::error_code> results;
    std::promise<void> all_ended;
    std::promise<void> release;
    holdTimerThread(manager, release.get_future().share());
    for (size_t i = 0; i < kWaits; ++i) {
        timer.expires_after(i + 1 < kWaits ? std::chrono::hours(1) : milliseconds(1));
        yrd::TimerManager::asyncWait(timer, std::weak_ptr<Owner>(owner), memory,
                                     [&](Owner& self, const boost::system::error_code& error) {
                                         self.onTimer(error);
                                         std::lock_guard<std::mutex> lock(mutex);
                                         results.push_back(error);
                                         if (results.size() == kWaits) {
                                             all_ended.set_value();
                                         }
                                     });
    }
    release.set_value();
    ASSERT_EQ(all_ended.get_future().wait_for(kGuard), std::future_status::ready);
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (size_t i = 0; i + 1 < kWaits; ++i) {
            EXPECT_EQ(results[i], boost::asio::error::operation_aborted) << i;
        }
        EXPECT_FALSE(results.back());
    }

    timer.expires_after(std::chrono::hours(1));
    yrd::TimerManager::asyncWait(
        timer, std::weak_ptr<Owner>(owner), memory,
        [](Owner& self, const boost::system::error_code& error) { self.onTimer(error); });
    owner.reset();
    memory.reset();
    timer.cancel();
    drainTimerThread(manager);  // the cancelled wait's end was queued before
    EXPECT_EQ(calls.load(), static_cast<int>(kWaits));
}

}  // namespace
