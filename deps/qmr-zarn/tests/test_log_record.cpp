// Log records, severities, the statements' threshold test and the hex-dump inserter.

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "zarn/zarn_Log.h"

namespace {

using zarn_test::LogCapture;
using zarn_test::LoggerTest;

// The table pins that names shorter than five characters are padded with a blank, that
// ZARN_LOG_ALL has an empty name, and that ZARN_LOG_NONE gets the same question marks as values
// outside the list, such as -1 and 1000.
TEST(LogSeverityTest, PrintedNamesAreFiveCharactersAndUnknownLevelsAreMarked) {
    const struct {
        int level;
        const char* name;
    } cases[] = {
        {zarn::ZARN_LOG_ALL, ""},
        {zarn::ZARN_LOG_DEBUG, "DEBUG"},
        {zarn::ZARN_LOG_INFO, "INFO "},
        {zarn::ZARN_LOG_WARN, "WARN "},
        {zarn::ZARN_LOG_ERROR, "ERROR"},
        {zarn::ZARN_LOG_PANIC, "PANIC"},
        {zarn::ZARN_LOG_NONE, "?????"},
        {-1, "?????"},
        {1000, "?????"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(zarn::severity_name(c.level), c.name) << "level " << c.level;
    }
}

// Besides the slash, a backslash and a drive's colon end a directory part, and leading dots are
// dropped too: "..file.cpp" gives "file.cpp" and "..." gives an empty string. A path ending in a
// separator also gives an empty string, not a null pointer.
TEST(BasenameTest, KeepsOnlyTheLastPathComponent) {
    const struct {
        const char* path;
        const char* expected;
    } cases[] = {
        {"file.cpp", "file.cpp"},
        {"/home/build/src/file.cpp", "file.cpp"},
        {"..file.cpp", "file.cpp"},
        {"../src/file.cpp", "file.cpp"},
        {"C:file.cpp", "file.cpp"},
        {"C:\\work\\src\\file.cpp", "file.cpp"},
        {"src/", ""},
        {"", ""},
        {"...", ""},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(zarn::basename(c.path), c.expected) << "path " << c.path;
    }
}

TEST(BasenameTest, ReturnsAPointerIntoThePath) {
    const char* path = "/a/b/c.cpp";
    // Compares addresses, not characters: the "c" of "c.cpp" is at index 5, so the result must
    // point into the caller's own string and lives only as long as that does.
    EXPECT_EQ(zarn::basename(path), path + 5);
}

TEST(GetTimeOfDayTest, GivesTheUtcSecondWhateverTheTimeZone) {
    const char* saved = std::getenv("TZ");
    // The value is copied before setenv, which may invalidate the string getenv returned;
    // afterwards the pointer serves only to tell whether TZ was set at all.
    const std::string saved_tz = saved ? saved : "";
    // This zone is 5:30 ahead of UTC, so a second derived from local time would be 19,800 off and
    // fall outside the before/after bounds below.
    setenv("TZ", "Asia/Kolkata", 1);
    tzset();
    // time() reads the coarse clock, which can lag the precise one; compare with the same clock.
    const auto seconds_now = [] {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return ts.tv_sec;
    };
    for (int i = 0; i < 1000; ++i) {
        const time_t before = seconds_now();
        // Both outputs start at values the checks reject, so a call that left either one unwritten
        // would fail.
        int64_t seconds = -1;
        uint32_t micros = 1000000;
        EXPECT_EQ(zarn::gettimeofday(&seconds, &micros), 0);
        const time_t after = seconds_now();
        ASSERT_GE(seconds, before);
        ASSERT_LE(seconds, after);
        ASSERT_LT(micros, 1000000u);
    }
    if (saved) {
        setenv("TZ", saved_tz.c_str(), 1);
    } else {
        // An unset TZ has to be removed again rather than set to an empty string, which would
        // select UTC instead of the system's default zone.
        unsetenv("TZ");
    }
    tzset();
}

TEST(LogRecordTest, FillsEveryFieldFromItsArgumentsAndTheCallingThread) {
    // time() reads the coarse clock, which can lag the precise one the record uses.
    const auto seconds_now = [] {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return ts.tv_sec;
    };
    const time_t before = seconds_now();
    const zarn::LogRecord record("hello", zarn::ZARN_LOG_WARN, "/x/y/source.cpp", 77);
    const time_t after = seconds_now();
    EXPECT_EQ(record.filename, "source.cpp");
    EXPECT_EQ(record.text, "hello");
    EXPECT_EQ(record.level, zarn::ZARN_LOG_WARN);
    EXPECT_EQ(record.line_number, 77);
    // The record carries the kernel's thread number, as gettid reports it, not a std::thread::id.
    EXPECT_EQ(record.thread_id, static_cast<uint64_t>(syscall(SYS_gettid)));
    EXPECT_GE(record.time, before);
    EXPECT_LE(record.time, after);
    EXPECT_LT(record.microseconds, 1000000u);
}

class LogStatementTest : public LoggerTest {
protected:
    // The capturing sink is installed after the base set-up, so it is the one in force when a test
    // starts. No test of this fixture opens a log, so records are read right after the statement,
    // with no waiting.
    void SetUp() override {
        LoggerTest::SetUp();
        zarn::Logger::set_sink(&LogCapture::sink);
    }
};

TEST_F(LogStatementTest, ThresholdDecidesWhichStatementsAreFormattedAndLogged) {
    const int statement_levels[] = {zarn::ZARN_LOG_INFO, zarn::ZARN_LOG_WARN, zarn::ZARN_LOG_ERROR};
    // Runs one step past ZARN_LOG_NONE, to show that a threshold above the last named one also
    // silences all three statement levels.
    for (uint32_t threshold = zarn::ZARN_LOG_ALL; threshold <= zarn::ZARN_LOG_NONE + 1;
         ++threshold) {
        for (int level : statement_levels) {
            zarn::Logger::severity = threshold;
            LogCapture::clear();
            int formatted = 0;
            // The increment sits inside the streamed expression, so it counts how often the text
            // is built: a statement below the threshold must not evaluate its operands at all.
            ZARN_LOG(level, "value " << ++formatted);
            // A level equal to the threshold still logs: with the threshold at WARN, the INFO
            // statement is skipped while WARN and ERROR are made.
            const bool made = threshold <= static_cast<uint32_t>(level);
            EXPECT_EQ(formatted, made ? 1 : 0) << "threshold " << threshold << " level " << level;
            const auto records = LogCapture::records();
            ASSERT_EQ(records.size(), made ? 1u : 0u);
            if (made) {
                EXPECT_EQ(records[0].text, "value 1");
                EXPECT_EQ(records[0].level, level);
            }
        }
    }
}

TEST_F(LogStatementTest, RecordNamesTheStatementsFileAndLine) {
    // The statement must stay on the very next line; anything inserted between the two makes the
    // expected number wrong.
    const int line = __LINE__ + 1;
    ZARN_LOG(zarn::ZARN_LOG_ERROR, "a" << 1 << ' ' << 2.5 << std::string(" b"));
    const auto records = LogCapture::records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].filename, "test_log_record.cpp");
    EXPECT_EQ(records[0].line_number, line);
    EXPECT_EQ(records[0].text, "a1 2.5 b");
}

