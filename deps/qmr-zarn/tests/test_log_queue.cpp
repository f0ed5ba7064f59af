// The asynchronous queue between the statements and the logging thread.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "LogCapture.h"
#include "zarn/zarn_Log.h"
#include "zarn_LoggerAsyncQueue.h"

namespace {

using zarn_test::LogCapture;
using zarn_test::read_file;

// A capturing sink that can be shut: a call made while it is shut waits until it opens, so the
// logging thread can be held up with a known batch in hand.
class GateSink {
public:
    static void sink(const zarn::LogRecord* records, size_t count) {
        LogCapture::sink(records, count);
        std::unique_lock<std::mutex> lock(mutex_);
        if (shut_) {
            held_ = true;
            cv_.notify_all();
            cv_.wait(lock, [] { return !shut_; });
            held_ = false;
        }
    }
    static void shut() {
        std::lock_guard<std::mutex> lock(mutex_);
        shut_ = true;
    }
    static void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        shut_ = false;
        cv_.notify_all();
    }
    static void wait_until_held() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [] { return held_; });
    }

private:
    static inline std::mutex mutex_;
    static inline std::condition_variable cv_;
    static inline bool shut_ = false;
    static inline bool held_ = false;
};

bool contains_text(const std::string& text) {
    for (const auto& t : LogCapture::texts()) {
        if (t.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

void wait_for_text(const std::string& text) {
    while (!contains_text(text)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

class LogQueueTest : public zarn_test::LoggerTest {};

TEST_F(LogQueueTest, StatementReturnsBeforeItsLineIsWrittenAndCloseWritesEverything) {
    const std::string name = path("async.log");
    ASSERT_EQ(zarn::Logger::open(name, false), 0u);
    EXPECT_TRUE(zarn::Logger::async_running());
    {
        // Holding the logger mutex keeps the logging thread out of the file.
        std::lock_guard<std::recursive_mutex> lock(zarn::Logger::mutex());
        for (int i = 0; i < 100; ++i) {
            ZARN_LOG(zarn::ZARN_LOG_INFO, "queued " << i);
        }
        EXPECT_EQ(read_file(name).find("queued"), std::string::npos);
    }
    zarn::Logger::close();
    EXPECT_FALSE(zarn::Logger::async_running());

    const std::string content = read_file(name);
    size_t at = 0;
    for (int i = 0; i < 100; ++i) {
        const size_t found = content.find("queued " + std::to_string(i) + "\n", at);
        ASSERT_NE(found, std::string::npos) << i;
        at = found;
    }
    EXPECT_NE(content.find("Starting logging thread.\n"), std::string::npos);
    EXPECT_NE(content.find("Exiting logging thread.\n"), std::string::npos);
    EXPECT_NE(content.find("Closing Log"), std::string::npos);
}

TEST_F(LogQueueTest, AsyncSwitchedOffByTheEnvironmentLogsSynchronously) {
    setenv("LOGGER_ASYNC", "no", 1);
    const std::string name = path("sync.log");
    ASSERT_EQ(zarn::Logger::open(name, false), 0u);
    EXPECT_FALSE(zarn::Logger::async_running());
    ZARN_LOG(zarn::ZARN_LOG_INFO, "written at once");
    EXPECT_NE(read_file(name).find("written at once"), std::string::npos);
}

TEST_F(LogQueueTest, CloseWithAnEmptyQueueCallsTheSinkOnceWithNoRecords) {
    zarn::Logger::set_sink(&LogCapture::sink);
    ASSERT_EQ(zarn::Logger::open(path("empty.log"), false), 0u);
    wait_for_text("version");  // the open's lines have been handed over
    const size_t calls_before = LogCapture::batches().size();
    zarn::Logger::close();
    const auto batches = LogCapture::batches();
    const auto texts = LogCapture::texts();
    // The last batch is empty, then the thread's exit record; close's own line comes last.
    ASSERT_EQ(batches.size(), calls_before + 3);
    EXPECT_EQ(batches[calls_before], 0u);
    EXPECT_EQ(texts[texts.size() - 2], "Exiting logging thread.\n");
    EXPECT_NE(texts.back().find("Closing Log"), std::string::npos);
}

// Holds the logging thread with one record in hand, logs 1,100 statements, lets the thread go on
// with the threshold given, and returns the batch that followed.
std::vector<zarn::LogRecord> fill_while_held(const std::string& file, uint32_t threshold) {
    zarn::Logger::set_sink(&GateSink::sink);
    EXPECT_EQ(zarn::Logger::open(file, false), 0u);
    wait_for_text("version");
    GateSink::shut();
    ZARN_LOG(zarn::ZARN_LOG_WARN, "blocker");
    GateSink::wait_until_held();
    LogCapture::clear();
    for (int i = 0; i < 1100; ++i) {
        ZARN_LOG(zarn::ZARN_LOG_INFO, "fill " << i);
    }
    zarn::Logger::severity = threshold;
    GateSink::open();
    while (LogCapture::batches().empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return LogCapture::records();
}

TEST_F(LogQueueTest, FullQueueDropsAndReportsTheCountAtTheEndOfTheNextBatch) {
    const auto batch = fill_while_held(path("full.log"), zarn::ZARN_LOG_ALL);
    ASSERT_EQ(batch.size(), zarn::Logger::AsyncQueue::kCapacity + 1);
    for (size_t i = 0; i < 1024; ++i) {
        ASSERT_EQ(batch[i].text, "fill " + std::to_string(i));
    }
    EXPECT_EQ(batch.back().level, zarn::ZARN_LOG_ERROR);
    EXPECT_EQ(batch.back().text, "Log messages have been dropped. count=76\n");

    // The count starts again from 0: the next batch reports nothing.
    LogCapture::clear();
    ZARN_LOG(zarn::ZARN_LOG_INFO, "after");
    zarn::Logger::close();
    EXPECT_FALSE(contains_text("dropped"));
    EXPECT_TRUE(contains_text("after"));
}

TEST_F(LogQueueTest, DropReportIsSkippedAboveErrorButTheCountIsStillReset) {
    const auto batch = fill_while_held(path("quiet.log"), zarn::ZARN_LOG_PANIC);
    ASSERT_EQ(batch.size(), zarn::Logger::AsyncQueue::kCapacity);
    EXPECT_EQ(batch.back().text, "fill 1023");

    zarn::Logger::severity = zarn::ZARN_LOG_ALL;
    LogCapture::clear();
    ZARN_LOG(zarn::ZARN_LOG_INFO, "after");
    zarn::Logger::close();
    EXPECT_FALSE(contains_text("dropped"));
    EXPECT_TRUE(contains_text("after"));
}

// A sink that closes the log while it handles a batch on the logging thread: std::thread cannot
// join itself, so close leaves the thread to end by itself once the batch returns.
TEST_F(LogQueueTest, CloseFromTheSinkOnTheLoggingThreadEndsTheThreadOnceTheBatchReturns) {
    zarn_test::ClosingSink::reset(false);
    zarn::Logger::set_sink(&zarn_test::ClosingSink::sink);
    ASSERT_EQ(zarn::Logger::open(path("self.log"), false), 0u);
    ZARN_LOG(zarn::ZARN_LOG_INFO, "close now");
    ASSERT_TRUE(zarn_test::ClosingSink::wait_for_text("Exiting logging thread.\n"));

    EXPECT_NE(zarn_test::ClosingSink::closer(), std::this_thread::get_id());
    EXPECT_FALSE(zarn::Logger::async_running());
    const auto texts = LogCapture::texts();
    const long close_now = zarn_test::index_of(texts, "close now");
    const long closing = zarn_test::index_of(texts, "Closing Log");
    const long exiting = zarn_test::index_of(texts, "Exiting logging thread.");
    ASSERT_GE(close_now, 0);
    EXPECT_LT(close_now, closing);
    EXPECT_LT(closing, exiting);

    // The next open starts a logging thread of its own.
    LogCapture::clear();
    ASSERT_EQ(zarn::Logger::open(path("again.log"), false), 0u);
    EXPECT_TRUE(zarn::Logger::async_running());
    ZARN_LOG(zarn::ZARN_LOG_INFO, "again");
    zarn::Logger::close();
    EXPECT_TRUE(contains_text("again"));
}

// A sink that logs while it handles a record "echo", and notes for every record it receives the
// thread and whether the call was nested in another call of the sink.
class EchoSink {
public:
    struct Seen {
        std::string text;
        std::thread::id thread;
        bool nested;
    };
    static void sink(const zarn::LogRecord* records, size_t count) {
        static thread_local int depth = 0;
        ++depth;
        for (size_t i = 0; i < count; ++i) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                seen_.push_back({records[i].text, std::this_thread::get_id(), depth > 1});
                cv_.notify_all();
            }
            if (records[i].text == "echo") {
                ZARN_LOG(zarn::ZARN_LOG_INFO, "echo reply");
            }
        }
        --depth;
    }
    static bool wait_for(const std::string& text, Seen* out) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] {
            for (const Seen& s : seen_) {
                if (s.text == text) {
                    *out = s;
                    return true;
                }
            }
            return false;
        });
    }

private:
    static inline std::mutex mutex_;
    static inline std::condition_variable cv_;
    static inline std::vector<Seen> seen_;
};

TEST_F(LogQueueTest, RecordLoggedBySinkOnTheLoggingThreadGoesStraightBackToIt) {
    zarn::Logger::set_sink(&EchoSink::sink);
    ASSERT_EQ(zarn::Logger::open(path("echo.log"), false), 0u);
    ZARN_LOG(zarn::ZARN_LOG_INFO, "echo");
    EchoSink::Seen echo;
    EchoSink::Seen reply;
    ASSERT_TRUE(EchoSink::wait_for("echo", &echo));
    ASSERT_TRUE(EchoSink::wait_for("echo reply", &reply));
    EXPECT_NE(echo.thread, std::this_thread::get_id());
    EXPECT_FALSE(echo.nested);
    // Within the call that handles "echo", not queued for a later batch.
    EXPECT_EQ(reply.thread, echo.thread);
    EXPECT_TRUE(reply.nested);
}

int refuse_thread(zarn::Logger::AsyncQueue*) {
    return EAGAIN;
}

TEST_F(LogQueueTest, OpenWhoseThreadCannotStartStillOpensTheFileAndLogsSynchronously) {
    const auto starter = zarn::Logger::AsyncQueue::thread_starter.exchange(&refuse_thread);
    zarn::Logger::set_sink(&LogCapture::sink);
    const std::string name = path("nothread.log");
    const unsigned result = zarn::Logger::open(name, false);
    zarn::Logger::AsyncQueue::thread_starter = starter;

    EXPECT_EQ(result, 0u);
    EXPECT_FALSE(zarn::Logger::async_running());
    const auto texts = LogCapture::texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts[0], "Could not create logging thread. e=" + std::to_string(EAGAIN));

    zarn::Logger::set_sink(&zarn::Logger::default_sink);
    ZARN_LOG(zarn::ZARN_LOG_INFO, "straight into the file");
    EXPECT_NE(read_file(name).find("straight into the file"), std::string::npos);
}

