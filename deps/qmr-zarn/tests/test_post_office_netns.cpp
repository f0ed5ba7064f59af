// Who may use the bus, checked in a network namespace of the helper's own (root only). The bus
// refuses datagrams whose sender is not a loopback address: the namespace's loopback interface
// also carries 10.9.9.1, and a datagram sent from that address to the group through the loopback
// interface reaches every group-bound socket there, so the helper's reader is what must refuse
// it. Commands are taken from the helper's own user (root) only: a sender under another user id
// is refused.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BusTestSupport.h"
#include "LogCapture.h"
#include "zarn/zarn_PostOffice.h"

namespace {

using bus_test::BusListener;
using bus_test::Helper;
using bus_test::OtherUserSender;
using bus_test::own_pid;
using bus_test::Packet;
using bus_test::RawSender;
using zarn::PostOffice;

std::string encoded(const Packet& p) {
    char buffer[PostOffice::MAX_DATAGRAM];
    int length = 0;
    EXPECT_EQ(PostOffice::encode(p, buffer, sizeof buffer, &length), 0);
    return std::string(buffer, length);
}

// The helper in a network namespace of its own, with this test's listener and senders made
// inside that namespace by a thread that enters it (they stay there when used from this thread).
class BusNamespace : public ::testing::Test {
protected:
    explicit BusNamespace(bool bus_commands = false) : bus_commands_(bus_commands) {}

    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "a network namespace of its own needs root";
        }
        char pattern[] = "/tmp/zarn_bus_netns_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        helper_.reset(new Helper(dir_ + "/helper.log", true, bus_commands_));
        if (!helper_->started()) {
            GTEST_SKIP() << "network namespaces are not available here";
        }
        bool entered = false;
        std::thread([&] {
            const std::string ns = "/proc/" + std::to_string(helper_->process()) + "/ns/net";
            const int fd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
            entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
            if (fd >= 0) {
                close(fd);
            }
            if (entered) {
                listener_.reset(new BusListener);
                foreign_.reset(new RawSender(Helper::kForeignAddress));
                local_.reset(new RawSender);
            }
        }).join();
        ASSERT_TRUE(entered);
    }
    void TearDown() override {
        listener_.reset();
        foreign_.reset();
        local_.reset();
        helper_.reset();
        if (!dir_.empty()) {
            EXPECT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
        }
    }
    // The helper's log, complete once the helper has ended.
    std::string helper_log() {
        helper_.reset();
        return zarn_test::read_file(dir_ + "/helper.log");
    }
    // The answers the helper sent to this process, up to and including the one with subject
    // `last`.
    std::vector<Packet> answers_until(const std::string& last) {
        std::vector<Packet> answers;
        Packet p;
        while (listener_->next(
            [&](const Packet& q) { return q.dest_pid == own_pid() && q.src_pid == helper_->pid(); },
            &p)) {
            answers.push_back(p);
            if (p.subject == last) {
                return answers;
            }
        }
        ADD_FAILURE() << "no " << last << " arrived";
        return answers;
    }

    const bool bus_commands_;
    std::string dir_;
    std::unique_ptr<Helper> helper_;
    std::unique_ptr<BusListener> listener_;
    std::unique_ptr<RawSender> foreign_;
    std::unique_ptr<RawSender> local_;
};

TEST_F(BusNamespace, DatagramFromANonLoopbackSourceIsRefused) {
    // The same request from the foreign address, then a heartbeat from 127.0.0.1.
    const std::string marker = "from-" + own_pid();
    foreign_->to_group(encoded({"*", helper_->pid(), marker, own_pid(), "_HELP", ""}));
    local_->to_group(encoded({"*", helper_->pid(), marker, own_pid(), "_HEARTBEAT", ""}));

    bool request_seen = false;
    std::vector<std::string> answers;
    Packet p;
    while (listener_->next(
        [&](const Packet& q) {
            return q.src_app == marker || (q.dest_pid == own_pid() && q.src_pid == helper_->pid());
        },
        &p)) {
        if (p.src_app == marker && p.subject == "_HELP") {
            request_seen = true;  // it did reach a group-bound socket
            continue;
        }
        if (p.src_app == marker) {
            continue;
        }
        answers.push_back(p.subject);
        if (p.subject == "%REPLY.ACK._HEARTBEAT") {
            break;
        }
    }
    EXPECT_TRUE(request_seen);
    EXPECT_EQ(answers, std::vector<std::string>{"%REPLY.ACK._HEARTBEAT"});
    const std::string text = helper_log();
    EXPECT_NE(text.find("PO: Bad packet from 10.9.9.1:"), std::string::npos) << text;
}

// The helper's application allows commands from the bus.
class BusNamespaceCommandsAllowed : public BusNamespace {
protected:
    BusNamespaceCommandsAllowed() : BusNamespace(true) {}
};

