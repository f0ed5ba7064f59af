// The socket helpers: TCP client and server, UDP, polling, the loopback pipe.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SignalStorm.h"
#include "socket_pipe.h"
#include "zarn/zarn_Log.h"
#include "zarn/zarn_networking.h"
#include "zarn/zarn_socket_errors.h"

using zarn::SYS_INVALID_SOCKET;
using zarn::sys_socket_t;

namespace {

constexpr uint32_t kLoopback = 0x7f000001;

int fd_of(sys_socket_t s) {
    return static_cast<int>(s);
}

// Asks the system which port the socket got, so a test can bind to port 0 and still know where to
// connect. The address starts zeroed, so a failed query gives 0 and not a random port.
uint16_t local_port(sys_socket_t s) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(fd_of(s), reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

// The fields keep network byte order. Ports from two such calls may be compared directly, but a
// comparison with kLoopback goes through htonl.
sockaddr_in local_address(sys_socket_t s) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(fd_of(s), reinterpret_cast<sockaddr*>(&addr), &len);
    return addr;
}

// Needs a connected socket; without a peer the call fails and the zeroed address comes back.
sockaddr_in peer_address(sys_socket_t s) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getpeername(fd_of(s), reinterpret_cast<sockaddr*>(&addr), &len);
    return addr;
}

bool is_nonblocking(sys_socket_t s) {
    return (fcntl(fd_of(s), F_GETFL) & O_NONBLOCK) != 0;
}

// The value stays -1 when the query fails, so a check for 0, 1 or a minimum size then fails
// instead of passing by chance.
int int_option(sys_socket_t s, int level, int name) {
    int value = -1;
    socklen_t len = sizeof value;
    getsockopt(fd_of(s), level, name, &value, &len);
    return value;
}

// Log lines written while a LogCapture lives.
std::mutex g_lines_mutex;
// Each access holds g_lines_mutex, so the sink may run on another thread than the test that reads
// the lines.
std::vector<std::string> g_lines;

// Each text becomes a string of its own in g_lines, so the lines outlast the records handed in.
void capture_sink(const zarn::LogRecord* records, size_t count) {
    std::lock_guard<std::mutex> lock(g_lines_mutex);
    for (size_t i = 0; i < count; ++i) {
        g_lines.push_back(records[i].text);
    }
}

// Swaps the process-wide log sink for capture_sink and puts the earlier one back at the end of the
// scope. All instances share g_lines, so a second one alive at the same time would clear the lines
// of the first.
class LogCapture {
public:
    // The initializer installs the sink before the body clears the list, so lines left over from
    // an earlier capture are gone when the test goes on.
    LogCapture() : previous_(zarn::Logger::set_sink(capture_sink)) {
        std::lock_guard<std::mutex> lock(g_lines_mutex);
        g_lines.clear();
    }
    ~LogCapture() { zarn::Logger::set_sink(previous_); }
    // Returns a copy made under the lock, so the caller can walk through it while further lines
    // are being added.
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(g_lines_mutex);
        return g_lines;
    }

private:
    zarn::Logger::Sink previous_;
};

// A listening socket on 127.0.0.1 with a port chosen by the system.
class Listener {
public:
    // A constructor cannot use the ASSERT macros, which return from the function, so the result is
    // kept and tests check rc() themselves.
    Listener() { rc_ = zarn::sys_tcp_server_open(&s_, 0, true, kLoopback, 0, 0); }
    // Also runs after a failed open, when s_ may be SYS_INVALID_SOCKET, so sys_close has to accept
    // that value.
    ~Listener() { zarn::sys_close(s_); }
    int rc() const { return rc_; }
    sys_socket_t socket() const { return s_; }
    uint16_t port() const { return local_port(s_); }

private:
    sys_socket_t s_ = SYS_INVALID_SOCKET;
    int rc_ = -1;
};

// A connected TCP pair made with the client and server helpers.
struct Connection {
    // Destroyed after the destructor body has run, so both ends are closed before the listener is.
    Listener listener;
    sys_socket_t client = SYS_INVALID_SOCKET;
    sys_socket_t server = SYS_INVALID_SOCKET;
    // One thread is enough: the system completes the handshake and queues the connection, so the
    // connect returns before the accept is called. Failures are only recorded here, because a
    // constructor cannot stop the test.
    explicit Connection(int timeout_ms = 1000) {
        EXPECT_EQ(listener.rc(), 0);
        EXPECT_EQ(zarn::sys_tcp_connect(&client, kLoopback, listener.port(), timeout_ms, 0, 0), 0);
        EXPECT_EQ(zarn::sys_tcp_accept(listener.socket(), &server, nullptr, nullptr), 0);
    }
    // A test that closes an end early must set that member to SYS_INVALID_SOCKET. Otherwise the
    // same number is closed twice, and by then it may belong to another socket.
    ~Connection() {
        zarn::sys_close(client);
        zarn::sys_close(server);
    }
};

}  // namespace

TEST(IpPort, PrintsDottedAddressAndPortWhenNotZero) {
    struct Case {
        uint32_t ip;
        uint16_t port;
        const char* text;
    };
    // The highest byte is printed first: 0xe0004c1e is e0, 00, 4c, 1e and so 224.0.76.30. Port 0
    // drops the colon and the number, while address 0 is still printed in full.
    const Case cases[] = {
        {0x7f000001, 0, "127.0.0.1"},
        {0x7f000001, 8080, "127.0.0.1:8080"},
        {0xe0004c1e, 30256, "224.0.76.30:30256"},
        {0, 0, "0.0.0.0"},
        {0xffffffff, 65535, "255.255.255.255:65535"},
    };
    for (const Case& c : cases) {
        std::ostringstream os;
        os << zarn::IpPort{c.ip, c.port};
        EXPECT_EQ(os.str(), c.text);
    }
}

