// The authenticator's settings and its two files: configure's choices, the counter file's
// parsing, the files' mode and replacement, refused key ids, and what reaches the log.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "LogCapture.h"
#include "otp/CounterFileLock.h"
#include "otp/OtpAuthenticator.h"
#include "testservers/FilePermissionsBindRoot.h"
#include "zarn/zarn_Log.h"

namespace Norvane::Quessel {
namespace {

// Set in a forked child only. A sanitizer build's leak checker runs at exit and stops every
// thread to scan the heap: in a child of a process with threads it waits for an allocator lock
// that a thread of the parent held at the fork, for good, and counts what only the parent's
// threads referred to as leaked. It asks this hook first.
bool g_in_forked_child = false;

}  // namespace
}  // namespace Norvane::Quessel

extern "C" int __lsan_is_turned_off() {
    return Norvane::Quessel::g_in_forked_child ? 1 : 0;
}

namespace Norvane::Quessel {
namespace {

using zarn_test::LogCapture;
using zarn_test::read_file;

const std::string kKey(128, 'a');  // 64 key bytes as hexadecimal text
const std::string kOtherKey(128, 'b');

void write_raw(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

mode_t file_mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::vector<std::string> folder_entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

class OtpFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/otp_files_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        previous_severity_ = zarn::Logger::severity.load();
        zarn::Logger::severity = zarn::ZARN_LOG_ALL;
        previous_sink_ = zarn::Logger::set_sink(&LogCapture::sink);
        LogCapture::clear();
    }
    void TearDown() override {
        zarn::Logger::set_sink(previous_sink_);
        zarn::Logger::severity = previous_severity_;
        const std::string command = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    OtpSettings settings(const std::string& counter = "42") const {
        OtpSettings s;
        s.user = "alice";
        s.serial = "S1";
        s.key_id = "key1";
        s.key = kKey;
        s.counter = counter;
        s.directory = dir_;
        s.key_id_mode = true;
        return s;
    }
    std::string counter_path() const { return dir_ + "/key1.data"; }
    std::string session_path() const { return dir_ + "/key1-Session.data"; }
    // The counter file held, as a login holds it to write it.
    std::unique_ptr<CounterFileLock> hold_counter_file() const {
        auto lock = std::make_unique<CounterFileLock>(counter_path(), nullptr,
                                                      CounterFileLock::Clock::now());
        EXPECT_TRUE(lock->held());
        return lock;
    }

    std::string dir_;
    uint32_t previous_severity_ = 0;
    zarn::Logger::Sink previous_sink_ = nullptr;
};

// A first run finds no counter file, with force_input or without: nothing is wrong, so nothing
// is logged as an error, and the line that tells of the missing file says why that is fine.
TEST_F(OtpFiles, FirstRunWritesTheSettingsAndLogsInOrder) {
    using Line = std::pair<int32_t, std::string>;
    const struct {
        bool force_input;
        std::vector<Line> lines;
    } cases[] = {
        {false,
         {{zarn::ZARN_LOG_INFO, "Unable to read OTP counter file " + counter_path() +
                                    ": there is none yet, as on a first run with this key id, "
                                    "so the key and counter given are used"},
          {zarn::ZARN_LOG_INFO, "No existing counter file found"},
          {zarn::ZARN_LOG_INFO, "Created a new counter file " + counter_path()}}},
        {true,
         {{zarn::ZARN_LOG_INFO,
           "Flag force_input is set to true, will use the inputted counter value and overwrite "
           "the value in current counter file if it exists"},
          {zarn::ZARN_LOG_INFO, "Created a new counter file " + counter_path()}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.force_input ? "force_input" : "no force_input");
        std::remove(counter_path().c_str());
        LogCapture::clear();
        OtpAuthenticator otp;
        otp.configure(settings("42"), c.force_input);
        EXPECT_EQ(otp.get_counter_file_path(), counter_path());
        EXPECT_EQ(otp.get_session_file_path(), session_path());
        EXPECT_EQ(otp.get_key_id(), "key1");
        EXPECT_TRUE(otp.get_key_id_mode());
        EXPECT_EQ(otp.get_key(), kKey);
        EXPECT_EQ(otp.get_counter(), 42);
        EXPECT_EQ(read_file(counter_path()), kKey + "\n42");  // no trailing line feed
        std::vector<Line> logged;
        for (const zarn::LogRecord& record : LogCapture::records()) {
            logged.emplace_back(record.level, record.text);
        }
        EXPECT_EQ(logged, c.lines);
    }
}

TEST_F(OtpFiles, EmptyFolderMeansTheWorkingDirectory) {
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    OtpSettings s = settings();
    s.directory.clear();
    OtpAuthenticator otp;
    otp.configure(s, false);
    EXPECT_EQ(otp.get_counter_file_path(), "key1.data");
    EXPECT_EQ(otp.get_session_file_path(), "key1-Session.data");
    EXPECT_TRUE(otp.write_session_file("t", "s", "e"));
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_EQ(folder_entries(dir_),
              (std::vector<std::string>{"key1-Session.data", "key1.data", "key1.data.lock"}));
}

TEST_F(OtpFiles, AnExistingFileWinsUnlessInputIsForced) {
    write_raw(counter_path(), kOtherKey + "\n7");
    struct stat before {};
    ASSERT_EQ(stat(counter_path().c_str(), &before), 0);
    {
        OtpAuthenticator otp;
        otp.configure(settings("42"), false);
        EXPECT_EQ(otp.get_key(), kOtherKey);
        EXPECT_EQ(otp.get_counter(), 7);
        struct stat after {};
        ASSERT_EQ(stat(counter_path().c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);  // not rewritten
        EXPECT_EQ(read_file(counter_path()), kOtherKey + "\n7");
        EXPECT_EQ(LogCapture::texts(),
                  (std::vector<std::string>{
                      "Found an existing counter file, use the values in the file instead. If "
                      "this is not desired, pls set the flag force_input as true"}));
    }
    LogCapture::clear();
    OtpAuthenticator forced;
    forced.configure(settings("42"), true);
    EXPECT_EQ(forced.get_key(), kKey);
    EXPECT_EQ(forced.get_counter(), 42);
    EXPECT_EQ(read_file(counter_path()), kKey + "\n42");
    EXPECT_EQ(LogCapture::texts(),
              (std::vector<std::string>{
                  "Flag force_input is set to true, will use the inputted counter value and "
                  "overwrite the value in current counter file if it exists",
                  "Created a new counter file " + counter_path()}));
}

struct CounterText {
    std::string text;
    bool valid;
    int64_t value;
};

TEST_F(OtpFiles, SettingsCounterTexts) {
    const std::vector<CounterText> cases = {
        {"+7", true, 7},
        {"0", true, 0},
        {"-0", true, 0},
        {"9223372036854775807", true, std::numeric_limits<int64_t>::max()},
        // Counters begin at 0 or later: a negative one is refused as a file holding it is.
        {"-5", false, 0},
        {"-9223372036854775808", false, 0},
        {"12a", false, 0},
        {" 12", false, 0},
        {"12 ", false, 0},
        {"", false, 0},
        {"-", false, 0},
        {"+-1", false, 0},
        {"9223372036854775808", false, 0},
        {"-9223372036854775809", false, 0},
        {"99999999999999999999", false, 0},
    };
    for (const CounterText& c : cases) {
        SCOPED_TRACE("counter text [" + c.text + "]");
        LogCapture::clear();
        OtpAuthenticator otp;
        otp.configure(settings(c.text), true);
        EXPECT_EQ(otp.get_counter(), c.value);
        EXPECT_EQ(read_file(counter_path()), kKey + "\n" + std::to_string(c.value));
        const auto texts = LogCapture::texts();
        const bool error_logged =
            std::find(texts.begin(), texts.end(), c.text + " is not a valid counter value") !=
            texts.end();
        EXPECT_EQ(error_logged, !c.valid);
    }
}

struct FileContent {
    std::string name;
    std::string content;
    bool accepted;  // configure keeps the file's values
    std::string key;
    int64_t counter;
    std::string why;  // what is wrong in a file that is not accepted, after "malformed"
};

// The same text in UTF-16 with a byte-order mark, as an editor saves it: little-endian or not.
std::string utf16(const std::string& text, bool little_endian) {
    std::string bytes = little_endian ? "\xFF\xFE" : "\xFE\xFF";
    for (const char c : text) {
        bytes += little_endian ? std::string{c, '\0'} : std::string{'\0', c};
    }
    return bytes;
}

// The counter file is the counter's only record. It is read as a text editor may have left it:
// a byte-order mark (UTF-8, or UTF-16 of either order), blanks around the key and the counter,
// empty lines, CR LF line ends. A file that still does not hold a hexadecimal key of at most 64
// bytes and a counter line of decimal digits alone (no sign, 0x, exponent, separator or any other
// character: such a counter read as the digits before the first other one would send codes long
// passed) from 0 to the largest signed 64-bit value is malformed; it
// may hold a counter that the service has counted all the same, so it is neither used nor
// replaced with the counter given (which would take it back), and the line that tells of it names
// the file and what is wrong, never what the file holds. force_input replaces it.
TEST_F(OtpFiles, CounterFileContents) {
    const std::string no_number = ": its counter is not a decimal number";
    const std::string negative = ": its counter is negative";
    const std::string sign = ": its counter has a sign, and a counter is decimal digits alone";
    const std::string other =
        ": its counter holds other characters than decimal digits (as 0x20, 1e3, 1,000 and 1 000 "
        "do), and a counter is decimal digits alone";
    const std::string too_large = ": its counter is larger than 9223372036854775807";
    const std::string not_hex =
        ": its key is not hexadecimal, two digits (0-9, a-f or A-F) per byte";
    const std::string long_key =
        ": its key is longer than 64 bytes (128 hexadecimal digits), the most the codes use";
    const std::string& k = kOtherKey;
    const std::string bom = "\xEF\xBB\xBF";
    const std::vector<FileContent> cases = {
        {"LfOnly", k + "\n7", true, k, 7, ""},
        {"CrLf", k + "\r\n7\r\n", true, k, 7, ""},
        {"UpperCaseKey", std::string(128, 'B') + "\n7", true, std::string(128, 'B'), 7, ""},
        {"Zero", k + "\n0", true, k, 0, ""},
        {"LeadingZeros", k + "\n007", true, k, 7, ""},
        {"Largest", k + "\n9223372036854775807", true, k, std::numeric_limits<int64_t>::max(), ""},
        {"ShorterKey", k.substr(0, 40) + "\n7", true, k.substr(0, 40), 7, ""},
        {"SecondLineIgnored", k + "\n5\nmore", true, k, 5, ""},
        // What a text editor leaves.
        {"Utf8ByteOrderMark", bom + k + "\n7", true, k, 7, ""},
        {"Utf8ByteOrderMarkAndCrLf", bom + k + "\r\n7\r\n", true, k, 7, ""},
        {"BlanksAroundTheKey", " \t" + k + " \t\n7", true, k, 7, ""},
        {"BlanksAroundTheCounter", k + "\n\t 7 \t\r\n", true, k, 7, ""},
        {"EmptyFirstLine", "\n" + k + "\n7", true, k, 7, ""},
        {"EmptyLinesAround", "\r\n \r\n" + k + "\r\n\r\n\t\r\n7\r\n\r\n", true, k, 7, ""},
        {"Utf16LittleEndian", utf16(k + "\r\n7\r\n", true), true, k, 7, ""},
        {"Utf16BigEndian", utf16(k + "\n7", false), true, k, 7, ""},
        // Still not a counter file. A counter that is no plain number: read as the digits before
        // the first other character (0, 1, 1, 1, 12), it would send codes long passed.
        {"Hexadecimal", k + "\n0x20", false, "", 0, other},
        {"Exponent", k + "\n1e3", false, "", 0, other},
        {"ThousandsWithAComma", k + "\n1,000", false, "", 0, other},
        {"ThousandsWithABlank", k + "\n1 000", false, "", 0, other},
        {"ThousandsWithATab", k + "\n1\t000\r\n", false, "", 0, other},
        {"DecimalPoint", k + "\n12.0", false, "", 0, other},
        {"DigitsThenLetters", k + "\n12abc", false, "", 0, other},
        {"HexadecimalInUtf16", utf16(k + "\r\n0x20\r\n", true), false, "", 0, other},
        {"PlusSign", k + "\n+12", false, "", 0, sign},
        {"LeadingBlanksAndSign", k + "\n  +12xyz", false, "", 0, sign},
        {"MinusZero", k + "\n-0", false, "", 0, sign},
        {"Negative", k + "\n-5", false, "", 0, negative},
        {"NegativeAfterBlanks", k + "\n  -12xyz", false, "", 0, negative},
        {"Smallest", k + "\n-9223372036854775808", false, "", 0, negative},
        {"BeyondTheSmallest", k + "\n-9223372036854775809", false, "", 0, negative},
        {"TwoToThe63", k + "\n9223372036854775808", false, "", 0, too_large},
        {"TwoToThe64PlusOne", k + "\n18446744073709551617", false, "", 0, too_large},
        {"ThreeThousandNines", k + "\n" + std::string(3000, '9'), false, "", 0, too_large},
        {"TooLargeThenLetters", k + "\n99999999999999999999abc", false, "", 0, other},
        // A key longer than the codes use would be cut without a word.
        {"KeyOf65Bytes", std::string(130, 'b') + "\n7", false, "", 0, long_key},
        {"KeyOf2047Bytes", std::string(4094, 'b') + "\n7", false, "", 0, long_key},
        {"LongKeyAndNoCounter", std::string(130, 'b') + "\n0x20", false, "", 0,
         long_key + " and" + other.substr(1)},
        {"NoLineFeed", k, false, "", 0, ""},
        {"NothingAfterLineFeed", k + "\n", false, "", 0, ""},
        {"OnlyBlanksAfterTheKey", k + "\n \t\r\n\r\n", false, "", 0, ""},
        {"Empty", "", false, "", 0, ""},
        {"ByteOrderMarkOnly", bom, false, "", 0, ""},
        {"LettersAreNoCounter", k + "\nnotanumber", false, "", 0, no_number},
        {"SignWithoutDigits", k + "\n -x5", false, "", 0, no_number},
        {"KeyNotHexadecimal", "K\n7", false, "", 0, not_hex},
        {"KeyWithASeparator", k.substr(0, 64) + " " + k.substr(64) + "\n7", false, "", 0, not_hex},
        {"KeyWithAnOddDigit", k.substr(1) + "\n7", false, "", 0, not_hex},
        {"NeitherKeyNorCounter", "K\nabc", false, "", 0,
         not_hex + " and its counter is not a decimal number"},
        {"NeitherKeyNorCounterInRange", "K\n-1", false, "", 0,
         not_hex + " and its counter is negative"},
        // The counter alone, on the line after an empty one, is not taken for the key.
        {"NoKeyLine", "\n5", false, "", 0, ""},
        {"NoKeyLineAfterCr", "\r\n5", false, "", 0, ""},
        {"Utf16WithoutByteOrderMark", utf16(k + "\n7", true).substr(2), false, "", 0,
         ": it holds NUL bytes, as text in UTF-16 without a byte-order mark does"},
        {"Utf16OddLength", utf16(k + "\n7", true) + "x", false, "", 0,
         ": its UTF-16 text ends in half a character"},
        {"Utf16BeyondAscii", utf16(k + "\n7", true) + "\xAC\x20", false, "", 0,
         ": its UTF-16 text holds characters beyond ASCII"},
    };
    for (const FileContent& c : cases) {
        SCOPED_TRACE(c.name);
        write_raw(counter_path(), c.content);
        ASSERT_EQ(chmod(counter_path().c_str(), 0600), 0);
        LogCapture::clear();
        OtpAuthenticator otp;
        otp.configure(settings("42"), false);
        EXPECT_EQ(read_file(counter_path()), c.content);  // neither way is it rewritten
        const auto texts = LogCapture::texts();
        if (c.accepted) {
            EXPECT_EQ(otp.get_key(), c.key);
            EXPECT_EQ(otp.get_counter(), c.counter);
            continue;
        }
        // The settings' values, in memory only.
        EXPECT_EQ(otp.get_key(), kKey);
        EXPECT_EQ(otp.get_counter(), 42);
        const std::string problem = "malformed" + c.why;
        ASSERT_GE(texts.size(), 2u) << ::testing::PrintToString(texts);
        EXPECT_EQ(texts[0], "Malformed OTP counter file " + counter_path() + c.why);
        EXPECT_EQ(
            texts[1].rfind(
                "Keeping OTP counter file " + counter_path() + " as it is (" + problem + "): ", 0),
            0u)
            << texts[1];
        for (const char* line : {"No existing counter file found", "Created a new counter file"}) {
            EXPECT_TRUE(std::none_of(texts.begin(), texts.end(), [line](const std::string& t) {
                return t.rfind(line, 0) == 0;
            })) << line;
        }
        std::string error;
        EXPECT_EQ(otp.attempt_authentication(error), OtpAuthenticator::kNoAnswer);
        EXPECT_EQ(error, "Failed to read counter file " + counter_path() + ": " + problem);
        EXPECT_EQ(read_file(counter_path()), c.content);

        // Forced, the key and counter given take its place.
        OtpAuthenticator forced;
        forced.configure(settings("42"), true);
        EXPECT_EQ(read_file(counter_path()), kKey + "\n42");
    }
}

// What a path holds, as far as replacing or following it would change it.
struct PathState {
    mode_t type = 0;
    ino_t inode = 0;
    dev_t device = 0;
    std::string target;  // a symbolic link's
    bool operator==(const PathState& other) const {
        return type == other.type && inode == other.inode && device == other.device &&
               target == other.target;
    }
};

PathState path_state(const std::string& path) {
    PathState state;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        return state;
    }
    state.type = st.st_mode & S_IFMT;
    state.inode = st.st_ino;
    state.device = st.st_rdev;
    char target[4096];
    const ssize_t length = readlink(path.c_str(), target, sizeof(target));
    state.target = length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
    return state;
}

// The counter file's folder may be shared: whatever else than a regular file stands at its name
// (a FIFO, a device, a symbolic link to anything, a folder) is refused with the reason, and is
// neither used nor replaced, with force_input or without: a counter file that others share
// through a link is not silently abandoned for a new one, and a login from there fails at its
// first attempt, naming the file and why. A FIFO must not hold the reading thread until someone
// writes to it. A regular file that is too large is there all the same, and may hold a counter
// the service has counted: it is replaced only when force_input asks for that.
TEST_F(OtpFiles, OnlyASmallRegularCounterFileIsReadAndNothingElseIsReplaced) {
    const std::string shared = dir_ + "/shared";
    const std::string shared_content = kOtherKey + "\n7";
    struct stat null_device {};
    ASSERT_EQ(stat("/dev/null", &null_device), 0);
    const std::string link = "a symbolic link, which is not followed";
    const std::string special = "not a regular file";
    const std::string not_recorded =
        "; the counter given (42) is not recorded in it, so no code is sent: once the file can be "
        "written, authenticate again with force_input set and the counter 42";
    const struct {
        const char* name;
        std::function<bool()> plant;
        std::string reason;
        bool replaced_when_forced;  // with force_input, the new file takes the name
    } cases[] = {
        {"symbolic link to a good counter file",
         [&] {
             write_raw(shared, shared_content);
             return chmod(shared.c_str(), 0600) == 0 &&
                    symlink(shared.c_str(), counter_path().c_str()) == 0;
         },
         link, false},
        {"symbolic link to /dev/zero",
         [&] { return symlink("/dev/zero", counter_path().c_str()) == 0; }, link, false},
        {"FIFO", [&] { return mkfifo(counter_path().c_str(), 0600) == 0; }, special, false},
        {"character device",
         [&] { return mknod(counter_path().c_str(), S_IFCHR | 0600, null_device.st_rdev) == 0; },
         special, false},
        {"folder", [&] { return mkdir(counter_path().c_str(), 0700) == 0; }, "a folder", false},
        {"too large",
         [&] {
             write_raw(counter_path(), kOtherKey + "\n7" + std::string(5000, ' '));
             return chmod(counter_path().c_str(), 0600) == 0;
         },
         "too large", true},
    };
    for (const auto& c : cases) {
        for (const bool force_input : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (force_input ? ", force_input" : ""));
            ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'/*").c_str()), 0);
            ASSERT_TRUE(c.plant());
            const PathState before = path_state(counter_path());
            LogCapture::clear();
            OtpAuthenticator otp;
            auto configured =
                std::async(std::launch::async, [&] { otp.configure(settings("42"), force_input); });
            if (configured.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
                ADD_FAILURE() << "configure waits on the counter file";
                close(open(counter_path().c_str(), O_WRONLY));  // lets the reader go
            }
            configured.get();
            const auto texts = LogCapture::texts();
            const std::string unreadable =
                "Unable to read OTP counter file " + counter_path() + ": " + c.reason;
            EXPECT_EQ(std::find(texts.begin(), texts.end(), unreadable) != texts.end(),
                      !force_input)
                << ::testing::PrintToString(texts);
            EXPECT_EQ(otp.get_key(), kKey);
            EXPECT_EQ(otp.get_counter(), 42);
            if (c.replaced_when_forced && force_input) {
                EXPECT_EQ(read_file(counter_path()), kKey + "\n42");
                continue;
            }
            for (const char* line :
                 {"No existing counter file found", "Created a new counter file"}) {
                EXPECT_TRUE(
                    std::none_of(texts.begin(), texts.end(),
                                 [line](const std::string& t) { return t.rfind(line, 0) == 0; }))
                    << line << ": " << ::testing::PrintToString(texts);
            }
            std::string error;
            EXPECT_EQ(otp.attempt_authentication(error), OtpAuthenticator::kNoAnswer);
            // Forced, the counter given could not take its place: nothing is sent in its stead.
            EXPECT_EQ(error, force_input ? "Unable to write OTP counter file " + counter_path() +
                                               ": " + c.reason + not_recorded
                                         : "Failed to read counter file " + counter_path() + ": " +
                                               c.reason);
            EXPECT_TRUE(path_state(counter_path()) == before) << "the path was changed";
            if (std::string(c.name) == "symbolic link to a good counter file") {
                EXPECT_EQ(read_file(shared), shared_content);
            }
        }
    }
}

// A counter file that the program's user may not read (mode 0200) is there all the same, and may
// hold a counter the service has counted: it is neither used nor replaced with the counter given,
// which would take the file back, and the login fails at once naming the file and why. Root reads
// any file, so the file's permission bits are made to bind it too.
TEST_F(OtpFiles, ACounterFileThatCannotBeReadIsNeitherUsedNorReplaced) {
    const std::string content = kOtherKey + "\n10";
    write_raw(counter_path(), content);
    ASSERT_EQ(chmod(counter_path().c_str(), 0200), 0);
    OtpAuthenticator otp;
    std::string error;
    {
        TestServers::FilePermissionsBindRoot bits;
        ASSERT_TRUE(bits.active());
        otp.configure(settings("0"), false);
        otp.attempt_authentication(error);
    }
    EXPECT_EQ(error, "Failed to read counter file " + counter_path() + ": Permission denied");
    const std::vector<std::string> lines = LogCapture::texts();
    EXPECT_NE(
        std::find(lines.begin(), lines.end(),
                  "Unable to read OTP counter file " + counter_path() + ": Permission denied"),
        lines.end())
        << ::testing::PrintToString(lines);
    for (const char* line : {"No existing counter file found", "Created a new counter file"}) {
        EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                                 [line](const std::string& t) { return t.rfind(line, 0) == 0; }))
            << line << ": " << ::testing::PrintToString(lines);
    }
    EXPECT_EQ(read_file(counter_path()), content);
    EXPECT_EQ(file_mode(counter_path()), 0200u);
}

