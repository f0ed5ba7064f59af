// The answers the engine still expects for what it gave up: what it tells of an answer, and its
// bound.
#include <gtest/gtest.h>

#include <string>

#include "engine/ExpectedAnswers.h"

namespace Norvane::Quessel {
namespace {

constexpr int kSubscribeResponse = 6;
constexpr int kUnsubscribeResponse = 7;

std::string one_time_topic(size_t i) {
    return "ott-" + std::to_string(i);
}

// An expected answer is taken once, by its type and one-time topic alike; clear forgets all.
TEST(ExpectedAnswers, AnAnswerIsTakenOnceByItsTypeAndOneTimeTopic) {
    ExpectedAnswers expected;
    expected.emplace(kSubscribeResponse, one_time_topic(1));
    expected.emplace(kUnsubscribeResponse, one_time_topic(1));
    expected.emplace(kUnsubscribeResponse, one_time_topic(1));  // once only
    EXPECT_EQ(expected.size(), 2u);
    EXPECT_EQ(expected.erase({kSubscribeResponse, one_time_topic(2)}), 0u);
    EXPECT_EQ(expected.erase({kSubscribeResponse, one_time_topic(1)}), 1u);
    EXPECT_EQ(expected.erase({kSubscribeResponse, one_time_topic(1)}), 0u);
    EXPECT_EQ(expected.size(), 1u);
    expected.clear();
    EXPECT_EQ(expected.size(), 0u);
    EXPECT_EQ(expected.erase({kUnsubscribeResponse, one_time_topic(1)}), 0u);
}

// It never holds more than its capacity: each answer beyond it makes it forget the oldest (one
// expected again keeps its place; one taken frees its room), and a capacity lowered forgets the
// oldest at once.
TEST(ExpectedAnswers, ForgetsTheOldestBeyondItsCapacity) {
    constexpr size_t kCapacity = 4;
    ExpectedAnswers expected(kCapacity);
    for (size_t i = 0; i < kCapacity + 3; ++i) {
        if (i == kCapacity) {
            expected.emplace(kUnsubscribeResponse, one_time_topic(0));
        }
        expected.emplace(kUnsubscribeResponse, one_time_topic(i));
        EXPECT_LE(expected.size(), kCapacity);
    }
    EXPECT_EQ(expected.size(), kCapacity);
    // 0 to 6 expected in turn: 3 to 6 are left.
    ASSERT_EQ(expected.erase({kUnsubscribeResponse, one_time_topic(6)}), 1u);
    expected.emplace(kUnsubscribeResponse, one_time_topic(7));  // in 6's room: nothing forgotten
    for (size_t i = 0; i <= 7; ++i) {
        EXPECT_EQ(expected.erase({kUnsubscribeResponse, one_time_topic(i)}),
                  i >= 3 && i != 6 ? 1u : 0u)
            << i;
    }
    EXPECT_EQ(expected.size(), 0u);

    for (size_t i = 0; i < kCapacity; ++i) {
        expected.emplace(kSubscribeResponse, one_time_topic(i));
    }
    expected.set_capacity(2);
    EXPECT_EQ(expected.size(), 2u);
    EXPECT_EQ(expected.erase({kSubscribeResponse, one_time_topic(1)}), 0u);
    EXPECT_EQ(expected.erase({kSubscribeResponse, one_time_topic(2)}), 1u);
    EXPECT_EQ(expected.erase({kSubscribeResponse, one_time_topic(3)}), 1u);
}

}  // namespace
}  // namespace Norvane::Quessel
