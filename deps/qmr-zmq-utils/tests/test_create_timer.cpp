// Timers made by the timer manager: they run on its thread, report cancellation as
// operation_aborted, and may be released (armed or not) after the manager has gone.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ZmqTestSupport.h"
#include "yrd/TimerManager.h"

namespace {

using std::chrono::milliseconds;
using yrd_test::kGuard;

TEST(CreateTimerTest, ExpiresOnTheTimerThreadAndCancelReportsAborted) {
    yrd::TimerManager manager;
    std::shared_ptr<boost::asio::steady_timer> timer = manager.create_timer();
    ASSERT_TRUE(timer);

    std::promise<std::pair<boost::system::error_code, std::thread::id>> fired;
    timer->expires_at(std::chrono::steady_clock::now() + milliseconds(5));
    timer->async_wait([&fired](const boost::system::error_code& error) {
        fired.set_value({error, std::this_thread::get_id()});
    });
    auto result = fired.get_future();
    ASSERT_EQ(result.wait_for(kGuard), std::future_status::ready);
    const auto [error, thread] = result.get();
    EXPECT_FALSE(error);
    EXPECT_NE(thread, std::this_thread::get_id());

    std::promise<boost::system::error_code> cancelled;
    timer->expires_at(std::chrono::steady_clock::now() + std::chrono::hours(1));
    timer->async_wait(
        [&cancelled](const boost::system::error_code& error) { cancelled.set_value(error); });
    timer->cancel();
    auto aborted = cancelled.get_future();
    ASSERT_EQ(aborted.wait_for(kGuard), std::future_status::ready);
    EXPECT_EQ(aborted.get(), boost::asio::error::operation_aborted);
}

TEST(CreateTimerTest, ATimerMayOutliveItsManager) {
    auto manager = std::make_unique<yrd::TimerManager>();
    std::shared_ptr<boost::asio::steady_timer> idle = manager->create_timer();
    std::shared_ptr<boost::asio::steady_timer> armed = manager->create_timer();
    auto calls = std::make_shared<int>(0);
    armed->expires_at(std::chrono::steady_clock::now() + std::chrono::hours(1));
    armed->async_wait([calls](const boost::system::error_code&) { ++*calls; });
    manager.reset();  // the timer thread has ended; the timers still hold the context

    // Re-arming and cancelling a timer whose manager has gone is harmless; nothing runs.
    idle->expires_at(std::chrono::steady_clock::now());
    idle->async_wait([calls](const boost::system::error_code&) { ++*calls; });
    armed->cancel();
    armed.reset();
    idle.reset();  // the last one releases the context and the waits it still held
    EXPECT_EQ(*calls, 0);
    EXPECT_EQ(calls.use_count(), 1);
}

}  // namespace