// The counter folder may be shared. Like a secure-shell client with its key files, the
// authenticator takes a counter, lock or session file only when this process's user owns it and
// no other user may write it (nor, for the lock file, open it at all: whoever holds it open can
// hold the lock). Anything else is refused with a line that names the file and why, and is left
// as it was: another user's key and counter are never used, and a lock it holds stops no login.
TEST_F(OtpFiles, FilesOfAnotherUserOrOpenToOthersAreRefused) {
    constexpr uid_t kNobody = 65534;
    const std::string planted = kOtherKey + "\n7";
    const std::string lock_refused = "Unable to lock OTP counter file " + counter_path() +
                                     ": the lock file " + counter_path() + ".lock cannot be used: ";
    const struct {
        const char* name;
        std::string path;
        uid_t owner;
        mode_t mode;
        std::string line;           // the refusal, as logged
        std::string attempt_error;  // a login's error, naming the file and why; empty: the
                                    // session file is written
    } cases[] = {
        {"counter of another user", counter_path(), kNobody, 0600,
         "Unable to read OTP counter file " + counter_path() + ": owned by another user",
         "Failed to read counter file " + counter_path() + ": owned by another user"},
        {"counter others may write", counter_path(), geteuid(), 0662,
         "Unable to read OTP counter file " + counter_path() + ": open to other users",
         "Failed to read counter file " + counter_path() + ": open to other users"},
        {"lock of another user", counter_path() + ".lock", kNobody, 0600,
         lock_refused + "owned by another user", lock_refused + "owned by another user"},
        {"lock others may open", counter_path() + ".lock", geteuid(), 0644,
         lock_refused + "open to other users", lock_refused + "open to other users"},
        {"session of another user", session_path(), kNobody, 0600,
         "Unable to write to " + session_path() + ": owned by another user", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'/*").c_str()), 0);
        write_raw(c.path, planted);
        ASSERT_EQ(chmod(c.path.c_str(), c.mode), 0);
        ASSERT_EQ(chown(c.path.c_str(), c.owner, c.owner), 0);
        LogCapture::clear();
        OtpAuthenticator otp;
        otp.configure(settings("42"), false);
        EXPECT_EQ(otp.get_key(), kKey);  // the settings', never the planted file's
        EXPECT_EQ(otp.get_counter(), 42);
        std::string error;
        if (!c.attempt_error.empty()) {
            EXPECT_EQ(otp.attempt_authentication(error), OtpAuthenticator::kNoAnswer);
            EXPECT_EQ(error, c.attempt_error);
        } else {
            EXPECT_FALSE(otp.write_session_file("t", "s", "e"));
        }
        const auto texts = LogCapture::texts();
        EXPECT_NE(std::find(texts.begin(), texts.end(), c.line), texts.end());
        EXPECT_EQ(read_file(c.path), planted);
        struct stat st {};
        ASSERT_EQ(lstat(c.path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.owner);
    }
}

TEST_F(OtpFiles, ReadClearsTheKeyAndKeepsTheCounterOnFailure) {
    OtpAuthenticator otp;
    otp.configure(settings("42"), false);
    write_raw(counter_path(), "K");
    std::string key = "stale";
    int64_t counter = 99;
    EXPECT_FALSE(otp.read_counter_file(key, counter));
    EXPECT_EQ(key, "");
    EXPECT_EQ(counter, 99);
}

TEST_F(OtpFiles, UserAndSerial) {
    struct Case {
        std::string user, serial, want_user, want_serial;
    };
    const std::vector<Case> cases = {
        {"alice-1234", "ignored", "alice", "1234"},
        {"alice-", "ignored", "alice", ""},
        {"-1234", "ignored", "", "1234"},
        {"a-b-c", "ignored", "a", "b-c"},
        {"alice", "S9", "alice", "S9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        OtpSettings s = settings();
        s.user = c.user;
        s.serial = c.serial;
        OtpAuthenticator otp;
        otp.configure(s, false);
        EXPECT_EQ(otp.get_user(), c.want_user);
        EXPECT_EQ(otp.get_serial(), c.want_serial);
    }
}

TEST_F(OtpFiles, FilesAreOwnerOnlyAndHoldExactlyTheirValues) {
    const mode_t previous_umask = umask(0);  // the mode must not depend on the caller's umask
    OtpAuthenticator otp;
    otp.configure(settings(), false);
    EXPECT_TRUE(otp.write_session_file("token", "session", "Wed, 09-Jun-2021 10:18:14 GMT"));
    umask(previous_umask);
    EXPECT_EQ(file_mode(counter_path()), 0600u);
    EXPECT_EQ(file_mode(session_path()), 0600u);
    EXPECT_EQ(file_mode(counter_path() + ".lock"), 0600u);
    EXPECT_EQ(read_file(session_path()), "token\nsession\nWed, 09-Jun-2021 10:18:14 GMT");
    // Rewriting a file that was readable by others makes it owner-only again.
    ASSERT_EQ(chmod(counter_path().c_str(), 0644), 0);
    EXPECT_TRUE(otp.write_counter_file(*hold_counter_file(), kKey, 43));
    EXPECT_EQ(file_mode(counter_path()), 0600u);
    EXPECT_EQ(folder_entries(dir_),
              (std::vector<std::string>{"key1-Session.data", "key1.data", "key1.data.lock"}));
}

// A login killed while it replaced one of the files leaves its temporary beside it, holding the
// key and counter (or the token and session id). The next write of that file removes it.
TEST_F(OtpFiles, AKilledLoginsTemporariesGoAtTheNextWrite) {
    OtpAuthenticator otp;
    otp.configure(settings(), false);
    const pid_t killed = fork();
    ASSERT_GE(killed, 0);
    if (killed == 0) {
        g_in_forked_child = true;
        const std::string own = ".tmp." + std::to_string(getpid()) + ".";
        write_raw(counter_path() + own + "0", kOtherKey + "\n7");
        write_raw(session_path() + own + "1", "token\nsession");
        raise(SIGKILL);
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(killed, &status, 0), killed);
    ASSERT_EQ(folder_entries(dir_).size(), 4u);
    EXPECT_TRUE(otp.write_counter_file(*hold_counter_file(), kKey, 43));
    EXPECT_TRUE(otp.write_session_file("t", "s", "e"));
    EXPECT_EQ(folder_entries(dir_),
              (std::vector<std::string>{"key1-Session.data", "key1.data", "key1.data.lock"}));
}

// Neither file is written through a symbolic link, nor is the link replaced: whoever put it there
// meant the files to be elsewhere, and the link is left for them to put right.
TEST_F(OtpFiles, ASymlinkIsNeitherFollowedNorReplaced) {
    const std::string victim = dir_ + "/victim";
    write_raw(victim, "victim's own");
    ASSERT_EQ(symlink(victim.c_str(), counter_path().c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), session_path().c_str()), 0);
    const PathState counter_before = path_state(counter_path());
    const PathState session_before = path_state(session_path());
    OtpAuthenticator otp;
    otp.configure(settings("5"), true);
    const std::unique_ptr<CounterFileLock> held = hold_counter_file();
    LogCapture::clear();
    EXPECT_FALSE(otp.write_counter_file(*held, kKey, 6));
    EXPECT_FALSE(otp.write_session_file("t", "s", "e"));
    EXPECT_EQ(read_file(victim), "victim's own");
    EXPECT_TRUE(path_state(counter_path()) == counter_before);
    EXPECT_TRUE(path_state(session_path()) == session_before);
    EXPECT_EQ(LogCapture::texts(),
              (std::vector<std::string>{"Unable to write OTP counter file " + counter_path() +
                                            ": a symbolic link, which is not followed",
                                        "Unable to write to " + session_path() +
                                            ": a symbolic link, which is not followed"}));
}

TEST_F(OtpFiles, AFailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
    OtpAuthenticator otp;
    otp.configure(settings("42"), false);
    ASSERT_TRUE(otp.write_session_file("t", "s", "e"));
    const std::vector<std::string> files = {"key1-Session.data", "key1.data", "key1.data.lock"};

    const std::unique_ptr<CounterFileLock> held = hold_counter_file();
    // The disk refuses the bytes half-way (a file-size limit stands in for a full disk).
    struct rlimit previous {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    const auto previous_handler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = previous;
    small.rlim_cur = 16;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    LogCapture::clear();
    const bool counter_written = otp.write_counter_file(*held, kOtherKey, 43);
    const bool session_written = otp.write_session_file(kOtherKey, "s", "e");
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &previous), 0);
    signal(SIGXFSZ, previous_handler);

    EXPECT_FALSE(counter_written);
    EXPECT_FALSE(session_written);
    EXPECT_EQ(read_file(counter_path()), kKey + "\n42");
    EXPECT_EQ(read_file(session_path()), "t\ns\ne");
    EXPECT_EQ(folder_entries(dir_), files);
    EXPECT_EQ(LogCapture::texts(),
              (std::vector<std::string>{
                  "Unable to write OTP counter file " + counter_path() + ": too large",
                  "Unable to write to " + session_path() + ": too large"}));

    // The new file cannot take the old one's place (a folder stands there).
    ASSERT_EQ(std::remove(counter_path().c_str()), 0);
    ASSERT_EQ(mkdir(counter_path().c_str(), 0700), 0);
    EXPECT_FALSE(otp.write_counter_file(*held, kKey, 44));
    EXPECT_EQ(folder_entries(dir_), files);
}

TEST_F(OtpFiles, ConfigureWithAFolderThatDoesNotExistKeepsTheValuesInMemory) {
    OtpSettings s = settings("42");
    s.directory = dir_ + "/missing";
    OtpAuthenticator otp;
    otp.configure(s, false);
    EXPECT_EQ(otp.get_counter(), 42);
    EXPECT_EQ(otp.get_key(), kKey);
    const auto texts = LogCapture::texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "Unable to write to counter file " + s.directory + "/key1.data");
}

