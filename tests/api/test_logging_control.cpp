// Log messages and the logging control of QXConsumer: the callback with and without the
// asynchronous writer, the sink it replaces, the log file, verbose logging, and a callback that
// logs, throws or closes the log.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ForkedChild.h"
#include "LogMessage.h"
#include "QXConsumer.h"
#include "api/LoggingBridge.h"
#include "support/LockingLoggingCallback.h"
#include "zarn/zarn_Log.h"
#include "zarn/zarn_LogDeferral.h"
#include "zarn/zarn_PostOffice.h"
#include "zarn/zarn_thread.h"

using Norvane::Quessel::Error;
using Norvane::Quessel::LoggingBridge;
using Norvane::Quessel::LogMessage;
using Norvane::Quessel::QXConsumer;
using Norvane::Quessel::test_support::LockingLoggingCallback;

namespace {

constexpr auto kBound = std::chrono::seconds(30);

struct Delivery {
    std::thread::id thread;
    std::vector<LogMessage> messages;
};

// The application's side: two logging callbacks that keep what they receive. The first then runs
// the test's action on each message, outside the recorder's lock.
class Recorder {
public:
    using Action = std::function<void(const LogMessage&)>;

    static void first(const LogMessage* messages, size_t count) {
        Action action;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            first_.push_back({std::this_thread::get_id(), {messages, messages + count}});
            action = action_;
            cv_.notify_all();
        }
        for (size_t i = 0; action && i < count; ++i) {
            action(messages[i]);
        }
    }
    static void second(const LogMessage* messages, size_t count) {
        std::lock_guard<std::mutex> lock(mutex_);
        second_.push_back({std::this_thread::get_id(), {messages, messages + count}});
    }

    static void reset(Action action = nullptr) {
        std::lock_guard<std::mutex> lock(mutex_);
        first_.clear();
        second_.clear();
        action_ = std::move(action);
    }
    static std::vector<Delivery> deliveries() {
        std::lock_guard<std::mutex> lock(mutex_);
        return first_;
    }
    static std::vector<std::string> texts() { return texts_of(deliveries()); }
    static std::vector<std::string> second_texts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return texts_of(second_);
    }
    // Waits (with a generous bound) until the first callback has received this text.
    static bool wait_for(const std::string& text) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kBound, [&] {
            for (const std::string& t : texts_of(first_)) {
                if (t == text) {
                    return true;
                }
            }
            return false;
        });
    }

private:
    static std::vector<std::string> texts_of(const std::vector<Delivery>& deliveries) {
        std::vector<std::string> out;
        for (const Delivery& d : deliveries) {
            for (const LogMessage& m : d.messages) {
                out.push_back(m.get_text());
            }
        }
        return out;
    }

    static inline std::mutex mutex_;
    static inline std::condition_variable cv_;
    static inline std::vector<Delivery> first_;
    static inline std::vector<Delivery> second_;
    static inline Action action_;
};

