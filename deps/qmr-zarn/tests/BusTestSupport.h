#pragma once

// Test helpers for the host-local bus: a listener that sees every datagram on the bus in the
// order it arrives (so that "no answer came before this one" can be checked), a raw sender for
// datagrams the post office would never write, and the helper process the bus tests talk to.
//
// The bus is shared by every process of the machine, tests of other programs included: checks
// pick their packets by subject and sender and never count what other processes send.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "zarn/zarn_PostOffice.h"
#include "zarn/zarn_networking.h"

extern char** environ;

namespace bus_test {

using Packet = zarn::PostOffice::Packet;

// Generous bound for one answer on the loopback bus.
constexpr int kAnswerWaitMs = 10000;

inline std::string own_pid() {
    return std::to_string(getpid());
}

class BusListener {
public:
    BusListener() {
        using zarn::PostOffice;
        if (zarn::sys_udp_open(&socket_, PostOffice::PORT, true, PostOffice::GROUP) != 0 ||
            zarn::sys_mcast_set_all(socket_, false) != 0 ||
            zarn::sys_mcast_join(socket_, PostOffice::GROUP, PostOffice::INTERFACE) != 0) {
            ADD_FAILURE() << "cannot listen on the bus";
        }
        // It sees every datagram of the host's bus, the bursts of parallel tests included: room
        // for them, so that the answers it waits for are not the ones dropped (the forced size
        // needs root, which the bus tests have; the plain one is the fallback).
        const int room = 8 << 20;
        if (setsockopt(static_cast<int>(socket_), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) !=
            0) {
            setsockopt(static_cast<int>(socket_), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        }
    }
    ~BusListener() { zarn::sys_close(socket_); }
    BusListener(const BusListener&) = delete;
    BusListener& operator=(const BusListener&) = delete;

    // The next well-formed packet for which match is true, waiting at most wait_ms in all;
    // false when none came. Packets that do not match are passed over.
    bool next(const std::function<bool(const Packet&)>& match, Packet* out,
              int wait_ms = kAnswerWaitMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        std::vector<char> buffer(65536);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            int revents = 0;
            zarn::sys_poll1(socket_, zarn::SYS_POLL_READ, &revents, static_cast<int>(left.count()));
            if (revents == 0) {
                continue;
            }
            int size = 0;
            if (zarn::sys_recvfrom(socket_, buffer.data(), static_cast<int>(buffer.size()), &size,
                                   nullptr, nullptr) != 0) {
                continue;
            }
            Packet packet;
            if (size > zarn::PostOffice::MAX_DATAGRAM ||
                zarn::PostOffice::decode(packet, reinterpret_cast<unsigned char*>(buffer.data()),
                                         size) != 0) {
                continue;
            }
            if (match(packet)) {
                *out = packet;
                return true;
            }
        }
    }

    // Every packet addressed to this process (by its id) whose subject begins with prefix, up to
    // and including the first one with subject `last`.
    std::vector<Packet> until(const std::string& prefix, const std::string& last) {
        std::vector<Packet> seen;
        Packet p;
        const std::string pid = own_pid();
        while (next(
            [&](const Packet& q) {
                return q.dest_pid == pid && q.subject.compare(0, prefix.size(), prefix) == 0;
            },
            &p)) {
            seen.push_back(p);
            if (p.subject == last) {
                return seen;
            }
        }
        ADD_FAILURE() << "no " << last << " arrived";
        return seen;
    }

