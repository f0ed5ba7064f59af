// The logger's run-time commands: one table of bus commands to this process (subject and data ->
// acknowledgement and effect), the environment variables, and commands that change the running
// logger of the helper process, checked in its log file.
//
// Commands are always addressed to a process id: other test programs share the bus.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "BusTestSupport.h"
#include "LogCapture.h"
#include "zarn/zarn_Log.h"
#include "zarn/zarn_PostOffice.h"
#include "zarn/zarn_text.h"

namespace {

using bus_test::BusListener;
using bus_test::Helper;
using bus_test::own_pid;
using bus_test::Packet;
using zarn::Logger;
using zarn::PostOffice;
using zarn_test::file_exists;
using zarn_test::LogCapture;
using zarn_test::read_file;

constexpr int SEC = Logger::TSTAMP_SEC;
constexpr int MSEC = Logger::TSTAMP_MSEC;
constexpr int USEC = Logger::TSTAMP_USEC;
constexpr int UTC = Logger::TSTAMP_UTC;

// Sends a command to process pid and returns its acknowledgement's text ("<none>" when none
// came). The acknowledgement comes from that process under its own id.
std::string command(const std::string& pid, const std::string& subject, const std::string& data) {
    BusListener listener;
    EXPECT_EQ(PostOffice::post(pid + ":*", subject, data), 0);
    std::string upper = subject;
    zarn::to_upper(upper);
    Packet ack;
    if (!listener.next(
            [&](const Packet& p) {
                return p.dest_pid == own_pid() && p.src_pid == pid &&
                       p.subject == "%REPLY.ACK." + upper;
            },
            &ack)) {
        return "<none>";
    }
    return ack.data;
}

// This process takes commands from the bus (LOGGER_BUS_COMMANDS, applied at each open).
class LoggerCommands : public zarn_test::LoggerTest {
protected:
    void SetUp() override {
        LoggerTest::SetUp();
        unsetenv("LOGGER_NO_POSTOFFICE");
        setenv("LOGGER_ASYNC", "false", 1);
        setenv("LOGGER_BUS_COMMANDS", "1", 1);
    }
    void TearDown() override {
        for (const char* name : {"LOGGER_NO_POSTOFFICE", "LOGGER_DEBUG_TRACE", "LOGGER_DEBUG_APP",
                                 "LOGGER_DEBUG", "LOGGER_LIMIT", "LOGGER_SEVERITY", "LOGGER_TSTAMP",
                                 "LOGGER_THREAD_ID", "LOGGER_LINE_NUM", "LOGGER_BUS_COMMANDS"}) {
            unsetenv(name);
        }
        LoggerTest::TearDown();
    }
};

TEST_F(LoggerCommands, CommandTable) {
    ASSERT_EQ(Logger::open(path("first.log"), false), 0u);
    const std::string me = own_pid();
    const std::string listing_head =
        "The following filter descriptions are defined\n" + std::string(45, '-') +
        "\n\nThe following DEBUGS are set for this process\n" + std::string(45, '-') + "\n";
    const struct {
        const char* subject;
        std::string data;
        std::string reply;
        std::function<void()> effect;
    } rows[] = {
        {"LOGGER.DEBUG", "trace myqueue", "Debug set for DEB_TRACE filter: MYQUEUE",
         [] {
             EXPECT_EQ(Logger::debug_mask.load(), zarn::DEB_TRACE);
             EXPECT_EQ(Logger::filter(1), "MYQUEUE");
         }},
        {"LOGGER.DEBUG", "", "Debug set for non-category debug information",
         [] {
             EXPECT_EQ(Logger::debug_mask.load(), zarn::DEB_TRACE | zarn::DEB_APP);
             EXPECT_FALSE(Logger::has_filter(30));
         }},
        {"LOGGER.DEBUG", "debug trace", "Debug set for DEB_TRACE",
         [] { EXPECT_FALSE(Logger::has_filter(1)); }},
        {"LOGGER.DEBUG", "input a|b", "Debug set for DEB_INPUT filter: A|B",
         [] { EXPECT_EQ(Logger::filter(2), "A|B"); }},
        {"LOGGER.DEBUG", "clear ", "Invalid debug category: DEB_CLEAR", nullptr},
        {"LOGGER.DEBUG", "nosuch", "Invalid debug category: DEB_NOSUCH", nullptr},
        {"LOGGER.PRINT", "ignored",
         listing_head + "  Debug Cat: TRACE[2]  Filt: [{None}]\n" +
             "  Debug Cat: INPUT[3]  Filt: [A|B]\n" + "  Debug Cat: APP[31]  Filt: [{None}]\n",
         nullptr},
        {"LOGGER.CLEAR", "", "Debug's cleared",
         [] {
             EXPECT_EQ(Logger::debug_mask.load(), 0u);
             EXPECT_EQ(Logger::filter(2), "A|B");  // the filters stay
         }},
        {"LOGGER.PRINT", "", listing_head, nullptr},
        {"LOGGER.DEBUG_ALL", "", "Debug set for DEB_ALL",
         [] { EXPECT_EQ(Logger::debug_mask.load(), 0xffffffffu); }},
        {"LOGGER.CLEAR", "", "Debug's cleared", nullptr},
        {"LOGGER.LIMIT", "0", "ERROR: Invalid logger limit: 0",
         [] { EXPECT_EQ(Logger::limit.load(), 40000000u); }},
        {"LOGGER.LIMIT", "abc", "ERROR: Invalid logger limit: 0", nullptr},
        {"LOGGER.LIMIT", "50", "Changed limit from 40000000 to 50000000",
         [] { EXPECT_EQ(Logger::limit.load(), 50000000u); }},
        {"LOGGER.LIMIT", "4295", "Changed limit from 50000000 to 4295000000", nullptr},
        {"LOGGER.LIMIT", "18446744073709", "Changed limit from 4295000000 to 18446744073709000000",
         nullptr},
        // Beyond 64 bits: the largest limit, never a wrapped small one.
        {"LOGGER.LIMIT", "18446744073710",
         "Changed limit from 18446744073709000000 to 18446744073709551615", nullptr},
        {"LOGGER.LIMIT", "99999999999999999999999999",
         "Changed limit from 18446744073709551615 to 18446744073709551615", nullptr},
        {"LOGGER.LIMIT", "-5", "ERROR: Invalid logger limit: 0",
         [] { EXPECT_EQ(Logger::limit.load(), ~static_cast<uint64_t>(0)); }},
        {"LOGGER.SEVERITY", "warn", "Log Severity changed to ZARN_LOG_WARN",
         [] { EXPECT_EQ(Logger::severity.load(), 3u); }},
        {"LOGGER.SEVERITY", "verbose", "ERROR: Invalid severity: VERBOSE",
         [] { EXPECT_EQ(Logger::severity.load(), 3u); }},
        {"LOGGER.SEVERITY", "NONE", "Log Severity changed to ZARN_LOG_NONE",
         [] { EXPECT_EQ(Logger::severity.load(), 6u); }},
        {"LOGGER.SEVERITY", "All", "Log Severity changed to ZARN_LOG_ALL",
         [] { EXPECT_EQ(Logger::severity.load(), 0u); }},
        {"LOGGER.TSTAMP", "usec|utc", "Start logging timestamps",
         [] { EXPECT_EQ(Logger::tstamp.load(), USEC | UTC); }},
        {"LOGGER.TSTAMP", "none", "Stop logging timestamps",
         [] { EXPECT_EQ(Logger::tstamp.load(), UTC); }},
        {"LOGGER.TSTAMP", "gmt", "Stop logging timestamps",
         [] { EXPECT_EQ(Logger::tstamp.load(), UTC); }},
        {"LOGGER.TSTAMP", " msec | local ", "Start logging timestamps",
         [] { EXPECT_EQ(Logger::tstamp.load(), MSEC); }},
        {"LOGGER.TSTAMP", "SEC|Usec", "Start logging timestamps",
         [] { EXPECT_EQ(Logger::tstamp.load(), SEC | USEC); }},
        {"LOGGER.THREAD_ID", "yes", "Start logging thread-id",
         [] { EXPECT_TRUE(Logger::show_thread.load()); }},
        {"LOGGER.THREAD_ID", "off", "Stop logging thread-id",
         [] { EXPECT_FALSE(Logger::show_thread.load()); }},
        {"LOGGER.THREAD_ID", "1", "Start logging thread-id", nullptr},
        {"LOGGER.LINE_NUM", "false", "Stop logging file/line information",
         [] { EXPECT_FALSE(Logger::show_line.load()); }},
        {"LOGGER.LINE_NUM", "true", "Start logging file/line information",
         [] { EXPECT_TRUE(Logger::show_line.load()); }},
        {"LOGGER.NOSUCH", "x", "Invalid Logger Subject: LOGGER.NOSUCH", nullptr},
        // OPEN: the current file again, or a bare name in its directory; never a path.
        {"LOGGER.OPEN", "", "Opened logfile: " + path("first.log"),
         [this] { EXPECT_TRUE(file_exists(path("first.log.old"))); }},
        {"logger.open", "second.log", "Opened logfile: second.log",
         [this] {
             EXPECT_NE(read_file(path("second.log")).find("second.log["), std::string::npos);
         }},
        {"LOGGER.OPEN", "../escaped.log", "ERROR: opening logfile: ../escaped.log",
         [this] { EXPECT_FALSE(file_exists(path("../escaped.log"))); }},
        {"LOGGER.OPEN", "/tmp/zarn_absolute.log", "ERROR: opening logfile: /tmp/zarn_absolute.log",
         [] { EXPECT_FALSE(file_exists("/tmp/zarn_absolute.log")); }},
        {"LOGGER.OPEN", "..", "ERROR: opening logfile: ..", nullptr},
        {"LOGGER.OPEN", ".", "ERROR: opening logfile: .", nullptr},
        {"LOGGER.OPEN", std::string("a\0b", 3), "ERROR: opening logfile: " + std::string("a\0b", 3),
         nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.subject) + " " + row.data);
        EXPECT_EQ(command(me, row.subject, row.data), row.reply);
        if (row.effect) {
            row.effect();
        }
    }
    // Each command was logged with its reply.
    const std::string log = read_file(path("second.log"));
    EXPECT_NE(log.find("LOGGER.OPEN ../escaped.log <" + me + ":"), std::string::npos) << log;
    EXPECT_NE(log.find("> reply ==>\nERROR: opening logfile: ../escaped.log"), std::string::npos);
}