// Shuts the first callback on a chosen message until the test opens it again, so that the
// writer thread can be held with a batch in hand.
class Gate {
public:
    // `then` runs in the held call once the gate has opened, as the call's last step.
    void hold_on(const std::string& text, std::function<void()> then = nullptr) {
        Recorder::reset([this, text, then](const LogMessage& m) {
            if (m.get_text() != text) {
                return;
            }
            std::unique_lock<std::mutex> lock(mutex_);
            held_ = true;
            cv_.notify_all();
            cv_.wait(lock, [this] { return open_; });
            lock.unlock();
            if (then) {
                then();
            }
        });
    }
    bool wait_until_held() {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kBound, [this] { return held_; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool held_ = false;
    bool open_ = false;
};

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool contains(const std::vector<std::string>& texts, const std::string& part) {
    for (const std::string& t : texts) {
        if (t.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// Each test starts with no callback, no log open (so no writer thread) and the logger's initial
// settings, with a fresh directory for its log files, off the host's bus.
class LoggingControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("LOGGER_NO_POSTOFFICE", "1", 1);
        QXConsumer::set_logging_callback(nullptr);
        QXConsumer::log_close();
        zarn::Logger::severity = zarn::ZARN_LOG_ALL;
        zarn::Logger::async_enabled = true;
        zarn::Logger::bus_commands = false;
        Recorder::reset();
        char pattern[] = "/tmp/nvqqx_logging_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        QXConsumer::set_logging_callback(nullptr);
        QXConsumer::log_close();
        Recorder::reset();
        for (const char* name : {"LOGGER_ASYNC", "LOGGER_DEBUG_MAIN", "LOGGER_DEBUG_INPUT",
                                 "LOGGER_NO_POSTOFFICE", "LOGGER_BUS_COMMANDS"}) {
            unsetenv(name);
        }
        const std::string command = "rm -rf '" + dir_ + "'";
        if (std::system(command.c_str()) != 0) {
            ADD_FAILURE() << "could not remove " << dir_;
        }
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    static void set_async(bool on) { setenv("LOGGER_ASYNC", on ? "true" : "false", 1); }

    std::string dir_;
};

TEST(LogMessageTest, DefaultConstructedReportsEmptyTextsAndZeros) {
    const LogMessage message;
    EXPECT_EQ(message.get_filename(), "");
    EXPECT_EQ(message.get_text(), "");
    EXPECT_EQ(message.get_thread_id(), 0u);
    EXPECT_EQ(message.get_time(), 0);
    EXPECT_EQ(message.get_level(), LogMessage::LEVEL_ALL);
    EXPECT_EQ(message.get_line_number(), 0);
    EXPECT_EQ(message.get_microseconds(), 0u);
}

TEST(LogMessageTest, FilledFromARecordWithLevelsOutsideZeroToSixReadingAll) {
    const struct {
        int32_t level;
        LogMessage::LogLevel expected;
    } cases[] = {
        {0, LogMessage::LEVEL_ALL},         {1, LogMessage::LEVEL_DEBUG},
        {2, LogMessage::LEVEL_INFO},        {3, LogMessage::LEVEL_WARN},
        {4, LogMessage::LEVEL_ERROR},       {5, LogMessage::LEVEL_PANIC},
        {6, LogMessage::LEVEL_NONE},        {7, LogMessage::LEVEL_ALL},
        {-1, LogMessage::LEVEL_ALL},        {INT32_MAX, LogMessage::LEVEL_ALL},
        {INT32_MIN, LogMessage::LEVEL_ALL},
    };
    for (const auto& c : cases) {
        zarn::LogRecord record;
        record.filename = "engine.cpp";
        record.text = "text of " + std::to_string(c.level);
        record.thread_id = 0xfedcba9876543210ull;
        record.time = -5;
        record.level = c.level;
        record.line_number = -17;
        record.microseconds = 999999;
        LogMessage message;
        message.set_from_record(record);
        EXPECT_EQ(message.get_level(), c.expected) << c.level;
        EXPECT_EQ(message.get_filename(), "engine.cpp");
        EXPECT_EQ(message.get_text(), record.text);
        EXPECT_EQ(message.get_thread_id(), 0xfedcba9876543210ull);
        EXPECT_EQ(message.get_time(), -5);
        EXPECT_EQ(message.get_line_number(), -17);
        EXPECT_EQ(message.get_microseconds(), 999999u);
    }
}

TEST(LogMessageTest, CopiesAreIndependentOfTheirSource) {
    zarn::LogRecord record("first", zarn::ZARN_LOG_WARN, "/src/a/first.cpp", 10);
    LogMessage original;
    original.set_from_record(record);
    const LogMessage copied(original);
    LogMessage assigned;
    assigned = original;

    original.set_from_record(zarn::LogRecord("second", zarn::ZARN_LOG_ERROR, "second.cpp", 20));
    for (const LogMessage* m : std::vector<const LogMessage*>{&copied, &assigned}) {
        EXPECT_EQ(m->get_text(), "first");
        EXPECT_EQ(m->get_filename(), "first.cpp");
        EXPECT_EQ(m->get_level(), LogMessage::LEVEL_WARN);
        EXPECT_EQ(m->get_line_number(), 10);
        EXPECT_EQ(m->get_thread_id(), record.thread_id);
        EXPECT_EQ(m->get_time(), record.time);
        EXPECT_EQ(m->get_microseconds(), record.microseconds);
    }
    EXPECT_EQ(original.get_text(), "second");
}

TEST_F(LoggingControlTest, BeforeAnyOpenEachRecordArrivesAloneOnTheThreadThatLoggedIt) {
    QXConsumer::set_logging_callback(&Recorder::first);
    ZARN_LOG(zarn::ZARN_LOG_INFO, "one");
    ZARN_LOG(zarn::ZARN_LOG_WARN, "two");
    std::thread::id other_id;
    std::thread other([&] {
        other_id = std::this_thread::get_id();
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "three");
    });
    other.join();

    const auto deliveries = Recorder::deliveries();
    ASSERT_EQ(deliveries.size(), 3u);
    const std::thread::id expected_threads[] = {std::this_thread::get_id(),
                                                std::this_thread::get_id(), other_id};
    const char* expected_texts[] = {"one", "two", "three"};
    const LogMessage::LogLevel expected_levels[] = {LogMessage::LEVEL_INFO, LogMessage::LEVEL_WARN,
                                                    LogMessage::LEVEL_ERROR};
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(deliveries[i].messages.size(), 1u);
        EXPECT_EQ(deliveries[i].thread, expected_threads[i]);
        const LogMessage& m = deliveries[i].messages[0];
        EXPECT_EQ(m.get_text(), expected_texts[i]);
        EXPECT_EQ(m.get_level(), expected_levels[i]);
        EXPECT_EQ(m.get_filename(), "test_logging_control.cpp");
        EXPECT_GT(m.get_line_number(), 0);
        EXPECT_GT(m.get_time(), 1600000000);
    }
}

// A thread that reads a server's socket must never be held by the callback: its lines reach the
// callback on another thread, one per call and in order, while it logs on.
TEST_F(LoggingControlTest, LinesOfAThreadReadingAServerNeverWaitForTheCallback) {
    Gate gate;
    gate.hold_on("held");
    QXConsumer::set_logging_callback(&Recorder::first);
    std::mutex mutex;
    std::condition_variable cv;
    bool logged = false;
    std::thread::id reader_id;
    uint64_t reader_os_id = 0;
    std::thread reader([&] {
        LoggingBridge::deliver_elsewhere_for_this_thread();
        reader_os_id = zarn::ThreadCurrentId();
        ZARN_LOG(zarn::ZARN_LOG_WARN, "held");
        ZARN_LOG(zarn::ZARN_LOG_INFO, "after");
        std::lock_guard<std::mutex> lock(mutex);
        reader_id = std::this_thread::get_id();
        logged = true;
        cv.notify_all();
    });
    ASSERT_TRUE(gate.wait_until_held());
    {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return logged; }))
            << "the reading thread waited for the callback";
    }
    gate.open();
    reader.join();
    ASSERT_TRUE(Recorder::wait_for("after"));

    const auto deliveries = Recorder::deliveries();
    ASSERT_EQ(deliveries.size(), 2u);
    const char* expected_texts[] = {"held", "after"};
    for (size_t i = 0; i < 2; ++i) {
        ASSERT_EQ(deliveries[i].messages.size(), 1u);
        EXPECT_NE(deliveries[i].thread, reader_id);
        EXPECT_EQ(deliveries[i].messages[0].get_text(), expected_texts[i]);
        EXPECT_EQ(deliveries[i].messages[0].get_thread_id(), reader_os_id);  // who logged it
    }
}

TEST_F(LoggingControlTest, AfterOpenRecordsArriveInBatchesOnTheWriterThread) {
    Gate gate;
    gate.hold_on("hold");
    QXConsumer::set_logging_callback(&Recorder::first);
    ASSERT_EQ(QXConsumer::log_open(path("batches.log"), false), Error::NoError);
    ZARN_LOG(zarn::ZARN_LOG_INFO, "hold");
    ASSERT_TRUE(gate.wait_until_held());
    for (int i = 0; i < 5; ++i) {
        ZARN_LOG(zarn::ZARN_LOG_INFO, "batch " << i);
    }
    gate.open();
    ASSERT_TRUE(Recorder::wait_for("batch 4"));

    const auto deliveries = Recorder::deliveries();
    std::thread::id writer;
    const Delivery* batch = nullptr;
    for (const Delivery& d : deliveries) {
        for (const LogMessage& m : d.messages) {
            if (m.get_text() == "hold") {
                writer = d.thread;
            }
        }
        if (!d.messages.empty() && d.messages[0].get_text() == "batch 0") {
            batch = &d;
        }
    }
    EXPECT_NE(writer, std::this_thread::get_id());
    ASSERT_NE(batch, nullptr);
    EXPECT_EQ(batch->thread, writer);
    ASSERT_EQ(batch->messages.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(batch->messages[i].get_text(), "batch " + std::to_string(i));
    }
    // Nothing reaches the file while the callback is installed.
    EXPECT_EQ(read_file(path("batches.log")).find("batch"), std::string::npos);
}