TEST_F(LogStatementTest, StatementsFromManyThreadsAllArriveWithoutAQueue) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 250; ++i) {
                ZARN_LOG(zarn::ZARN_LOG_INFO, "t" << t << " i" << i);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(LogCapture::records().size(), 1000u);
    // A thousand batches of one record each: without a queue, every one of the 4 x 250 statements
    // makes its own sink call.
    EXPECT_EQ(LogCapture::batches(), std::vector<size_t>(1000, 1));
}

// The offset only labels the rows and does not move the start of the reading: data is dumped from
// its first byte, up to the smaller of length and max_length.
std::string dump(const void* data, size_t length, size_t offset, size_t max_length) {
    std::ostringstream os;
    os << zarn::HexDump{data, length, offset, max_length};
    return os.str();
}

TEST(HexDumpTest, EmptyDumpAtOffsetZeroIsOnlyTheLineEnd) {
    // The leading line end belongs to offset 0 alone, so a dump continued at a later offset, such
    // as 16, adds nothing when it is empty.
    EXPECT_EQ(dump("", 0, 0, 100), "\n");
    EXPECT_EQ(dump("", 0, 16, 100), "");
}

TEST(HexDumpTest, ShortLastRowIsPaddedToTheWidthOfAFullRow) {
    // The literal is split after the first byte because a hex escape takes in every hex digit that
    // follows, and "ABCDEF" would be read as part of it.
    std::string bytes =
        "\x01"
        "ABCDEFGHIJKLMNOPQR";
    bytes += '\x7f';  // 20 bytes
    // The hex part is 51 columns wide up to the bar: 16 bytes of three columns, one blank between
    // the halves and two at the end. Four bytes fill 12 columns, which leaves 39 blanks; the text
    // part is padded from 4 to 16.
    const std::string expected =
        "\n"
        "0000    01 41 42 43 44 45 46 47  48 49 4a 4b 4c 4d 4e 4f   |.ABCDEFGHIJKLMNO|\n"
        "0010    50 51 52 7f " +
        std::string(39, ' ') + "|PQR." + std::string(12, ' ') + "|\n";
    EXPECT_EQ(dump(bytes.data(), bytes.size(), 0, 100), expected);
}

TEST(HexDumpTest, RowOfMoreThanEightBytesGetsNoExtraPaddingBlank) {
    const std::string bytes = "0123456789";
    // Ten bytes have already printed the blank between the halves, so they fill 31 of the 51
    // columns and 20 remain.
    const std::string expected = "1234    30 31 32 33 34 35 36 37  38 39 " + std::string(20, ' ') +
                                 "|0123456789" + std::string(6, ' ') + "|\n";
    EXPECT_EQ(dump(bytes.data(), bytes.size(), 0x1234, 100), expected);
}

TEST(HexDumpTest, MaxLengthLimitsTheDumpAndOffsetsGrowPastFourDigits) {
    const std::string bytes(40, 'z');
    // The limit of 18 cuts the 40 bytes to one full row and a row of two. The second row starts at
    // 0xfff8 + 16 = 0x10008, and its five digits push that row one column to the right instead of
    // being cut.
    const std::string out = dump(bytes.data(), bytes.size(), 0xfff8, 18);
    const std::string expected =
        "fff8    7a 7a 7a 7a 7a 7a 7a 7a  7a 7a 7a 7a 7a 7a 7a 7a   |zzzzzzzzzzzzzzzz|\n"
        "10008    7a 7a " +
        std::string(45, ' ') + "|zz" + std::string(14, ' ') + "|\n";
    EXPECT_EQ(out, expected);
}

TEST(HexDumpTest, RestoresTheStreamsFormatting) {
    std::ostringstream os;
    os << std::dec << std::setfill('*');
    const char data[] = "ab";
    os << zarn::HexDump{data, 2, 0, 2};
    // A stream left in hexadecimal would print ff here, and one left with another fill character
    // would not pad the 7 with asterisks.
    os << 255 << ' ' << std::setw(4) << 7;
    EXPECT_NE(os.str().find("255 ***7"), std::string::npos) << os.str();
}

}  // namespace