// OPEN from the bus moves and deletes only files the logger made itself: another file in the
// log's folder (the one-time-password counter file may share it) is neither moved to ".old" nor
// replaced, nor is a ".old" the logger did not make deleted. What the bus opens is created
// owner-only.
TEST_F(LoggerCommands, BusOpenMovesOnlyTheLoggersOwnFiles) {
    const mode_t umask_before = umask(022);
    ASSERT_EQ(Logger::open(path("app.log"), false), 0u);
    const std::string me = own_pid();
    const auto plant = [this](const std::string& name, const std::string& text) {
        std::ofstream(path(name)) << text;
        chmod(path(name).c_str(), 0600);
    };
    plant("key.data", "00112233445566778899aabbccddeeff\n7\n");
    plant("other.log.old", "someone else's\n");
    const auto mode = [this](const std::string& name) {
        struct stat st {};
        return stat(path(name).c_str(), &st) == 0 ? (st.st_mode & 0777) : 0u;
    };
    const struct {
        const char* data;
        std::string reply;
        std::function<void()> effect;
    } rows[] = {
        {"key.data", "ERROR: opening logfile: key.data",
         [&] {
             EXPECT_EQ(read_file(path("key.data")), "00112233445566778899aabbccddeeff\n7\n");
             EXPECT_FALSE(file_exists(path("key.data.old")));
         }},
        // Twice: the first refusal leaves nothing the second could take for the logger's own.
        {"key.data", "ERROR: opening logfile: key.data",
         [&] {
             EXPECT_EQ(read_file(path("key.data")), "00112233445566778899aabbccddeeff\n7\n");
             EXPECT_FALSE(file_exists(path("key.data.old")));
         }},
        {"other.log", "ERROR: opening logfile: other.log",
         [&] {
             EXPECT_EQ(read_file(path("other.log.old")), "someone else's\n");
             EXPECT_FALSE(file_exists(path("other.log")));
         }},
        {"fresh.log", "Opened logfile: fresh.log",
         [&] {
             EXPECT_EQ(mode("fresh.log"), 0600u);
             EXPECT_NE(read_file(path("fresh.log")).find("fresh.log["), std::string::npos);
         }},
        // The application's own log file and the file the logger moved aside are its own.
        {"app.log", "Opened logfile: app.log",
         [&] {
             EXPECT_EQ(mode("app.log"), 0600u);
             EXPECT_TRUE(file_exists(path("app.log.old")));
         }},
        {"fresh.log", "Opened logfile: fresh.log",
         [&] {
             EXPECT_NE(read_file(path("fresh.log.old")).find("fresh.log["), std::string::npos);
         }},
        {"", "Opened logfile: " + path("fresh.log"), nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.data);
        EXPECT_EQ(command(me, "LOGGER.OPEN", row.data), row.reply);
        if (row.effect) {
            row.effect();
        }
    }
    umask(umask_before);
}