TEST_F(LoggingControlTest, CallbackThenAnotherThenNullRestoresTheEarlierSink) {
    set_async(false);
    const std::string file = path("restore.log");
    ASSERT_EQ(QXConsumer::log_open(file, false), Error::NoError);
    ZARN_LOG(zarn::ZARN_LOG_INFO, "to the file before");
    QXConsumer::set_logging_callback(&Recorder::first);
    ZARN_LOG(zarn::ZARN_LOG_INFO, "to the first callback");
    QXConsumer::set_logging_callback(&Recorder::second);
    ZARN_LOG(zarn::ZARN_LOG_INFO, "to the second callback");
    QXConsumer::set_logging_callback(nullptr);
    ZARN_LOG(zarn::ZARN_LOG_INFO, "to the file after");
    // Removing it again changes nothing.
    QXConsumer::set_logging_callback(nullptr);
    ZARN_LOG(zarn::ZARN_LOG_INFO, "to the file at last");

    EXPECT_EQ(Recorder::texts(), std::vector<std::string>{"to the first callback"});
    EXPECT_EQ(Recorder::second_texts(), std::vector<std::string>{"to the second callback"});
    const std::string content = read_file(file);
    EXPECT_NE(content.find("to the file before\n"), std::string::npos);
    EXPECT_NE(content.find("to the file after\n"), std::string::npos);
    EXPECT_NE(content.find("to the file at last\n"), std::string::npos);
    EXPECT_EQ(content.find("callback"), std::string::npos);
}

// Runs in a process of its own, where no callback has ever been installed.
TEST(LoggingControlDeathTest, RemovingACallbackNeverInstalledChangesNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const bool fresh = LoggingBridge::saved_sink() == nullptr &&
                               zarn::Logger::get_sink() == &zarn::Logger::default_sink;
            QXConsumer::set_logging_callback(nullptr);
            const bool unchanged = LoggingBridge::saved_sink() == nullptr &&
                                   zarn::Logger::get_sink() == &zarn::Logger::default_sink;
            std::_Exit(fresh && unchanged ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(LoggingControlTest, OpenAndCloseARealFileStandardOutputAndAMissingDirectory) {
    set_async(false);
    const std::string file = path("real.log");
    ASSERT_EQ(QXConsumer::log_open(file, false), Error::NoError);
    ZARN_LOG(zarn::ZARN_LOG_INFO, "into the file");
    QXConsumer::log_close();
    ZARN_LOG(zarn::ZARN_LOG_INFO, "after the close");
    const std::string content = read_file(file);
    EXPECT_NE(content.find(file + "["), std::string::npos);  // the open's own line
    EXPECT_NE(content.find("into the file\n"), std::string::npos);
    EXPECT_NE(content.find("Closing Log\n"), std::string::npos);
    EXPECT_EQ(content.find("after the close"), std::string::npos);

    set_async(true);
    ::testing::internal::CaptureStdout();
    const Error to_stdout = QXConsumer::log_open("stdout", true);
    ZARN_LOG(zarn::ZARN_LOG_INFO, "onto standard output");
    QXConsumer::log_close();
    const std::string captured = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(to_stdout, Error::NoError);
    EXPECT_NE(captured.find("onto standard output\n"), std::string::npos);

    const std::string missing = path("no/such/dir/x.log");
    const Error error = QXConsumer::log_open(missing, false);
    EXPECT_EQ(error.code(), Error::EXTERNAL_ERROR);
    EXPECT_EQ(error.description(), "Error " + std::to_string(ENOENT) + ": Unable to open log at " +
                                       missing + ": No such file or directory");
}

// The answers that the logger sends this process over the bus.
struct BusAnswers {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> texts;

    static void receive(int, const std::string&, const std::string&, const std::string& data,
                        void* self) {
        auto* answers = static_cast<BusAnswers*>(self);
        std::lock_guard<std::mutex> lock(answers->mutex);
        answers->texts.push_back(data);
        answers->arrived.notify_all();
    }
    // The answer to a LOGGER.LIMIT sent to this process ("" when none came).
    std::string limit(const std::string& megabytes) {
        std::unique_lock<std::mutex> lock(mutex);
        const size_t before = texts.size();
        lock.unlock();
        const std::string me = std::to_string(getpid());
        if (zarn::PostOffice::post(me + ":*", "LOGGER.LIMIT", megabytes) != 0) {
            return "";
        }
        lock.lock();
        arrived.wait_for(lock, kBound, [&] { return texts.size() > before; });
        return texts.size() > before ? texts[before] : "";
    }
};

// The bus cannot tell who sent a command, so the logger carries out commands from it only while
// the application allows them.
TEST_F(LoggingControlTest, BusCommandsAreCarriedOutOnlyWhileTheApplicationAllowsThem) {
    unsetenv("LOGGER_NO_POSTOFFICE");
    set_async(false);
    ASSERT_EQ(QXConsumer::log_open(path("bus.log"), false), Error::NoError);
    BusAnswers answers;
    int id = -1;
    ASSERT_EQ(zarn::PostOffice::subscribe("%REPLY.ACK.LOGGER.LIMIT", "", &BusAnswers::receive,
                                          &answers, &id, true, true),
              0);
    const std::string refused =
        "ERROR: Logger commands from the bus are not allowed in this process "
        "(LOGGER_BUS_COMMANDS)";
    EXPECT_EQ(answers.limit("7"), refused);
    EXPECT_EQ(zarn::Logger::limit.load(), 40000000u);

    QXConsumer::allow_bus_logger_commands(true);
    EXPECT_EQ(answers.limit("7"), "Changed limit from 40000000 to 7000000");
    EXPECT_EQ(zarn::Logger::limit.load(), 7000000u);

    QXConsumer::allow_bus_logger_commands(false);
    EXPECT_EQ(answers.limit("8"), refused);
    EXPECT_EQ(zarn::Logger::limit.load(), 7000000u);
    zarn::PostOffice::unsubscribe(static_cast<unsigned>(id));
    zarn::Logger::limit = 40000000;
}

TEST_F(LoggingControlTest, VerboseOnDeliversTraceAndAppLinesOffDeliversNoDebugLineAtAll) {
    set_async(false);
    // The environment switches MAIN on, and INPUT with a filter, when the log is opened.
    setenv("LOGGER_DEBUG_MAIN", "", 1);
    setenv("LOGGER_DEBUG_INPUT", "postoffice", 1);
    ASSERT_EQ(QXConsumer::log_open(path("verbose.log"), false), Error::NoError);
    QXConsumer::set_logging_callback(&Recorder::first);

    ZARN_DEBUG(zarn::DEB_TRACE, "trace before");
    QXConsumer::enable_verbose_logging();
    ZARN_DEBUG(zarn::DEB_TRACE, "trace on");
    ZARN_DEBUG(zarn::DEB_APP, "app on");
    ZARN_DEBUG(zarn::DEB_MAIN, "main on");
    EXPECT_EQ(Recorder::texts(), (std::vector<std::string>{
                                     "Debug set for category: APP",
                                     "Debug set for category: TRACE",
                                     "cat:TRACE trace on",
                                     "cat:APP app on",
                                     "cat:MAIN main on",
                                 }));
    EXPECT_EQ(Recorder::deliveries()[2].messages[0].get_level(), LogMessage::LEVEL_DEBUG);

    Recorder::reset();
    QXConsumer::disable_verbose_logging();
    ZARN_DEBUG(zarn::DEB_TRACE, "trace off");
    ZARN_DEBUG(zarn::DEB_APP, "app off");
    ZARN_DEBUG(zarn::DEB_MAIN, "main off");
    ZARN_DEBUG(zarn::DEB_INPUT, "input off");
    ZARN_LOG(zarn::ZARN_LOG_INFO, "info still");
    EXPECT_EQ(Recorder::texts(), std::vector<std::string>{"info still"});
    EXPECT_EQ(zarn::Logger::debug_mask.load(), 0u);
    EXPECT_EQ(zarn::Logger::filter(2), "POSTOFFICE");  // filters are left as they are
}

// A batch the logger took before the callback was removed still reaches the restored sink.
TEST_F(LoggingControlTest, ABatchArrivingAfterTheCallbackWasRemovedIsWrittenNotDropped) {
    set_async(false);
    const std::string file = path("late.log");
    ASSERT_EQ(QXConsumer::log_open(file, false), Error::NoError);
    QXConsumer::set_logging_callback(&Recorder::first);
    QXConsumer::set_logging_callback(nullptr);
    const zarn::LogRecord late("late batch", zarn::ZARN_LOG_INFO, __FILE__, __LINE__);
    LoggingBridge::sink(&late, 1);
    EXPECT_TRUE(Recorder::texts().empty());
    EXPECT_NE(read_file(file).find("late batch\n"), std::string::npos);
}

// The callback's own faults, with the writer thread (asynchronous) and without it.
class CallbackFaultTest : public LoggingControlTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        LoggingControlTest::SetUp();
        set_async(GetParam());
        file_ = path("faults.log");
        ASSERT_EQ(QXConsumer::log_open(file_, false), Error::NoError);
        ASSERT_EQ(zarn::Logger::async_running(), GetParam());
    }
    // Logs text and waits until the callback has received it.
    static void log_and_wait(const std::string& text) {
        ZARN_LOG(zarn::ZARN_LOG_INFO, text);
        ASSERT_TRUE(Recorder::wait_for(text)) << text;
    }

    std::string file_;
};

