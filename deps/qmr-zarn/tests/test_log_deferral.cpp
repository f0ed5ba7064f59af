// Records held back while a thread holds a lock of the library's: a sink that runs an
// application's code receives them once the thread has let go, and the logger's own lines written
// under its locks reach such a sink only then.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "zarn/zarn_Log.h"
#include "zarn/zarn_LogDeferral.h"

namespace {

// A sink as one that calls an application: in a stretch it holds the records back; otherwise it
// notes each record with its thread, the size of its call and whether another thread could take
// the logger mutex at that moment.
class DeferringSink {
public:
    struct Delivery {
        std::string text;
        std::thread::id thread;
        size_t count = 0;
        bool logger_mutex_free = false;
    };

    static void sink(const zarn::LogRecord* records, size_t count) {
        if (zarn::LogDeferral::active()) {
            zarn::LogDeferral::hold_back(records, count);
            return;
        }
        const bool free = std::async(std::launch::async, [] {
                              if (!zarn::Logger::mutex().try_lock()) {
                                  return false;
                              }
                              zarn::Logger::mutex().unlock();
                              return true;
                          }).get();
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < count; ++i) {
            deliveries_.push_back({records[i].text, std::this_thread::get_id(), count, free});
        }
    }
    static std::vector<Delivery> deliveries() {
        std::lock_guard<std::mutex> lock(mutex_);
        return deliveries_;
    }
    static std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const Delivery& d : deliveries()) {
            out.push_back(d.text);
        }
        return out;
    }
    static void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        deliveries_.clear();
    }

private:
    static inline std::mutex mutex_;
    static inline std::vector<Delivery> deliveries_;
};

class LogDeferralTest : public zarn_test::LoggerTest {
protected:
    void SetUp() override {
        LoggerTest::SetUp();
        setenv("LOGGER_ASYNC", "false", 1);
        DeferringSink::clear();
        zarn::Logger::set_sink(&DeferringSink::sink);
    }
};

TEST_F(LogDeferralTest, HeldBackRecordsArriveOnePerCallInOrderOnceTheOutermostStretchEnds) {
    {
        const zarn::LogDeferral outer;
        ZARN_LOG(zarn::ZARN_LOG_INFO, "one");
        {
            const zarn::LogDeferral inner;
            ZARN_LOG(zarn::ZARN_LOG_WARN, "two");
        }
        zarn::LogDeferral::enter();
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "three");
        zarn::LogDeferral::leave();
        EXPECT_TRUE(DeferringSink::deliveries().empty());
    }
    EXPECT_FALSE(zarn::LogDeferral::active());
    ZARN_LOG(zarn::ZARN_LOG_INFO, "four");

    const std::vector<DeferringSink::Delivery> deliveries = DeferringSink::deliveries();
    ASSERT_EQ(DeferringSink::texts(), (std::vector<std::string>{"one", "two", "three", "four"}));
    for (const DeferringSink::Delivery& d : deliveries) {
        EXPECT_EQ(d.thread, std::this_thread::get_id()) << d.text;
        EXPECT_EQ(d.count, 1u) << d.text;
    }
    // A leave without an enter changes nothing.
    zarn::LogDeferral::leave();
    EXPECT_FALSE(zarn::LogDeferral::active());
}

// Each operation of the logger that logs under the logger mutex (and the post-office lock, for a
// command): its lines reach the sink once the mutex is free again, before the operation returns.
TEST_F(LogDeferralTest, TheLoggersOwnLinesReachADeferringSinkWithTheLoggerMutexFree) {
    const struct {
        const char* name;
        std::function<void(const std::string& log)> operation;
        const char* line;
    } cases[] = {
        {"open", [](const std::string& log) { zarn::Logger::open(log, false); }, "Opened fresh"},
        {"set_debug", [](const std::string&) { zarn::Logger::set_debug(zarn::DEB_APP); },
         "Debug set for category: APP"},
        {"set_debug with a filter",
         [](const std::string&) { zarn::Logger::set_debug(zarn::DEB_APP, "key"); },
         "Debug set for cat: APP filt: KEY"},
        {"a command",
         [](const std::string&) {
             zarn::Logger::handle_command(-1, "ENVIRONMENT", "LOGGER.LIMIT", "50");
         },
         "LOGGER.LIMIT 50 <ENVIRONMENT> reply ==>"},
        {"close", [](const std::string&) { zarn::Logger::close(); }, "Closing Log"},
    };
    for (const auto& c : cases) {
        DeferringSink::clear();
        c.operation(path("deferral.log"));
        bool seen = false;
        for (const DeferringSink::Delivery& d : DeferringSink::deliveries()) {
            if (d.text.find(c.line) == std::string::npos) {
                continue;
            }
            seen = true;
            EXPECT_TRUE(d.logger_mutex_free) << c.name << ": " << d.text;
            EXPECT_EQ(d.thread, std::this_thread::get_id()) << c.name;
        }
        EXPECT_TRUE(seen) << c.name << ": no line containing " << c.line;
    }
}

// A thread holding records back keeps holding back what it logs next, even once another thread
// has opened the log with a writer thread: queued, a later line would reach the sink through that
// thread before the earlier ones held back here.
TEST_F(LogDeferralTest, ALineLoggedAfterAnOpenWaitsBehindTheLinesHeldBackBeforeIt) {
    unsetenv("LOGGER_ASYNC");
    zarn::Logger::severity = zarn::ZARN_LOG_WARN;  // the open's and close's own lines stay out
    {
        const zarn::LogDeferral stretch;
        ZARN_LOG(zarn::ZARN_LOG_WARN, "first");
        const std::string log = path("deferral.log");
        ASSERT_EQ(
            std::async(std::launch::async, [&] { return zarn::Logger::open(log, false); }).get(),
            0u);
        ASSERT_TRUE(zarn::Logger::async_running());
        ZARN_LOG(zarn::ZARN_LOG_WARN, "second");
        // Whatever the writer thread was given has reached the sink once close returns.
        std::async(std::launch::async, [] { zarn::Logger::close(); }).wait();
    }
    EXPECT_EQ(DeferringSink::texts(), (std::vector<std::string>{"first", "second"}));
}

}  // namespace
