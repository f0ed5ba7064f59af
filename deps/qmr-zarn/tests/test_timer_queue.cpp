// The timer list: order and deltas after adds and cancels, id reuse, refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zarn/zarn_LogRecord.h"
#include "zarn/zarn_TimerQueue.h"
#include "zarn/zarn_socket_errors.h"

namespace {

int g_calls = 0;
// The callback given to each add in these tests; a call from the queue would show in g_calls.
void count_call(int, void*) {
    ++g_calls;
}

// One timer as the list holds it: {id, requested, delta}.
struct Entry {
    int id;
    int requested_ms;
    // Milliseconds after the entry before it; the first entry's delta is its whole delay. The
    // deltas up to an entry add up to its requested delay: 50 then 100 is held as deltas 50 and
    // 50.
    int delta_ms;
    bool operator==(const Entry& other) const {
        return id == other.id && requested_ms == other.requested_ms && delta_ms == other.delta_ms;
    }
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Entry's namespace;
// without it a failure would print raw bytes.
void PrintTo(const Entry& e, std::ostream* os) {
    *os << "{id " << e.id << ", " << e.requested_ms << " ms, delta " << e.delta_ms << "}";
}

std::vector<Entry> entries(const zarn::TimerQueue& queue) {
    std::vector<Entry> out;
    for (const auto& timer : queue.timers()) {
        out.push_back({timer.id, timer.requested_ms, timer.delta_ms});
    }
    return out;
}

// A script of adds (ms >= 0) and cancels (written as -1 - id), and the list it must leave.
struct Script {
    // Becomes the suffix of the test's name, so it must be unique among the cases and hold just
    // letters, digits and underscores.
    std::string name;
    std::vector<int> steps;
    std::vector<Entry> expected;
};

// The shift by one keeps id 0 apart from an add of 0 ms: id 0 becomes -1 and id 1 becomes -2. The
// test applies the same formula to get the id back.
int cancel_step(int id) {
    return -1 - id;
}

class TimerQueueScript : public ::testing::TestWithParam<Script> {};

TEST_P(TimerQueueScript, LeavesTheListInExpiryOrderWithDeltas) {
    zarn::TimerQueue queue;
    for (int step : GetParam().steps) {
        if (step >= 0) {
            // A negative start value makes the check below fail if add reports success without
            // writing the id.
            int id = -7;
            ASSERT_EQ(queue.add(step, &count_call, nullptr, &id), 0);
            EXPECT_GE(id, 0);
        } else {
            ASSERT_EQ(queue.cancel(static_cast<unsigned>(-1 - step)), 0);
        }
    }
    EXPECT_EQ(entries(queue), GetParam().expected);
}

// In AddInterleaved, 100 gets id 0; 50 goes in front as id 1 and cuts id 0's delta to 50; the
// second 100 goes in before id 0, takes that delta of 50 and leaves it 0. In IdReuse, ids 1 and 0
// are cancelled in that order, so 5 gets id 0 and 25 gets id 1, and the list 5, 25, 30 has deltas
// 5, 20, 5.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimerQueueScript,
    ::testing::Values(
        Script{"Empty", {}, {}},
        // Ties are served latest-added first; the one behind keeps a delta of 0.
        Script{"AddInterleaved", {100, 50, 100}, {{1, 50, 50}, {2, 100, 50}, {0, 100, 0}}},
        Script{"CancelFirst", {100, 50, 100, cancel_step(1)}, {{2, 100, 100}, {0, 100, 0}}},
        Script{"CancelLast", {10, 20, 30, cancel_step(2)}, {{0, 10, 10}, {1, 20, 10}}},
        Script{"CancelMiddle", {10, 20, 30, cancel_step(1)}, {{0, 10, 10}, {2, 30, 20}}},
        // A cancelled id is the next one handed out, last cancelled first.
        Script{"IdReuse",
               {10, 20, 30, cancel_step(1), cancel_step(0), 5, 25},
               {{0, 5, 5}, {1, 25, 20}, {2, 30, 5}}},
        Script{"ZeroDelay", {0, 0, 7}, {{1, 0, 0}, {0, 0, 0}, {2, 7, 7}}},
        Script{"Largest", {2147483647, 1}, {{1, 1, 1}, {0, 2147483647, 2147483646}}}),
    [](const ::testing::TestParamInfo<Script>& info) { return info.param.name; });

TEST(TimerQueue, CancelRefusesIdsNotInUse) {
    zarn::TimerQueue queue;
    EXPECT_EQ(queue.cancel(0), zarn::kErrInvalidArgument);
    int id = -1;
    ASSERT_EQ(queue.add(10, &count_call, nullptr, &id), 0);
    ASSERT_EQ(queue.add(20, &count_call, nullptr, &id), 0);
    // Ids 0 and 1 are in use, so 2 is the first one never handed out.
    EXPECT_EQ(queue.cancel(2), zarn::kErrInvalidArgument);
    EXPECT_EQ(queue.cancel(0xFFFFFFFFu), zarn::kErrInvalidArgument);
    EXPECT_EQ(queue.cancel(0), 0);
    EXPECT_EQ(queue.cancel(0), zarn::kErrInvalidArgument);  // twice
    // The cancelled timer's delta passes to the one behind it: 10 + 10 = 20, so timer 1 still
    // expires at its requested time.
    EXPECT_EQ(entries(queue), (std::vector<Entry>{{1, 20, 20}}));
}

TEST(TimerQueue, AddRefusesANegativeDelayAndANullId) {
    zarn::TimerQueue queue;
    int id = -1;
    ASSERT_EQ(queue.add(100, &count_call, nullptr, &id), 0);
    int untouched = 42;
    EXPECT_EQ(queue.add(-1, &count_call, nullptr, &untouched), zarn::kErrInvalidArgument);
    // The smallest int, written as a subtraction because 2147483648 does not fit an int and so
    // cannot simply be negated as one.
    EXPECT_EQ(queue.add(-2147483647 - 1, &count_call, nullptr, &untouched),
              zarn::kErrInvalidArgument);
    EXPECT_EQ(untouched, 42);
    EXPECT_EQ(queue.add(5, &count_call, nullptr, nullptr), zarn::kErrInvalidArgument);
    // Nothing was added, and the id a refused add would have taken is still the next one.
    EXPECT_EQ(entries(queue), (std::vector<Entry>{{0, 100, 100}}));
    ASSERT_EQ(queue.add(5, &count_call, nullptr, &id), 0);
    // The refused adds used up no id, so the one after 0 is 1.
    EXPECT_EQ(id, 1);
}

TEST(TimerQueue, KeepsCallbackAndArgumentAndNeverCallsThem) {
    g_calls = 0;
    int marker = 0;
    {
        // The inner scope destroys the queue before the count is checked, so a destructor that
        // fired the due timer would be caught too.
        zarn::TimerQueue queue;
        int id = -1;
        ASSERT_EQ(queue.add(0, &count_call, &marker, &id), 0);
        ASSERT_EQ(queue.timers().size(), 1u);
        EXPECT_EQ(queue.timers().front().callback, &count_call);
        EXPECT_EQ(queue.timers().front().arg, &marker);
    }  // destroyed with a due timer
    EXPECT_EQ(g_calls, 0);
}

TEST(TimerQueue, RecordsTheWallClockAtConstruction) {
    int64_t before = 0;
    uint32_t us = 0;
    zarn::gettimeofday(&before, &us);
    zarn::TimerQueue queue;
    int64_t after = 0;
    zarn::gettimeofday(&after, &us);
    // The clock is read before and after construction, so the recorded second lies between the
    // two; the bounds are inclusive because all three may fall in the same second.
    EXPECT_GE(queue.start_sec(), before);
    EXPECT_LE(queue.start_sec(), after);
    // The milliseconds are the part within the second, hence 0 to 999.
    EXPECT_GE(queue.start_ms(), 0);
    EXPECT_LT(queue.start_ms(), 1000);
}

}  // namespace