TEST(TcpClientServer, ConnectAcceptAndExchangeBytes) {
    // A time-out of 0 blocks like -1 here; it does not mean an attempt that gives up at once.
    for (int timeout_ms : {1000, 0, -1}) {  // bounded connect, then blocking ones
        SCOPED_TRACE(timeout_ms);
        Listener listener;
        ASSERT_EQ(listener.rc(), 0);
        EXPECT_EQ(local_address(listener.socket()).sin_addr.s_addr, htonl(kLoopback));

        sys_socket_t client = SYS_INVALID_SOCKET;
        ASSERT_EQ(zarn::sys_tcp_connect(&client, kLoopback, listener.port(), timeout_ms, 0, 0), 0);
        EXPECT_FALSE(is_nonblocking(client)) << "blocking again after the connect";
        EXPECT_EQ(int_option(client, IPPROTO_TCP, TCP_NODELAY), 1);

        sys_socket_t server = SYS_INVALID_SOCKET;
        uint32_t peer_ip = 0;
        uint16_t peer_port = 0;
        // The peer's address and port come back in host byte order, so they compare directly with
        // kLoopback and local_port().
        ASSERT_EQ(zarn::sys_tcp_accept(listener.socket(), &server, &peer_ip, &peer_port), 0);
        EXPECT_EQ(peer_ip, kLoopback);
        EXPECT_EQ(peer_port, local_port(client));
        EXPECT_EQ(int_option(server, IPPROTO_TCP, TCP_NODELAY), 1);

        int sent = 0;
        ASSERT_EQ(zarn::sys_send(client, "hello", 5, &sent), 0);
        EXPECT_EQ(sent, 5);
        char buf[16] = {};
        int received = 0;
        ASSERT_EQ(zarn::sys_recv(server, buf, sizeof buf, &received), 0);
        EXPECT_EQ(std::string(buf, received), "hello");
        ASSERT_EQ(zarn::sys_send(server, "ok", 2, &sent), 0);
        ASSERT_EQ(zarn::sys_recv(client, buf, sizeof buf, &received), 0);
        EXPECT_EQ(std::string(buf, received), "ok");
        zarn::sys_close(client);
        zarn::sys_close(server);
    }
}

TEST(TcpClientServer, BufferSizesAreApplied) {
    Listener listener;
    sys_socket_t client = SYS_INVALID_SOCKET;
    // The last two arguments are the send size and then the receive size. They differ here, so
    // swapping them would fail the receive check unless the system's own rounding made up for it.
    ASSERT_EQ(zarn::sys_tcp_connect(&client, kLoopback, listener.port(), 1000, 65536, 131072), 0);
    // The system may round up (Linux doubles the value) but never gives less.
    EXPECT_GE(int_option(client, SOL_SOCKET, SO_SNDBUF), 65536);
    EXPECT_GE(int_option(client, SOL_SOCKET, SO_RCVBUF), 131072);
    zarn::sys_close(client);
}

TEST(TcpClientServer, ConnectToAPortWithoutListenerIsRefused) {
    // A bound socket that does not listen keeps the port taken and refuses connections.
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    // sin_port stays 0, so the system picks a free port and the test cannot collide with a service
    // on the host.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(kLoopback);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const uint16_t port = local_port(static_cast<sys_socket_t>(holder));

    // Both the bounded and the blocking connect must hand back the system's own errno.
    for (int timeout_ms : {1000, -1}) {
        // Starts as a number that is neither valid nor SYS_INVALID_SOCKET, to prove that a failed
        // connect overwrites the output.
        sys_socket_t out = 12345;
        EXPECT_EQ(zarn::sys_tcp_connect(&out, kLoopback, port, timeout_ms, 0, 0), ECONNREFUSED);
        EXPECT_EQ(out, SYS_INVALID_SOCKET);
    }
    close(holder);
}

TEST(TcpClientServer, ConnectThatDoesNotCompleteTimesOut) {
    // A listener whose accept queue is full drops further connection requests.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(kLoopback);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 0), 0);
    const uint16_t port = local_port(static_cast<sys_socket_t>(fd));

    std::vector<sys_socket_t> clients;
    int rc = 0;
    // How many connections fit into the queue is up to the system, so the loop connects until one
    // fails. If all eight succeeded, rc would stay 0 and the check after the loop would report it.
    for (int i = 0; i < 8 && rc == 0; ++i) {
        sys_socket_t c = SYS_INVALID_SOCKET;
        // The 200 ms bound is what ends the attempt: a dropped request gets no answer, so no
        // refusal arrives either.
        rc = zarn::sys_tcp_connect(&c, kLoopback, port, 200, 0, 0);
        if (rc == 0) {
            clients.push_back(c);
        } else {
            EXPECT_EQ(c, SYS_INVALID_SOCKET);
        }
    }
    EXPECT_EQ(rc, zarn::kErrTimedOut);
    for (sys_socket_t c : clients) {
        zarn::sys_close(c);
    }
    close(fd);
}

TEST(TcpClientServer, ServerOpenFailuresCloseAndLog) {
    Listener taken;
    ASSERT_EQ(taken.rc(), 0);
    // Starts only after the first listener is open, so that the single line expected below can
    // come only from the failing open.
    LogCapture log;
    sys_socket_t out = 777;
    // Without reuse a port in use cannot be bound again.
    EXPECT_EQ(zarn::sys_tcp_server_open(&out, taken.port(), false, kLoopback, 0, 0), EADDRINUSE);
    EXPECT_EQ(out, SYS_INVALID_SOCKET);
    const std::string expected =
        "sys_tcp_server_open bind(127.0.0.1:" + std::to_string(taken.port()) +
        ") errno:" + std::to_string(EADDRINUSE);
    // Exactly one line is wanted: the failure is logged once, with the address, the port and the
    // errno.
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], expected);
}

TEST(TcpClientServer, ReceiveFromAClosedPeerAndEmptyReads) {
    Connection conn;
    char buf[8];
    int received = -1;
    // A read of zero bytes returns at once with success, even though nothing has been sent and the
    // socket is blocking.
    EXPECT_EQ(zarn::sys_recv(conn.server, buf, 0, &received), 0);
    EXPECT_EQ(received, 0);

    zarn::sys_close(conn.client);
    conn.client = SYS_INVALID_SOCKET;
    received = -1;
    // The end of the stream is reported as kErrNotConnected with a count of 0. This lets a caller
    // tell it from an empty read, which also counts 0 but succeeds.
    EXPECT_EQ(zarn::sys_recv(conn.server, buf, sizeof buf, &received), zarn::kErrNotConnected);
    EXPECT_EQ(received, 0);
    received = -1;
    // The zero length decides before the state of the connection does: the peer is gone, yet the
    // empty read still succeeds.
    EXPECT_EQ(zarn::sys_recv(conn.server, buf, 0, &received), 0);
    EXPECT_EQ(received, 0);
}