TEST_P(CallbackFaultTest, WhatTheCallbackLogsGoesToTheSavedSinkNeverBackToIt) {
    // A callback that logs for every record it gets, and once makes a library call that logs.
    Recorder::reset([](const LogMessage& m) {
        ZARN_LOG(zarn::ZARN_LOG_WARN, "callback saw: " << m.get_text());
        if (m.get_text() == "switch verbose on") {
            QXConsumer::enable_verbose_logging();
        }
    });
    QXConsumer::set_logging_callback(&Recorder::first);
    log_and_wait("switch verbose on");
    log_and_wait("after");
    QXConsumer::set_logging_callback(nullptr);
    QXConsumer::log_close();

    const auto texts = Recorder::texts();
    EXPECT_FALSE(contains(texts, "callback saw:"));
    EXPECT_FALSE(contains(texts, "Debug set for category"));
    const std::string content = read_file(file_);
    EXPECT_EQ(count_of(content, "callback saw: switch verbose on\n"), 1u);
    EXPECT_EQ(count_of(content, "callback saw: after\n"), 1u);
    EXPECT_NE(content.find("Debug set for category: APP\n"), std::string::npos);
    EXPECT_NE(content.find("Debug set for category: TRACE\n"), std::string::npos);
}

TEST_P(CallbackFaultTest, AnExceptionFromTheCallbackIsCaughtAndReportedInOneLine) {
    Recorder::reset([](const LogMessage& m) {
        if (m.get_text() == "throw a standard exception") {
            throw std::runtime_error("boom");
        }
        if (m.get_text() == "throw something else") {
            throw 42;
        }
    });
    QXConsumer::set_logging_callback(&Recorder::first);
    log_and_wait("throw a standard exception");
    log_and_wait("throw something else");
    log_and_wait("still delivered");
    QXConsumer::set_logging_callback(nullptr);
    QXConsumer::log_close();

    const std::string content = read_file(file_);
    EXPECT_EQ(count_of(content, "Logging callback threw"), 2u);
    EXPECT_EQ(count_of(content, "ERROR["), 2u);
    EXPECT_NE(content.find("Logging callback threw an exception: boom\n"), std::string::npos);
    EXPECT_NE(content.find("Logging callback threw an exception of unknown type\n"),
              std::string::npos);
}

TEST_P(CallbackFaultTest, TheCallbackMayCloseTheLog) {
    Recorder::reset([](const LogMessage& m) {
        if (m.get_text() == "close now") {
            QXConsumer::log_close();
        }
    });
    QXConsumer::set_logging_callback(&Recorder::first);
    log_and_wait("close now");
    if (GetParam()) {
        // The writer thread ends once the batch that closed the log has returned.
        ASSERT_TRUE(Recorder::wait_for("Exiting logging thread.\n"));
    }
    EXPECT_FALSE(zarn::Logger::async_running());
    // The close's own line was logged inside the callback: it went to the file, not back.
    EXPECT_FALSE(contains(Recorder::texts(), "Closing Log"));
    EXPECT_NE(read_file(file_).find("Closing Log\n"), std::string::npos);

    // The callback is still installed and takes the records of the next log.
    ASSERT_EQ(QXConsumer::log_open(path("next.log"), false), Error::NoError);
    log_and_wait("next log");
}

INSTANTIATE_TEST_SUITE_P(Writer, CallbackFaultTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Asynchronous" : "Synchronous";
                         });

// --- synchronous calls from the logging callback --------------------------------------------

