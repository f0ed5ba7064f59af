// The default sink's line format, opening and closing the log file, and rolling it to ".old".
// These tests log synchronously (LOGGER_ASYNC=false) so that the file can be read at once.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "SignalStorm.h"
#include "zarn/zarn_Log.h"

namespace {

using zarn_test::file_exists;
using zarn_test::LogCapture;
using zarn_test::open_files_in;
using zarn_test::OpenFile;
using zarn_test::read_file;
using zarn_test::read_lines;
using zarn_test::replace_reusing_inode;

class LogFileTest : public zarn_test::LoggerTest {
protected:
    void SetUp() override {
        LoggerTest::SetUp();
        setenv("LOGGER_ASYNC", "false", 1);
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void write_file(const std::string& name, const std::string& content) {
        std::ofstream(path(name), std::ios::binary) << content;
    }
    // Logs numbered lines until the log has rolled; returns how many were logged.
    int log_until_rolled(const std::string& name) {
        for (int i = 0; i < 1000; ++i) {
            ZARN_LOG(zarn::ZARN_LOG_INFO, "line " << i);
            if (file_exists(path(name + ".old"))) {
                return i + 1;
            }
        }
        ADD_FAILURE() << "the log never rolled";
        return 0;
    }
};

TEST_F(LogFileTest, LineFormatTable) {
    const uint64_t thread = 0xabc;
    const int64_t when = 1700000000;  // 11/14 22:13:20 UTC
    const uint32_t usec = 123456;
    const int UTC = zarn::Logger::TSTAMP_UTC;
    const int SEC = zarn::Logger::TSTAMP_SEC;
    const int MSEC = zarn::Logger::TSTAMP_MSEC;
    const int USEC = zarn::Logger::TSTAMP_USEC;
    const struct {
        int level;
        int tstamp;
        bool show_line;
        bool show_thread;
        const char* expected;
    } cases[] = {
        {zarn::ZARN_LOG_INFO, MSEC, true, false, "INFO [11/14 22:13:20.123] src.cpp:42 hello\n"},
        {zarn::ZARN_LOG_INFO, 0, true, false, "INFO  src.cpp:42 hello\n"},
        {zarn::ZARN_LOG_DEBUG, 0, true, false, "DEBUG src.cpp:42 hello\n"},
        {zarn::ZARN_LOG_WARN, 0, true, false, "WARN [11/14 22:13:20] src.cpp:42 hello\n"},
        {zarn::ZARN_LOG_ERROR, SEC, true, false, "ERROR[11/14 22:13:20] src.cpp:42 hello\n"},
        {zarn::ZARN_LOG_INFO, USEC | MSEC, true, false,
         "INFO [11/14 22:13:20.123456] src.cpp:42 hello\n"},
        {zarn::ZARN_LOG_PANIC, USEC | UTC, false, false, "PANIC[11/14 22:13:20.123456] hello\n"},
        {zarn::ZARN_LOG_INFO, 0, false, true, "INFO  t:0xabc hello\n"},
        {zarn::ZARN_LOG_WARN, MSEC | UTC, true, true,
         "WARN [11/14 22:13:20.123] src.cpp:42 t:0xabc hello\n"},
        {zarn::ZARN_LOG_NONE, 0, false, false, "?????[11/14 22:13:20] hello\n"},
        {zarn::ZARN_LOG_ALL, USEC, true, true, "hello"},
    };
    ASSERT_EQ(zarn::Logger::open(path("format.log"), false), 0u);
    for (const auto& c : cases) {
        zarn::Logger::tstamp = c.tstamp;
        zarn::Logger::show_line = c.show_line;
        zarn::Logger::show_thread = c.show_thread;
        zarn::LogRecord record;
        record.filename = "src.cpp";
        record.text = "hello";
        record.thread_id = thread;
        record.time = when;
        record.level = c.level;
        record.line_number = 42;
        record.microseconds = usec;
        const std::string before = read_file(path("format.log"));
        zarn::Logger::default_sink(&record, 1);
        EXPECT_EQ(read_file(path("format.log")).substr(before.size()), c.expected)
            << "level " << c.level << " tstamp " << c.tstamp;
    }
}

TEST_F(LogFileTest, LocalTimeFollowsTheTimeZoneUnlessUtcIsChosen) {
    setenv("TZ", "EST5", 1);
    tzset();
    ASSERT_EQ(zarn::Logger::open(path("tz.log"), false), 0u);
    zarn::LogRecord record("x", zarn::ZARN_LOG_WARN, "f.cpp", 1);
    record.time = 1700000000;
    zarn::Logger::show_line = false;
    zarn::Logger::tstamp = zarn::Logger::TSTAMP_SEC;
    zarn::Logger::default_sink(&record, 1);
    zarn::Logger::tstamp = zarn::Logger::TSTAMP_SEC | zarn::Logger::TSTAMP_UTC;
    zarn::Logger::default_sink(&record, 1);
    const auto lines = read_lines(path("tz.log"));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "WARN [11/14 17:13:20] x");
    EXPECT_EQ(lines.back(), "WARN [11/14 22:13:20] x");
}

TEST_F(LogFileTest, OpenWritesItsLinesAndCloseWritesTheLastOne) {
    const std::string name = path("app.log");
    ASSERT_EQ(zarn::Logger::open(name, false), 0u);
    EXPECT_FALSE(zarn::Logger::async_running());
    ZARN_LOG(zarn::ZARN_LOG_INFO, "between");
    zarn::Logger::close();
    ZARN_LOG(zarn::ZARN_LOG_INFO, "after close goes to stderr");

    const auto lines = read_lines(name);
    ASSERT_EQ(lines.size(), 4u);
    const std::string pid = std::to_string(getpid());
    const std::string prefix = "INFO \\[\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] ";
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(prefix + "zarn_Logger\\.cpp:\\d+ " + name +
                                                      "\\[" + pid + "\\], Opened fresh")))
        << lines[0];
    EXPECT_NE(lines[1].find("version"), std::string::npos) << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(prefix + "test_log_sink\\.cpp:\\d+ between")))
        << lines[2];
    EXPECT_TRUE(std::regex_match(lines[3], std::regex(prefix + "zarn_Logger\\.cpp:\\d+ " + name +
                                                      "\\[" + pid + "\\] Closing Log")))
        << lines[3];
}

