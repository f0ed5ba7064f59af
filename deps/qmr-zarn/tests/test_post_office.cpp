// The post office on the real loopback bus, between this process and the helper process
// (BusTestSupport.h): addressing, internal subjects, acknowledgements, refused datagrams, and
// the subscriptions of this process.
//
// Other test programs use the bus at the same time: every check picks the helper's answers by
// their sender and never counts what other processes send.

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BusTestSupport.h"
#include "LogCapture.h"
#include "zarn/zarn_Log.h"
#include "zarn/zarn_PostOffice.h"
#include "zarn/zarn_socket_errors.h"

namespace {

using bus_test::BusListener;
using bus_test::datagram;
using bus_test::Helper;
using bus_test::own_pid;
using bus_test::Packet;
using bus_test::RawSender;
using zarn::PostOffice;
using zarn_test::LogCapture;
using zarn_test::read_file;

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

class BusTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/zarn_bus_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = new std::string(pattern);
        helper_ = new Helper(log_path());
        ASSERT_TRUE(helper_->started());
        // The helper's application name, from its own description.
        BusListener listener;
        ASSERT_EQ(PostOffice::post(helper_->pid() + ":*", "_HELP", ""), 0);
        Packet answer;
        ASSERT_TRUE(listener.next(
            [](const Packet& p) {
                return p.dest_pid == own_pid() && p.subject == "%REPLY.ACK._HELP" &&
                       p.src_pid == helper_->pid();
            },
            &answer));
        std::smatch m;
        ASSERT_TRUE(std::regex_search(answer.data, m, std::regex("^Application \\[([^\\]]*)\\]")));
        name_ = new std::string(m[1]);
    }
    static void TearDownTestSuite() {
        delete helper_;
        if (std::system(("rm -rf '" + *dir_ + "'").c_str()) != 0) {
            ADD_FAILURE() << "could not remove " << *dir_;
        }
        delete dir_;
        delete name_;
    }
    static std::string log_path() { return *dir_ + "/helper.log"; }
    static const std::string& hp() { return helper_->pid(); }

    // Sends subject and data to destination, then a _HEARTBEAT to the helper by its id, and
    // returns the answers that reached this process in between (the heartbeat's answer last).
    // The helper's reader sends its own answers in the order the messages came, so any answer
    // of the reader to the first message is among them. Answers of other processes may be there
    // too (late ones of an earlier exchange included): callers pick the helper's.
    static std::vector<Packet> exchange(const std::string& destination, const std::string& subject,
                                        const std::string& data) {
        BusListener listener;
        EXPECT_EQ(PostOffice::post(destination, subject, data), 0);
        return listener.until_heartbeat(hp());
    }
    // The answers of exchange that the helper sent under its process id.
    static std::vector<Packet> from_helper(const std::vector<Packet>& answers) {
        std::vector<Packet> out;
        for (const Packet& p : answers) {
            if (p.src_pid == hp()) {
                out.push_back(p);
            }
        }
        return out;
    }

    static std::string* dir_;
    static Helper* helper_;
    static std::string* name_;
};

std::string* BusTest::dir_ = nullptr;
Helper* BusTest::helper_ = nullptr;
std::string* BusTest::name_ = nullptr;