// Once a log is open the logging callback runs on the logger's writer thread. A synchronous call
// made there would hold every line of the process back while it waits for the consumer's threads
// (the queue, once full, dropping what they log meanwhile): it is refused, as on the library's
// other threads, while its asynchronous form is accepted and the consumer may be destroyed there.
// So it is on the bridge's delivery thread, which receives the lines of a consumer's threads.
// Without a writer thread the callback runs on the thread that logged, here the application's
// own, where synchronous calls run.
TEST_F(LoggingControlTest, SynchronousCallsAreRefusedInTheLoggingCallbackOnTheWriterThread) {
    const Error refused(Error::INVALID,
                        "Can not call synchronous QXConsumer methods from the logging callback on "
                        "the library's threads (use their _async forms there); the event callback "
                        "and data callbacks may call them");
    const struct {
        const char* name;
        bool writer;
        bool delivered_elsewhere;  // logged by a thread of the library's, as a consumer's
        Error stop;
    } cases[] = {
        {"on the writer thread", true, false, refused},
        {"on the delivery thread", false, true, refused},
        {"on the application's thread", false, false, Error::NoError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_async(c.writer);
        ASSERT_EQ(QXConsumer::log_open(path("calls.log"), false), Error::NoError);
        ASSERT_EQ(zarn::Logger::async_running(), c.writer);
        auto consumer = std::make_unique<QXConsumer>(0, 1);

        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        std::thread::id thread;
        Error stop;
        Recorder::reset([&](const LogMessage& m) {
            if (m.get_text() != "call now") {
                return;
            }
            const Error result = consumer->stop();
            consumer->stop_async();
            consumer.reset();
            std::lock_guard<std::mutex> lock(mutex);
            thread = std::this_thread::get_id();
            stop = result;
            done = true;
            cv.notify_all();
        });
        QXConsumer::set_logging_callback(&Recorder::first);
        if (c.delivered_elsewhere) {
            std::thread([] {
                LoggingBridge::deliver_elsewhere_for_this_thread();
                ZARN_LOG(zarn::ZARN_LOG_INFO, "call now");
            }).join();
        } else {
            ZARN_LOG(zarn::ZARN_LOG_INFO, "call now");
        }
        {
            std::unique_lock<std::mutex> lock(mutex);
            ASSERT_TRUE(cv.wait_for(lock, kBound, [&] { return done; }));
            EXPECT_EQ(thread != std::this_thread::get_id(), c.writer || c.delivered_elsewhere);
            EXPECT_EQ(stop, c.stop);
            EXPECT_FALSE(consumer);
        }
        QXConsumer::set_logging_callback(nullptr);
        QXConsumer::log_close();
        Recorder::reset();
    }
}

// --- one thread's lines in order ----------------------------------------------------------

// A logging callback that follows the numbered lines "w<worker> <number>" of a test's workers:
// how many arrived, how many arrived after a later line of the same worker, and the drops that
// the writer thread reported.
class OrderWatch {
public:
    static constexpr size_t kWorkers = 4;

    static void receive(const LogMessage* messages, size_t count) {
        static const std::regex line("w(\\d+) (\\d+)$");
        // The writer thread's report ends with a line feed, the delivery thread's does not.
        static const std::regex report("Log messages have been dropped\\. count=(\\d+)\n?$");
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < count; ++i) {
            const std::string text = messages[i].get_text();
            std::smatch m;
            if (std::regex_search(text, m, line)) {
                const size_t worker = std::stoul(m[1].str());
                const int64_t number = std::stoll(m[2].str());
                if (number <= last_[worker]) {
                    ++late_;
                    if (first_late_.empty()) {
                        first_late_ = "worker " + m[1].str() + ": " + m[2].str() + " after " +
                                      std::to_string(last_[worker]);
                    }
                }
                last_[worker] = std::max(last_[worker], number);
                ++received_;
            } else if (std::regex_search(text, m, report)) {
                dropped_ += std::stoull(m[1].str());
            }
        }
    }
    static uint64_t late() { return get(late_); }
    static uint64_t received() { return get(received_); }
    static uint64_t dropped() { return get(dropped_); }
    static std::string first_late() {
        std::lock_guard<std::mutex> lock(mutex_);
        return first_late_;
    }

private:
    static uint64_t get(const uint64_t& value) {
        std::lock_guard<std::mutex> lock(mutex_);
        return value;
    }

    static inline std::mutex mutex_;
    static inline int64_t last_[kWorkers] = {-1, -1, -1, -1};
    static inline uint64_t late_ = 0;
    static inline uint64_t received_ = 0;
    static inline uint64_t dropped_ = 0;
    static inline std::string first_late_;
};