// Statements keep running on other threads while the log is opened and closed again and again.
// Every statement must end up either written or counted as dropped, and none may reach a queue
// that close has freed (the sanitizer build would report it).
TEST_F(LogQueueTest, StatementsRacingWithCloseAreWrittenOrCountedNeverLost) {
    zarn::Logger::set_sink(&LogCapture::sink);
    // The logger's own INFO lines (open, close) would be counted among the dropped ones when the
    // queue is full; keep them out so that every drop is a worker's statement.
    zarn::Logger::severity = zarn::ZARN_LOG_WARN;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> logged{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                ZARN_LOG(zarn::ZARN_LOG_WARN, "worker");
                logged.fetch_add(1);
            }
        });
    }
    for (int cycle = 0; cycle < 50; ++cycle) {
        ASSERT_EQ(zarn::Logger::open(path("race.log"), true), 0u);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        zarn::Logger::close();
    }
    stop = true;
    for (auto& th : threads) {
        th.join();
    }
    // Hands over what queued behind a worker's earlier statements after the last close.
    zarn::Logger::close();

    uint64_t written = 0;
    uint64_t dropped = 0;
    const std::regex report("Log messages have been dropped\\. count=(\\d+)\n");
    for (const auto& text : LogCapture::texts()) {
        std::smatch m;
        if (text == "worker") {
            ++written;
        } else if (std::regex_match(text, m, report)) {
            dropped += std::stoull(m[1].str());
        }
    }
    EXPECT_EQ(written + dropped, logged.load());
    EXPECT_GT(written, 0u);
}

