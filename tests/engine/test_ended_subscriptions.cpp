// The record of the subscriptions a session ended: what it tells of a one-time topic, its bound,
// and its clearing.
#include <gtest/gtest.h>

#include <string>

#include "engine/EndedSubscriptions.h"

namespace Norvane::Quessel {
namespace {

// It never holds more than its capacity: each subscription beyond it makes it forget the oldest
// (one remembered again keeps its place); cleared, it knows none.
TEST(EndedSubscriptions, ForgetsTheOldestBeyondItsCapacityAndAllWhenCleared) {
    constexpr size_t kCapacity = 4;
    EndedSubscriptions ended(kCapacity);
    const auto one_time_topic = [](size_t i) { return "ott-" + std::to_string(i); };
    for (size_t i = 0; i < kCapacity + 3; ++i) {
        if (i == kCapacity) {
            ended.remember(one_time_topic(0));
        }
        ended.remember(one_time_topic(i));
        EXPECT_LE(ended.size(), kCapacity);
    }
    EXPECT_EQ(ended.size(), kCapacity);
    for (size_t i = 0; i < kCapacity + 3; ++i) {
        EXPECT_EQ(ended.contains(one_time_topic(i)), i >= 3) << i;
    }
    EXPECT_FALSE(ended.contains("ott-never"));

    ended.clear();
    EXPECT_EQ(ended.size(), 0u);
    EXPECT_FALSE(ended.contains(one_time_topic(kCapacity + 2)));
    ended.remember(one_time_topic(0));
    EXPECT_TRUE(ended.contains(one_time_topic(0)));
}

}  // namespace
}  // namespace Norvane::Quessel
