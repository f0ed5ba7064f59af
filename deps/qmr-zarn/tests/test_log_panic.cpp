// The panic statement: its record is written at once, then the process ends with status 1.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "LogCapture.h"
#include "zarn/zarn_Log.h"

namespace {

using zarn_test::read_file;

// The children are forked from the test itself ("fast" style), so they share its directory. The
// fixture has closed the log, so no logging thread runs at the fork.
class PanicTest : public zarn_test::LoggerTest {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "fast");
        LoggerTest::SetUp();
        // These tests compare the child's whole standard error stream, where the note that the
        // log stays off the bus would appear.
        unsetenv("LOGGER_NO_POSTOFFICE");
    }
};

TEST_F(PanicTest, WritesItsLineAndExitsWithStatusOne) {
    EXPECT_EXIT(ZARN_PANIC("cannot go on, code " << 42), ::testing::ExitedWithCode(1),
                "^PANIC\\[[0-9/: .]+\\] test_log_panic\\.cpp:[0-9]+ cannot go on, code 42\n$");
}

TEST_F(PanicTest, ExitsSilentlyWhenTheThresholdSuppressesEverything) {
    EXPECT_EXIT(
        {
            zarn::Logger::severity = zarn::ZARN_LOG_NONE;
            ZARN_PANIC("not written");
        },
        ::testing::ExitedWithCode(1), "^$");
}

void exit_handler_ran() {
    _exit(3);
}

TEST_F(PanicTest, EndsTheProcessWithoutExitHandlersWhileTheLoggingThreadRuns) {
    const std::string name = path("panic.log");
    EXPECT_EXIT(
        {
            std::atexit(&exit_handler_ran);
            if (zarn::Logger::open(name, false) != 0 || !zarn::Logger::async_running()) {
                _exit(2);
            }
            // A live thread that keeps logging while the process ends.
            std::thread([] {
                for (;;) {
                    ZARN_LOG(zarn::ZARN_LOG_INFO, "busy");
                }
            }).detach();
            ZARN_PANIC("fatal");
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_NE(read_file(name).find("test_log_panic.cpp"), std::string::npos);
    EXPECT_NE(read_file(name).find(" fatal\n"), std::string::npos);
}

// A sink that writes the records made on the test's main thread and holds up the logging thread
// for good, so that queued records can never be written.
std::thread::id main_thread;

void main_thread_only_sink(const zarn::LogRecord* records, size_t count) {
    if (std::this_thread::get_id() != main_thread) {
        for (;;) {
            pause();
        }
    }
    for (size_t i = 0; i < count; ++i) {
        std::fprintf(stderr, "%s:%s\n", zarn::severity_name(records[i].level),
                     records[i].text.c_str());
    }
}

TEST_F(PanicTest, BypassesTheQueue) {
    EXPECT_EXIT(
        {
            main_thread = std::this_thread::get_id();
            zarn::Logger::set_sink(&main_thread_only_sink);
            if (zarn::Logger::open(path("bypass.log"), false) != 0 ||
                !zarn::Logger::async_running()) {
                _exit(2);
            }
            ZARN_LOG(zarn::ZARN_LOG_ERROR, "queued, never written");
            ZARN_PANIC("now");
        },
        ::testing::ExitedWithCode(1), "^PANIC:now\n$");
}

}  // namespace