    // Posts a _HEARTBEAT to the process `pid` and returns every packet for this process whose
    // subject begins with "%REPLY.", up to and including an acknowledgement of it: by then that
    // process has read whatever reached the bus before the heartbeat. The bus is UDP and shared
    // by every process of the host, so a burst from another test can overflow a socket's buffer
    // and lose a datagram: a heartbeat left unanswered for a while is posted again.
    std::vector<Packet> until_heartbeat(const std::string& pid) {
        constexpr int kTries = 6;
        const std::string prefix = "%REPLY.";
        const std::string own = own_pid();
        std::vector<Packet> seen;
        for (int attempt = 0; attempt < kTries; ++attempt) {
            if (zarn::PostOffice::post(pid + ":*", "_HEARTBEAT", "") != 0) {
                ADD_FAILURE() << "cannot post a heartbeat";
                return seen;
            }
            Packet p;
            while (next(
                [&](const Packet& q) {
                    return q.dest_pid == own && q.subject.compare(0, prefix.size(), prefix) == 0;
                },
                &p, kAnswerWaitMs / kTries)) {
                seen.push_back(p);
                if (p.subject == "%REPLY.ACK._HEARTBEAT") {
                    return seen;
                }
            }
        }
        ADD_FAILURE() << "no %REPLY.ACK._HEARTBEAT arrived";
        return seen;
    }

private:
    zarn::sys_socket_t socket_ = zarn::SYS_INVALID_SOCKET;
};

// Sends raw datagrams to the bus as any local process could, from source (127.0.0.1 unless
// given).
class RawSender {
public:
    explicit RawSender(uint32_t source = zarn::PostOffice::INTERFACE) {
        if (zarn::sys_udp_open(&socket_, 0, false, source) != 0 ||
            zarn::sys_mcast_set_ttl(socket_, 0) != 0 ||
            zarn::sys_mcast_set_if(socket_, source) != 0) {
            ADD_FAILURE() << "cannot send on the bus";
        }
    }
    ~RawSender() { zarn::sys_close(socket_); }
    RawSender(const RawSender&) = delete;
    RawSender& operator=(const RawSender&) = delete;

    void to_group(const std::string& bytes) { to(zarn::PostOffice::GROUP, bytes); }
    void to(uint32_t ip, const std::string& bytes) {
        int sent = 0;
        EXPECT_EQ(zarn::sys_sendto(socket_, bytes.data(), static_cast<int>(bytes.size()), &sent, ip,
                                   zarn::PostOffice::PORT),
                  0);
    }

private:
    zarn::sys_socket_t socket_ = zarn::SYS_INVALID_SOCKET;
};

// The bytes of one field: 16-bit big-endian length, then the text.
inline std::string field(const std::string& text) {
    std::string out;
    out += static_cast<char>((text.size() >> 8) & 0xff);
    out += static_cast<char>(text.size() & 0xff);
    return out + text;
}

inline std::string datagram(const std::vector<std::string>& fields) {
    std::string out;
    for (const std::string& f : fields) {
        out += field(f);
    }
    return out;
}

// The helper process: it opens its log (synchronous writes) and subscribes, besides the
// logger's "LOGGER.*", three patterns of its own:
//   ECHO.*    logs "echo info/warn/debug <data>" (the debug line filtered by the key <data>) and
//             acknowledges with the data;
//   PING.*    only acknowledges with the data;
//   NOREPLY.* subscribed without the reply flag, does nothing.
// It prints its process id and runs until its standard input closes.
//
// With in_namespace it runs in a network namespace of its own, whose loopback interface also
// carries kForeignAddress (this needs root); started() is then false where that is not allowed.
// With bus_commands its logger obeys commands from the bus (LOGGER_BUS_COMMANDS=1); without, it
// refuses them, as a process does unless its application allows them.
class Helper {
public:
    static constexpr uint32_t kForeignAddress = 0x0a090901;  // 10.9.9.1

    explicit Helper(const std::string& log_file, bool in_namespace = false,
                    bool bus_commands = false) {
        // Its environment: this one, with synchronous logging and the bus allowed. Everything is
        // prepared before the fork: the child only makes system calls.
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            if (entry.compare(0, 13, "LOGGER_ASYNC=") != 0 &&
                entry.compare(0, 21, "LOGGER_NO_POSTOFFICE=") != 0 &&
                entry.compare(0, 20, "LOGGER_BUS_COMMANDS=") != 0) {
                env_.push_back(entry);
            }
        }
        env_.push_back("LOGGER_ASYNC=false");
        if (bus_commands) {
            env_.push_back("LOGGER_BUS_COMMANDS=1");
        }
        std::vector<char*> envp;
        for (std::string& e : env_) {
            envp.push_back(&e[0]);
        }
        envp.push_back(nullptr);
        std::string program = BUS_HELPER;
        std::string file = log_file;
        char* argv[] = {&program[0], &file[0], nullptr};