TEST(TcpClientServer, SendToAGonePeerReportsAnErrorInsteadOfKillingTheProcess) {
    Connection conn;
    zarn::sys_close(conn.client);
    conn.client = SYS_INVALID_SOCKET;
    // The first send may still be taken by the system; the peer's reset then
    // makes a later one fail. No SIGPIPE may end the test process meanwhile.
    int rc = 0;
    // Ends at the first error. With 5 ms between sends the reset has about a quarter of a second
    // to arrive before the loop gives up.
    for (int i = 0; i < 50 && rc == 0; ++i) {
        int sent = 0;
        rc = zarn::sys_send(conn.server, "x", 1, &sent);
        if (rc != 0) {
            EXPECT_EQ(sent, 0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Which of the two errors comes is up to the system, so both are accepted. If no send failed,
    // rc is 0 and the check fails.
    EXPECT_TRUE(rc == EPIPE || rc == ECONNRESET) << rc;
}

TEST(TcpClientServer, NonBlockingReceiveWouldBlock) {
    Connection conn;
    ASSERT_EQ(zarn::sys_so_set_blocking(conn.server, false), 0);
    EXPECT_TRUE(is_nonblocking(conn.server));
    char buf[4];
    // The -1 shows that the count is written on failure too: it must be 0 after a receive that
    // would block.
    int received = -1;
    EXPECT_EQ(zarn::sys_recv(conn.server, buf, sizeof buf, &received), zarn::kErrWouldBlock);
    EXPECT_EQ(received, 0);
    ASSERT_EQ(zarn::sys_so_set_blocking(conn.server, true), 0);
    EXPECT_FALSE(is_nonblocking(conn.server));
}

TEST(TcpClientServer, BadArgumentsAreRefusedWithoutTouchingMemory) {
    int count = 0;
    EXPECT_EQ(zarn::sys_recv(0, nullptr, 10, &count), zarn::kErrInvalidArgument);
    EXPECT_EQ(zarn::sys_send(0, nullptr, 10, &count), zarn::kErrInvalidArgument);
    char buf[4];
    EXPECT_EQ(zarn::sys_recvfrom(0, buf, -1, &count, nullptr, nullptr), zarn::kErrInvalidArgument);
    EXPECT_EQ(zarn::sys_sendto(0, buf, -1, &count, kLoopback, 1), zarn::kErrInvalidArgument);
    EXPECT_EQ(zarn::sys_tcp_connect(nullptr, kLoopback, 1, 0, 0, 0), zarn::kErrInvalidArgument);
    EXPECT_EQ(zarn::sys_tcp_pipe_open(nullptr, nullptr, true), zarn::kErrInvalidArgument);
    // Operations on no socket fail with the system's error, they do not crash.
    EXPECT_EQ(zarn::sys_recv(SYS_INVALID_SOCKET, buf, sizeof buf, &count), EBADF);
    // Closing no socket must simply return, since the destructors of Listener and Connection
    // depend on it.
    zarn::sys_close(SYS_INVALID_SOCKET);
}

TEST(Poll, NothingToWaitOn) {
    struct Case {
        int timeout_ms;
        int rc;
    };
    // No entries, or only entries that ask for nothing, give the same results: kErrWouldBlock for
    // a wait without limit, and kErrInvalidArgument for a bounded one, 0 included.
    for (const Case& c : {Case{-1, zarn::kErrWouldBlock}, Case{0, zarn::kErrInvalidArgument},
                          Case{20, zarn::kErrInvalidArgument}}) {
        SCOPED_TRACE(c.timeout_ms);
        int ready = 99;
        EXPECT_EQ(zarn::sys_poll(nullptr, 0, &ready, c.timeout_ms), c.rc);
        EXPECT_EQ(ready, 0);
        // No events are asked for and revents holds a stale 7. The call must clear revents and the
        // ready count although it returns an error.
        zarn::sys_pollfd idle{0, 0, 7};
        ready = 99;
        EXPECT_EQ(zarn::sys_poll(&idle, 1, &ready, c.timeout_ms), c.rc);
        EXPECT_EQ(ready, 0);
        EXPECT_EQ(idle.revents, 0);
    }
}

TEST(Poll, ReportsReadableAndWritablePerEntry) {
    Connection conn;
    int sent = 0;
    ASSERT_EQ(zarn::sys_send(conn.client, "a", 1, &sent), 0);
    // The same socket may appear in several entries. Each entry is answered only for the events it
    // asks for, so the server's three entries get three different results.
    zarn::sys_pollfd entries[] = {
        {conn.server, zarn::SYS_POLL_READ, 0},                         // data waiting
        {conn.client, zarn::SYS_POLL_READ, 0},                         // nothing to read
        {conn.client, zarn::SYS_POLL_WRITE, 0},                        // room to write
        {conn.server, zarn::SYS_POLL_READ | zarn::SYS_POLL_WRITE, 0},  // both
        {conn.server, 0, 0},                                           // asks nothing
    };
    int ready = 0;
    ASSERT_EQ(zarn::sys_poll(entries, 5, &ready, 1000), 0);
    EXPECT_EQ(entries[0].revents, zarn::SYS_POLL_READ);
    EXPECT_EQ(entries[1].revents, 0);
    EXPECT_EQ(entries[2].revents, zarn::SYS_POLL_WRITE);
    EXPECT_EQ(entries[3].revents, zarn::SYS_POLL_READ | zarn::SYS_POLL_WRITE);
    EXPECT_EQ(entries[4].revents, 0);
    // The count is of conditions, not entries: one for entry 0, one for entry 2 and two for entry
    // 3 make 4, although only three entries are ready.
    EXPECT_EQ(ready, 4);

    // A time-out of 0 looks once and returns. Finding nothing is a success with a count of 0, and
    // the stale 5 in revents is cleared.
    zarn::sys_pollfd quiet{conn.client, zarn::SYS_POLL_READ, 5};
    ASSERT_EQ(zarn::sys_poll(&quiet, 1, &ready, 0), 0);
    EXPECT_EQ(ready, 0);
    EXPECT_EQ(quiet.revents, 0);
}

TEST(Poll, ExceptionalConditionReportsTheWholeEvents) {
    Connection conn;
    ASSERT_EQ(send(fd_of(conn.client), "!", 1, MSG_OOB), 1);  // urgent data
    zarn::sys_pollfd entry{conn.server, zarn::SYS_POLL_ERROR | zarn::SYS_POLL_WRITE, 0};
    int ready = 0;
    ASSERT_EQ(zarn::sys_poll(&entry, 1, &ready, 1000), 0);
    // Urgent data raises the exceptional condition, and the entry then gets back all the events it
    // asked for. Only a lower bound is set for the count.
    EXPECT_EQ(entry.revents, zarn::SYS_POLL_ERROR | zarn::SYS_POLL_WRITE);
    EXPECT_GE(ready, 1);
}

TEST(Poll, ClosedSocketFailsTheWait) {
    Connection conn;
    // Duplicating and closing gives a number that was valid a moment ago and is closed now, while
    // the client itself stays open. Nothing may open a descriptor before the poll, or the number
    // would be in use again.
    const int fd = dup(fd_of(conn.client));
    close(fd);
    zarn::sys_pollfd entries[] = {{conn.client, zarn::SYS_POLL_WRITE, 0},
                                  {static_cast<sys_socket_t>(fd), zarn::SYS_POLL_READ, 0}};
    int ready = 5;
    // One bad entry fails the whole call. Entry 0 has room to write, but its revents stay 0 and
    // nothing is counted as ready.
    EXPECT_EQ(zarn::sys_poll(entries, 2, &ready, 100), EBADF);
    EXPECT_EQ(ready, 0);
    EXPECT_EQ(entries[0].revents, 0);
    zarn::sys_pollfd none{SYS_INVALID_SOCKET, zarn::SYS_POLL_READ, 0};
    EXPECT_EQ(zarn::sys_poll(&none, 1, &ready, 100), EBADF);
}

// poll(2) has no set-size or descriptor-number limit: every entry is watched.
TEST(Poll, WatchesManySocketsAndHighDescriptors) {
    // Held by pointer because a growing vector would otherwise copy each Connection, and the
    // destroyed copies would close sockets still in use.
    std::vector<std::unique_ptr<Connection>> conns;
    for (int i = 0; i < 70; ++i) {
        conns.push_back(std::make_unique<Connection>());
    }
    int sent = 0;
    // Only the last connection gets data, so a poll that left out the end of the list would miss
    // it.
    ASSERT_EQ(zarn::sys_send(conns.back()->client, "z", 1, &sent), 0);

    // A descriptor above 1024 (beyond what select could watch), where the limit allows one.
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    // Raises the soft limit only where the hard limit allows it. Descriptor numbers stay below the
    // limit, so 1601 leaves room for a number from 1500 up. The new limit holds for the rest of
    // the process.
    if (lim.rlim_cur <= 1600 && (lim.rlim_max == RLIM_INFINITY || lim.rlim_max > 1600)) {
        lim.rlim_cur = 1601;
        setrlimit(RLIMIT_NOFILE, &lim);
        // Read again so that the next check uses the limit really in force, whether or not the
        // change was accepted.
        getrlimit(RLIMIT_NOFILE, &lim);
    }
    int high = -1;
    if (lim.rlim_cur > 1600) {
        // Gives the lowest free number from 1500 up. It refers to the same socket as the first
        // connection's server end, so the byte sent next makes both numbers readable.
        high = fcntl(fd_of(conns[0]->server), F_DUPFD_CLOEXEC, 1500);
        ASSERT_GE(high, 1500);
        ASSERT_EQ(zarn::sys_send(conns[0]->client, "y", 1, &sent), 0);
    }
    std::vector<zarn::sys_pollfd> entries;
    for (auto& c : conns) {
        entries.push_back({c->server, zarn::SYS_POLL_READ, 0});
    }
    if (high >= 0) {
        entries.push_back({static_cast<sys_socket_t>(high), zarn::SYS_POLL_READ, 0});
    }
    int ready = 0;
    ASSERT_EQ(zarn::sys_poll(entries.data(), static_cast<int>(entries.size()), &ready, 1000), 0);
    EXPECT_EQ(entries[69].revents, zarn::SYS_POLL_READ) << "the 70th socket is watched";
    // Starts at 1 because entry 0 is readable when the high duplicate exists, and stops before 69,
    // the entry with data.
    for (int i = 1; i < 69; ++i) {
        EXPECT_EQ(entries[i].revents, 0);
    }
    if (high >= 0) {
        EXPECT_EQ(entries.back().revents, zarn::SYS_POLL_READ) << "descriptor " << high;
        // Three are ready: entry 0 and its high duplicate, which share the byte "y", and entry 69
        // with "z". Without the duplicate only entry 69 is left.
        EXPECT_EQ(ready, 3);
        close(high);
    } else {
        EXPECT_EQ(ready, 1);
    }
}

TEST(Poll, SingleSocketWaitTimesOutAndSeesData) {
    Connection conn;
    int revents = 9;
    // Running out of time is not an error: the result is 0, and the stale 9 in revents becomes 0.
    EXPECT_EQ(zarn::sys_poll1(conn.server, zarn::SYS_POLL_READ, &revents, 20), 0);
    EXPECT_EQ(revents, 0);
    int sent = 0;
    ASSERT_EQ(zarn::sys_send(conn.client, "q", 1, &sent), 0);
    EXPECT_EQ(zarn::sys_poll1(conn.server, zarn::SYS_POLL_READ, &revents, 1000), 0);
    EXPECT_EQ(revents, zarn::SYS_POLL_READ);
    // Polling does not consume the "q", so the socket is still readable, and with nothing sent
    // from this end it has room to write. Both conditions must be reported together.
    EXPECT_EQ(zarn::sys_poll1_complete(conn.server, zarn::SYS_POLL_READ | zarn::SYS_POLL_WRITE,
                                       &revents, 1000),
              0);
    EXPECT_EQ(revents, zarn::SYS_POLL_READ | zarn::SYS_POLL_WRITE);
}

// Signals that reach a thread while it waits in a socket helper, with the handler installed with
// SA_RESTART and without (poll(2) is interrupted either way): the call goes on as if none had
// come. A wait lasts its whole time-out and ends while the signals still come, however many
// there are; a wait for something ends with it.
class SignalsDuringAWait : public ::testing::TestWithParam<bool> {
protected:
    // Runs `act` on another thread once the storm has interrupted this one a few times.
    void later(std::function<void()> act) {
        // The thread runs beside the test body, so whatever act captures by reference must live
        // until helper_ is joined.
        helper_ = std::thread([this, act = std::move(act)] {
            storm_.wait_received(20);
            act();
        });
    }
    // The helper is joined while the signals still come, because its action first waits for a
    // number of them. Tests that never called later(), or have already joined, skip the join.
    void TearDown() override {
        if (helper_.joinable()) {
            helper_.join();
        }
        storm_.stop();
    }

    // The parameter chooses whether the handler has SA_RESTART. No test starts the storm itself,
    // so signals come from the fixture's construction until stop().
    zarn_test::SignalStorm storm_{GetParam(), zarn_test::SignalStorm::Target::kThread};
    std::thread helper_;
};

TEST_P(SignalsDuringAWait, BoundedPollsLastTheirWholeTimeOut) {
    Connection conn;
    // Makes sure that signals really reach this thread before any time is measured.
    ASSERT_TRUE(storm_.wait_received(3));
    constexpr int kTimeoutMs = 300;
    using Clock = std::chrono::steady_clock;

    Clock::time_point start = Clock::now();
    int revents = 9;
    EXPECT_EQ(zarn::sys_poll1(conn.server, zarn::SYS_POLL_READ, &revents, kTimeoutMs), 0);
    EXPECT_EQ(revents, 0);
    // A wait that ended at its first interruption would return well before 300 ms and fail here.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(kTimeoutMs));

    start = Clock::now();
    zarn::sys_pollfd entries[2] = {{conn.server, zarn::SYS_POLL_READ, 0},
                                   {conn.client, zarn::SYS_POLL_READ, 0}};
    int ready = 9;
    EXPECT_EQ(zarn::sys_poll(entries, 2, &ready, kTimeoutMs), 0);
    EXPECT_EQ(ready, 0);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(kTimeoutMs));
    // A wait that began its full time-out again after each signal would last until the signals
    // stopped. A storm still running shows that the waits ended by their own clock.
    EXPECT_TRUE(storm_.running()) << "the waits went on for as long as the signals came";
}

TEST_P(SignalsDuringAWait, UnboundedPollEndsWithTheData) {
    Connection conn;
    const sys_socket_t client = conn.client;
    later([client] {
        int sent = 0;
        zarn::sys_send(client, "w", 1, &sent);
    });
    int revents = 0;
    EXPECT_EQ(zarn::sys_poll1(conn.server, zarn::SYS_POLL_READ, &revents, -1), 0);
    EXPECT_EQ(revents, zarn::SYS_POLL_READ);
    helper_.join();  // done with the connection before it closes
}

TEST_P(SignalsDuringAWait, BlockingReceiveEndsWithTheData) {
    Connection conn;
    // Checked first because a non-blocking socket would return kErrWouldBlock at once, and nothing
    // would be waiting for the signals to interrupt.
    ASSERT_FALSE(is_nonblocking(conn.server));
    const sys_socket_t client = conn.client;
    later([client] {
        int sent = 0;
        zarn::sys_send(client, "r", 1, &sent);
    });
    char buf[4];
    int received = 0;
    EXPECT_EQ(zarn::sys_recv(conn.server, buf, sizeof buf, &received), 0);
    EXPECT_EQ(std::string(buf, received), "r");
    helper_.join();
}

TEST_P(SignalsDuringAWait, BlockingSendEndsOnceThePeerMakesRoom) {
    Connection conn;
    // The connection's buffers full, then a blocking send that waits for room.
    ASSERT_EQ(zarn::sys_so_set_blocking(conn.client, false), 0);
    const std::string chunk(65536, 'f');
    long long queued = 0;
    int sent = 0;
    // Sends until the first failure, when the buffers have no more room. A send may take only part
    // of a chunk, so the counts returned are added up, not the chunk sizes.
    while (zarn::sys_send(conn.client, chunk.data(), chunk.size(), &sent) == 0) {
        queued += sent;
    }
    // Back to blocking, so that the one-byte send below has to wait for room instead of failing.
    ASSERT_EQ(zarn::sys_so_set_blocking(conn.client, true), 0);
    const sys_socket_t server = conn.server;
    std::atomic<long long> drained{0};
    later([server, queued, &drained] {
        // Everything, the blocking send's byte included, within a guard far above what it takes.
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::vector<char> buf(65536);
        // The target is all that was queued plus the one byte of the blocking send: with 3000000
        // bytes queued the loop ends at 3000001. The guard ends it if bytes go missing.
        while (drained.load() < queued + 1 && std::chrono::steady_clock::now() < guard) {
            int revents = 0;
            int got = 0;
            // Polls for at most 100 ms before each receive. A blocking receive with nothing left
            // to read could hang, and the guard would not be looked at again.
            if (zarn::sys_poll1(server, zarn::SYS_POLL_READ, &revents, 100) == 0 && revents != 0 &&
                zarn::sys_recv(server, buf.data(), buf.size(), &got) == 0) {
                drained += got;
            }
        }
    });
    EXPECT_EQ(zarn::sys_send(conn.client, "!", 1, &sent), 0);
    EXPECT_EQ(sent, 1);
    helper_.join();
    // Read after the join, so the helper's additions are complete. An exact match shows that no
    // byte was lost or sent twice through the interruptions.
    EXPECT_EQ(drained.load(), queued + 1);
}

TEST_P(SignalsDuringAWait, BlockingAcceptEndsWithTheClient) {
    Listener listener;
    const uint16_t port = listener.port();
    // Written by the helper through a reference, so it may be read and closed only after the join.
    sys_socket_t client = SYS_INVALID_SOCKET;
    later([port, &client] { zarn::sys_tcp_connect(&client, kLoopback, port, 1000, 0, 0); });
    sys_socket_t accepted = SYS_INVALID_SOCKET;
    EXPECT_EQ(zarn::sys_tcp_accept(listener.socket(), &accepted, nullptr, nullptr), 0);
    EXPECT_NE(accepted, SYS_INVALID_SOCKET);
    helper_.join();
    zarn::sys_close(accepted);
    zarn::sys_close(client);
}

TEST_P(SignalsDuringAWait, BlockingConnectEndsConnected) {
    // A listener whose accept queue is full drops connection requests until it takes the one
    // queued: the blocking connect waits through the signals until its request is taken.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(kLoopback);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 0), 0);
    const uint16_t port = local_port(static_cast<sys_socket_t>(fd));
    sys_socket_t queued = SYS_INVALID_SOCKET;
    // Takes the place in the queue and is not accepted yet, so the later blocking connect finds
    // the queue full.
    ASSERT_EQ(zarn::sys_tcp_connect(&queued, kLoopback, port, 1000, 0, 0), 0);
    int first = -1;
    // Accepting the queued connection frees its place, and a repeated request of the waiting
    // connect can then get in.
    later([fd, &first] { first = accept(fd, nullptr, nullptr); });
    sys_socket_t client = SYS_INVALID_SOCKET;
    EXPECT_EQ(zarn::sys_tcp_connect(&client, kLoopback, port, -1, 0, 0), 0);
    helper_.join();
    storm_.stop();  // before the test's own system calls
    // The first accept took the queued connection, so this one must be the end that belongs to
    // client.
    const int second = accept(fd, nullptr, nullptr);
    EXPECT_GE(second, 0);
    int sent = 0;
    EXPECT_EQ(zarn::sys_send(client, "c", 1, &sent), 0);
    char c = 0;
    // A byte sent through client and read from second proves that the connect which waited through
    // the signals gave a working connection.
    EXPECT_EQ(recv(second, &c, 1, 0), 1);
    for (const int open_fd : {first, second, fd}) {
        // An accept that failed left -1, which must not be passed to close.
        if (open_fd >= 0) {
            close(open_fd);
        }
    }
    zarn::sys_close(client);
    zarn::sys_close(queued);
}

// Runs each test of the suite twice, with the parameter false and true, and names the runs after
// the handler's SA_RESTART setting.
INSTANTIATE_TEST_SUITE_P(RestartOrNot, SignalsDuringAWait, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "WithRestart" : "WithoutRestart";
                         });

TEST(Udp, DatagramsCarryTheSendersAddress) {
    sys_socket_t receiver = SYS_INVALID_SOCKET;
    sys_socket_t sender = SYS_INVALID_SOCKET;
    ASSERT_EQ(zarn::sys_udp_open(&receiver, 0, false), 0);
    ASSERT_EQ(zarn::sys_udp_open(&sender, 0, false), 0);
    const uint16_t port = local_port(receiver);

    // Covers the edges: an empty datagram is a real message received with success and length 0,
    // and 5000 bytes fill the buffer exactly without being an error.
    for (const std::string& payload :
         {std::string("datagram"), std::string(), std::string(5000, 'x')}) {
        SCOPED_TRACE(payload.size());
        int sent = -1;
        ASSERT_EQ(zarn::sys_sendto(sender, payload.data(), static_cast<int>(payload.size()), &sent,
                                   kLoopback, port),
                  0);
        EXPECT_EQ(sent, static_cast<int>(payload.size()));
        std::vector<char> buf(5000);
        int received = -1;
        uint32_t ip = 0;
        uint16_t from_port = 0;
        ASSERT_EQ(zarn::sys_recvfrom(receiver, buf.data(), static_cast<int>(buf.size()), &received,
                                     &ip, &from_port),
                  0);
        EXPECT_EQ(std::string(buf.data(), received), payload);
        EXPECT_EQ(ip, kLoopback);
        EXPECT_EQ(from_port, local_port(sender));
    }
    // Null address pointers are allowed.
    int sent = 0, received = 0;
    ASSERT_EQ(zarn::sys_sendto(sender, "n", 1, &sent, kLoopback, port), 0);
    char c = 0;
    ASSERT_EQ(zarn::sys_recvfrom(receiver, &c, 1, &received, nullptr, nullptr), 0);
    EXPECT_EQ(c, 'n');
    zarn::sys_close(receiver);
    zarn::sys_close(sender);
}

TEST(Udp, DatagramLongerThanTheBufferIsAnError) {
    sys_socket_t receiver = SYS_INVALID_SOCKET;
    sys_socket_t sender = SYS_INVALID_SOCKET;
    ASSERT_EQ(zarn::sys_udp_open(&receiver, 0, false), 0);
    ASSERT_EQ(zarn::sys_udp_open(&sender, 0, false), 0);
    const std::string big(5001, 'b');
    int sent = 0;
    ASSERT_EQ(zarn::sys_sendto(sender, big.data(), static_cast<int>(big.size()), &sent, kLoopback,
                               local_port(receiver)),
              0);
    std::vector<char> buf(5000, 0);
    int received = -1;
    uint32_t ip = 0;
    uint16_t port = 0;
    // One byte more than the buffer holds, 5001 against 5000, turns the result into an error. The
    // reported length is then larger than the buffer, so it must not be used as the number of
    // bytes stored.
    EXPECT_EQ(zarn::sys_recvfrom(receiver, buf.data(), static_cast<int>(buf.size()), &received, &ip,
                                 &port),
              zarn::kErrMessageSize);
    // The whole length and the sender are reported, so that the caller can name both.
    EXPECT_EQ(received, 5001);
    EXPECT_EQ(ip, kLoopback);
    EXPECT_EQ(port, local_port(sender));
    zarn::sys_close(receiver);
    zarn::sys_close(sender);
}

TEST(Udp, PortSharingNeedsReuse) {
    sys_socket_t first = SYS_INVALID_SOCKET;
    // The first socket asks for reuse as well: on Linux, sharing a port needs the option on each
    // socket involved.
    ASSERT_EQ(zarn::sys_udp_open(&first, 0, true), 0);
    const uint16_t port = local_port(first);
    sys_socket_t second = SYS_INVALID_SOCKET;
    EXPECT_EQ(zarn::sys_udp_open(&second, port, true), 0);
    zarn::sys_close(second);

    LogCapture log;
    sys_socket_t third = 55;
    // The holder allows sharing, but the newcomer does not ask for it, and that alone makes the
    // bind fail.
    EXPECT_EQ(zarn::sys_udp_open(&third, port, false), EADDRINUSE);
    EXPECT_EQ(third, SYS_INVALID_SOCKET);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "sys_udp_open() bind(" + std::to_string(port) +
                            ") errno:" + std::to_string(EADDRINUSE));
    zarn::sys_close(first);
}