// Workers log numbered lines while this thread opens and closes the log every few milliseconds:
// one as an application's thread does, one inside a log deferral stretch (as the library's code
// logs under its locks), and two as a consumer's threads do, whose lines the delivery thread hands
// over while no log is open, one of them inside stretches too. Each worker's lines reach the
// callback in the order it logged them, whether the writer thread, the delivery thread or the
// worker's own thread hands them over, and none is lost but those the writer or the delivery
// thread reports dropped.
TEST_F(LoggingControlTest, EachThreadsLinesReachTheCallbackInOrderAcrossLogCloseAndLogOpen) {
    QXConsumer::set_logging_callback(&OrderWatch::receive);
    // The logger's own INFO lines stay out: every drop counted is a worker's line.
    zarn::Logger::severity = zarn::ZARN_LOG_WARN;
    std::atomic<bool> stop{false};
    std::vector<uint64_t> logged(OrderWatch::kWorkers, 0);
    std::vector<std::thread> workers;
    for (size_t w = 0; w < OrderWatch::kWorkers; ++w) {
        workers.emplace_back([&, w] {
            const bool deferred = w % 2 == 1;
            if (w >= 2) {
                LoggingBridge::deliver_elsewhere_for_this_thread();
            }
            uint64_t n = 0;
            while (!stop.load()) {
                if (deferred) {
                    zarn::LogDeferral::enter();
                }
                ZARN_LOG(zarn::ZARN_LOG_WARN, "w" << w << " " << n);
                if (deferred) {
                    zarn::LogDeferral::leave();
                }
                ++n;
            }
            logged[w] = n;
        });
    }
    for (int cycle = 0; cycle < 100; ++cycle) {
        ASSERT_EQ(QXConsumer::log_open(path("order.log"), true), Error::NoError);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        QXConsumer::log_close();
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    stop = true;
    for (auto& worker : workers) {
        worker.join();
    }
    // Hands over what queued behind a worker's earlier lines after the last close.
    QXConsumer::log_close();

    uint64_t total = 0;
    for (uint64_t n : logged) {
        total += n;
    }
    // What the delivery thread still holds reaches the callback meanwhile.
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (OrderWatch::received() + OrderWatch::dropped() < total &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(OrderWatch::late(), 0u) << "first: " << OrderWatch::first_late();
    EXPECT_EQ(OrderWatch::received() + OrderWatch::dropped(), total);
    EXPECT_GT(OrderWatch::received(), 0u);
}

// --- the application's own lock around its logging callback -------------------------------

// What another thread does while the application's thread swaps callbacks under its mutex.
struct OtherThreadCase {
    const char* name;
    bool bus;                      // the log is on the host-local bus
    std::function<void()> before;  // done first
    std::function<void(const std::string& directory, BusAnswers& answers)> operation;
    const char* trigger;  // part of a line that the operation logs (null: none)
};

void PrintTo(const OtherThreadCase& other_case, std::ostream* out) {
    *out << other_case.name;
}

const OtherThreadCase kOtherThreadCases[] = {
    {"EnableVerboseLogging", false, nullptr,
     [](const std::string&, BusAnswers&) { QXConsumer::enable_verbose_logging(); },
     "Debug set for category"},
    {"DisableVerboseLogging", false, &QXConsumer::enable_verbose_logging,
     [](const std::string&, BusAnswers&) { QXConsumer::disable_verbose_logging(); }, nullptr},
    {"LogOpen", false, nullptr,
     [](const std::string& directory, BusAnswers&) {
         EXPECT_EQ(QXConsumer::log_open(directory + "/other.log", false), Error::NoError);
     },
     "Opened fresh"},
    {"LogClose", false, nullptr, [](const std::string&, BusAnswers&) { QXConsumer::log_close(); },
     "Closing Log"},
    {"LogsALine", false, nullptr,
     [](const std::string&, BusAnswers&) {
         ZARN_LOG(zarn::ZARN_LOG_INFO, "a line of another thread");
     },
     "a line of another thread"},
    // A consumer's thread, whose line reaches the callback on the library's delivery thread
    // (without a writer thread).
    {"AConsumersThreadLogsALine", false, nullptr,
     [](const std::string&, BusAnswers&) {
         LoggingBridge::deliver_elsewhere_for_this_thread();
         ZARN_LOG(zarn::ZARN_LOG_INFO, "a line of a consumer's thread");
     },
     "a line of a consumer's thread"},
    // The logger's line about a command from the bus, written on the bus's delivery thread.
    {"SendsALoggerCommandOverTheBus", true, [] { QXConsumer::allow_bus_logger_commands(true); },
     [](const std::string&, BusAnswers& answers) {
         EXPECT_EQ(answers.limit("7"), "Changed limit from 40000000 to 7000000");
     },
     "LOGGER.LIMIT 7"},
};

// What the application's thread calls under the mutex that its logging callback takes: the swap
// of its callback itself (it changes its sink and its callback together, under the sink's lock),
// or another logging operation that takes the logger's mutex, as set_logging_callback does, with
// the swap made afterwards.
struct CallUnderTheLock {
    const char* name;
    bool swap;  // else enable_verbose_logging under the lock, the swap after it
};

void PrintTo(const CallUnderTheLock& call, std::ostream* out) {
    *out << call.name;
}

const CallUnderTheLock kCallsUnderTheLock[] = {
    {"SetLoggingCallback", true},
    {"EnableVerboseLogging", false},
};

// The application's thread calls set_logging_callback, or another logging operation, under the
// mutex that its callback takes, while another thread calls a logging operation, sends the logger
// a command or logs a line (one of the application's, or one of a consumer's, which the delivery
// thread hands over), with the writer thread (asynchronous) and without it. Neither waits for the
// other for good: the library runs the callback under none of the logger's locks, and
// set_logging_callback gives up waiting for a call of the callback it replaces that waits for the
// application's mutex. A line logged once the callback has been swapped reaches the new one only.
class LoggingCallbackSwap
    : public LoggingControlTest,
      public ::testing::WithParamInterface<std::tuple<OtherThreadCase, bool, CallUnderTheLock>> {};

TEST_P(LoggingCallbackSwap, UnderTheApplicationsLockWaitsForNoCallback) {
    const OtherThreadCase& other_case = std::get<0>(GetParam());
    const bool asynchronous = std::get<1>(GetParam());
    const CallUnderTheLock& under_the_lock = std::get<2>(GetParam());
    set_async(asynchronous);
    if (other_case.bus) {
        unsetenv("LOGGER_NO_POSTOFFICE");
    }
    ASSERT_EQ(QXConsumer::log_open(path("app.log"), false), Error::NoError);
    ASSERT_EQ(zarn::Logger::async_running(), asynchronous);
    BusAnswers answers;
    int answers_id = -1;
    if (other_case.bus) {
        ASSERT_EQ(zarn::PostOffice::subscribe("%REPLY.ACK.LOGGER.LIMIT", "", &BusAnswers::receive,
                                              &answers, &answers_id, true, true),
                  0);
    }
    const LockingLoggingCallback application;
    if (other_case.before) {
        other_case.before();
    }
    // What the writer thread still holds has been delivered once this has.
    ZARN_LOG(zarn::ZARN_LOG_INFO, "prepared");
    ASSERT_TRUE(LockingLoggingCallback::wait_for("prepared", false));

    const auto swap = [] { QXConsumer::set_logging_callback(&LockingLoggingCallback::second); };
    if (under_the_lock.swap) {
        LockingLoggingCallback::run([&] { other_case.operation(dir_, answers); },
                                    other_case.trigger, swap);
    } else {
        LockingLoggingCallback::run([&] { other_case.operation(dir_, answers); },
                                    other_case.trigger, &QXConsumer::enable_verbose_logging);
        swap();
    }
    ZARN_LOG(zarn::ZARN_LOG_INFO, "after the swap");
    if (answers_id != -1) {
        zarn::PostOffice::unsubscribe(static_cast<unsigned>(answers_id));
        zarn::Logger::limit = 40000000;
    }

    EXPECT_TRUE(other_case.trigger == nullptr || LockingLoggingCallback::triggered());
    EXPECT_EQ(LockingLoggingCallback::gave_up(), std::vector<std::string>{})
        << LockingLoggingCallback::deadlock_text(under_the_lock.swap ? "set_logging_callback"
                                                                     : "enable_verbose_logging");
    EXPECT_TRUE(LockingLoggingCallback::wait_for("after the swap", true));
    EXPECT_FALSE(contains(LockingLoggingCallback::texts(false), "after the swap"));
}

INSTANTIATE_TEST_SUITE_P(
    OtherThread, LoggingCallbackSwap,
    ::testing::Combine(::testing::ValuesIn(kOtherThreadCases), ::testing::Bool(),
                       ::testing::ValuesIn(kCallsUnderTheLock)),
    [](const ::testing::TestParamInfo<std::tuple<OtherThreadCase, bool, CallUnderTheLock>>& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) ? "_Asynchronous_" : "_Synchronous_") +
               std::get<2>(info.param).name;
    });

// --- replacing the callback while it runs ------------------------------------------------------

// Where a call of the callback runs: on the delivery thread (a line of a consumer's thread), on
// the writer thread (a log open), or on the application's thread that logged.
struct CallPlace {
    const char* name;
    bool log_open;
    bool deliver_elsewhere;
};

void PrintTo(const CallPlace& place, std::ostream* out) {
    *out << place.name;
}

const CallPlace kCallPlaces[] = {
    {"DeliveryThread", false, true},
    {"WriterThread", true, false},
    {"ThreadThatLogged", false, false},
};

// With the callback that replaces it: another one (false) or none (true).
class LoggingCallbackReplaced : public LoggingControlTest,
                                public ::testing::WithParamInterface<std::tuple<CallPlace, bool>> {
protected:
    void SetUp() override {
        LoggingControlTest::SetUp();
        if (std::get<0>(GetParam()).log_open) {
            ASSERT_EQ(QXConsumer::log_open(path("replaced.log"), false), Error::NoError);
        }
    }
    QXConsumer::LoggingCallback replacement() const {
        return std::get<1>(GetParam()) ? nullptr : &Recorder::second;
    }
};

