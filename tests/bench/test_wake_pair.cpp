// The wake-up pair over which the data-path benchmarks' raw relay hands header times from one
// thread to the next: a reader that falls far behind, as a thread the machine does not schedule
// for a while does, gets every time in order; a reader that takes nothing for the pair's whole
// wait costs the times that did not fit, never the process, and the relay carries on after it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "WakePair.h"

namespace {

using Norvane::Quessel::data_path_bench::WakePair;

// Far more eight-byte writes than a socket pair holds before it is full.
constexpr uint64_t kTimes = 20000;

// Takes what was handed on until `expected` times have come, or a generous deadline passes;
// with `pause`, a slow reader that sleeps before each read.
std::vector<uint64_t> take_all(WakePair& pair, size_t expected, bool pause) {
    std::vector<uint64_t> received;
    std::vector<uint64_t> times;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (received.size() < expected && std::chrono::steady_clock::now() < deadline) {
        if (pause) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        pair.wait_take(times);
        received.insert(received.end(), times.begin(), times.end());
    }
    return received;
}

void expect_in_order(const std::vector<uint64_t>& received, uint64_t first, uint64_t count) {
    ASSERT_EQ(received.size(), count);
    for (uint64_t i = 0; i < count; ++i) {
        ASSERT_EQ(received[i], first + i) << "at " << i;
    }
}

TEST(WakePair, ReaderFarBehindGetsEveryTimeInOrder) {
    WakePair pair;
    std::atomic<uint64_t> handed_on{0};
    std::thread writer([&] {
        for (uint64_t time = 1; time <= kTimes; ++time) {
            if (!pair.hand_on(time)) {
                break;
            }
            handed_on.store(time);
        }
    });
    // One read (at most 64 times) per millisecond, while the writer hands on as fast as it can:
    // the pair fills up again and again.
    const std::vector<uint64_t> received = take_all(pair, kTimes, true);
    writer.join();
    EXPECT_EQ(handed_on.load(), kTimes);
    expect_in_order(received, 1, kTimes);
}

TEST(WakePair, ReaderThatTakesNothingCostsOnlyTheTimesThatDidNotFit) {
    WakePair pair(50);
    uint64_t handed_on = 0;
    while (handed_on < kTimes && pair.hand_on(handed_on + 1)) {
        ++handed_on;
    }
    ASSERT_GT(handed_on, 0u);
    ASSERT_LT(handed_on, kTimes) << "the pair never filled up";
    expect_in_order(take_all(pair, handed_on, false), 1, handed_on);

    // Emptied, the pair takes times again.
    ASSERT_TRUE(pair.hand_on(kTimes + 1));
    expect_in_order(take_all(pair, 1, false), kTimes + 1, 1);
}

}  // namespace