// The log may share its folder with files the library reads (the working directory holds the
// endpoint override file and the configuration; the counter and session files may be there too):
// a log opened under such a name would feed its lines to the next reader. The bus may name only
// a file ending in ".log", and none of these is created.
TEST_F(LoggerCommands, BusOpenTakesOnlyANameEndingInLog) {
    ASSERT_EQ(Logger::open(path("app.log"), false), 0u);
    const std::string me = own_pid();
    for (const std::string name :
         {"endpoints_override.cfg", "nvqqx.cfg", "key1.data", "key1-Session.data", "key1.data.lock",
          "field_map.txt", "app.log.old", "log", ".log", "x.LOG"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(command(me, "LOGGER.OPEN", name), "ERROR: opening logfile: " + name);
        EXPECT_FALSE(file_exists(path(name)));
    }
    ZARN_LOG(zarn::ZARN_LOG_INFO, "still in app.log");
    EXPECT_NE(read_file(path("app.log")).find("still in app.log"), std::string::npos);
    EXPECT_EQ(command(me, "LOGGER.OPEN", "x.cfg.log"), "Opened logfile: x.cfg.log");
}

// In append mode nothing is moved, but a symlink planted under the name in a folder that others
// can write would make the process append to a file of the link's choosing: the bus opens no
// file through a symlink.
TEST_F(LoggerCommands, BusOpenFollowsNoSymlink) {
    ASSERT_EQ(Logger::open(path("app.log"), true), 0u);
    std::ofstream(path("target")) << "root's own\n";
    ASSERT_EQ(chmod(path("target").c_str(), 0600), 0);
    ASSERT_EQ(symlink(path("target").c_str(), path("link.log").c_str()), 0);
    EXPECT_EQ(command(own_pid(), "LOGGER.OPEN", "link.log"), "ERROR: opening logfile: link.log");
    ZARN_LOG(zarn::ZARN_LOG_WARN, "a line for the log");
    EXPECT_EQ(read_file(path("target")), "root's own\n");
    // The log goes on where it was.
    EXPECT_NE(read_file(path("app.log")).find("a line for the log"), std::string::npos);
}

// The file a roll makes in place of a file the bus opened is owner-only too.
TEST_F(LoggerCommands, RollOfABusOpenedFileStaysOwnerOnly) {
    const mode_t umask_before = umask(022);
    ASSERT_EQ(Logger::open(path("app.log"), false), 0u);
    ASSERT_EQ(command(own_pid(), "LOGGER.OPEN", "bus.log"), "Opened logfile: bus.log");
    Logger::limit = 10000;
    for (int i = 0; i < 200; ++i) {
        ZARN_LOG(zarn::ZARN_LOG_INFO, "line " << i << " " << std::string(80, 'x'));
    }
    EXPECT_TRUE(file_exists(path("bus.log.old")));
    struct stat st {};
    ASSERT_EQ(stat(path("bus.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(read_file(path("bus.log")).find("Log file rolled"), std::string::npos);
    umask(umask_before);
}

// Another program's file under a log's ".old" name outlives every command: the bus opens, in
// either mode, only a name whose ".old" is absent or the logger's own (a roll would replace it),
// and no roll replaces a ".old" that someone else put there after the open.
TEST_F(LoggerCommands, NoBusOpenOrRollReplacesAnotherProgramsOldFile) {
    const std::string foreign = "another program's data\n";
    const auto plant = [&](const std::string& name) { std::ofstream(path(name)) << foreign; };
    const struct {
        const char* name;
        bool append;  // the mode of the application's open, which the bus's open keeps
        bool old_before_open;
        bool opened;
    } rows[] = {
        {"append mode, .old there before", true, true, false},
        {"fresh mode, .old there before", false, true, false},
        {"append mode, .old put there after", true, false, true},
    };
    const std::string me = own_pid();
    int number = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string app = "app" + std::to_string(number) + ".log";
        const std::string victim = "victim" + std::to_string(number++) + ".log";
        Logger::limit = 40000000;
        ASSERT_EQ(Logger::open(path(app), row.append), 0u);
        if (row.old_before_open) {
            plant(victim + ".old");
        }
        EXPECT_EQ(command(me, "LOGGER.OPEN", victim),
                  (row.opened ? "Opened logfile: " : "ERROR: opening logfile: ") + victim);
        if (!row.old_before_open) {
            plant(victim + ".old");
        }
        EXPECT_EQ(command(me, "LOGGER.LIMIT", "1"), "Changed limit from 40000000 to 1000000");
        for (int i = 0; i < 1100; ++i) {
            ZARN_LOG(zarn::ZARN_LOG_INFO, "line " << i << " " << std::string(1000, 'x'));
        }
        const std::string old = read_file(path(victim + ".old"));
        EXPECT_TRUE(old == foreign) << "the .old file now begins: " << old.substr(0, 120);
        if (row.opened) {
            EXPECT_NE(read_file(path(victim)).find("Not rolling the log: "), std::string::npos);
        } else {
            // The log stayed where it was, and rolled there.
            EXPECT_FALSE(file_exists(path(victim)));
            EXPECT_NE(read_file(path(app + ".old")).find("Rolling Log"), std::string::npos);
        }
    }
}

// A file of the log's that someone deletes, and another file that takes its name and often its
// inode number: an OPEN from the bus must know that file for another, whether it stands under the
// name to open or under its ".old" name.
TEST_F(LoggerCommands, NoBusOpenTakesAFileThatTookTheNameAndInodeOfALogsDeletedFile) {
    const std::string foreign = "another program's data\n";
    ASSERT_EQ(Logger::open(path("app.log"), false), 0u);
    const std::string me = own_pid();
    const struct {
        const char* name;
        const char* replaced;  // the suffix of the file that another one replaces
    } rows[] = {
        {"the log's earlier file", ""},
        {"the log's earlier .old", ".old"},
    };
    int number = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string name = "earlier" + std::to_string(number++) + ".log";
        // Twice, so that name and name.old are both the log's; then back to app.log.
        ASSERT_EQ(command(me, "LOGGER.OPEN", name), "Opened logfile: " + name);
        ASSERT_EQ(command(me, "LOGGER.OPEN", name), "Opened logfile: " + name);
        ASSERT_EQ(command(me, "LOGGER.OPEN", "app.log"), "Opened logfile: app.log");
        const std::string replaced = path(name + row.replaced);
        const bool same_inode = zarn_test::replace_reusing_inode(replaced, foreign);
        EXPECT_EQ(command(me, "LOGGER.OPEN", name), "ERROR: opening logfile: " + name)
            << "(the new file took the deleted one's inode number: " << (same_inode ? "yes" : "no")
            << ")";
        EXPECT_EQ(read_file(replaced), foreign);
    }
}

// The log line of a command quotes what the sender sent: a line end in its name or data must not
// start a line of the sender's choosing in the log.
TEST_F(LoggerCommands, CommandLinesQuoteTheSenderEscaped) {
    ASSERT_EQ(Logger::open(path("app.log"), false), 0u);
    const std::string forged = "ERROR [01/01 00:00:00.000] forged.cpp:1 a line of the sender's";
    BusListener listener;
    bus_test::RawSender sender;
    sender.to_group(bus_test::datagram(
        {"*", own_pid(), "tool\n" + forged, own_pid(), "LOGGER.LIMIT", "5\r\n" + forged}));
    Packet ack;
    ASSERT_TRUE(listener.next(
        [](const Packet& p) {
            return p.src_pid == own_pid() && p.subject == "%REPLY.ACK.LOGGER.LIMIT";
        },
        &ack));
    EXPECT_EQ(ack.data, "Changed limit from 40000000 to 5000000");
    const std::string log = read_file(path("app.log"));
    for (const std::string& line : zarn_test::read_lines(path("app.log"))) {
        EXPECT_NE(line.compare(0, 12, "ERROR [01/01"), 0) << line;
    }
    EXPECT_NE(log.find("LOGGER.LIMIT 5\\r\\n" + forged + " <" + own_pid() + ":tool\\n" + forged +
                       "> reply ==>\nChanged limit"),
              std::string::npos)
        << log;
}

// The bus cannot tell who sent a command: without the application's consent none is carried
// out. Each is answered with the refusal, and a flood of them writes one warning, which names
// the way to allow them. The environment's commands still apply.
TEST_F(LoggerCommands, BusCommandsAreRefusedUnlessAllowed) {
    const std::string refusal =
        "ERROR: Logger commands from the bus are not allowed in this process "
        "(LOGGER_BUS_COMMANDS)";
    const std::string me = own_pid();
    unsetenv("LOGGER_BUS_COMMANDS");
    setenv("LOGGER_LIMIT", "3", 1);
    ASSERT_EQ(Logger::open(path("app.log"), false), 0u);
    EXPECT_EQ(Logger::limit.load(), 3000000u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(command(me, "LOGGER.LIMIT", "5"), refusal);
    }
    EXPECT_EQ(command(me, "LOGGER.OPEN", "other.log"), refusal);
    EXPECT_EQ(command(me, "LOGGER.SEVERITY", "NONE"), refusal);
    EXPECT_EQ(Logger::limit.load(), 3000000u);
    EXPECT_EQ(Logger::severity.load(), 0u);
    EXPECT_FALSE(file_exists(path("other.log")));
    const std::string log = read_file(path("app.log"));
    size_t warnings = 0;
    for (size_t at = log.find("LOGGER_BUS_COMMANDS=1"); at != std::string::npos;
         at = log.find("LOGGER_BUS_COMMANDS=1", at + 1)) {
        ++warnings;
    }
    EXPECT_EQ(warnings, 1u) << log;
    EXPECT_NE(log.find("Refused LOGGER.LIMIT from the bus <" + me + ":"), std::string::npos) << log;

    // Allowed by the environment, read again at the next open; and taken back.
    setenv("LOGGER_BUS_COMMANDS", "yes", 1);
    ASSERT_EQ(Logger::open(path("app.log"), true), 0u);
    EXPECT_EQ(command(me, "LOGGER.LIMIT", "5"), "Changed limit from 3000000 to 5000000");
    setenv("LOGGER_BUS_COMMANDS", "false", 1);
    ASSERT_EQ(Logger::open(path("app.log"), true), 0u);
    EXPECT_EQ(command(me, "LOGGER.LIMIT", "6"), refusal);
}

TEST_F(LoggerCommands, OpenWithoutALogFile) {
    ASSERT_EQ(Logger::open("stderr", false), 0u);
    const std::string me = own_pid();
    EXPECT_EQ(command(me, "LOGGER.OPEN", ""), "ERROR: Logfile is opened as stdout and or stderr");
    // No directory to put a name in: refused.
    EXPECT_EQ(command(me, "LOGGER.OPEN", "new.log"), "ERROR: opening logfile: new.log");
    EXPECT_FALSE(file_exists("new.log"));
}

TEST_F(LoggerCommands, CloseCancelsTheSubscription) {
    ASSERT_EQ(Logger::open(path("a.log"), false), 0u);
    EXPECT_EQ(command(own_pid(), "LOGGER.LIMIT", "7"), "Changed limit from 40000000 to 7000000");
    Logger::close();
    // Nobody here takes LOGGER.* any more: the post office says so itself.
    BusListener listener;
    ASSERT_EQ(PostOffice::post(own_pid() + ":*", "LOGGER.LIMIT", "9"), 0);
    Packet nak;
    ASSERT_TRUE(listener.next(
        [](const Packet& p) {
            return p.dest_pid == own_pid() && p.src_pid == own_pid() &&
                   p.subject.compare(0, 11, "%REPLY.NAK.") == 0;
        },
        &nak));
    EXPECT_EQ(nak.data, "ERROR: No subscriptions for this subject");
    EXPECT_EQ(Logger::limit.load(), 7000000u);
}

// Close on another thread waits for the logging thread while the sink, on that thread, closes the
// log too: the waiting close must hold neither the bus lock nor the logger mutex meanwhile.
TEST_F(LoggerCommands, CloseWaitsForTheLoggingThreadWithoutHoldingTheBusLock) {
    setenv("LOGGER_ASYNC", "true", 1);
    zarn_test::ClosingSink::reset(true);
    Logger::set_sink(&zarn_test::ClosingSink::sink);
    ASSERT_EQ(Logger::open(path("two_closes.log"), false), 0u);
    ZARN_LOG(zarn::ZARN_LOG_INFO, "close now");
    ASSERT_TRUE(zarn_test::ClosingSink::wait_until_held());

    std::mutex mutex;
    std::condition_variable cv;
    bool closed = false;
    std::thread other([&] {
        Logger::close();
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
        cv.notify_all();
    });
    // The other close has detached the queue and now waits for the logging thread.
    while (Logger::async_running()) {
        std::this_thread::yield();
    }
    zarn_test::ClosingSink::release();
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return closed; })) {
            // Both closes are stuck: report it rather than hang the test run.
            std::fprintf(stderr, "close deadlocked with a close from the sink\n");
            std::_Exit(1);
        }
    }
    other.join();
    EXPECT_TRUE(zarn_test::ClosingSink::wait_for_text("Exiting logging thread.\n"));
    EXPECT_FALSE(Logger::async_running());
}