TEST_F(BusTest, HelpHeartbeatAndUnknownInternalSubjects) {
    EXPECT_TRUE(std::regex_match(*name_, std::regex("\\?" + hp() + "unknown[0-9]+\\?")));
    std::vector<Packet> got = from_helper(exchange(hp() + ":*", "_HELP", ""));
    ASSERT_EQ(got.size(), 2u);
    const std::string help =
        "Application [" + *name_ + "] with pid [" + hp() + "] subscribed to subjects: \n" +
        "LOGGER.*             <reply: true mt: true>\n" + zarn::Logger::help_text() + "\n" +
        "ECHO.*               <reply: true mt: true>\nlogs and echoes its data\n" +
        "PING.*               <reply: true mt: true>\nechoes its data\n" +
        "NOREPLY.*            <reply: false mt: true>\nanswers nothing\n";
    EXPECT_EQ(got[0].subject, "%REPLY.ACK._HELP");
    EXPECT_EQ(got[0].data, help);
    // The answer's sender fields are what the message was addressed to.
    EXPECT_EQ(got[0].src_pid, hp());
    EXPECT_EQ(got[0].src_app, "*");
    EXPECT_EQ(got[1].data, "I am alive\n");

    got = from_helper(exchange(hp() + ":*", "_what", "stuff"));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].subject, "%REPLY.ACK._WHAT");
    EXPECT_TRUE(std::regex_match(
        got[0].data, std::regex("PO: Unknown internal message: _WHAT,stuff from " + own_pid() +
                                ":\\?" + own_pid() + "unknown[0-9]+\\?\n")))
        << got[0].data;
}

TEST_F(BusTest, HelpTextOfTheLoggerCommands) {
    const std::string& text = zarn::Logger::help_text();
    EXPECT_EQ(text.size(), 518u);
    EXPECT_EQ(text.substr(0, 41), "LOGGER.DEBUG         [category] [filter]\n");
    EXPECT_EQ(text.substr(text.size() - 62),
              "LOGGER.LINE_NUM      {true|false to log file/line information}");
}

TEST_F(BusTest, AddressingTable) {
    // _HELP is answered by the reader itself, in order, and its text names the answering
    // process, so the helper's answer is told apart from any other process's.
    std::string upper_name = *name_;
    for (char& c : upper_name) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    const int pid = std::stoi(hp());
    char hex[32];
    char octal[32];
    std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(pid));
    std::snprintf(octal, sizeof octal, "0%o", static_cast<unsigned>(pid));
    const struct {
        std::string destination;
        bool reaches_helper;
    } cases[] = {
        {hp() + ":*", true},
        {hp() + ":some-other-name", true},  // a process id alone decides
        {std::string(hex) + ":*", true},
        {std::string(octal) + ":", true},
        {"  " + hp() + ":x", true},
        {"*:" + *name_, true},
        {"*:" + upper_name, true},  // names are compared in lower case
        {"*:*", true},
        {"*anything:*x", true},  // only the first character of a part is looked at
        {"*:" + *name_ + "x", false},
        {"*:", false},
        {"*:other", false},
        {"99999999:*", false},  // beyond any process id
        {"pid:*", false},
        {"", false},  // this process only
    };
    const std::string prefix = "Application [" + *name_ + "]";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.destination);
        int from_helper = 0;
        for (const Packet& p : exchange(c.destination, "_HELP", "")) {
            if (p.subject == "%REPLY.ACK._HELP" && starts_with(p.data, prefix)) {
                ++from_helper;
            }
        }
        EXPECT_EQ(from_helper, c.reaches_helper ? 1 : 0);
    }
}

TEST_F(BusTest, MessageToEverybodyCountsOnlyTheHelpersAnswer) {
    // No test acts on PING: other processes answer it with a negative acknowledgement at most,
    // and those carry "*" as sender; the helper's acknowledgement carries its own id.
    BusListener listener;
    const std::string subject = "PING.EVERYBODY" + own_pid();
    ASSERT_EQ(PostOffice::post("*:*", subject, "hello all"), 0);
    Packet ack;
    ASSERT_TRUE(listener.next(
        [&](const Packet& p) {
            return p.dest_pid == own_pid() && p.src_pid == hp() &&
                   p.subject == "%REPLY.ACK." + subject;
        },
        &ack));
    EXPECT_EQ(ack.data, "hello all");
    EXPECT_EQ(ack.src_app, *name_);

    // No second acknowledgement from the helper by the time it answers a heartbeat.
    for (const Packet& p : listener.until_heartbeat(hp())) {
        EXPECT_FALSE(p.src_pid == hp() && p.subject == "%REPLY.ACK." + subject);
    }
}