// A call of the callback is under way when another thread replaces the callback: the replacement
// returns only once that call has returned, so that the application may then free what the
// callback uses.
TEST_P(LoggingCallbackReplaced, ReturnsOnlyOnceTheReplacedCallbacksCallHasReturned) {
    std::atomic<bool> call_returning{false};
    Gate gate;
    gate.hold_on("held", [&] { call_returning = true; });
    QXConsumer::set_logging_callback(&Recorder::first);
    std::thread logger([deliver_elsewhere = std::get<0>(GetParam()).deliver_elsewhere] {
        if (deliver_elsewhere) {
            LoggingBridge::deliver_elsewhere_for_this_thread();
        }
        ZARN_LOG(zarn::ZARN_LOG_INFO, "held");
    });
    if (!gate.wait_until_held()) {
        gate.open();
        logger.join();
        FAIL() << "the callback never received its line";
    }

    bool returned_after_the_call = false;
    std::thread replacer([&] {
        QXConsumer::set_logging_callback(replacement());
        returned_after_the_call = call_returning.load();
    });
    // A replacement that does not wait returns meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    gate.open();
    replacer.join();
    logger.join();
    EXPECT_TRUE(returned_after_the_call)
        << "set_logging_callback returned while a call of the callback it replaced was running";
}

// Called from the callback itself, wherever it runs, the replacement cannot wait for its own call:
// it returns, and the thread's next line reaches the new callback (or the log).
TEST_P(LoggingCallbackReplaced, FromTheCallbackItselfReturnsAtOnce) {
    std::mutex mutex;
    std::condition_variable cv;
    bool replaced = false;
    const QXConsumer::LoggingCallback next = replacement();
    Recorder::reset([&](const LogMessage& m) {
        if (m.get_text() == "replace") {
            QXConsumer::set_logging_callback(next);
            std::lock_guard<std::mutex> lock(mutex);
            replaced = true;
            cv.notify_all();
        }
    });
    QXConsumer::set_logging_callback(&Recorder::first);
    const CallPlace& place = std::get<0>(GetParam());
    std::thread logger([&] {
        if (place.deliver_elsewhere) {
            LoggingBridge::deliver_elsewhere_for_this_thread();
        }
        ZARN_LOG(zarn::ZARN_LOG_INFO, "replace");
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait_for(lock, kBound, [&] { return replaced; });
        lock.unlock();
        ZARN_LOG(zarn::ZARN_LOG_INFO, "after the replacement");
    });
    logger.join();
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_TRUE(replaced) << "set_logging_callback never returned in the callback";
    }
    if (next != nullptr) {
        // Recorder::second keeps no condition of its own: it is polled.
        const auto until = std::chrono::steady_clock::now() + kBound;
        while (!contains(Recorder::second_texts(), "after the replacement") &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(contains(Recorder::second_texts(), "after the replacement"));
    }
    QXConsumer::set_logging_callback(nullptr);
    EXPECT_FALSE(contains(Recorder::texts(), "after the replacement"));
}

INSTANTIATE_TEST_SUITE_P(Place, LoggingCallbackReplaced,
                         ::testing::Combine(::testing::ValuesIn(kCallPlaces), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<CallPlace, bool>>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_ByNone" : "_ByAnother");
                         });

// --- a replacement that the call it replaces waits for --------------------------------------

// A call of the callback, on the delivery thread, that waits for the thread replacing the
// callback: for the application's lock that this thread holds, or, when it replaces the callback
// from an event callback, for the event thread, whose consumer the call is destroying. Meanwhile
// other calls end elsewhere in the process: of another consumer's event callback, or of the new
// logging callback.
struct StalledReplacement {
    const char* name;
    bool in_event_callback;  // the replacing thread runs an event callback
    bool other_events;       // the other calls are event callbacks' (else the new callback's)
};

void PrintTo(const StalledReplacement& c, std::ostream* out) {
    *out << c.name;
}

class LoggingCallbackReplacementStalled : public LoggingControlTest,
                                          public ::testing::WithParamInterface<StalledReplacement> {
};

// The replacement stops waiting once none of the calls that it waits for has ended for a while,
// however many other calls end meanwhile; the call it gave up on then ends as the replacement
// returns.
TEST_P(LoggingCallbackReplacementStalled, GivesUpOnTheCallsItWaitsForWhateverElseEnds) {
    const StalledReplacement& c = GetParam();
    std::mutex mutex;
    std::condition_variable cv;
    bool held = false;
    bool replaced = false;
    Recorder::reset([&](const LogMessage& m) {
        if (m.get_text() != "held") {
            return;
        }
        std::unique_lock<std::mutex> lock(mutex);
        held = true;
        cv.notify_all();
        // Longer than the test waits for the replacement.
        cv.wait_for(lock, kBound + kBound, [&] { return replaced; });
    });
    QXConsumer::set_logging_callback(&Recorder::first);
    std::thread consumers_thread([] {
        LoggingBridge::deliver_elsewhere_for_this_thread();
        ZARN_LOG(zarn::ZARN_LOG_INFO, "held");
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, kBound, [&] { return held; }));
    }

    std::atomic<bool> stop_others{false};
    std::thread others([&] {
        const auto until = std::chrono::steady_clock::now() + kBound + kBound + kBound;
        while (!stop_others.load() && std::chrono::steady_clock::now() < until) {
            if (!c.other_events) {
                ZARN_LOG(zarn::ZARN_LOG_INFO, "a line of the application's");
            } else if (LoggingBridge::event_call_begins()) {
                LoggingBridge::event_call_ends();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread replacer([&] {
        const bool in_event = c.in_event_callback && LoggingBridge::event_call_begins();
        QXConsumer::set_logging_callback(&Recorder::second);
        if (in_event) {
            LoggingBridge::event_call_ends();
        }
        std::lock_guard<std::mutex> lock(mutex);
        replaced = true;
        cv.notify_all();
    });
    bool returned = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        returned = cv.wait_for(lock, kBound, [&] { return replaced; });
        // Ends the held call, had the replacement not returned.
        replaced = true;
        cv.notify_all();
    }
    replacer.join();
    stop_others = true;
    others.join();
    consumers_thread.join();
    EXPECT_TRUE(returned) << "set_logging_callback still waited after "
                          << std::chrono::seconds(kBound).count()
                          << " s for a call of the callback it replaced that waited for it";
}

INSTANTIATE_TEST_SUITE_P(
    Replacer, LoggingCallbackReplacementStalled,
    ::testing::Values(StalledReplacement{"ApplicationThread_OtherEventsEnd", false, true},
                      StalledReplacement{"EventCallback_OtherEventsEnd", true, true},
                      StalledReplacement{"EventCallback_TheNewCallbacksCallsEnd", true, false}),
    [](const ::testing::TestParamInfo<StalledReplacement>& info) {
        return std::string(info.param.name);
    });

// --- a process that forks ------------------------------------------------------------------

// The logging callback that a forked child installs: its own lock, which no thread of the
// parent's can have held at the fork (the parent's callback may have been running then).
class ChildRecorder {
public:
    static void record(const LogMessage* messages, size_t count) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < count; ++i) {
            texts_.push_back(messages[i].get_text());
        }
    }
    static std::vector<std::string> texts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return texts_;
    }