// Where the application allows commands from the bus, only the process's own user (and root)
// may give them. Another local user that keeps its socket until the answer is refused whatever
// it asks: it can neither move files in the log's folder (here the one-time password counter
// file, which may share it) nor silence or roll the log.
TEST_F(BusNamespaceCommandsAllowed, CommandsFromAnotherUserAreRefused) {
    const std::string counter = dir_ + "/key.data";
    {
        std::ofstream out(counter);
        out << "00112233445566778899aabbccddeeff\n7\n";
    }
    ASSERT_EQ(chmod(counter.c_str(), 0600), 0);
    const std::vector<std::pair<std::string, std::string>> commands = {
        {"LOGGER.OPEN", "key.data"},
        {"LOGGER.OPEN", "key.data"},
        {"LOGGER.SEVERITY", "NONE"},
        {"LOGGER.LIMIT", "1"},
    };
    std::vector<std::string> datagrams;
    for (const auto& c : commands) {
        datagrams.push_back(encoded({"*", helper_->pid(), "other", own_pid(), c.first, c.second}));
    }
    std::vector<Packet> answers;
    {
        OtherUserSender other(helper_->process(), OtherUserSender::kNobody, datagrams);
        ASSERT_TRUE(other.sent());
        // A command of this process's own user (root) afterwards is carried out.
        local_->to_group(encoded({"*", helper_->pid(), "root", own_pid(), "LOGGER.LIMIT", "2"}));
        answers = answers_until("%REPLY.ACK.LOGGER.LIMIT");
    }
    std::vector<std::string> expected;
    for (const auto& c : commands) {
        expected.push_back("%REPLY.NAK." + c.first + " ERROR: Permission denied");
    }
    expected.push_back("%REPLY.ACK.LOGGER.LIMIT Changed limit from 40000000 to 2000000");
    std::vector<std::string> got;
    for (const Packet& a : answers) {
        got.push_back(a.subject + " " + a.data);
    }
    EXPECT_EQ(got, expected);

    // The log still writes INFO lines, and the counter file is untouched.
    local_->to_group(encoded({"*", helper_->pid(), "root", own_pid(), "ECHO.LINE", "still"}));
    answers_until("%REPLY.ACK.ECHO.LINE");
    EXPECT_EQ(zarn_test::read_file(counter), "00112233445566778899aabbccddeeff\n7\n");
    EXPECT_FALSE(zarn_test::file_exists(counter + ".old"));
    const std::string text = helper_log();
    EXPECT_NE(text.find("echo info still"), std::string::npos) << text;
}

// A datagram carries no credentials. A sender of another user that holds the bus's own port and
// closes its socket at once leaves on that port only the sockets of the users the bus trusts
// (every bus process holds it), so no look-up made once the datagram is read can tell it from
// them. The logger's commands are obeyed from the bus only where the application has opted in;
// the helper has not, and none of many such tries, from each form of socket, moves its log.
TEST_F(BusNamespace, CommandsOfASenderThatClosesAtOnceAreNotObeyed) {
    using Form = OtherUserSender::Form;
    constexpr int kTries = 20;
    const std::vector<std::pair<Form, std::string>> forms = {
        {Form::kLoopbackOnBusPort, "loopback"},
        {Form::kAnyOnBusPortReused, "any"},
        {Form::kMappedIpv6OnBusPort, "mapped"},
    };
    for (const auto& form : forms) {
        for (int i = 0; i < kTries; ++i) {
            const std::string name = "taken-" + form.second + "-" + std::to_string(i) + ".log";
            OtherUserSender other(
                helper_->process(), OtherUserSender::kNobody,
                {encoded({"*", helper_->pid(), "gone", own_pid(), "LOGGER.OPEN", name})},
                form.first, false);
            ASSERT_TRUE(other.sent()) << form.second;
        }
    }
    // Every try is answered, and no answer says that the log was moved.
    const size_t expected = forms.size() * kTries;
    std::vector<Packet> answers;
    Packet p;
    while (answers.size() < expected &&
           listener_->next(
               [&](const Packet& q) {
                   return q.dest_pid == own_pid() && q.src_pid == helper_->pid() &&
                          q.subject.size() > 11 && q.subject.compare(11, 11, "LOGGER.OPEN") == 0;
               },
               &p)) {
        answers.push_back(p);
    }
    EXPECT_EQ(answers.size(), expected);
    size_t obeyed = 0;
    for (const Packet& a : answers) {
        obeyed += a.data.compare(0, 15, "Opened logfile:") == 0 ? 1 : 0;
    }
    EXPECT_EQ(obeyed, 0u);
    for (const auto& form : forms) {
        for (int i = 0; i < kTries; ++i) {
            const std::string name = "taken-" + form.second + "-" + std::to_string(i) + ".log";
            EXPECT_FALSE(zarn_test::file_exists(dir_ + "/" + name)) << name;
        }
    }
    // The log is where the helper opened it.
    local_->to_group(encoded({"*", helper_->pid(), "root", own_pid(), "ECHO.LINE", "still"}));
    answers_until("%REPLY.ACK.ECHO.LINE");
    const std::string text = helper_log();
    EXPECT_NE(text.find("echo info still"), std::string::npos) << text;
}

}  // namespace