TEST(Multicast, BadArgumentsAreReported) {
    sys_socket_t s = SYS_INVALID_SOCKET;
    ASSERT_EQ(zarn::sys_udp_open(&s, 0, true), 0);
    // The values 256 and -1 lie just outside the range 0 to 255, the values that the one-byte TTL
    // field can hold.
    EXPECT_EQ(zarn::sys_mcast_set_ttl(s, 256), zarn::kErrInvalidArgument);
    EXPECT_EQ(zarn::sys_mcast_set_ttl(s, -1), zarn::kErrInvalidArgument);

    LogCapture log;
    // 127.0.0.2 is no multicast group.
    EXPECT_EQ(zarn::sys_mcast_join(s, 0x7f000002, kLoopback), zarn::kErrInvalidArgument);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    // The descriptor number and "errno:" stand together without a space, and the comparison is
    // exact, so a change to the log text has to be made here too.
    EXPECT_EQ(lines[0], "sys_mcast_join() join 127.0.0.2-127.0.0.1 fd=" + std::to_string(s) +
                            "errno:" + std::to_string(zarn::kErrInvalidArgument));
    zarn::sys_close(s);
}

TEST(Multicast, LoopbackGroupWithTtlZero) {
    const uint32_t group = 0xefff4c1f;  // 239.255.76.31, administratively scoped
    sys_socket_t s = SYS_INVALID_SOCKET;
    ASSERT_EQ(zarn::sys_udp_open(&s, 0, true), 0);
    const uint16_t port = local_port(s);
    // A TTL of 0 keeps the datagram on this host, so the test sends nothing to the network.
    ASSERT_EQ(zarn::sys_mcast_set_ttl(s, 0), 0);
    EXPECT_EQ(int_option(s, IPPROTO_IP, IP_MULTICAST_TTL), 0);
    int rc = zarn::sys_mcast_join(s, group, kLoopback);
    // Each step runs only while rc is 0, so the first error is carried down unchanged to the skip
    // message.
    if (rc == 0) {
        rc = zarn::sys_mcast_set_if(s, kLoopback);
    }
    int sent = 0;
    if (rc == 0) {
        rc = zarn::sys_sendto(s, "mc", 2, &sent, group, port);
    }
    int revents = 0;
    if (rc == 0) {
        rc = zarn::sys_poll1(s, zarn::SYS_POLL_READ, &revents, 1000);
    }
    // Hosts without multicast on loopback skip the test instead of failing it. When rc is 0 and
    // revents is 0, the datagram was sent but did not arrive within a second, and the message
    // shows error 0.
    if (rc != 0 || revents == 0) {
        zarn::sys_close(s);
        GTEST_SKIP() << "no multicast route on the loopback interface here (error " << rc << ")";
    }
    char buf[8];
    int received = 0;
    uint32_t from = 0;
    // The address and port pointers are independent: the address is asked for here while the port
    // pointer is null.
    ASSERT_EQ(zarn::sys_recvfrom(s, buf, sizeof buf, &received, &from, nullptr), 0);
    EXPECT_EQ(std::string(buf, received), "mc");
    zarn::sys_close(s);
}

