// The process-wide registry of threads on which synchronous calls are refused.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ForkedChild.h"
#include "engine/CallbackThreadRegistry.h"

namespace Norvane {
namespace Quessel {
namespace {

TEST(CallbackThreadRegistryTest, RegisteredThreadIsRecognisedFromAnyThread) {
    std::thread::id worker_id;
    bool seen_inside = false;
    std::thread worker([&] {
        worker_id = std::this_thread::get_id();
        register_callback_thread(worker_id);
        seen_inside = is_callback_thread();
    });
    worker.join();
    EXPECT_TRUE(seen_inside);
    EXPECT_TRUE(is_callback_thread(worker_id));
    EXPECT_FALSE(is_callback_thread());
    unregister_callback_thread(worker_id);
    EXPECT_FALSE(is_callback_thread(worker_id));
}

TEST(CallbackThreadRegistryTest, RegisteringTwiceChangesNothing) {
    const std::thread::id self = std::this_thread::get_id();
    register_callback_thread(self);
    register_callback_thread(self);
    EXPECT_TRUE(is_callback_thread());
    unregister_callback_thread(self);  // one removal undoes both
    EXPECT_FALSE(is_callback_thread());
    unregister_callback_thread(self);  // harmless when absent
    EXPECT_FALSE(is_callback_thread());
}

TEST(CallbackThreadRegistryTest, ConcurrentRegistrationsAreAllKept) {
    constexpr int kThreads = 8;
    std::vector<std::thread::id> ids(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&ids, i] {
            ids[i] = std::this_thread::get_id();
            register_callback_thread(ids[i]);
            for (int k = 0; k < 100; ++k) {
                EXPECT_TRUE(is_callback_thread());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const auto& id : ids) {
        EXPECT_TRUE(CallbackThreadRegistry::instance().contains(id));
        unregister_callback_thread(id);
    }
}

// --- a process that forks ------------------------------------------------------------------

// Threads of the parent keep entering and leaving the registry (as consumers' threads do while
// consumers are made and destroyed), and one stays entered, while the main thread forks. Each
// child enters a thread of its own at once, and finds none of the parent's threads entered: they
// are not in the child, which may give their ids to threads of its own. An alarm ends a child
// that hangs; the first child that fails ends the test.
TEST(CallbackThreadRegistryAfterFork, AChildEntersItsThreadsAndHasNoneOfTheParents) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> churn;
    for (int i = 0; i < 4; ++i) {
        churn.emplace_back([&stop] {
            const std::thread::id self = std::this_thread::get_id();
            while (!stop.load()) {
                register_callback_thread(self);
                unregister_callback_thread(self);
            }
        });
    }
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false;
    bool leave = false;
    std::thread::id parked;
    std::thread stays([&] {
        std::unique_lock<std::mutex> lock(mutex);
        parked = std::this_thread::get_id();
        register_callback_thread(parked);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return leave; });
        unregister_callback_thread(parked);
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return entered; });
    }

    constexpr int kChildren = 100;
    zarn_test::ChildResult child;
    int forked = 0;
    while (forked < kChildren && child.ok()) {
        ++forked;
        child = zarn_test::in_forked_child(
            [parked]() -> std::string {
                std::string found;
                if (is_callback_thread(parked)) {
                    found += "a thread of the parent is entered in the child; ";
                }
                const std::thread::id self = std::this_thread::get_id();
                register_callback_thread(self);
                if (!is_callback_thread()) {
                    found += "the child's thread was not entered; ";
                }
                unregister_callback_thread(self);
                return found;
            },
            nullptr, 5);
    }
    stop = true;
    for (auto& thread : churn) {
        thread.join();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        leave = true;
    }
    cv.notify_all();
    stays.join();
    EXPECT_TRUE(child.ok()) << "child " << forked << " of " << kChildren << ": "
                            << child.describe();
}

}  // namespace
}  // namespace Quessel
}  // namespace Norvane