        int to_child[2];
        int from_child[2];
        if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(to_child[0], 0);
            dup2(from_child[1], 1);
            if (in_namespace && !enter_namespace()) {
                _exit(kNoNamespace);
            }
            execve(argv[0], argv, envp.data());
            _exit(127);
        }
        close(to_child[0]);
        close(from_child[1]);
        stdin_ = to_child[1];
        stdout_ = fdopen(from_child[0], "r");
        char line[64] = {0};
        if (pid_ < 0 || stdout_ == nullptr || std::fgets(line, sizeof line, stdout_) == nullptr) {
            stop();
            if (!(in_namespace && WIFEXITED(status_) && WEXITSTATUS(status_) == kNoNamespace)) {
                ADD_FAILURE() << "the helper did not start";
            }
            return;
        }
        helper_pid_ = std::string(line, std::strcspn(line, "\n"));
    }
    ~Helper() { stop(); }
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    bool started() const { return !helper_pid_.empty(); }
    // The helper's process id as text ("" when it did not start).
    const std::string& pid() const { return helper_pid_; }
    pid_t process() const { return pid_; }

private:
    static constexpr int kNoNamespace = 77;

    // In the child, between fork and exec: system calls only.
    static bool enter_namespace() {
        if (unshare(CLONE_NEWNET) != 0) {
            return false;
        }
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0) {
            return false;
        }
        ifreq ifr;
        std::memset(&ifr, 0, sizeof ifr);
        std::memcpy(ifr.ifr_name, "lo", 3);
        bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
        // A second address on the loopback interface, from outside 127.0.0.0/8.
        std::memset(&ifr, 0, sizeof ifr);
        std::memcpy(ifr.ifr_name, "lo:9", 5);
        sockaddr_in* addr = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
        addr->sin_family = AF_INET;
        addr->sin_addr.s_addr = htonl(kForeignAddress);
        ok = ok && ioctl(fd, SIOCSIFADDR, &ifr) == 0;
        addr->sin_addr.s_addr = htonl(0xffffffff);
        ok = ok && ioctl(fd, SIOCSIFNETMASK, &ifr) == 0;
        close(fd);
        return ok;
    }

    void stop() {
        if (stdin_ >= 0) {
            close(stdin_);
            stdin_ = -1;
        }
        if (pid_ > 0) {
            waitpid(pid_, &status_, 0);
            pid_ = -1;
        }
        if (stdout_ != nullptr) {
            std::fclose(stdout_);
            stdout_ = nullptr;
        }
    }

    std::vector<std::string> env_;
    pid_t pid_ = -1;
    int status_ = 0;
    int stdin_ = -1;
    FILE* stdout_ = nullptr;
    std::string helper_pid_;
};

// A sender of another user: a child process that joins the network namespace of process
// `ns_of`, takes user and group id `id` (root only), opens a socket of its own in the given form
// and sends each datagram to the bus. With keep_open it keeps its socket until this object goes,
// so that a receiver can still look the sender up while it answers; otherwise it closes the
// socket and ends as soon as the datagrams are sent. sent() is false when the child could not
// do so.
class OtherUserSender {
public:
    static constexpr uid_t kNobody = 65534;

    // Where the sender's socket is bound.
    enum class Form {
        kOwnPort,              // a port of the system's choosing
        kLoopbackOnBusPort,    // 127.0.0.1 at the bus's port
        kAnyOnBusPortReused,   // 0.0.0.0 at the bus's port, with SO_REUSEADDR
        kMappedIpv6OnBusPort,  // an IPv6 socket at ::ffff:127.0.0.1 and the bus's port
    };