TEST_F(OtpFiles, RefusedKeyIdsTouchNoFile) {
    const std::vector<std::string> bad = {"",  "a/b",    "/etc/passwd",          "..",
                                          ".", "../key", std::string("a\0b", 3), "a/"};
    for (const std::string& key_id : bad) {
        SCOPED_TRACE("key id [" + key_id + "]");
        LogCapture::clear();
        OtpSettings s = settings();
        s.key_id = key_id;
        OtpAuthenticator otp;
        otp.configure(settings(), false);  // an earlier good configuration
        ASSERT_EQ(std::remove(counter_path().c_str()), 0);
        ASSERT_EQ(std::remove((counter_path() + ".lock").c_str()), 0);
        LogCapture::clear();
        EXPECT_FALSE(otp.configure(s, true));
        EXPECT_EQ(folder_entries(dir_), std::vector<std::string>{});
        EXPECT_EQ(otp.get_key_id(), "");
        EXPECT_EQ(otp.get_counter_file_path(), "");
        EXPECT_EQ(otp.get_session_file_path(), "");
        EXPECT_EQ(otp.get_key(), "");
        ASSERT_EQ(LogCapture::records().size(), 1u);
        EXPECT_EQ(LogCapture::records()[0].level, zarn::ZARN_LOG_ERROR);
        // Nothing can be read or written afterwards, so the login fails: not even under the lock
        // of the file of the earlier configuration (the test's own lock file stays alone).
        std::string key;
        int64_t counter = 0;
        EXPECT_FALSE(otp.read_counter_file(key, counter));
        EXPECT_FALSE(otp.write_counter_file(*hold_counter_file(), kKey, 1));
        EXPECT_FALSE(otp.write_session_file("t", "s", "e"));
        EXPECT_EQ(folder_entries(dir_), std::vector<std::string>{"key1.data.lock"});
    }
    // Dots inside a name are harmless: the files stay in the folder.
    for (const char* key_id : {"key1", "a.b", "k-1_2", "a..b", "..a", "a..", "..."}) {
        EXPECT_TRUE(OtpAuthenticator::valid_key_id(key_id)) << key_id;
        OtpSettings s = settings();
        s.key_id = key_id;
        OtpAuthenticator otp;
        EXPECT_TRUE(otp.configure(s, true)) << key_id;
        EXPECT_EQ(read_file(dir_ + "/" + key_id + ".data"), kKey + "\n42") << key_id;
    }
}

