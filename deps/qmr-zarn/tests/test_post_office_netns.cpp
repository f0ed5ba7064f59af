// The bus refuses datagrams whose sender is not a loopback address. In a network namespace of
// its own (root only), the loopback interface also carries 10.9.9.1; a datagram sent from that
// address to the group through the loopback interface reaches every group-bound socket there,
// so the helper's reader is what must refuse it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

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

TEST(BusNamespace, DatagramFromANonLoopbackSourceIsRefused) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "a network namespace of its own needs root";
    }
    char pattern[] = "/tmp/zarn_bus_netns_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string log = dir + "/helper.log";
    {
        Helper helper(log, true);
        if (!helper.started()) {
            GTEST_SKIP() << "network namespaces are not available here";
        }

        // The sockets of this test are made inside the helper's namespace by a thread that
        // enters it; they stay there when used from this thread.
        std::unique_ptr<BusListener> listener;
        std::unique_ptr<RawSender> foreign;
        std::unique_ptr<RawSender> local;
        bool entered = false;
        std::thread([&] {
            const std::string ns = "/proc/" + std::to_string(helper.process()) + "/ns/net";
            const int fd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
            entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
            if (fd >= 0) {
                close(fd);
            }
            if (entered) {
                listener.reset(new BusListener);
                foreign.reset(new RawSender(Helper::kForeignAddress));
                local.reset(new RawSender);
            }
        }).join();
        ASSERT_TRUE(entered);

        // The same request from the foreign address, then a heartbeat from 127.0.0.1.
        const std::string marker = "from-" + own_pid();
        foreign->to_group(encoded({"*", helper.pid(), marker, own_pid(), "_HELP", ""}));
        local->to_group(encoded({"*", helper.pid(), marker, own_pid(), "_HEARTBEAT", ""}));

        bool request_seen = false;
        std::vector<std::string> answers;
        Packet p;
        while (listener->next(
            [&](const Packet& q) {
                return q.src_app == marker ||
                       (q.dest_pid == own_pid() && q.src_pid == helper.pid());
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
    }
    const std::string text = zarn_test::read_file(log);
    EXPECT_NE(text.find("PO: Bad packet from 10.9.9.1:"), std::string::npos) << text;
    EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
