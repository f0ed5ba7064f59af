// The record of a session's requests whose answer nothing awaits any more: what it tells of an
// id, and its bound.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/uuid/random_generator.hpp>

#include "engine/SettledRequests.h"

namespace Norvane::Quessel {
namespace {

TEST(SettledRequests, TellsWhatEachRememberedRequestWasAndHowItEnded) {
    SettledRequests settled;
    boost::uuids::random_generator generate;
    const boost::uuids::uuid logout = generate();
    const boost::uuids::uuid subscribe = generate();
    settled.remember(logout, "LOGOUT", SettledRequests::NOT_AWAITED);
    settled.remember(subscribe, "SUBSCRIBE", SettledRequests::COMPLETED);
    // The same id again takes the new values.
    settled.remember(subscribe, "SUBSCRIBE", SettledRequests::CUT_OFF);

    ASSERT_TRUE(settled.find(logout));
    EXPECT_EQ(settled.find(logout)->request, "LOGOUT");
    EXPECT_EQ(settled.find(logout)->fate, SettledRequests::NOT_AWAITED);
    ASSERT_TRUE(settled.find(subscribe));
    EXPECT_EQ(settled.find(subscribe)->fate, SettledRequests::CUT_OFF);
    EXPECT_FALSE(settled.find(generate()));
    EXPECT_EQ(settled.size(), 2u);
}

// It never holds more than its capacity: each request beyond it makes it forget the oldest
// (a request remembered again keeps its place).
TEST(SettledRequests, ForgetsTheOldestBeyondItsCapacity) {
    constexpr size_t kCapacity = 4;
    SettledRequests settled(kCapacity);
    boost::uuids::random_generator generate;
    std::vector<boost::uuids::uuid> ids;
    for (size_t i = 0; i < kCapacity + 3; ++i) {
        if (i == kCapacity) {
            settled.remember(ids.front(), "HEARTBEAT", SettledRequests::NOT_AWAITED);
        }
        ids.push_back(generate());
        settled.remember(ids.back(), "HEARTBEAT", SettledRequests::NOT_AWAITED);
        EXPECT_LE(settled.size(), kCapacity);
    }
    EXPECT_EQ(settled.size(), kCapacity);
    for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(settled.find(ids[i]).has_value(), i >= 3) << i;
    }
}

}  // namespace
}  // namespace Norvane::Quessel