TEST_F(BusTest, SubjectsArriveUpperCased) {
    BusListener listener;
    ASSERT_EQ(PostOffice::post(hp() + ":*", "ping.lower", "x"), 0);
    Packet ack;
    EXPECT_TRUE(listener.next(
        [&](const Packet& p) {
            return p.dest_pid == own_pid() && p.src_pid == hp() &&
                   p.subject == "%REPLY.ACK.PING.LOWER";
        },
        &ack));
}

TEST_F(BusTest, NegativeAcknowledgements) {
    const struct {
        std::string subject;
        std::vector<std::string> naks;  // data of the helper's negative acknowledgements
    } cases[] = {
        {"NOSUCH.SUBJECT", {"ERROR: No subscriptions for this subject"}},
        {"LOGGER", {"ERROR: No subscriptions for this subject"}},
        {"NOREPLY.X", {""}},  // subscribed without the reply flag: an empty one at once
        {"PING.X", {}},       // the subscriber answers itself
        {"%FOO.BAR", {}},     // answers are never answered
        {"%REPLY.NAK.PING.X", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subject);
        std::vector<std::string> naks;
        for (const Packet& p : from_helper(exchange(hp() + ":*", c.subject, "d"))) {
            if (starts_with(p.subject, "%REPLY.NAK.")) {
                EXPECT_EQ(p.subject, "%REPLY.NAK." + c.subject);
                naks.push_back(p.data);
            }
        }
        EXPECT_EQ(naks, c.naks);
    }
}

TEST_F(BusTest, BadDatagramsAreRefusedAndReadingGoesOn) {
    const std::string to_helper = datagram({"*", hp(), "raw", own_pid(), "_HELP", ""});
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"five fields", datagram({"*", hp(), "raw", own_pid(), "_HELP"})},
        {"seven fields", to_helper + datagram({"x"})},
        {"one byte too many", to_helper + "!"},
        {"length past the end", to_helper.substr(0, to_helper.size() - 1)},
        {"empty", ""},
        {"longer than any packet", std::string(6000, 'x')},
        {"5001 bytes of fields",
         datagram({"*", hp(), "raw", own_pid(), "_HELP",
                   std::string(5001 - 12 - 1 - hp().size() - 3 - own_pid().size() - 5, 'z')})},
    };
    RawSender sender;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BusListener listener;
        sender.to_group(c.bytes);
        // A whole datagram sent by unicast to the bus's port never arrives.
        sender.to(PostOffice::INTERFACE, to_helper);
        for (const Packet& p : listener.until_heartbeat(hp())) {
            EXPECT_NE(p.subject, "%REPLY.ACK._HELP");
        }
    }
    // The reader is still there. (What it logs of refusals is bounded: see the next test; the
    // namespace test reads the first report of a fresh helper.)
    EXPECT_EQ(from_helper(exchange(hp() + ":*", "_HELP", "")).size(), 2u);
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// Every bus process on the host sees every malformed datagram, and anybody may send it unknown
// internal subjects: a flood of either must not write a line (let alone a hex dump) each. They
// are reported at a bounded rate, with a count.
TEST_F(BusTest, AFloodOfBadDatagramsIsLoggedAtABoundedRate) {
    const std::string before = read_file(log_path());
    const size_t flood = 100;
    RawSender sender;
    for (size_t i = 0; i < flood; ++i) {
        sender.to_group(datagram({"*", hp(), "raw", own_pid(), "_HELP"}));
        sender.to_group(datagram({"*", hp(), "raw", own_pid(), "_FLOOD", ""}));
    }
    BusListener listener;
    listener.until_heartbeat(hp());
    const std::string added = read_file(log_path()).substr(before.size());
    // One report per interval: at most the first of the flood and a count, should an interval
    // end in the middle of it.
    EXPECT_LE(occurrences(added, "PO: Bad packet from") +
                  occurrences(added, "PO: Unknown internal message"),
              2u)
        << added.size() << " bytes";
    EXPECT_LE(occurrences(added, "\n"), 20u);
}