TEST_F(LogFileTest, FreshOpenMovesTheCurrentFileToOldAndAppendKeepsIt) {
    write_file("app.log", "current\n");
    write_file("app.log.old", "older\n");
    ASSERT_EQ(zarn::Logger::open(path("app.log"), false), 0u);
    ZARN_LOG(zarn::ZARN_LOG_INFO, "fresh");
    EXPECT_EQ(read_file(path("app.log.old")), "current\n");
    EXPECT_EQ(read_file(path("app.log")).find("current"), std::string::npos);

    ASSERT_EQ(zarn::Logger::open(path("app.log"), true), 0u);
    ZARN_LOG(zarn::ZARN_LOG_INFO, "appended");
    const std::string content = read_file(path("app.log"));
    EXPECT_LT(content.find("fresh"), content.find("appended"));
    EXPECT_EQ(read_file(path("app.log.old")), "current\n");
}

TEST_F(LogFileTest, OpenFailureKeepsStandardErrorAndReportsTheError) {
    zarn::Logger::set_sink(&LogCapture::sink);
    const std::string name = path("missing/app.log");
    EXPECT_EQ(zarn::Logger::open(name, false), static_cast<unsigned>(ENOENT));
    const auto records = LogCapture::records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, zarn::ZARN_LOG_ERROR);
    EXPECT_EQ(records[0].text, "Logger::open Unable to open " + name + " err:2");
    EXPECT_FALSE(file_exists(name));
}