    OtherUserSender(pid_t ns_of, uid_t id, const std::vector<std::string>& datagrams,
                    Form form = Form::kOwnPort, bool keep_open = true) {
        // Everything is prepared before the fork: the child only makes system calls.
        const std::string ns = "/proc/" + std::to_string(ns_of) + "/ns/net";
        const int ns_fd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
        int report[2];
        int hold[2];
        if (ns_fd < 0 || pipe2(report, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "cannot prepare the other user's sender";
            return;
        }
        const uint16_t bus_port = htons(zarn::PostOffice::PORT);
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = bus_port;
        group.sin_addr.s_addr = htonl(zarn::PostOffice::GROUP);
        sockaddr_in6 group6{};
        group6.sin6_family = AF_INET6;
        group6.sin6_port = bus_port;
        inet_pton(AF_INET6, "::ffff:224.0.76.30", &group6.sin6_addr);
        in_addr loopback{};
        loopback.s_addr = htonl(zarn::PostOffice::INTERFACE);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = form == Form::kOwnPort ? 0 : bus_port;
        local.sin_addr.s_addr =
            htonl(form == Form::kAnyOnBusPortReused ? INADDR_ANY : zarn::PostOffice::INTERFACE);
        sockaddr_in6 local6{};
        local6.sin6_family = AF_INET6;
        local6.sin6_port = bus_port;
        inet_pton(AF_INET6, "::ffff:127.0.0.1", &local6.sin6_addr);
        const bool v6 = form == Form::kMappedIpv6OnBusPort;
        const sockaddr* to = v6 ? reinterpret_cast<const sockaddr*>(&group6)
                                : reinterpret_cast<const sockaddr*>(&group);
        const socklen_t to_size = v6 ? sizeof group6 : sizeof group;
        const sockaddr* from = v6 ? reinterpret_cast<const sockaddr*>(&local6)
                                  : reinterpret_cast<const sockaddr*>(&local);
        const socklen_t from_size = v6 ? sizeof local6 : sizeof local;
        pid_ = fork();
        if (pid_ == 0) {
            close(report[0]);
            close(hold[1]);
            const gid_t gid = static_cast<gid_t>(id);
            unsigned char ttl = 0;
            int on = 1;
            int off = 0;
            int s = -1;
            bool ok = setns(ns_fd, CLONE_NEWNET) == 0 && setgroups(0, nullptr) == 0 &&
                      setresgid(gid, gid, gid) == 0 && setresuid(id, id, id) == 0 &&
                      (s = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) >= 0 &&
                      (!v6 || setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0) &&
                      (form != Form::kAnyOnBusPortReused ||
                       setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0) &&
                      bind(s, from, from_size) == 0 &&
                      setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0 &&
                      setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback) == 0;
            for (const std::string& d : datagrams) {
                ok = ok && sendto(s, d.data(), d.size(), 0, to, to_size) ==
                               static_cast<ssize_t>(d.size());
            }
            if (!keep_open && s >= 0) {
                close(s);
            }
            const char result = ok ? 'y' : 'n';
            if (write(report[1], &result, 1) != 1) {
                _exit(1);
            }
            char c = 0;
            while (keep_open && read(hold[0], &c, 1) > 0) {
            }
            _exit(0);
        }
        close(ns_fd);
        close(report[1]);
        close(hold[0]);
        hold_ = hold[1];
        char result = 0;
        sent_ = pid_ > 0 && read(report[0], &result, 1) == 1 && result == 'y';
        close(report[0]);
    }
    ~OtherUserSender() {
        if (hold_ >= 0) {
            close(hold_);
        }
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    OtherUserSender(const OtherUserSender&) = delete;
    OtherUserSender& operator=(const OtherUserSender&) = delete;

    bool sent() const { return sent_; }

private:
    pid_t pid_ = -1;
    int hold_ = -1;
    bool sent_ = false;
};

}  // namespace bus_test
