#include "platform/socket_posix.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <vector>

#include "zarn/zarn_socket_errors.h"

namespace zarn {
namespace platform {

namespace {

// The descriptor behind a handle, or -1 for a handle no descriptor can have.
int to_fd(sys_socket_t s) {
    return s <= static_cast<sys_socket_t>(INT_MAX) ? static_cast<int>(s) : -1;
}

int last_error() {
    return socket_error(errno);
}

sockaddr_in make_address(uint32_t ip, uint16_t port) {
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(ip);
    addr.sin_port = htons(port);
    return addr;
}

// A signal that reaches the thread during a system call ends the call with EINTR (without
// SA_RESTART, and for some calls even with it): the call is made again, so that no caller ever
// sees an interruption as a failure.
template <typename Call>
auto retried(Call call) -> decltype(call()) {
    for (;;) {
        const auto rc = call();
        if (rc >= 0 || errno != EINTR) {
            return rc;
        }
    }
}

// poll(2) on fds, waiting again after an interruption for what is left of timeout_ms: one
// deadline, on a clock that a change of the wall clock does not move, so that however many
// signals come the wait is neither cut short nor made longer.
int poll_through_signals(pollfd* fds, nfds_t count, int timeout_ms) {
    using Clock = std::chrono::steady_clock;
    const bool bounded = timeout_ms > 0;
    const Clock::time_point deadline =
        bounded ? Clock::now() + std::chrono::milliseconds(timeout_ms) : Clock::time_point();
    int wait_ms = timeout_ms;
    for (;;) {
        const int rc = poll(fds, count, wait_ms);
        if (rc >= 0 || errno != EINTR) {
            return rc;
        }
        if (bounded) {
            // Rounded up: a wait that ended a fraction of a millisecond early is not over.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait_ms = left > 0 ? static_cast<int>(left) : 0;
        }
    }
}

// A blocking connect that a signal interrupted goes on by itself: waits until it has ended and
// returns how (0 when connected).
int finish_interrupted_connect(int fd) {
    pollfd entry{fd, POLLOUT, 0};
    if (poll_through_signals(&entry, 1, -1) < 0) {
        return last_error();
    }
    int pending = 0;
    socklen_t len = sizeof pending;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) != 0) {
        return last_error();
    }
    return pending == 0 ? 0 : socket_error(pending);
}

void read_address(const sockaddr_in& addr, uint32_t* ip, uint16_t* port) {
    if (ip != nullptr) {
        *ip = ntohl(addr.sin_addr.s_addr);
    }
    if (port != nullptr) {
        *port = ntohs(addr.sin_port);
    }
}

}  // namespace

int socket_error(int os_error) {
    switch (os_error) {
        case 0:
            return -1;
        case EINTR:
            return kErrInterrupted;
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case EINPROGRESS:
        case EALREADY:
            return kErrWouldBlock;
        case EINVAL:
            return kErrInvalidArgument;
        case EOPNOTSUPP:
            return kErrNotSupported;
        case ENOTCONN:
            return kErrNotConnected;
        case ETIMEDOUT:
            return kErrTimedOut;
        case EMSGSIZE:
            return kErrMessageSize;
        default:
            return os_error;
    }
}

int socket_open(SocketKind kind, sys_socket_t* out) {
    const int type = kind == SocketKind::kTcp ? SOCK_STREAM : SOCK_DGRAM;
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return last_error();
    }
    *out = static_cast<sys_socket_t>(fd);
    return 0;
}

int socket_pair(sys_socket_t* first, sys_socket_t* second) {
    int fds[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        return last_error();
    }
    *first = static_cast<sys_socket_t>(fds[0]);
    *second = static_cast<sys_socket_t>(fds[1]);
    return 0;
}

void socket_close(sys_socket_t s) {
    const int fd = to_fd(s);
    if (fd >= 0) {
        close(fd);
    }
}

int socket_set_nonblocking(sys_socket_t s, bool nonblocking) {
    const int fd = to_fd(s);
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
        return last_error();
    }
    const int wanted = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (wanted != flags && fcntl(fd, F_SETFL, wanted) < 0) {
        return last_error();
    }
    return 0;
}