// Tells a local socket pair (AF_UNIX) from a TCP connection (AF_INET). A failed query leaves -1,
// which matches neither.
int socket_domain(sys_socket_t s) {
    int domain = -1;
    socklen_t size = sizeof domain;
    getsockopt(static_cast<int>(s), SOL_SOCKET, SO_DOMAIN, &domain, &size);
    return domain;
}

// Both ways of making the pipe keep one contract: connected, non-blocking unless asked,
// bytes both ways, a descriptor that poll accepts. The one the library uses is a local
// socket pair; the TCP one, kept for hosts without it, reaches only its own peer.
TEST(Pipe, BytesTravelBothWaysAndBlockingIsAsAsked) {
    struct Maker {
        const char* name;
        int (*open)(sys_socket_t*, sys_socket_t*, bool);
        int domain;
    };
    // Both functions have the same signature, so one test body checks both. The domain says which
    // kind of socket each must return, and the TCP address checks run only for AF_INET.
    const Maker makers[] = {{"sys_tcp_pipe_open", zarn::sys_tcp_pipe_open, AF_UNIX},
                            {"socket_pipe_open_tcp", zarn::socket_pipe_open_tcp, AF_INET}};
    for (const Maker& maker : makers) {
        for (bool blocking : {false, true}) {
            SCOPED_TRACE(std::string(maker.name) + (blocking ? " blocking" : " non-blocking"));
            sys_socket_t w = 1, r = 1;
            ASSERT_EQ(maker.open(&w, &r, blocking), 0);
            ASSERT_NE(w, SYS_INVALID_SOCKET);
            ASSERT_NE(r, SYS_INVALID_SOCKET);
            EXPECT_EQ(is_nonblocking(w), !blocking);
            EXPECT_EQ(is_nonblocking(r), !blocking);
            EXPECT_EQ(socket_domain(w), maker.domain);
            EXPECT_EQ(socket_domain(r), maker.domain);
            // The read end must be closed on exec, so that a program started by this process does
            // not inherit it.
            EXPECT_NE(fcntl(static_cast<int>(r), F_GETFD) & FD_CLOEXEC, 0);

            if (maker.domain == AF_INET) {
                // The accepted end's peer is exactly the connecting end, over loopback.
                EXPECT_EQ(local_address(r).sin_addr.s_addr, htonl(kLoopback));
                // Both ports are in network byte order, so they compare without conversion.
                // Together the two checks show that each end's peer is the other end.
                EXPECT_EQ(peer_address(r).sin_port, local_address(w).sin_port);
                EXPECT_EQ(peer_address(w).sin_port, local_address(r).sin_port);
            }

            int sent = 0, received = 0;
            // A zero byte must travel as ordinary data: it makes the reader ready and is counted
            // as one byte, not taken for an end.
            const char zero = 0;
            ASSERT_EQ(zarn::sys_send(w, &zero, 1, &sent), 0);
            int revents = 0;
            ASSERT_EQ(zarn::sys_poll1(r, zarn::SYS_POLL_READ, &revents, 1000), 0);
            EXPECT_NE(revents, 0);
            char buf[256];
            ASSERT_EQ(zarn::sys_recv(r, buf, sizeof buf, &received), 0);
            EXPECT_EQ(received, 1);
            EXPECT_EQ(buf[0], 0);
            ASSERT_EQ(zarn::sys_send(r, "back", 4, &sent), 0);
            ASSERT_EQ(zarn::sys_recv(w, buf, sizeof buf, &received), 0);
            EXPECT_EQ(std::string(buf, received), "back");
            // The pipe is empty again here, so a blocking read would wait forever. Only the
            // non-blocking form can be checked for kErrWouldBlock.
            if (!blocking) {
                EXPECT_EQ(zarn::sys_recv(r, buf, sizeof buf, &received), zarn::kErrWouldBlock);
            }
            zarn::sys_close(w);
            zarn::sys_close(r);
        }
    }
}

