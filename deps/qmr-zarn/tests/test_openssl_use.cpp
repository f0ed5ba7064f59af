// What the library's threads leave of OpenSSL's state in a forked child. OpenSSL keeps none of its
// locks across a fork; a thread that used it takes OpenSSL's process-wide lock once more as it
// ends, to drop what OpenSSL keeps for it, unless it gave that up before inside a stretch
// (zarn::OpenSslUse::thread_ends).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ForkedChild.h"
#include "ZarnForkHandlers.h"
#include "zarn/zarn_OpenSslUse.h"
#include "zarn/zarn_SharedKeyCipher.h"

// Under ThreadSanitizer a child forked while the parent's threads end finds them ended and not
// joined, which that runtime reports as leaked when the child exits: the parent joins every one.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_options() {
    return "report_thread_leaks=0";
}

namespace {

bool encrypt() {
    zarn::SharedKeyCipher cipher;
    cipher.set_key(std::vector<unsigned char>(zarn::SharedKeyCipher::kKeyLength, 3));
    std::vector<unsigned char> cipher_text;
    std::vector<unsigned char> iv;
    std::string error;
    return cipher.encrypt("a request", cipher_text, iv, error) == 0;
}

// Threads of the parent that used OpenSSL end together, as consumers' threads do when the
// consumers go, and the main thread forks as they end, again and again. Each child encrypts on a
// new thread of its own (which OpenSSL enters in its table of threads, under that lock) and ends
// through the normal exit (whose clean-up takes it too), under an alarm.
TEST(OpenSslUseAfterFork, ThreadsThatEndAfterUsingOpenSslLeaveNoLockTakenInAChild) {
    constexpr int kRounds = 100;
    constexpr int kThreads = 8;
    ASSERT_TRUE(encrypt());
    std::atomic<int> failed{0};
    std::vector<std::string> failures;
    for (int round = 1; round <= kRounds; ++round) {
        std::atomic<int> ready{0};
        std::atomic<bool> end{false};
        std::vector<std::thread> threads;
        for (int n = 0; n < kThreads; ++n) {
            threads.emplace_back([&] {
                if (!encrypt()) {
                    failed.fetch_add(1);
                }
                ready.fetch_add(1);
                while (!end.load()) {
                    std::this_thread::yield();
                }
                zarn::OpenSslUse::thread_ends();
            });
        }
        while (ready.load() != kThreads) {
            std::this_thread::yield();
        }
        end = true;
        const zarn_test::ChildResult result = zarn_test::in_forked_child(
            [] {
                if (!zarn_test::kChildrenOfABusyParentWork) {
                    return std::string();
                }
                bool encrypted = false;
                std::thread([&encrypted] { encrypted = encrypt(); }).join();
                if (!encrypted) {
                    return std::string("the encryption failed");
                }
                std::exit(0);
            },
            nullptr, 5);
        if (!result.ok()) {
            failures.push_back("child " + std::to_string(round) + ": " + result.describe());
        }
        for (auto& thread : threads) {
            thread.join();
        }
    }
    EXPECT_EQ(failed.load(), 0);
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kRounds
                                  << " children failed, the first: " << failures.front();
}

}  // namespace