int socket_set_option(sys_socket_t s, SocketOption option, int value) {
    int level = SOL_SOCKET;
    int name = 0;
    switch (option) {
        case SocketOption::kSendBuffer:
            name = SO_SNDBUF;
            break;
        case SocketOption::kReceiveBuffer:
            name = SO_RCVBUF;
            break;
        case SocketOption::kReuseAddress:
            name = SO_REUSEADDR;
            break;
        case SocketOption::kNoDelay:
            level = IPPROTO_TCP;
            name = TCP_NODELAY;
            break;
    }
    if (setsockopt(to_fd(s), level, name, &value, sizeof value) != 0) {
        return last_error();
    }
    return 0;
}

int socket_pending_error(sys_socket_t s, int* pending) {
    int value = 0;
    socklen_t len = sizeof value;
    if (getsockopt(to_fd(s), SOL_SOCKET, SO_ERROR, &value, &len) != 0) {
        return last_error();
    }
    *pending = value == 0 ? 0 : socket_error(value);
    return 0;
}

int socket_bind(sys_socket_t s, uint32_t ip, uint16_t port) {
    const sockaddr_in addr = make_address(ip, port);
    if (bind(to_fd(s), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        return last_error();
    }
    return 0;
}

int socket_listen(sys_socket_t s) {
    return listen(to_fd(s), SOMAXCONN) == 0 ? 0 : last_error();
}

int socket_connect(sys_socket_t s, uint32_t ip, uint16_t port) {
    const sockaddr_in addr = make_address(ip, port);
    const int fd = to_fd(s);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        return 0;
    }
    if (errno != EINTR) {
        return last_error();
    }
    // Calling connect again would only report it under way: a non-blocking caller waits for it
    // as for any connect in progress, a blocking one is given its outcome.
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) != 0) {
        return kErrWouldBlock;
    }
    return finish_interrupted_connect(fd);
}