TEST_F(LogFileTest, FailedAppendOpenLeavesBothFilesInPlace) {
    // The log name is a link into a missing directory, so opening it fails; the ".old" file must
    // not be renamed over it.
    ASSERT_EQ(symlink(path("missing/target.log").c_str(), path("app.log").c_str()), 0);
    write_file("app.log.old", "older\n");
    EXPECT_EQ(zarn::Logger::open(path("app.log"), true), static_cast<unsigned>(ENOENT));
    struct stat st {};
    ASSERT_EQ(lstat(path("app.log").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(read_file(path("app.log.old")), "older\n");
}

TEST_F(LogFileTest, StdoutTakesTheLinesAndNeverRolls) {
    zarn::Logger::limit = 10;
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(zarn::Logger::open("stdout", false), 0u);
    for (int i = 0; i < 5; ++i) {
        ZARN_LOG(zarn::ZARN_LOG_WARN, "to stdout " << i);
    }
    zarn::Logger::close();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("to stdout 0"), std::string::npos);
    EXPECT_NE(out.find("to stdout 4"), std::string::npos);
    EXPECT_EQ(out.find("Rolling"), std::string::npos);
    EXPECT_FALSE(file_exists("stdout.old"));
}

// The notice that the log stays off the bus goes to the standard error stream at every open and
// close. When the log shares that stream, as under a service manager's journal, the notice is a
// line of its own: no log line is glued to it or cut by it, whichever thread writes meanwhile.
TEST_F(LogFileTest, TheOffTheBusNoticeIsALineOfItsOwnAmongLogLinesOnStandardError) {
    const std::string notice = "LOGGER_NO_POSTOFFICE is set. Not using Post Office.";
    const std::string tail(40, '#');
    constexpr int kLines = 400;
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(zarn::Logger::open("stderr", false), 0u);
    std::atomic<bool> logging{true};
    std::thread reopener([&] {
        while (logging.load()) {
            zarn::Logger::close();
            zarn::Logger::open("stderr", true);
        }
    });
    for (int i = 0; i < kLines; ++i) {
        ZARN_LOG(zarn::ZARN_LOG_WARN, "beside the notice " << i << " " << tail);
    }
    logging = false;
    reopener.join();
    zarn::Logger::close();
    const std::string err = ::testing::internal::GetCapturedStderr();

    int notices = 0;
    std::vector<bool> seen(kLines, false);
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("Not using Post Office") != std::string::npos) {
            EXPECT_EQ(line, notice);
            ++notices;
            continue;
        }
        const size_t at = line.find("beside the notice ");
        if (at == std::string::npos) {
            continue;  // the log's own opening and closing lines
        }
        EXPECT_EQ(line.compare(line.size() - tail.size(), tail.size(), tail), 0) << line;
        const int number = std::atoi(line.c_str() + at + 18);
        ASSERT_TRUE(number >= 0 && number < kLines) << line;
        EXPECT_FALSE(seen[number]) << line;
        seen[number] = true;
    }
    EXPECT_GE(notices, 2);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kLines);
    EXPECT_EQ(err.back(), '\n');
}