// Anybody local may ask any bus process for "_HELP", whose answer lists every subscription. The
// log lines it writes are bounded as refusals are: a flood of requests writes one report per
// interval, not lines per request that would roll the log and erase its history.
TEST_F(BusTest, AFloodOfHelpRequestsIsLoggedAtABoundedRate) {
    const std::string before = read_file(log_path());
    RawSender sender;
    // In rounds that the helper has answered before the next one comes: each request and its
    // answer pass through the helper's socket, whose buffer must not overflow.
    for (int round = 0; round < 10; ++round) {
        BusListener listener;
        for (int i = 0; i < 20; ++i) {
            sender.to_group(datagram({"*", hp(), "raw", own_pid(), "_HELP", ""}));
        }
        listener.until_heartbeat(hp());
    }
    const std::string added = read_file(log_path()).substr(before.size());
    EXPECT_LE(occurrences(added, "PO:ECHO.*"), 1u) << added.size() << " bytes";
    EXPECT_LE(occurrences(added, "\n"), 30u) << added.size() << " bytes";
}

// Deliveries to this process's own subscriptions.
struct Inbox {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::vector<std::string>> messages;  // id, reply_to, subject, data

    static void receive(int id, const std::string& reply_to, const std::string& subject,
                        const std::string& data, void* user_data) {
        Inbox* inbox = static_cast<Inbox*>(user_data);
        std::lock_guard<std::mutex> lock(inbox->mutex);
        inbox->messages.push_back({std::to_string(id), reply_to, subject, data});
        inbox->arrived.notify_all();
    }
    bool wait_for(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return arrived.wait_for(lock, std::chrono::milliseconds(bus_test::kAnswerWaitMs),
                                [&] { return messages.size() >= count; });
    }
};

TEST_F(BusTest, EmptyDestinationReachesThisProcessOnly) {
    Inbox inbox;
    int id = -1;
    ASSERT_EQ(
        PostOffice::subscribe("self.*", "this test", &Inbox::receive, &inbox, &id, true, true), 0);
    ASSERT_EQ(PostOffice::post("", "self.check", "to me"), 0);
    ASSERT_TRUE(inbox.wait_for(1));
    {
        std::lock_guard<std::mutex> lock(inbox.mutex);
        const auto& m = inbox.messages[0];
        EXPECT_EQ(m[0], std::to_string(id));
        EXPECT_TRUE(
            std::regex_match(m[1], std::regex(own_pid() + ":\\?" + own_pid() + "unknown[0-9]+\\?")))
            << m[1];
        EXPECT_EQ(m[2], "SELF.CHECK");
        EXPECT_EQ(m[3], "to me");
    }
    EXPECT_EQ(PostOffice::unsubscribe(static_cast<unsigned>(id)), 0);
}

// Holds every delivery until opened, and notes how many ran at once and on which threads.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int running = 0;
    int most_running = 0;
    size_t delivered = 0;
    std::set<std::thread::id> threads;

    static void receive(int, const std::string&, const std::string&, const std::string&,
                        void* user_data) {
        Gate* gate = static_cast<Gate*>(user_data);
        std::unique_lock<std::mutex> lock(gate->mutex);
        gate->most_running = std::max(gate->most_running, ++gate->running);
        gate->threads.insert(std::this_thread::get_id());
        gate->changed.notify_all();
        gate->changed.wait(lock, [gate] { return gate->open; });
        --gate->running;
        ++gate->delivered;
        gate->changed.notify_all();
    }
    bool wait_until(const std::function<bool()>& done) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(bus_test::kAnswerWaitMs), done);
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
};

size_t thread_count() {
    size_t n = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(tasks)) {
            n += entry->d_name[0] != '.';
        }
        closedir(tasks);
    }
    return n;
}

