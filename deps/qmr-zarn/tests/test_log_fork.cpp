// The logger in a child forked from a process whose log is open and asynchronous: what the child
// logs reaches a log, the child can open and close a log of its own, and the parent's log goes on.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ForkedChild.h"
#include "LogCapture.h"
#include "ZarnForkHandlers.h"
#include "zarn/zarn_Log.h"
#include "zarn/zarn_PostOffice.h"

namespace {

using zarn::Logger;
using zarn_test::ChildResult;
using zarn_test::in_forked_child;
using zarn_test::read_file;
using zarn_test::read_lines;

constexpr auto kBound = std::chrono::seconds(30);

bool g_in_forked_child = false;  // set in the child that ForkingSink forks

size_t occurrences(const std::string& text, const std::string& part) {
    size_t found = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++found;
    }
    return found;
}

// Threads that log numbered lines ("busy <thread> <n>") until stopped.
class BusyLoggers {
public:
    explicit BusyLoggers(int count) {
        for (int t = 0; t < count; ++t) {
            threads_.emplace_back([this, t] {
                for (long n = 0; !stop_.load(); ++n) {
                    ZARN_LOG(zarn::ZARN_LOG_INFO, "busy " << t << " " << n << ";");
                    logged_.fetch_add(1);
                }
            });
        }
    }
    ~BusyLoggers() { stop(); }
    void stop() {
        stop_ = true;
        for (auto& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }
    // Waits until the threads have logged this many lines in all.
    bool wait_for(long lines) const {
        const auto end = std::chrono::steady_clock::now() + kBound;
        while (logged_.load() < lines) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> logged_{0};
    std::vector<std::thread> threads_;
};

// The first busy line that the log holds twice (written by the parent and again by the child),
// or "" when there is none.
std::string first_line_written_twice(const std::string& log) {
    std::map<std::string, int> seen;
    for (const std::string& line : read_lines(log)) {
        const size_t at = line.find("busy ");
        if (at != std::string::npos && ++seen[line.substr(at)] == 2) {
            return line.substr(at);
        }
    }
    return std::string();
}

// Logs text again and again until the log file holds it; false when it never does.
bool logged_until_written(const std::string& log, const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < end) {
        ZARN_LOG(zarn::ZARN_LOG_INFO, text);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (read_file(log).find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Whether a bus command that the child sends to itself changes its logger: true once the limit
// that LOGGER.LIMIT sets has taken effect.
bool child_obeys_its_own_bus_command() {
    const uint64_t before = Logger::limit.load();
    const std::string pid = std::to_string(getpid());
    if (zarn::PostOffice::post(pid + ":*", "LOGGER.LIMIT", "7") != 0) {
        return false;
    }
    const auto end = std::chrono::steady_clock::now() + kBound;
    while (Logger::limit.load() == before && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Logger::limit.load() == 7000000u;
}

// On the bus or off it (LOGGER_NO_POSTOFFICE).
class LoggerAfterFork : public zarn_test::LoggerTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        LoggerTest::SetUp();
        if (GetParam()) {
            unsetenv("LOGGER_NO_POSTOFFICE");
            setenv("LOGGER_BUS_COMMANDS", "1", 1);
        }
    }
};

// The parent's log is asynchronous and four threads are logging when the main thread forks. The
// child has none of those threads, the logging thread included: its lines reach the log it
// inherited, it opens a log of its own, logs there and closes it. The parent's queued lines are
// written once, by the parent, whose log goes on.
TEST_P(LoggerAfterFork, AChildLogsThenOpensLogsAndClosesItsOwnLogAndTheParentsLogGoesOn) {
    const std::string parent_log = path("parent.log");
    const std::string child_log = path("child.log");
    ASSERT_EQ(Logger::open(parent_log, false), 0u);
    ASSERT_TRUE(Logger::async_running());
    BusyLoggers busy(4);
    ASSERT_TRUE(busy.wait_for(20000));

    const bool on_bus = GetParam();
    const ChildResult child = in_forked_child([&]() -> std::string {
        std::string wrong;
        // Of the parent's descriptors into the folder, the child keeps the log's stream only: none
        // that hold the parent's files.
        const size_t kept = zarn_test::open_files_in(dir_).size();
        if (kept != 1) {
            wrong += "the child has " + std::to_string(kept) + " descriptors into the folder; ";
        }
        ZARN_LOG(zarn::ZARN_LOG_INFO, "child in the parent's log");
        if (Logger::open(child_log, false) != 0) {
            return "the child could not open its own log";
        }
        ZARN_LOG(zarn::ZARN_LOG_INFO, "child in its own log");
        if (on_bus && !child_obeys_its_own_bus_command()) {
            wrong += "the child's logger took no command from the bus; ";
        }
        Logger::close();
        const std::string own = read_file(child_log);
        if (own.find("child in its own log") == std::string::npos ||
            own.find("Closing Log") == std::string::npos) {
            wrong += "the child's own log holds: " + own.substr(0, 300) + "; ";
        }
        if (read_file(parent_log).find("child in the parent's log") == std::string::npos) {
            wrong += "the child's line before its own open did not reach the parent's log; ";
        }
        return wrong;
    });
    EXPECT_TRUE(child.ok()) << child.describe();

    busy.stop();
    // The queue may still be full of the busy lines: logged until one is written.
    EXPECT_TRUE(logged_until_written(parent_log, "parent after the fork"));
    Logger::close();
    const std::string log = read_file(parent_log);
    EXPECT_NE(log.find("Closing Log"), std::string::npos);
    EXPECT_EQ(occurrences(log, "child in the parent's log"), 1u);
    EXPECT_EQ(first_line_written_twice(parent_log), "");
}

INSTANTIATE_TEST_SUITE_P(Bus, LoggerAfterFork, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "OnTheBus" : "OffTheBus";
                         });

// What the parent's other threads were doing at the fork.
class LoggerThreadsAfterFork : public zarn_test::LoggerTest {};

// A sink that writes through the default sink and forks on the record "fork now", once the test
// has queued more records behind it. The child returns from the sink to the logging thread that
// called it, now the child's only thread, and ends once that thread has written its last line.
class ForkingSink {
public:
    static void sink(const zarn::LogRecord* records, size_t count) {
        Logger::default_sink(records, count);
        for (size_t i = 0; i < count; ++i) {
            if (records[i].text == "fork now") {
                fork_when_queued();
            } else if (g_in_forked_child && records[i].text == "Exiting logging thread.\n") {
                _exit(0);
            }
        }
    }
    static void reset() {
        reached_ = std::promise<void>();
        queued_ = std::promise<void>();
        child_ = std::promise<pid_t>();
    }
    static std::promise<void>& reached() { return reached_; }
    static std::promise<void>& queued() { return queued_; }
    static std::future<pid_t> child() { return child_.get_future(); }

private:
    static void fork_when_queued() {
        reached_.set_value();
        queued_.get_future().wait_for(kBound);
        const pid_t pid = fork();
        if (pid == 0) {
            g_in_forked_child = true;
            alarm(60);
            // The child's only thread is its own, not a writer thread of the parent's.
            if (Logger::on_logging_thread()) {
                _exit(3);
            }
            return;
        }
        child_.set_value(pid);
    }

    static inline std::promise<void> reached_;
    static inline std::promise<void> queued_;
    static inline std::promise<pid_t> child_;
};

// A sink on the logging thread forks while records wait in the queue, and the child goes on
// running that thread, which is no logging thread there (exit status 3 if it still counts as one).
// The waiting records are the parent's to write, and are written once: the child's thread ends
// without them.
TEST_F(LoggerThreadsAfterFork, AChildForkedOnTheLoggingThreadWritesNoneOfTheParentsQueuedLines) {
    const std::string log = path("sink.log");
    ForkingSink::reset();
    Logger::set_sink(&ForkingSink::sink);
    ASSERT_EQ(Logger::open(log, false), 0u);
    std::future<pid_t> child = ForkingSink::child();
    ZARN_LOG(zarn::ZARN_LOG_INFO, "fork now");
    ASSERT_EQ(ForkingSink::reached().get_future().wait_for(kBound), std::future_status::ready);
    for (int i = 0; i < 100; ++i) {
        ZARN_LOG(zarn::ZARN_LOG_INFO, "queued " << i << ";");
    }
    ForkingSink::queued().set_value();
    ASSERT_EQ(child.wait_for(kBound), std::future_status::ready);
    const pid_t pid = child.get();
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
                                : "exit status " + std::to_string(WEXITSTATUS(status)));
    Logger::close();

    const std::string content = read_file(log);
    std::string not_once;
    for (int i = 0; i < 100; ++i) {
        const size_t times = occurrences(content, "queued " + std::to_string(i) + ";");
        if (times != 1) {
            not_once += " " + std::to_string(i) + " (" + std::to_string(times) + " times)";
        }
    }
    EXPECT_EQ(not_once, "") << "queued lines not written once";
}

// A fork made while another thread holds the logger's mutex waits until it lets go: the child
// never inherits the mutex held, and can log and close its log.
TEST_F(LoggerThreadsAfterFork, AForkWaitsForAThreadInsideTheLoggersMutex) {
    const std::string log = path("held.log");
    ASSERT_EQ(Logger::open(log, false), 0u);
    std::promise<void> inside;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::thread holder([&] {
        std::lock_guard<std::recursive_mutex> lock(Logger::mutex());
        inside.set_value();
        released.wait_for(kBound);
    });
    ASSERT_EQ(inside.get_future().wait_for(kBound), std::future_status::ready);

    std::atomic<bool> forked{false};
    ChildResult child;
    std::thread forker([&] {
        child = in_forked_child(
            [&]() -> std::string {
                ZARN_LOG(zarn::ZARN_LOG_INFO, "child under a mutex it may take");
                Logger::close();
                return read_file(log).find("child under a mutex it may take") == std::string::npos
                           ? "the child's line is not in the log"
                           : "";
            },
            &forked);
    });
    // A fork that does not wait for the mutex has returned by now; one that waits is let through.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!forked.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    release.set_value();
    forker.join();
    holder.join();
    EXPECT_TRUE(child.ok()) << child.describe();
}

}  // namespace