// A log on a pipe or a terminal makes the logging thread wait while the reader is slow. A signal
// during that wait (with the handler installed with SA_RESTART or without) loses no line, cuts
// none and repeats none, on the unbuffered standard error as on the buffered standard output.
class LogSignalsTest : public LogFileTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LogSignalsTest, LinesToASlowReaderThroughSignalsAllArriveWholeAndOnce) {
    constexpr int kLines = 2000;
    const std::string padding(80, '=');
    struct Stream {
        const char* name;
        int fd;
    };
    for (const Stream stream : {Stream{"stderr", STDERR_FILENO}, Stream{"stdout", STDOUT_FILENO}}) {
        SCOPED_TRACE(stream.name);
        std::fflush(nullptr);
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        fcntl(ends[1], F_SETPIPE_SZ, 4096);  // the smallest: the writer waits often
        const int saved = dup(stream.fd);
        ASSERT_EQ(dup2(ends[1], stream.fd), stream.fd);
        close(ends[1]);
        std::string taken;
        std::thread reader([&taken, fd = ends[0]] {
            char buffer[512];
            ssize_t n = 0;
            while ((n = read(fd, buffer, sizeof buffer)) > 0) {
                taken.append(buffer, static_cast<size_t>(n));
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
        // Nothing of the test's own is printed while the stream goes to the pipe.
        const unsigned opened = zarn::Logger::open(stream.name, false);
        int received = 0;
        {
            zarn_test::SignalStorm storm(GetParam(), zarn_test::SignalStorm::Target::kThread);
            for (int i = 0; i < kLines; ++i) {
                ZARN_LOG(zarn::ZARN_LOG_WARN, "through signals " << i << " " << padding);
            }
            received = zarn_test::SignalStorm::received();
        }
        zarn::Logger::close();
        std::fflush(nullptr);
        dup2(saved, stream.fd);  // the pipe's last writing end goes: the reader sees its end
        close(saved);
        reader.join();
        close(ends[0]);

        ASSERT_EQ(opened, 0u);
        EXPECT_GT(received, 10);
        std::vector<int> numbers;
        int cut = 0;
        std::istringstream lines(taken);
        for (std::string line; std::getline(lines, line);) {
            const size_t at = line.find("through signals ");
            if (at == std::string::npos) {
                continue;
            }
            numbers.push_back(std::atoi(line.c_str() + at + 16));
            cut += line.size() < padding.size() ||
                   line.compare(line.size() - padding.size(), padding.size(), padding) != 0;
        }
        EXPECT_EQ(cut, 0);
        EXPECT_EQ(numbers.size(), static_cast<size_t>(kLines));
        for (size_t i = 0; i < numbers.size(); ++i) {
            if (numbers[i] != static_cast<int>(i)) {
                ADD_FAILURE() << "line " << i << " is number " << numbers[i];
                break;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(RestartOrNot, LogSignalsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "WithRestart" : "WithoutRestart";
                         });

TEST_F(LogFileTest, RollMovesTheFileToOldWithClosingAndOpeningLines) {
    zarn::Logger::limit = 400;
    const std::string name = path("roll.log");
    ASSERT_EQ(zarn::Logger::open(name, false), 0u);
    const int logged = log_until_rolled("roll.log");
    ASSERT_GT(logged, 0);

    const auto old_lines = read_lines(name + ".old");
    const auto new_lines = read_lines(name);
    const std::string pid = std::to_string(getpid());
    const std::string stamp = "\\[\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\]";
    ASSERT_FALSE(old_lines.empty());
    EXPECT_TRUE(std::regex_match(
        old_lines.back(),
        std::regex("INFO " + stamp + " zarn_Logger\\.cpp:\\d+ \\[pid:" + pid + "\\] Rolling Log")))
        << old_lines.back();
    ASSERT_EQ(new_lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(
        new_lines[0], std::regex("INFO " + stamp + " zarn_Logger\\.cpp:\\d+ \\[pid:" + pid +
                                 "\\] Log file rolled")))
        << new_lines[0];
    // The batch that found the file too long is the first one in the new file.
    EXPECT_NE(new_lines[1].find("line " + std::to_string(logged - 1)), std::string::npos);
    EXPECT_NE(old_lines[old_lines.size() - 2].find("line " + std::to_string(logged - 2)),
              std::string::npos);
}

TEST_F(LogFileTest, EmptyBatchStillRollsAndFlushes) {
    const std::string name = path("empty.log");
    ASSERT_EQ(zarn::Logger::open(name, false), 0u);
    zarn::Logger::limit = 10;  // the open's own lines are past it
    ASSERT_FALSE(file_exists(name + ".old"));
    zarn::Logger::default_sink(nullptr, 0);
    ASSERT_TRUE(file_exists(name + ".old"));
    const auto lines = read_lines(name);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Log file rolled"), std::string::npos);
}

TEST_F(LogFileTest, RollPositionIsNotCutTo32Bits) {
    // A sparse file a little over 4 GiB and a limit just below 4 GiB: the first batch after the
    // open must roll it. A position cut to 32 bits would look like 100 bytes.
    const std::string name = path("big.log");
    const off_t size = (off_t{1} << 32) + 100;
    write_file("big.log", "");
    ASSERT_EQ(truncate(name.c_str(), size), 0);
    zarn::Logger::limit = (uint64_t{1} << 32) - 1000;
    ASSERT_EQ(zarn::Logger::open(name, true), 0u);
    struct stat st {};
    ASSERT_EQ(stat((name + ".old").c_str(), &st), 0);
    EXPECT_GT(st.st_size, size);
    const auto lines = read_lines(name);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[0].find("Log file rolled"), std::string::npos);
    EXPECT_NE(lines[1].find("Opened fresh"), std::string::npos);
}

// A failed rename disables rolling for the rest of the process, so it runs in a child.
TEST_F(LogFileTest, FailedRenameDisablesRolling) {
    const std::string name = path("stuck.log");
    // A non-empty directory under the old name can be neither deleted nor replaced.
    ASSERT_EQ(mkdir((name + ".old").c_str(), 0755), 0);
    write_file("stuck.log.old/keep", "x");
    EXPECT_EXIT(
        {
            zarn::Logger::limit = 300;
            if (zarn::Logger::open(name, false) != 0) {
                std::exit(2);
            }
            for (int i = 0; i < 200; ++i) {
                ZARN_LOG(zarn::ZARN_LOG_INFO, "line " << i);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    const std::string content = read_file(name);
    // The reopen truncated the file (mode "w"); no roll was tried afterwards.
    const auto lines = read_lines(name);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("Unable to roll log, rolling disabled"), std::string::npos);
    EXPECT_EQ(content.find("Rolling Log"), std::string::npos);
    EXPECT_NE(content.find("line 199"), std::string::npos);
    EXPECT_GT(content.size(), 300u * 5);
}

// Who else may hold the ".old" name: a roll replaces that file only when the logger put it
// there itself in this process, or when the application's open found it there (the application
// names its log, and a fresh open replaces that file anyway). A file that someone else put there
// after the open stays: the log is not rolled, says so once, and keeps every line; once the file
// has gone, the log rolls again.
TEST_F(LogFileTest, RollReplacesOnlyAnOldFileOfTheLogsOwn) {
    const std::string foreign = "another program's data\n";
    // A new file under the name (renamed into place, so never the inode of the one it replaces).
    const auto plant = [&](const std::string& name) {
        write_file(name + ".tmp", foreign);
        ASSERT_EQ(std::rename(path(name + ".tmp").c_str(), path(name).c_str()), 0);
    };
    const auto count = [](const std::string& text, const std::string& part) {
        size_t found = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
            ++found;
        }
        return found;
    };
    const std::string hold = "Not rolling the log: ";
    const auto log_lines = [](const std::string& tag, int lines) {
        for (int i = 0; i < lines; ++i) {
            ZARN_LOG(zarn::ZARN_LOG_INFO, tag << " " << i << " " << std::string(80, 'x'));
        }
    };
    struct Case {
        const char* name;
        bool append;
        bool old_before_open;  // a foreign ".old" is there at the open
        std::function<void(const std::string&)> after_open;  // given the log's name
        bool replaced;
    };
    const std::vector<Case> cases = {
        {"fresh open, .old there before", false, true, nullptr, true},
        {"append open, .old there before", true, true, nullptr, true},
        {"fresh open, .old put there after", false, false,
         [&](const std::string& name) { plant(name + ".old"); }, false},
        {"append open, .old put there after", true, false,
         [&](const std::string& name) { plant(name + ".old"); }, false},
        {"the .old of an earlier roll", false, false,
         [&](const std::string& name) {
             log_lines("before", 150);
             ASSERT_NE(read_file(path(name + ".old")).find("Rolling Log"), std::string::npos);
         },
         true},
        {"the .old of an earlier roll, then another program's", true, false,
         [&](const std::string& name) {
             log_lines("before", 150);
             ASSERT_NE(read_file(path(name + ".old")).find("Rolling Log"), std::string::npos);
             plant(name + ".old");
         },
         false},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "case" + std::to_string(number++) + ".log";
        write_file(name, "earlier lines\n");
        if (c.old_before_open) {
            write_file(name + ".old", foreign);
        }
        zarn::Logger::limit = 40000000;
        ASSERT_EQ(zarn::Logger::open(path(name), c.append), 0u);
        zarn::Logger::limit = 10000;
        if (c.after_open) {
            c.after_open(name);
        }
        log_lines("line", 300);  // 30,000 bytes: the limit is passed three times over
        const std::string log = read_file(path(name));
        const std::string old = read_file(path(name + ".old"));
        if (c.replaced) {
            EXPECT_EQ(old.find(foreign), std::string::npos);
            EXPECT_NE(old.find("Rolling Log"), std::string::npos);
            EXPECT_NE(log.find("Log file rolled"), std::string::npos);
            EXPECT_EQ(count(log + old, hold), 0u);
            continue;
        }
        EXPECT_TRUE(old == foreign) << "the .old file now begins: " << old.substr(0, 120);
        EXPECT_EQ(count(log, hold), 1u);
        EXPECT_NE(log.find(hold + path(name + ".old") + " is not a file of this log"),
                  std::string::npos);
        EXPECT_EQ(log.find("Rolling Log"), std::string::npos);
        EXPECT_NE(log.find("line 0 "), std::string::npos);
        EXPECT_NE(log.find("line 299 "), std::string::npos);
        // Once the file has gone, the next batch rolls.
        ASSERT_EQ(std::remove(path(name + ".old").c_str()), 0);
        log_lines("after", 1);
        EXPECT_NE(read_file(path(name + ".old")).find("line 299 "), std::string::npos);
        EXPECT_NE(read_file(path(name)).find("Log file rolled"), std::string::npos);
    }
}

// The log's own ".old" file is deleted and another file takes its name, and often its inode
// number too: the roll must know that file for another, however the log's own one came to be
// there (an earlier roll, or the application's open finding it).
TEST_F(LogFileTest, RollReplacesNoFileThatTookTheNameAndInodeOfTheLogsDeletedOld) {
    const std::string foreign = "another program's data\n";
    struct Case {
        const char* name;
        bool old_before_open;  // else an earlier roll makes it
    };
    const Case cases[] = {
        {"the .old of an earlier roll", false},
        {"the .old the application's open found", true},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string base = "reuse" + std::to_string(number++) + ".log";
        const std::string name = path(base);
        if (c.old_before_open) {
            write_file(base + ".old", "earlier lines\n");
        }
        zarn::Logger::limit = 40000000;
        ASSERT_EQ(zarn::Logger::open(name, true), 0u);
        zarn::Logger::limit = 10000;
        if (!c.old_before_open) {
            for (int i = 0; i < 200 && !file_exists(name + ".old"); ++i) {
                ZARN_LOG(zarn::ZARN_LOG_INFO, "before " << i << " " << std::string(80, 'x'));
            }
            ASSERT_NE(read_file(name + ".old").find("Rolling Log"), std::string::npos);
        }
        const bool same_inode = replace_reusing_inode(name + ".old", foreign);
        for (int i = 0; i < 300; ++i) {
            ZARN_LOG(zarn::ZARN_LOG_INFO, "line " << i << " " << std::string(80, 'x'));
        }
        const std::string old = read_file(name + ".old");
        EXPECT_TRUE(old == foreign) << "the .old file now begins: " << old.substr(0, 120)
                                    << "\n(the new file took the deleted one's inode number: "
                                    << (same_inode ? "yes" : "no") << ")";
        EXPECT_NE(
            read_file(name).find("Not rolling the log: " + name + ".old is not a file of this log"),
            std::string::npos);
    }
}

// The log knows its own files by descriptors held open on them: close-on-exec, sixteen at most
// however many files the log has had, let go of once someone else deletes their file (with the
// lines that follow), and all let go of when the log is closed.
TEST_F(LogFileTest, TheDescriptorsThatHoldTheLogsFilesAreBoundedCloseOnExecAndLetGo) {
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(zarn::Logger::open(path("many" + std::to_string(i) + ".log"), false), 0u);
    }
    EXPECT_LE(open_files_in(dir_).size(), 16u + 1u);  // the held ones and the log's own stream

    const std::string name = path("held.log");
    ASSERT_EQ(zarn::Logger::open(name, false), 0u);
    zarn::Logger::limit = 10000;
    const auto holds = [&](const std::string& target) {
        size_t found = 0;
        for (const OpenFile& file : open_files_in(dir_)) {
            if (file.target == target) {
                ++found;
                EXPECT_TRUE(file.close_on_exec) << target;
            }
        }
        return found;
    };
    // Also while the records go to another sink, which leaves the log file alone.
    for (const bool to_the_file : {true, false}) {
        SCOPED_TRACE(to_the_file ? "records written to the log" : "records taken by another sink");
        zarn::Logger::set_sink(&zarn::Logger::default_sink);
        ASSERT_GT(log_until_rolled("held.log"), 0);
        EXPECT_EQ(holds(name + ".old"), 1u);
        if (!to_the_file) {
            zarn::Logger::set_sink(&LogCapture::sink);
        }
        ASSERT_EQ(std::remove((name + ".old").c_str()), 0);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (holds(name + ".old (deleted)") != 0 && std::chrono::steady_clock::now() < end) {
            ZARN_LOG(zarn::ZARN_LOG_INFO, "a line");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(holds(name + ".old (deleted)"), 0u);
    }

    zarn::Logger::close();
    EXPECT_TRUE(open_files_in(dir_).empty());
}

}  // namespace