TEST_F(LoggerCommands, EnvironmentTable) {
    const struct {
        std::vector<std::pair<const char*, const char*>> variables;
        std::function<void()> effect;
    } rows[] = {
        {{{"LOGGER_DEBUG_TRACE", "myq"}},
         [] {
             EXPECT_EQ(Logger::debug_mask.load(), zarn::DEB_TRACE);
             EXPECT_EQ(Logger::filter(1), "MYQ");
         }},
        {{{"LOGGER_DEBUG_APP", ""}}, [] { EXPECT_EQ(Logger::debug_mask.load(), zarn::DEB_APP); }},
        {{{"LOGGER_DEBUG", "input x"}},
         [] {
             EXPECT_EQ(Logger::debug_mask.load(), zarn::DEB_INPUT);
             EXPECT_EQ(Logger::filter(2), "X");
         }},
        {{{"LOGGER_SEVERITY", "error"}}, [] { EXPECT_EQ(Logger::severity.load(), 4u); }},
        {{{"LOGGER_LIMIT", "2"}}, [] { EXPECT_EQ(Logger::limit.load(), 2000000u); }},
        // The value arrives upper-cased; the words still count.
        {{{"LOGGER_TSTAMP", "usec|utc"}}, [] { EXPECT_EQ(Logger::tstamp.load(), USEC | UTC); }},
        {{{"LOGGER_THREAD_ID", "true"}, {"LOGGER_LINE_NUM", "no"}},
         [] {
             EXPECT_TRUE(Logger::show_thread.load());
             EXPECT_FALSE(Logger::show_line.load());
         }},
        {{{"LOGGER_ASYNC", "no"}}, [] { EXPECT_FALSE(Logger::async_enabled.load()); }},
        // Set to 1 by the fixture: off, then (unset after its row) on again.
        {{{"LOGGER_BUS_COMMANDS", "no"}}, [] { EXPECT_FALSE(Logger::bus_commands.load()); }},
        {{{"LOGGER_BUS_COMMANDS", "yes"}}, [] { EXPECT_TRUE(Logger::bus_commands.load()); }},
        // Off the bus, the command variables are ignored; the category variables are not.
        {{{"LOGGER_NO_POSTOFFICE", "true"},
          {"LOGGER_SEVERITY", "ERROR"},
          {"LOGGER_DEBUG_TRACE", ""}},
         [] {
             EXPECT_EQ(Logger::severity.load(), 0u);
             EXPECT_EQ(Logger::debug_mask.load(), zarn::DEB_TRACE);
         }},
        {{{"LOGGER_NO_POSTOFFICE", "1yes"}, {"LOGGER_LIMIT", "3"}},
         [] { EXPECT_EQ(Logger::limit.load(), 40000000u); }},
        {{{"LOGGER_NO_POSTOFFICE", "yes"}, {"LOGGER_LIMIT", "3"}},
         [] { EXPECT_EQ(Logger::limit.load(), 3000000u); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.variables[0].first);
        reset_settings();
        Logger::close();  // frees the filters
        for (const auto& v : row.variables) {
            setenv(v.first, v.second, 1);
        }
        testing::internal::CaptureStderr();
        Logger::read_environment();
        const std::string err = testing::internal::GetCapturedStderr();
        row.effect();
        const bool off = getenv("LOGGER_NO_POSTOFFICE") != nullptr &&
                         std::string(getenv("LOGGER_NO_POSTOFFICE")) != "yes";
        EXPECT_EQ(
            err.find("LOGGER_NO_POSTOFFICE is set. Not using Post Office.") != std::string::npos,
            off);
        for (const auto& v : row.variables) {
            unsetenv(v.first);
        }
    }
}

TEST_F(LoggerCommands, EnvironmentCommandsAreLoggedAndAppliedAtOpen) {
    zarn::Logger::set_sink(&LogCapture::sink);
    setenv("LOGGER_LIMIT", "3", 1);
    ASSERT_EQ(Logger::open("stderr", false), 0u);
    EXPECT_EQ(Logger::limit.load(), 3000000u);
    bool logged = false;
    for (const std::string& text : LogCapture::texts()) {
        logged = logged || text ==
                               "LOGGER.LIMIT 3 <ENVIRONMENT> reply ==>\n"
                               "Changed limit from 40000000 to 3000000";
    }
    EXPECT_TRUE(logged);
}

// The helper's running logger, changed over the bus (its application allows that) and checked in
// its log file.
class HelperLogger : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zarn_helper_log_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        helper_.reset(new Helper(dir_ + "/helper.log", false, true));
        ASSERT_TRUE(helper_->started());
    }
    void TearDown() override {
        helper_.reset();
        EXPECT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
    }
    // Makes the helper log "echo info/warn/debug <word>"; returns once it has (its log is
    // written synchronously before it acknowledges).
    void echo(const std::string& word) {
        EXPECT_EQ(command(helper_->pid(), "ECHO.LINE", word), word);
    }
    std::string log(const std::string& name = "helper.log") { return read_file(dir_ + "/" + name); }
    std::string send(const std::string& subject, const std::string& data) {
        return command(helper_->pid(), subject, data);
    }
    static bool has(const std::string& text, const std::string& what) {
        return text.find(what) != std::string::npos;
    }

    std::string dir_;
    std::unique_ptr<Helper> helper_;
};