// A key longer than the 64 bytes that the codes use would be cut to them without a word, and a
// service that keys with it whole would refuse every code; a counter file that holds one would
// also be larger than the reader takes, once the key grows long enough. Such a key is refused at
// once with code 8 (check_settings and configure alike), before any file is written; up to 64
// bytes it is taken whole. Every file the writer makes is read back: the longest key with the
// largest counter, as plain text or as an editor may save it (UTF-16, CR LF, blanks).
TEST_F(OtpFiles, AKeyLongerThanTheCodesUseIsRefusedAndEveryFileWrittenIsReadBack) {
    const auto long_key = [](size_t bytes) {
        return std::string(OtpAuthenticator::kLongKey) + std::to_string(bytes) +
               " bytes long, and the codes use at most 64 bytes (128 hexadecimal digits): a longer "
               "key would be cut, and its codes refused";
    };
    for (const size_t bytes : {65u, 2047u, 100000u}) {
        SCOPED_TRACE(std::to_string(bytes) + " bytes");
        for (const bool force_input : {true, false}) {  // false: there is no counter file
            OtpSettings s = settings();
            s.key = std::string(2 * bytes, 'c');
            std::string refusal;
            EXPECT_FALSE(OtpAuthenticator::check_settings(s, force_input, refusal));
            EXPECT_EQ(refusal, long_key(bytes));
            OtpAuthenticator otp;
            refusal.clear();
            EXPECT_FALSE(otp.configure(s, force_input, &refusal));
            EXPECT_EQ(refusal, long_key(bytes));
            EXPECT_EQ(otp.get_key(), "");
            EXPECT_EQ(folder_entries(dir_), std::vector<std::string>{"key1.data.lock"});
        }
    }
    // An odd number of digits, or other characters, is no key of any length.
    OtpSettings odd = settings();
    odd.key = std::string(4095, 'c');
    std::string refusal;
    EXPECT_FALSE(OtpAuthenticator::check_settings(odd, true, refusal));
    EXPECT_EQ(refusal, OtpAuthenticator::kInvalidKey);

    const std::string longest(128, 'F');
    const int64_t largest = std::numeric_limits<int64_t>::max();
    OtpSettings s = settings(std::to_string(largest));
    s.key = longest;
    OtpAuthenticator otp;
    ASSERT_TRUE(otp.configure(s, true));
    ASSERT_TRUE(otp.write_counter_file(*hold_counter_file(), longest, largest));
    const std::string written = read_file(counter_path());
    EXPECT_EQ(written, longest + "\n" + std::to_string(largest));
    for (const std::string& content :
         {written,
          utf16(" " + longest + " \r\n\r\n\t" + std::to_string(largest) + " \r\n", false)}) {
        write_raw(counter_path(), content);
        ASSERT_EQ(chmod(counter_path().c_str(), 0600), 0);
        EXPECT_LE(content.size(), OtpAuthenticator::kCounterFileLimit);
        std::string key;
        int64_t counter = 0;
        EXPECT_TRUE(otp.read_counter_file(key, counter));
        EXPECT_EQ(key, longest);
        EXPECT_EQ(counter, largest);
    }
}