private:
    static inline std::mutex mutex_;
    static inline std::vector<std::string> texts_;
};

// With a logging callback (true) or the log file alone (false).
class LoggingControlAfterFork : public LoggingControlTest,
                                public ::testing::WithParamInterface<bool> {};

// The parent has a consumer and an asynchronous log, and a thread of its own is logging, when the
// main thread forks. The child makes a consumer of its own and opens a log of its own: what it
// logs before that open reaches the parent's log (or the child's callback), what it logs after
// reaches its own (or the callback, from the child's writer thread), and closing it ends
// normally. The parent's log goes on.
TEST_P(LoggingControlAfterFork, AChildWithAConsumerOfItsOwnLogsOpensAndClosesItsOwnLog) {
    const bool callback = GetParam();
    if (callback) {
        QXConsumer::set_logging_callback(&Recorder::first);
    }
    const std::string parent_log = path("parent.log");
    const std::string child_log = path("child.log");
    ASSERT_EQ(QXConsumer::log_open(parent_log, false), Error::NoError);
    auto parent_consumer = std::make_unique<QXConsumer>(0, 1);
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop.load()) {
            ZARN_LOG(zarn::ZARN_LOG_INFO, "busy");
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });

    const zarn_test::ChildResult child = zarn_test::in_forked_child([&]() -> std::string {
        if (callback) {
            QXConsumer::set_logging_callback(&ChildRecorder::record);
        }
        std::string found;
        {
            QXConsumer own(0, 1);
            ZARN_LOG(zarn::ZARN_LOG_INFO, "child before its open");
            if (QXConsumer::log_open(child_log, false) != Error::NoError) {
                return "the child could not open its log";
            }
            ZARN_LOG(zarn::ZARN_LOG_INFO, "child after its open");
            QXConsumer::log_close();
        }
        const std::vector<std::string> delivered = ChildRecorder::texts();
        const std::string own_log = read_file(child_log);
        const std::string inherited_log = read_file(parent_log);
        const bool before = callback
                                ? contains(delivered, "child before its open")
                                : inherited_log.find("child before its open") != std::string::npos;
        const bool after = callback ? contains(delivered, "child after its open")
                                    : own_log.find("child after its open") != std::string::npos;
        if (!before) {
            found += "the child's line before its open was lost; ";
        }
        if (!after) {
            found += "the child's line after its open was lost; ";
        }
        const bool closed = callback ? contains(delivered, "Closing Log")
                                     : own_log.find("Closing Log") != std::string::npos;
        if (!closed) {
            found += "the child's log was not closed: " + own_log.substr(0, 300);
        }
        return found;
    });
    EXPECT_TRUE(child.ok()) << child.describe();

    stop = true;
    busy.join();
    parent_consumer.reset();
    ZARN_LOG(zarn::ZARN_LOG_INFO, "parent after the fork");
    if (callback) {
        EXPECT_TRUE(Recorder::wait_for("parent after the fork"));
    }
    QXConsumer::set_logging_callback(nullptr);
    QXConsumer::log_close();
    const std::string log = read_file(parent_log);
    EXPECT_NE(log.find("Closing Log"), std::string::npos);
    if (!callback) {
        EXPECT_NE(log.find("parent after the fork"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Sink, LoggingControlAfterFork, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Callback" : "LogFile";
                         });

class LoggingCallbackAfterFork : public LoggingControlTest {};

// Forks made while another thread keeps changing the logging callback: each child can install a
// callback of its own, which then receives what the child logs.
TEST_F(LoggingCallbackAfterFork, AChildInstallsItsCallbackWhileAnotherThreadWasChangingOne) {
    std::atomic<bool> stop{false};
    std::thread changer([&] {
        while (!stop.load()) {
            QXConsumer::set_logging_callback(&Recorder::second);
            QXConsumer::set_logging_callback(nullptr);
        }
    });
    zarn_test::ChildResult child;
    for (int i = 0; i < 20 && child.ok(); ++i) {
        child = zarn_test::in_forked_child([]() -> std::string {
            QXConsumer::set_logging_callback(&ChildRecorder::record);
            ZARN_LOG(zarn::ZARN_LOG_INFO, "to the child's callback");
            return contains(ChildRecorder::texts(), "to the child's callback")
                       ? ""
                       : "the child's callback did not receive its line";
        });
    }
    stop = true;
    changer.join();
    EXPECT_TRUE(child.ok()) << child.describe();
}

// The parent's delivery thread for the lines of threads that read a server is waiting for work
// when the process forks. In the child, a reading thread of its own logs one line after another,
// each waiting until the child's callback has it: every one arrives, and no line's hand-over
// waits on the parent's thread, which the child does not have.
TEST_F(LoggingCallbackAfterFork, AChildsReadingThreadsLinesReachItsCallbackOneAfterAnother) {
    QXConsumer::set_logging_callback(&Recorder::first);
    std::thread reader([] {
        LoggingBridge::deliver_elsewhere_for_this_thread();
        ZARN_LOG(zarn::ZARN_LOG_INFO, "parent reader");
    });
    reader.join();
    ASSERT_TRUE(Recorder::wait_for("parent reader"));
    // The delivery thread goes back to its wait once the callback returns.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    const zarn_test::ChildResult child = zarn_test::in_forked_child(
        []() -> std::string {
            QXConsumer::set_logging_callback(&ChildRecorder::record);
            std::atomic<int> logged{0};
            std::atomic<bool> go_on{true};
            std::thread child_reader([&] {
                LoggingBridge::deliver_elsewhere_for_this_thread();
                for (int i = 0; i < 8 && go_on.load(); ++i) {
                    ZARN_LOG(zarn::ZARN_LOG_INFO, "child reader " << i);
                    logged = i + 1;
                    while (go_on.load() &&
                           !contains(ChildRecorder::texts(), "child reader " + std::to_string(i))) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                }
            });
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!contains(ChildRecorder::texts(), "child reader 7") &&
                   std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            go_on = false;
            std::string found;
            for (int i = 0; i < 8; ++i) {
                if (!contains(ChildRecorder::texts(), "child reader " + std::to_string(i))) {
                    found += "line " + std::to_string(i) + " of the child's reading thread never " +
                             "reached its callback (" + std::to_string(logged.load()) +
                             " logged); ";
                }
            }
            if (!found.empty()) {
                child_reader.detach();  // it may be stuck in the hand-over: the child exits
                return found;
            }
            child_reader.join();
            return found;
        },
        nullptr, 30);
    EXPECT_TRUE(child.ok()) << child.describe();
}

}  // namespace