int socket_accept(sys_socket_t listener, sys_socket_t* out, uint32_t* ip, uint16_t* port) {
    sockaddr_in addr;
    socklen_t len = sizeof addr;
    std::memset(&addr, 0, sizeof addr);
    const int fd = retried([&] {
        len = sizeof addr;
        return accept4(to_fd(listener), reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    });
    if (fd < 0) {
        return last_error();
    }
    *out = static_cast<sys_socket_t>(fd);
    read_address(addr, ip, port);
    return 0;
}

int socket_local_address(sys_socket_t s, uint32_t* ip, uint16_t* port) {
    sockaddr_in addr;
    socklen_t len = sizeof addr;
    std::memset(&addr, 0, sizeof addr);
    if (getsockname(to_fd(s), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return last_error();
    }
    read_address(addr, ip, port);
    return 0;
}

int socket_peer_address(sys_socket_t s, uint32_t* ip, uint16_t* port) {
    sockaddr_in addr;
    socklen_t len = sizeof addr;
    std::memset(&addr, 0, sizeof addr);
    if (getpeername(to_fd(s), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return last_error();
    }
    read_address(addr, ip, port);
    return 0;
}

int socket_send(sys_socket_t s, const char* data, size_t size, size_t* sent) {
    // No SIGPIPE for a peer that has gone: the caller gets the error instead.
    const ssize_t n = retried([&] { return send(to_fd(s), data, size, MSG_NOSIGNAL); });
    if (n < 0) {
        *sent = 0;
        return last_error();
    }
    *sent = static_cast<size_t>(n);
    return 0;
}

int socket_recv(sys_socket_t s, char* buffer, size_t size, size_t* received) {
    const ssize_t n = retried([&] { return recv(to_fd(s), buffer, size, 0); });
    if (n < 0) {
        *received = 0;
        return last_error();
    }
    *received = static_cast<size_t>(n);
    return 0;
}

int socket_sendto(sys_socket_t s, const char* data, size_t size, uint32_t ip, uint16_t port,
                  size_t* sent) {
    const sockaddr_in addr = make_address(ip, port);
    const ssize_t n = retried([&] {
        return sendto(to_fd(s), data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr),
                      sizeof addr);
    });
    if (n < 0) {
        *sent = 0;
        return last_error();
    }
    *sent = static_cast<size_t>(n);
    return 0;
}

int socket_recvfrom(sys_socket_t s, char* buffer, size_t size, size_t* received, uint32_t* ip,
                    uint16_t* port) {
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    iovec iov;
    iov.iov_base = buffer;
    iov.iov_len = size;
    msghdr msg;
    std::memset(&msg, 0, sizeof msg);
    msg.msg_name = &addr;
    msg.msg_namelen = sizeof addr;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // With MSG_TRUNC the result is the datagram's whole length, also when it
    // did not fit.
    const ssize_t n = retried([&] {
        msg.msg_namelen = sizeof addr;
        return recvmsg(to_fd(s), &msg, MSG_TRUNC);
    });
    if (n < 0) {
        *received = 0;
        return last_error();
    }
    *received = static_cast<size_t>(n);
    read_address(addr, ip, port);
    if ((msg.msg_flags & MSG_TRUNC) != 0) {
        // The rest of the datagram is lost; a cut datagram is not handed on as
        // if it were whole.
        return kErrMessageSize;
    }
    return 0;
}

int socket_mcast_join(sys_socket_t s, uint32_t group, uint32_t interface_ip) {
    ip_mreq req;
    std::memset(&req, 0, sizeof req);
    req.imr_multiaddr.s_addr = htonl(group);
    req.imr_interface.s_addr = htonl(interface_ip);
    if (setsockopt(to_fd(s), IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) != 0) {
        return last_error();
    }
    return 0;
}

int socket_mcast_set_if(sys_socket_t s, uint32_t interface_ip) {
    in_addr addr;
    addr.s_addr = htonl(interface_ip);
    if (setsockopt(to_fd(s), IPPROTO_IP, IP_MULTICAST_IF, &addr, sizeof addr) != 0) {
        return last_error();
    }
    return 0;
}

int socket_mcast_set_all(sys_socket_t s, bool all) {
    const int value = all ? 1 : 0;
    if (setsockopt(to_fd(s), IPPROTO_IP, IP_MULTICAST_ALL, &value, sizeof value) != 0) {
        return last_error();
    }
    return 0;
}

int socket_mcast_set_ttl(sys_socket_t s, unsigned char ttl) {
    if (setsockopt(to_fd(s), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
        return last_error();
    }
    return 0;
}

int socket_poll(sys_pollfd* entries, size_t count, int timeout_ms, int* hits) {
    *hits = 0;
    // Small sets (the usual case, polled once per wake-up on the data path) stay on the stack.
    constexpr size_t kInline = 32;
    pollfd inline_fds[kInline];
    std::vector<pollfd> heap_fds;
    pollfd* fds = inline_fds;
    if (count > kInline) {
        heap_fds.resize(count);
        fds = heap_fds.data();
    }
    for (size_t i = 0; i < count; ++i) {
        entries[i].revents = 0;
        const int16_t ev = entries[i].events;
        fds[i].fd = -1;  // poll(2) skips negative descriptors
        fds[i].events = 0;
        fds[i].revents = 0;
        if (ev == 0) {
            continue;
        }
        const int fd = to_fd(entries[i].socket);
        if (fd < 0) {
            return EBADF;
        }
        fds[i].fd = fd;
        fds[i].events = static_cast<short>(((ev & SYS_POLL_READ) != 0 ? POLLIN : 0) |
                                           ((ev & SYS_POLL_WRITE) != 0 ? POLLOUT : 0) |
                                           ((ev & SYS_POLL_ERROR) != 0 ? POLLPRI : 0));
    }
    const int rc = poll_through_signals(fds, static_cast<nfds_t>(count), timeout_ms);
    if (rc < 0) {
        return last_error();
    }
    if (rc == 0) {
        return 0;
    }
    int found = 0;
    for (size_t i = 0; i < count; ++i) {
        const short r = fds[i].revents;
        if ((r & POLLNVAL) != 0) {
            // A closed descriptor fails the whole wait, as it would fail select.
            for (size_t j = 0; j < count; ++j) {
                entries[j].revents = 0;
            }
            return EBADF;
        }
        const int16_t ev = entries[i].events;
        const bool readable = (ev & SYS_POLL_READ) != 0 && (r & (POLLIN | POLLHUP | POLLERR)) != 0;
        const bool writable =
            (ev & SYS_POLL_WRITE) != 0 && (r & (POLLOUT | POLLHUP | POLLERR)) != 0;
        const bool exceptional = (ev & SYS_POLL_ERROR) != 0 && (r & (POLLPRI | POLLERR)) != 0;
        int16_t out = 0;
        if (readable) {
            out |= SYS_POLL_READ;
            ++found;
        }
        if (writable) {
            out |= SYS_POLL_WRITE;
            ++found;
        }
        if (exceptional) {
            out = ev;
            ++found;
        }
        entries[i].revents = out;
    }
    *hits = found;
    return 0;
}

}  // namespace platform
}  // namespace zarn