TEST_F(HelperLogger, CommandsChangeTheRunningLogger) {
    echo("one");
    EXPECT_TRUE(has(log(), "echo info one"));
    EXPECT_TRUE(has(log(), "echo warn one"));
    EXPECT_FALSE(has(log(), "echo debug one"));

    EXPECT_EQ(send("LOGGER.SEVERITY", "WARN"), "Log Severity changed to ZARN_LOG_WARN");
    echo("two");
    EXPECT_FALSE(has(log(), "echo info two"));
    EXPECT_TRUE(has(log(), "echo warn two"));

    EXPECT_EQ(send("LOGGER.SEVERITY", "debug"), "Log Severity changed to ZARN_LOG_DEBUG");
    EXPECT_EQ(send("LOGGER.DEBUG", "trace key3|key4"), "Debug set for DEB_TRACE filter: KEY3|KEY4");
    echo("key3");
    echo("other");
    EXPECT_TRUE(std::regex_search(log(), std::regex("cat:TRACE flt:key3 echo debug key3")));
    EXPECT_FALSE(has(log(), "echo debug other"));

    // The limit's change shows in the next change's reply.
    EXPECT_EQ(send("LOGGER.LIMIT", "1"), "Changed limit from 40000000 to 1000000");
    EXPECT_EQ(send("LOGGER.LIMIT", "2"), "Changed limit from 1000000 to 2000000");

    EXPECT_EQ(send("LOGGER.TSTAMP", "usec"), "Start logging timestamps");
    echo("five");
    EXPECT_TRUE(std::regex_search(
        log(),
        std::regex("INFO \\[[0-9]{2}/[0-9]{2} [0-9:]{8}\\.[0-9]{6}\\] [^\n]*echo info five")))
        << log();

    EXPECT_EQ(send("LOGGER.OPEN", "renamed.log"), "Opened logfile: renamed.log");
    echo("six");
    EXPECT_TRUE(has(log("renamed.log"), "echo warn six"));
    EXPECT_FALSE(has(log(), "echo warn six"));

    EXPECT_EQ(send("LOGGER.OPEN", "../outside.log"), "ERROR: opening logfile: ../outside.log");
    EXPECT_EQ(send("LOGGER.OPEN", dir_ + "/abs.log"),
              "ERROR: opening logfile: " + dir_ + "/abs.log");
    echo("seven");
    EXPECT_TRUE(has(log("renamed.log"), "echo warn seven"));
    EXPECT_FALSE(file_exists(dir_ + "/../outside.log"));
    EXPECT_FALSE(file_exists(dir_ + "/abs.log"));
}

}  // namespace