// What the workers of a test logged as "w<worker> <number>", in the order one sink received it,
// and the drops the queue reported there.
struct WorkerLines {
    std::vector<std::vector<uint64_t>> numbers;
    uint64_t dropped = 0;

    explicit WorkerLines(size_t workers) : numbers(workers) {}

    void add(const std::string& text) {
        static const std::regex line("w(\\d+) (\\d+)\n?$");
        static const std::regex report("Log messages have been dropped\\. count=(\\d+)\n?$");
        std::smatch m;
        if (std::regex_search(text, m, line)) {
            numbers.at(std::stoul(m[1].str())).push_back(std::stoull(m[2].str()));
        } else if (std::regex_search(text, m, report)) {
            dropped += std::stoull(m[1].str());
        }
    }
    uint64_t received() const {
        uint64_t n = 0;
        for (const auto& worker : numbers) {
            n += worker.size();
        }
        return n;
    }
    // Each worker's numbers, strictly increasing; else where the first one went back.
    std::string disorder() const {
        for (size_t w = 0; w < numbers.size(); ++w) {
            for (size_t i = 1; i < numbers[w].size(); ++i) {
                if (numbers[w][i] <= numbers[w][i - 1]) {
                    return "worker " + std::to_string(w) + ": " + std::to_string(numbers[w][i]) +
                           " after " + std::to_string(numbers[w][i - 1]);
                }
            }
        }
        return std::string();
    }
};