TEST(Pipe, TheTcpPipesListenerIsGoneAfterTheOpen) {
    sys_socket_t w = SYS_INVALID_SOCKET, r = SYS_INVALID_SOCKET;
    ASSERT_EQ(zarn::socket_pipe_open_tcp(&w, &r, true), 0);
    // The listener had the accepted end's local port; nobody listens there now.
    const uint16_t port = ntohs(local_address(r).sin_port);
    sys_socket_t intruder = SYS_INVALID_SOCKET;
    // Any failure will do, so no particular error is expected. A success would mean that something
    // still listens on the port.
    EXPECT_NE(zarn::sys_tcp_connect(&intruder, kLoopback, port, 500, 0, 0), 0);
    EXPECT_EQ(intruder, SYS_INVALID_SOCKET);
    zarn::sys_close(w);
    zarn::sys_close(r);
}

// The pipe's listener must hand out only its own connecting socket, even when
// an outside connection reached the listener first.
class PipeAcceptTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(listener_.rc(), 0);
        // With a non-blocking listener an accept on an empty queue returns at once instead of
        // hanging.
        ASSERT_EQ(zarn::sys_so_set_blocking(listener_.socket(), false), 0);
    }
    // Returns a finished connection that still waits in the listener's queue. Connections are
    // queued in the order of the calls, and the caller closes the socket.
    sys_socket_t connect() {
        sys_socket_t s = SYS_INVALID_SOCKET;
        EXPECT_EQ(zarn::sys_tcp_connect(&s, kLoopback, listener_.port(), -1, 0, 0), 0);
        return s;
    }
    Listener listener_;
};