// A flood of messages starts no thread per message: they run one at a time on one thread, from
// a queue of bounded length; what does not fit is refused.
TEST_F(BusTest, DeliveriesRunOneAtATimeFromABoundedQueue) {
    Gate gate;
    int id = -1;
    ASSERT_EQ(PostOffice::subscribe("HOLD.*", "this test", &Gate::receive, &gate, &id, true, true),
              0);
    ASSERT_EQ(PostOffice::post("", "HOLD.FIRST", ""), 0);
    ASSERT_TRUE(gate.wait_until([&] { return gate.running == 1; }));
    const size_t threads_before = thread_count();

    // While the first delivery is held: 20 more, then as many as fill the queue and 5 beyond.
    const size_t more = 20;
    const size_t beyond = 5;
    BusListener listener;
    for (size_t i = 0; i < more; ++i) {
        ASSERT_EQ(PostOffice::post("", "HOLD.MORE", std::to_string(i)), 0);
    }
    for (size_t i = more; i < PostOffice::MAX_QUEUED_DELIVERIES + beyond; ++i) {
        ASSERT_EQ(PostOffice::post("", "HOLD.BEYOND", std::to_string(i)), 0);
    }
    ASSERT_EQ(PostOffice::post(own_pid() + ":*", "_HEARTBEAT", ""), 0);
    size_t refused = 0;
    for (const Packet& p : listener.until("%REPLY.", "%REPLY.ACK._HEARTBEAT")) {
        if (p.src_pid == own_pid() && p.subject == "%REPLY.NAK.HOLD.BEYOND") {
            EXPECT_EQ(p.data, "ERROR: Too many messages waiting");
            ++refused;
        }
    }
    EXPECT_EQ(refused, beyond);
    EXPECT_LE(thread_count(), threads_before);

    gate.release();
    EXPECT_TRUE(gate.wait_until([&] {
        return gate.delivered == 1 + PostOffice::MAX_QUEUED_DELIVERIES && gate.running == 0;
    }));
    EXPECT_EQ(gate.most_running, 1);
    EXPECT_EQ(gate.threads.size(), 1u);
    EXPECT_EQ(PostOffice::unsubscribe(static_cast<unsigned>(id)), 0);
}

TEST_F(BusTest, SubscriptionIdsAreReusedLastReleasedFirst) {
    int a = -1, b = -1, c = -1;
    ASSERT_EQ(PostOffice::subscribe("IDS.A", "", nullptr, nullptr, &a, true, true), 0);
    ASSERT_EQ(PostOffice::subscribe("IDS.B", "", nullptr, nullptr, &b, true, true), 0);
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(PostOffice::unsubscribe(static_cast<unsigned>(a)), 0);
    EXPECT_EQ(PostOffice::unsubscribe(static_cast<unsigned>(b)), 0);
    ASSERT_EQ(PostOffice::subscribe("IDS.C", "", nullptr, nullptr, &c, true, true), 0);
    EXPECT_EQ(c, b);
    EXPECT_EQ(PostOffice::unsubscribe(static_cast<unsigned>(c)), 0);
    EXPECT_EQ(PostOffice::unsubscribe(static_cast<unsigned>(c)), zarn::kErrInvalidArgument);
    EXPECT_EQ(PostOffice::unsubscribe(100000), zarn::kErrInvalidArgument);
}

TEST_F(BusTest, PostRefusesWhatItCannotSend) {
    LogCapture::clear();
    zarn::Logger::Sink previous = zarn::Logger::set_sink(&LogCapture::sink);
    EXPECT_EQ(PostOffice::post("no-colon", "S", "d"), zarn::kErrInvalidArgument);
    EXPECT_EQ(PostOffice::post(hp() + ":*", "PING.BIG", std::string(5000, 'b')), -1);
    zarn::Logger::set_sink(previous);
    // The reader may log what other processes put on the bus meanwhile: look for the two lines.
    int invalid = 0;
    int too_big = 0;
    for (const std::string& text : LogCapture::texts()) {
        invalid += text == "PostOffice: Invalid argument in post: no-colon, S, d";
        too_big += starts_with(text, "Unable to write message of size:") &&
                   text.find("[PING.BIG] bbb") != std::string::npos;
    }
    EXPECT_EQ(invalid, 1);
    EXPECT_EQ(too_big, 1);
}

}  // namespace