// Points the process's standard error (descriptor 2) at a file for the object's life.
class StandardErrorToFile {
public:
    explicit StandardErrorToFile(const std::string& file) {
        std::fflush(stderr);
        saved_ = dup(2);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0) << file;
        if (fd >= 0) {
            dup2(fd, 2);
            ::close(fd);
        }
    }
    ~StandardErrorToFile() {
        std::fflush(stderr);
        dup2(saved_, 2);
        ::close(saved_);
    }
    StandardErrorToFile(const StandardErrorToFile&) = delete;
    StandardErrorToFile& operator=(const StandardErrorToFile&) = delete;

private:
    int saved_ = -1;
};

// Workers log numbered lines while this thread opens the log and closes it again every few
// milliseconds. A worker's lines reach the sink in the order it logged them: one logged while an
// earlier one still waits in the queue for the writer thread must not overtake it, whether close
// is handing the queue's last records over or open has just started a queue again. Nothing is
// lost but what the queue reports dropped. With the default sink the lines land in the log file
// while it is open and on the standard error stream while it is closed: each is checked.
TEST_F(LogQueueTest, EachThreadsLinesKeepTheirOrderAcrossCloseAndOpen) {
    constexpr size_t kWorkers = 4;
    const struct {
        const char* name;
        bool to_file;
    } cases[] = {{"a sink of the test's", false}, {"the log file", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture::clear();
        const std::string log =
            path(std::string("order-") + (c.to_file ? "file" : "sink") + ".log");
        const std::string err = log + ".stderr";
        std::unique_ptr<StandardErrorToFile> redirect;
        if (c.to_file) {
            redirect = std::make_unique<StandardErrorToFile>(err);
            zarn::Logger::set_sink(&zarn::Logger::default_sink);
        } else {
            zarn::Logger::set_sink(&LogCapture::sink);
        }
        // The logger's own INFO lines stay out: every drop the queue counts is a worker's line.
        zarn::Logger::severity = zarn::ZARN_LOG_WARN;

        std::atomic<bool> stop{false};
        std::vector<uint64_t> logged(kWorkers, 0);
        std::vector<std::thread> workers;
        for (size_t w = 0; w < kWorkers; ++w) {
            workers.emplace_back([&, w] {
                uint64_t n = 0;
                while (!stop.load()) {
                    ZARN_LOG(zarn::ZARN_LOG_WARN, "w" << w << " " << n);
                    ++n;
                }
                logged[w] = n;
            });
        }
        for (int cycle = 0; cycle < 100; ++cycle) {
            ASSERT_EQ(zarn::Logger::open(log, true), 0u);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            zarn::Logger::close();
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        stop = true;
        for (auto& worker : workers) {
            worker.join();
        }
        // Lines that queued behind a worker's earlier ones after the last close may still be on
        // their way: a close hands over whatever is queued.
        zarn::Logger::close();
        redirect.reset();
        zarn::Logger::severity = zarn::ZARN_LOG_ALL;

        uint64_t total = 0;
        for (uint64_t n : logged) {
            total += n;
        }
        uint64_t received = 0;
        uint64_t dropped = 0;
        const auto check = [&](const std::string& where, const std::vector<std::string>& texts) {
            WorkerLines lines(kWorkers);
            for (const std::string& text : texts) {
                lines.add(text);
            }
            EXPECT_EQ(lines.disorder(), "") << where;
            received += lines.received();
            dropped += lines.dropped;
        };
        if (c.to_file) {
            check("log file", zarn_test::read_lines(log));
            check("standard error", zarn_test::read_lines(err));
        } else {
            check("sink", LogCapture::texts());
        }
        EXPECT_EQ(received + dropped, total);
        EXPECT_GT(received, 0u);
    }
}

}  // namespace