TEST_F(PipeAcceptTest, OutsideConnectionCannotTakeThePipe) {
    // The outsider connects first and so stands ahead of our own socket in the queue: a plain
    // accept would return the wrong one.
    const sys_socket_t outsider = connect();
    const sys_socket_t own = connect();
    sys_socket_t accepted = SYS_INVALID_SOCKET;
    ASSERT_EQ(zarn::socket_pipe_accept_own(listener_.socket(), own, 1000, &accepted), 0);
    EXPECT_EQ(peer_address(accepted).sin_port, local_address(own).sin_port);

    // The outsider was accepted and dropped: it sees the connection closed.
    char buf[4];
    int received = -1;
    int revents = 0;
    // Waits for the close to arrive. The end of the stream counts as readable, so the receive that
    // follows returns without blocking.
    ASSERT_EQ(zarn::sys_poll1(outsider, zarn::SYS_POLL_READ, &revents, 1000), 0);
    EXPECT_EQ(zarn::sys_recv(outsider, buf, sizeof buf, &received), zarn::kErrNotConnected);

    int sent = 0;
    ASSERT_EQ(zarn::sys_send(own, "o", 1, &sent), 0);
    ASSERT_EQ(zarn::sys_recv(accepted, buf, sizeof buf, &received), 0);
    EXPECT_EQ(buf[0], 'o');
    for (sys_socket_t s : {outsider, own, accepted}) {
        zarn::sys_close(s);
    }
}

TEST_F(PipeAcceptTest, OnlyOutsidersQueuedFailsInsteadOfTakingOne) {
    const sys_socket_t outsider = connect();
    // A socket that is not connected to this listener stands for our own end.
    sys_socket_t own = SYS_INVALID_SOCKET;
    // A UDP socket has no connection in the listener's queue, so the only entry there, the
    // outsider, can never match it.
    ASSERT_EQ(zarn::sys_udp_open(&own, 0, false), 0);
    sys_socket_t accepted = 42;
    // With no match the call gives up with kErrWouldBlock, here with a limit of 50 ms, and
    // replaces the stale 42 by SYS_INVALID_SOCKET instead of handing out the outsider.
    EXPECT_EQ(zarn::socket_pipe_accept_own(listener_.socket(), own, 50, &accepted),
              zarn::kErrWouldBlock);
    EXPECT_EQ(accepted, SYS_INVALID_SOCKET);
    zarn::sys_close(outsider);
    zarn::sys_close(own);
}
