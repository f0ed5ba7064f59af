/*
 * Provides the listening sockets under the test servers. TestListener accepts connections on a
 * thread of its own and passes them to its handler one after another; a pipe written by stop()
 * wakes that thread and is also given to every connection. StalledListener listens but does not
 * accept, and fills its own queue so that further connection attempts get no answer. Both get
 * their socket from bind_socket(), which reports the port really bound.
 */
#include "testservers/TestListener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>

namespace Norvane {
namespace Quessel {
namespace TestServers {

namespace {

// A peer that leaves while a server writes must not end the process.
void ignore_sigpipe() {
    static std::once_flag once;
    // The signal setting belongs to the whole process, so one call serves however many listeners
    // are made.
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

sockaddr_in make_address(const std::string& address, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
        throw std::runtime_error("test listener: not an IPv4 address: " + address);
    }
    return sa;
}

// When a port below the system's unprivileged start is refused, the text gives the three ways to
// get it, each as a command to type, the last naming this program.
std::string privileged_port_advice(uint16_t port) {
    // A failed read would set the number to 0: the kernel's default stands unless one is read.
    int unprivileged_start = 1024;
    int configured = 0;
    if (std::ifstream("/proc/sys/net/ipv4/ip_unprivileged_port_start") >> configured) {
        unprivileged_start = configured;
    }
    char program[PATH_MAX];
    // readlink adds no terminating zero, so the returned length marks the end of the path. If it
    // fails, the advice shows the word PROGRAM instead.
    const ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
    const std::string path =
        length > 0 ? std::string(program, static_cast<size_t>(length)) : std::string("PROGRAM");
    const std::string number = std::to_string(port);
    return ". Only root may bind a port below " + std::to_string(unprivileged_start) +
           " here: run the program as root, allow unprivileged binds of port " + number +
           " (sudo sysctl -w net.ipv4.ip_unprivileged_port_start=" + number +
           "), or give the program the capability (sudo setcap cap_net_bind_service=+ep " + path +
           ")";
}

int bind_socket(const std::string& address, uint16_t port, int backlog, uint16_t& bound_port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("test listener: socket: " + std::string(std::strerror(errno)));
    }
    const int one = 1;
    // Lets a server restarted on a fixed port bind again while old connections to that port are
    // still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in sa = make_address(address, port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(fd, backlog) != 0) {
        // Kept before close, which may change errno. EACCES, as for port 443 without the
        // privilege, adds the advice to the message.
        const int error = errno;
        close(fd);
        throw std::runtime_error("test listener: cannot listen on " + address + ":" +
                                 std::to_string(port) + ": " + std::strerror(error) +
                                 (error == EACCES ? privileged_port_advice(port) : ""));
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    // With port 0 the kernel picks the number, so the bound port is read back for the caller.
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    bound_port = ntohs(bound.sin_port);
    return fd;
}

}  // namespace

TestListener::TestListener(const std::string& address, uint16_t port, Handler handler,
                           TlsChooser tls)
    : address_(address),
      port_(0),
      handler_(std::move(handler)),
      tls_(std::move(tls)),
      listen_fd_(-1),
      stop_pipe_{-1, -1},
      accepted_(0) {
    ignore_sigpipe();
    // From here on clients can connect, even before the thread runs: the kernel queues them until
    // they are accepted.
    listen_fd_ = bind_socket(address, port, 16, port_);
    if (pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        close(listen_fd_);
        throw std::runtime_error("test listener: pipe");
    }
    // Started last, since run() uses the socket, the pipe and the handler straight away.
    thread_ = std::thread([this] { run(); });
}

TestListener::~TestListener() {
    // The thread must have ended before the descriptors are closed; otherwise it could poll a
    // number already reused for something else.
    stop();
    close(listen_fd_);
    close(stop_pipe_[0]);
    close(stop_pipe_[1]);
}

void TestListener::stop() {
    // After a join the thread is no longer joinable, so a second call, such as the destructor's
    // after an explicit stop(), does nothing. The handler must not call stop(): it runs on the
    // very thread that is joined here.
    if (thread_.joinable()) {
        const char byte = 1;
        // run() does not read the byte back, so the pipe stays readable and a stop requested while
        // a handler is busy is still seen at the next poll.
        while (write(stop_pipe_[1], &byte, 1) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
}

std::string TestListener::host_port() const {
    return address_ + ":" + std::to_string(port_);
}

void TestListener::run() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        const int n = poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Looked at before the listener, so that a connection waiting at the same moment is not
        // accepted once a stop has been asked for.
        if (n < 0 || (fds[1].revents & POLLIN) != 0) {
            return;
        }
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // A failed accept, for example when the client has already left, costs only that
            // connection.
            continue;
        }
        ++accepted_;
        // The chooser is asked anew for each connection, so its answer can change while the
        // listener runs; without a chooser the context is null.
        ServerConnection connection(fd, stop_pipe_[0], tls_ ? tls_() : nullptr);
        // Runs on the listener's thread: the next client waits in the queue until the handler
        // returns, and so does a caller of stop().
        handler_(connection);
    }
}

StalledListener::StalledListener(const std::string& address, uint16_t port)
    : listen_fd_(-1), filler_fd_(-1), port_(0) {
    listen_fd_ = bind_socket(address, port, 0, port_);
    // With a backlog of 0 the queue holds one connection: this one fills it.
    filler_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Uses port_, the number really bound, because port may be 0. The connect succeeds although
    // nobody accepts, as the kernel completes the handshake for a queued connection.
    const sockaddr_in sa = make_address(address, port_);
    if (filler_fd_ < 0 ||
        connect(filler_fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        close(listen_fd_);
        if (filler_fd_ >= 0) {
            close(filler_fd_);
        }
        throw std::runtime_error("stalled listener: cannot fill the accept queue");
    }
}

StalledListener::~StalledListener() {
    close(filler_fd_);
    close(listen_fd_);
}

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