// A counter folder that users other than the program's may write lets them remove the counter
// file, or put an older copy of it back, between two logins: the counter would go back. The files
// are still used (nobody else can read the key there), with a WARN line that says why and what to
// do. A folder with the sticky bit (as /tmp) keeps others from the files of the program's user,
// and root may do anything anyway: neither is warned of.
TEST_F(OtpFiles, ACounterFolderThatOthersMayWriteIsWarnedOf) {
    const std::string advice =
        ", so they may remove the counter file " + counter_path() +
        " or put an older copy of it back between logins, taking its counter back to codes that "
        "the OTP service refuses; make the folder the program's user's alone (mode 0700), or "
        "give it the sticky bit as /tmp has";
    const std::string open = "OTP counter folder " + dir_ + " is open to other users: ";
    const struct {
        mode_t mode;
        uid_t owner;
        std::string warning;  // empty: none
    } cases[] = {
        {0700, geteuid(), ""},
        {0755, geteuid(), ""},
        {0777, geteuid(),
         open + "others may write to it (mode 0777), and it has no sticky bit" + advice},
        {0773, geteuid(),
         open + "others may write to it (mode 0773), and it has no sticky bit" + advice},
        {0770, geteuid(),
         open + "its group may write to it (mode 0770), and it has no sticky bit" + advice},
        {02770, geteuid(),
         open + "its group may write to it (mode 2770), and it has no sticky bit" + advice},
        {01777, geteuid(), ""},
        {01770, geteuid(), ""},
        {0755, 0, ""},
        {0755, 65534, open + "it belongs to another user (user id 65534)" + advice},
        {01777, 65534, open + "it belongs to another user (user id 65534)" + advice},
    };
    for (const auto& c : cases) {
        if ((c.owner != geteuid() && geteuid() != 0)) {
            continue;  // only root gives a folder away
        }
        SCOPED_TRACE(std::to_string(c.mode) + " of " + std::to_string(c.owner));
        ASSERT_EQ(chown(dir_.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        ASSERT_EQ(chmod(dir_.c_str(), c.mode), 0);
        LogCapture::clear();
        OtpAuthenticator otp;
        EXPECT_TRUE(otp.configure(settings("42"), true));
        EXPECT_EQ(otp.get_key(), kKey);  // used all the same
        std::vector<std::string> warnings;
        for (const zarn::LogRecord& record : LogCapture::records()) {
            if (record.level == zarn::ZARN_LOG_WARN) {
                warnings.push_back(record.text);
            }
        }
        EXPECT_EQ(warnings, c.warning.empty() ? std::vector<std::string>()
                                              : std::vector<std::string>{c.warning});
        ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
        ASSERT_EQ(chown(dir_.c_str(), geteuid(), static_cast<gid_t>(-1)), 0);
    }
}

TEST_F(OtpFiles, NoLogLineShowsTheKeyOrTheFileContents) {
    const std::string key = "c0ffee" + std::string(122, '1');
    write_raw(counter_path(), key + "\n17");
    {
        OtpAuthenticator otp;
        otp.configure(settings(), false);
        otp.configure(settings(), true);
        std::string read_key;
        int64_t counter = 0;
        write_raw(counter_path(), key);  // malformed: no line feed
        otp.read_counter_file(read_key, counter);
        // The lines swapped: the key stands where the counter should.
        write_raw(counter_path(), "17\n" + key);
        otp.read_counter_file(read_key, counter);
        otp.set_otp_server("host", "service", "X-Nvq-Auth-Token");
        otp.set_session_server("host2", "service2");
    }
    ASSERT_FALSE(LogCapture::texts().empty());
    for (const std::string& line : LogCapture::texts()) {
        EXPECT_EQ(line.find(key), std::string::npos) << line;
        EXPECT_EQ(line.find(kKey), std::string::npos) << line;
        EXPECT_EQ(line.find("c0ffee"), std::string::npos) << line;
    }
}

TEST_F(OtpFiles, ResetWithoutATimerCancelsNothingAndLogsNothing) {
    OtpAuthenticator otp;
    otp.configure(settings(), false);
    LogCapture::clear();
    otp.reset();
    otp.cancel_timer();
    EXPECT_EQ(otp.get_timer_id(), -1);
    EXPECT_TRUE(LogCapture::texts().empty());
    EXPECT_EQ(otp.get_key(), kKey);  // the key, the counter and the paths stay
    EXPECT_EQ(otp.get_counter(), 42);
    EXPECT_EQ(otp.get_counter_file_path(), counter_path());
}

// The counter file is written only under its own lock, held: another login may be between its
// read and its write. A lock that another login holds (so that this one could not take it), or the
// lock of another key id's file, writes nothing, and says so; the file's own lock writes it.
TEST_F(OtpFiles, TheCounterFileIsWrittenOnlyUnderItsOwnLockHeld) {
    OtpAuthenticator otp;
    otp.configure(settings("42"), false);
    const std::string refused =
        "Unable to write OTP counter file " + counter_path() + ": its lock is not held";
    {
        const std::unique_ptr<CounterFileLock> other_login = hold_counter_file();
        const CounterFileLock not_taken(counter_path(), nullptr, CounterFileLock::Clock::now());
        ASSERT_FALSE(not_taken.held());
        const CounterFileLock other_file(dir_ + "/key2.data", nullptr,
                                         CounterFileLock::Clock::now());
        ASSERT_TRUE(other_file.held());
        for (const CounterFileLock* lock : {&not_taken, &other_file}) {
            LogCapture::clear();
            int failure = 0;
            EXPECT_FALSE(otp.write_counter_file(*lock, kKey, 43, &failure));
            EXPECT_EQ(failure, ENOLCK);
            EXPECT_EQ(LogCapture::texts(), std::vector<std::string>{refused});
            EXPECT_EQ(read_file(counter_path()), kKey + "\n42");
        }
    }
    int failure = -1;
    EXPECT_TRUE(otp.write_counter_file(*hold_counter_file(), kKey, 43, &failure));
    EXPECT_EQ(failure, 0);
    EXPECT_EQ(read_file(counter_path()), kKey + "\n43");
}

// One thread of the process holds a counter file while another forks without exec. The child has
// no part in the parent's lock, nor in what the parent's threads held or waited for: once the
// holder lets go, the parent takes the file again while the child lives on, and then a login of
// the child takes it with a lock of its own, which the parent waits for in turn (and names the
// child as its holder). The child answers through pipes (first that it runs); an alarm ends it if
// the parent never answers.
TEST(CounterFileLockAfterFork, AChildHoldsNoLockOfTheParentsAndTakesItsOwn) {
    char pattern[] = "/tmp/otp_fork_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string path = dir + "/key1.data";
    const auto within = [](int seconds) {
        return CounterFileLock::Clock::now() + std::chrono::seconds(seconds);
    };

    std::promise<bool> held;
    std::promise<void> release;
    std::thread holder([&] {
        const CounterFileLock lock(path, nullptr, within(20));
        held.set_value(lock.held());
        release.get_future().wait();
    });
    const bool holding = held.get_future().get();
    int go[2];
    int answer[2];
    const bool piped = pipe(go) == 0 && pipe(answer) == 0;
    const pid_t child = holding && piped ? fork() : -1;
    if (child == 0) {
        g_in_forked_child = true;
        alarm(60);
        close(go[1]);
        close(answer[0]);
        char step = 0;
        if (write(answer[1], "s", 1) != 1 || read(go[0], &step, 1) != 1) {
            std::exit(2);
        }
        const CounterFileLock own(path, nullptr, within(5));
        const char taken = own.held() ? '1' : '0';
        // Holds the file until the parent has tried it.
        const bool told = write(answer[1], &taken, 1) == 1 && read(go[0], &step, 1) == 1;
        std::exit(own.held() && told ? 0 : 1);
    }
    char started = 0;
    const bool running = child > 0 && read(answer[0], &started, 1) == 1;
    release.set_value();
    holder.join();
    ASSERT_TRUE(holding && piped && child > 0 && running);
    close(go[0]);
    close(answer[1]);

    {
        const CounterFileLock again(path, nullptr, within(5));
        EXPECT_TRUE(again.held()) << again.reason();
    }
    char taken = 0;
    EXPECT_EQ(write(go[1], "1", 1), 1);
    EXPECT_EQ(read(answer[0], &taken, 1), 1);
    EXPECT_EQ(taken, '1') << "the child's login could not take the file";
    {
        const CounterFileLock waiting(path, nullptr, CounterFileLock::Clock::now());
        EXPECT_FALSE(waiting.held());
        EXPECT_EQ(waiting.reason(), "waited too long for the lock file " + path +
                                        ".lock, which process " + std::to_string(child) + " holds");
    }
    EXPECT_EQ(write(go[1], "2", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    close(go[1]);
    close(answer[0]);
    ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
}  // namespace Norvane::Quessel
