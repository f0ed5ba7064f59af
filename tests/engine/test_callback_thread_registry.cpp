// The process-wide registry of threads on which synchronous calls are refused.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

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

}  // namespace
}  // namespace Quessel
}  // namespace Norvane
