/*
 * Wraps the platform's socket calls for TCP, UDP, multicast and polling, returning 0 or an error
 * code and passing data back through out parameters. The functions that open a socket run
 * library_init() first, store the new socket in *out, and close and invalidate it if a later
 * required step fails. A connect with a timeout is built on sys_poll1, itself a one-entry
 * sys_poll. sys_tcp_pipe_open makes two connected sockets, from a local pair if possible and
 * otherwise by connecting to its own short-lived loopback listener.
 */
#include "zarn/zarn_networking.h"

#include <chrono>
#include <climits>
#include <cstddef>

#include "platform/socket_posix.h"
#include "socket_pipe.h"
#include "zarn/zarn_Log.h"
#include "zarn/zarn_LogRecord.h"
#include "zarn/zarn_once.h"
#include "zarn/zarn_socket_errors.h"

namespace zarn {

namespace {

constexpr uint32_t kLoopback = 0x7f000001;  // 127.0.0.1
// Time allowed for the pipe's own connection to show up at the listener.
constexpr int kPipeAcceptWaitMs = 1000;

// Selects the address-only output: the port of 0 it passes on makes the IpPort operator leave out
// the colon and number.
struct Dotted {
    uint32_t ip;
};

std::ostream& operator<<(std::ostream& os, const Dotted& d) {
    return os << IpPort{d.ip, 0};
}

// A size below 1 keeps the system's default. A failure is only logged, because the socket still
// works with the buffers it has. Both TCP callers do this before connect or listen, as TCP agrees
// its window scaling during the handshake.
void set_buffer_sizes(sys_socket_t s, int send_buffer, int receive_buffer) {
    if (send_buffer >= 1) {
        const int rc =
            platform::socket_set_option(s, platform::SocketOption::kSendBuffer, send_buffer);
        if (rc != 0) {
            ZARN_DEBUG(DEB_APP, "set_send_sockopt() failed size: " << send_buffer << " e:" << rc);
        }
    }
    if (receive_buffer > 0) {
        const int rc =
            platform::socket_set_option(s, platform::SocketOption::kReceiveBuffer, receive_buffer);
        if (rc != 0) {
            ZARN_DEBUG(DEB_APP,
                       "set_recv_sockopt() failed size: " << receive_buffer << " e:" << rc);
        }
    }
}

// Clears the caller's handle along with the close, so that a failed open cannot lead to a second
// close of a descriptor number that may by then belong to another socket.
void close_out(sys_socket_t* out) {
    sys_close(*out);
    *out = SYS_INVALID_SOCKET;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const IpPort& address) {
    // The first octet sits in the top byte, so 0x7f000001 prints as 127.0.0.1.
    const uint32_t ip = address.ip;
    os << ((ip >> 24) & 0xff) << '.' << ((ip >> 16) & 0xff) << '.' << ((ip >> 8) & 0xff) << '.'
       << (ip & 0xff);
    if (address.port != 0) {
        os << ':' << address.port;
    }
    return os;
}

// Ignores SYS_INVALID_SOCKET, so cleanup code may pass a handle that was never opened.
void sys_close(sys_socket_t s) {
    if (s != SYS_INVALID_SOCKET) {
        platform::socket_close(s);
    }
}

int sys_so_set_blocking(sys_socket_t s, bool blocking) {
    // The platform call takes the opposite sense, hence the negation.
    return platform::socket_set_nonblocking(s, !blocking);
}

int sys_mcast_join(sys_socket_t s, uint32_t group, uint32_t interface_ip) {
    const int rc = platform::socket_mcast_join(s, group, interface_ip);
    if (rc != 0) {
        ZARN_LOG(ZARN_LOG_ERROR, "sys_mcast_join() join " << Dotted{group} << "-"
                                                          << Dotted{interface_ip} << " fd=" << s
                                                          << "errno:" << rc);
    }
    return rc;
}

int sys_mcast_set_if(sys_socket_t s, uint32_t interface_ip) {
    return platform::socket_mcast_set_if(s, interface_ip);
}

int sys_mcast_set_all(sys_socket_t s, bool all) {
    return platform::socket_mcast_set_all(s, all);
}

int sys_mcast_set_ttl(sys_socket_t s, int ttl) {
    // Checked before the cast to unsigned char, which would turn 256 into 0.
    if (ttl < 0 || ttl > 255) {
        return kErrInvalidArgument;
    }
    return platform::socket_mcast_set_ttl(s, static_cast<unsigned char>(ttl));
}

int sys_poll(sys_pollfd* entries, int count, int* ready, int timeout_ms) {
    if (ready == nullptr || count < 0 || (entries == nullptr && count > 0)) {
        if (ready != nullptr) {
            *ready = 0;
        }
        return kErrInvalidArgument;
    }
    *ready = 0;
    bool any = false;
    for (int i = 0; i < count; ++i) {
        // Cleared before any wait, so that an early return or a failed poll does not leave results
        // from an earlier call in the entries.
        entries[i].revents = 0;
        any = any || entries[i].events != 0;
    }
    if (!any) {
        // Nothing to wait on: an unbounded wait would never end, and a bounded
        // one is refused as an invalid argument, which callers rely on.
        return timeout_ms < 0 ? kErrWouldBlock : kErrInvalidArgument;
    }
    int hits = 0;
    // Any negative timeout becomes -1, the platform's value for waiting without limit. On failure
    // *ready keeps the 0 set above.
    const int rc = platform::socket_poll(entries, static_cast<size_t>(count),
                                         timeout_ms < 0 ? -1 : timeout_ms, &hits);
    if (rc != 0) {
        return rc;
    }
    *ready = hits;
    return 0;
}

// Polls a single socket through sys_poll. The ready count is not passed on, so a wait that ends
// with no event shows up as a return of 0 with *revents at 0. An events value of 0 is answered by
// sys_poll without waiting.
int sys_poll1(sys_socket_t s, int events, int* revents, int timeout_ms) {
    if (revents == nullptr) {
        return kErrInvalidArgument;
    }
    sys_pollfd entry{s, static_cast<int16_t>(events), 0};
    int ready = 0;
    const int rc = sys_poll(&entry, 1, &ready, timeout_ms);
    *revents = rc == 0 ? entry.revents : 0;
    return rc;
}

int sys_poll1_complete(sys_socket_t s, int events, int* revents, int timeout_ms) {
    return sys_poll1(s, events, revents, timeout_ms);
}

int sys_recv(sys_socket_t s, char* buffer, unsigned size, int* received) {
    if (received == nullptr || (buffer == nullptr && size > 0)) {
        return kErrInvalidArgument;
    }
    if (size == 0) {
        // A receive of nothing has nothing to wait for (a zero-length recv
        // would block on a quiet stream socket here).
        *received = 0;
        return 0;
    }
    // The count is reported as an int, so at most INT_MAX bytes are taken at once.
    const size_t want = size > static_cast<unsigned>(INT_MAX) ? static_cast<size_t>(INT_MAX) : size;
    size_t got = 0;
    const int rc = platform::socket_recv(s, buffer, want, &got);
    *received = static_cast<int>(got);
    if (rc != 0) {
        *received = 0;
        return rc;
    }
    // On a stream, reading 0 bytes means that the peer has closed its side, so it is reported as
    // an error rather than as an empty success.
    return got == 0 && size > 0 ? kErrNotConnected : 0;
}

int sys_send(sys_socket_t s, const char* data, unsigned size, int* sent) {
    if (sent == nullptr || (data == nullptr && size > 0)) {
        return kErrInvalidArgument;
    }
    // A request above INT_MAX is cut because the count goes back as an int. A stream socket may
    // also take only part of the data, so callers must compare *sent with size and send the rest.
    const size_t want = size > static_cast<unsigned>(INT_MAX) ? static_cast<size_t>(INT_MAX) : size;
    size_t put = 0;
    const int rc = platform::socket_send(s, data, want, &put);
    *sent = static_cast<int>(put);
    if (rc != 0) {
        *sent = 0;
        return rc;
    }
    // Nothing taken from a non-empty request counts as a lost connection, while an empty send may
    // succeed with 0.
    return put == 0 && size > 0 ? kErrNotConnected : 0;
}

int sys_recvfrom(sys_socket_t s, char* buffer, int size, int* received, uint32_t* ip,
                 uint16_t* port) {
    if (received == nullptr || size < 0 || (buffer == nullptr && size > 0)) {
        return kErrInvalidArgument;
    }
    size_t got = 0;
    const int rc = platform::socket_recvfrom(s, buffer, static_cast<size_t>(size), &got, ip, port);
    // kErrMessageSize still comes with a byte count, so the caller gets both the error and the
    // number; for other errors the count is 0.
    const bool counted = rc == 0 || rc == kErrMessageSize;
    *received = counted ? static_cast<int>(got > INT_MAX ? INT_MAX : got) : 0;
    // An empty datagram is valid, so unlike in sys_recv a count of 0 is not turned into an error.
    return rc;
}

int sys_sendto(sys_socket_t s, const char* data, int length, int* sent, uint32_t ip,
               uint16_t port) {
    if (sent == nullptr || length < 0 || (data == nullptr && length > 0)) {
        return kErrInvalidArgument;
    }
    size_t put = 0;
    const int rc = platform::socket_sendto(s, data, static_cast<size_t>(length), ip, port, &put);
    *sent = rc == 0 ? static_cast<int>(put) : 0;
    return rc;
}

int sys_tcp_accept(sys_socket_t listener, sys_socket_t* out, uint32_t* ip, uint16_t* port) {
    if (out == nullptr) {
        return kErrInvalidArgument;
    }
    *out = SYS_INVALID_SOCKET;
    sys_socket_t s = SYS_INVALID_SOCKET;
    const int rc = platform::socket_accept(listener, &s, ip, port);
    if (rc != 0) {
        return rc;
    }
    *out = s;
    // TCP_NODELAY stops small writes from being held back to be merged. The connection works
    // without it, so a failure is logged and the accept still succeeds.
    const int nd = platform::socket_set_option(s, platform::SocketOption::kNoDelay, 1);
    if (nd != 0) {
        ZARN_LOG(ZARN_LOG_WARN,
                 "Error setting TCP_NODELAY for accepted tcp socket " << s << " errno:" << nd);
    }
    return 0;
}

// With a positive timeout_ms the socket is made non-blocking, the connect is started, and a poll
// waits for its outcome before blocking mode is restored. With 0 or less the connect blocks for as
// long as the system lets it.
int sys_tcp_connect(sys_socket_t* out, uint32_t ip, uint16_t port, int timeout_ms, int send_buffer,
                    int receive_buffer) {
    if (out == nullptr) {
        return kErrInvalidArgument;
    }
    library_init();
    sys_socket_t s = SYS_INVALID_SOCKET;
    int rc = platform::socket_open(platform::SocketKind::kTcp, &s);
    if (rc != 0) {
        ZARN_LOG(ZARN_LOG_ERROR, "socket() in sys_tcp_connect errno: " << rc);
        return rc;
    }
    *out = s;
    set_buffer_sizes(s, send_buffer, receive_buffer);

    if (timeout_ms > 0) {
        // Must come before the connect, which would otherwise block regardless of timeout_ms.
        rc = sys_so_set_blocking(s, false);
        if (rc != 0) {
            ZARN_LOG(ZARN_LOG_ERROR, "sys_so_set_blocking() in sys_tcp_connect errno:" << rc);
            close_out(out);
            return rc;
        }
    }
    rc = platform::socket_set_option(s, platform::SocketOption::kNoDelay, 1);
    if (rc != 0) {
        ZARN_LOG(ZARN_LOG_WARN,
                 "Error setting TCP_NODELAY for connected tcp socket " << s << " errno:" << rc);
    }

    rc = platform::socket_connect(s, ip, port);
    // On a non-blocking socket kErrWouldBlock only says that the handshake is under way, so that
    // case goes on to the poll. Without a timeout any error is final.
    if (rc != 0 && (timeout_ms <= 0 || rc != kErrWouldBlock)) {
        close_out(out);
        return rc;
    }
    if (timeout_ms <= 0) {
        return 0;
    }

    int revents = 0;
    // The socket becomes writable when the handshake completes; a failed one raises the error
    // event.
    rc = sys_poll1_complete(s, SYS_POLL_WRITE | SYS_POLL_ERROR, &revents, timeout_ms);
    if (rc != 0) {
        ZARN_LOG(ZARN_LOG_ERROR, "sys_poll1_complete() in sys_tcp_connect errno: " << rc);
        close_out(out);
        return rc;
    }
    // Tested before the write event, because a failed connect can mark the socket writable as
    // well.
    if ((revents & SYS_POLL_ERROR) != 0) {
        int pending = 0;
        const int get_rc = platform::socket_pending_error(s, &pending);
        // The poll only says that something failed; the reason is the socket's pending error.
        // Whatever the lookup gives, the result must not be 0, since the socket is closed below
        // and the caller would take 0 for a connection. Hence -1 when no reason is reported.
        int result = pending;
        if (get_rc != 0) {
            ZARN_LOG(ZARN_LOG_ERROR, "sys_so_get_so_error() in sys_tcp_connect errno: " << get_rc);
            result = get_rc;
        } else if (pending == 0) {
            ZARN_LOG(ZARN_LOG_ERROR, "OS reported no error on socket, set to -1");
            result = -1;
        }
        close_out(out);
        return result;
    }
    // Neither event was raised, so the time ran out with the handshake unfinished.
    if ((revents & SYS_POLL_WRITE) == 0) {
        close_out(out);
        return kErrTimedOut;
    }
    size_t sent = 0;
    // Adds no bytes to the stream; only the return code matters, as a last check before the socket
    // is handed out.
    rc = platform::socket_send(s, "", 0, &sent);
    if (rc != 0) {
        close_out(out);
        return rc;
    }
    // The non-blocking mode served only the timed connect. If it cannot be undone, the connected
    // socket is still returned, with a warning.
    rc = sys_so_set_blocking(s, true);
    if (rc != 0) {
        ZARN_LOG(ZARN_LOG_WARN, "sys_so_set_blocking() in sys_tcp_connect errno: "
                                    << rc << " Could not set socket to blocking after connect.");
    }
    return 0;
}

int sys_tcp_server_open(sys_socket_t* out, uint16_t port, bool reuse, uint32_t ip, int send_buffer,
                        int receive_buffer) {
    if (out == nullptr) {
        return kErrInvalidArgument;
    }
    library_init();
    sys_socket_t s = SYS_INVALID_SOCKET;
    int rc = platform::socket_open(platform::SocketKind::kTcp, &s);
    if (rc != 0) {
        ZARN_LOG(ZARN_LOG_ERROR, "sys_tcp_server_open socket() errno:" << rc);
        return rc;
    }
    *out = s;
    set_buffer_sizes(s, send_buffer, receive_buffer);
    if (reuse) {
        // Has to be set before the bind, which is the call that checks whether the address is in
        // use. Here a failure ends the open, unlike a failed buffer size.
        rc = platform::socket_set_option(s, platform::SocketOption::kReuseAddress, 1);
        if (rc != 0) {
            ZARN_LOG(ZARN_LOG_ERROR, "sys_tcp_server_open() SO_REUSEADDR errno:" << rc);
            close_out(out);
            return rc;
        }
    }
    // Port 0 asks the system for a free port; socket_pipe_open_tcp relies on that and reads the
    // number back.
    rc = platform::socket_bind(s, ip, port);
    if (rc != 0) {
        ZARN_LOG(ZARN_LOG_ERROR,
                 "sys_tcp_server_open bind(" << (IpPort{ip, port}) << ") errno:" << rc);
        close_out(out);
        return rc;
    }
    platform::socket_listen(s);
    return 0;
}

int sys_udp_open(sys_socket_t* out, uint16_t port, bool reuse, uint32_t ip) {
    if (out == nullptr) {
        return kErrInvalidArgument;
    }
    library_init();
    sys_socket_t s = SYS_INVALID_SOCKET;
    int rc = platform::socket_open(platform::SocketKind::kUdp, &s);
    if (rc != 0) {
        ZARN_LOG(ZARN_LOG_ERROR, "socket() in sys_udp_open() errno:" << rc);
        return rc;
    }
    *out = s;
    if (reuse) {
        // As with the TCP server, this affects only a bind that comes after it.
        rc = platform::socket_set_option(s, platform::SocketOption::kReuseAddress, 1);
        if (rc != 0) {
            ZARN_LOG(ZARN_LOG_ERROR, "sys_udp_open() SO_REUSEADDR errno:" << rc);
            close_out(out);
            return rc;
        }
    }
    rc = platform::socket_bind(s, ip, port);
    if (rc != 0) {
        ZARN_LOG(ZARN_LOG_ERROR, "sys_udp_open() bind(" << port << ") errno:" << rc);
        close_out(out);
        return rc;
    }
    return 0;
}

// Accepts connections until one comes from own, recognised by address and port, and closes the
// others. The listener must be non-blocking, or an accept with nothing queued would hang. On
// failure *accepted is SYS_INVALID_SOCKET; the listener and own remain the caller's to close.
int socket_pipe_accept_own(sys_socket_t listener, sys_socket_t own, int wait_ms,
                           sys_socket_t* accepted) {
    *accepted = SYS_INVALID_SOCKET;
    uint32_t own_ip = 0;
    uint16_t own_port = 0;
    int rc = platform::socket_local_address(own, &own_ip, &own_port);
    if (rc != 0) {
        return rc;
    }
    // A fixed deadline shared by all rounds, so a stranger's connection does not restart the wait.
    // If one arrives after 300 ms of 1000, the next poll gets about 700.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        int revents = 0;
        // The result is not needed: if nothing arrived in time, the accept below fails and its
        // error ends the loop. Past the deadline the poll gets 0 and returns at once.
        sys_poll1(listener, SYS_POLL_READ, &revents,
                  left.count() > 0 ? static_cast<int>(left.count()) : 0);
        sys_socket_t s = SYS_INVALID_SOCKET;
        uint32_t peer_ip = 0;
        uint16_t peer_port = 0;
        rc = sys_tcp_accept(listener, &s, &peer_ip, &peer_port);
        if (rc != 0) {
            return rc;
        }
        // The local address of the connecting end is what the accepting side sees as its peer.
        // Both parts must match, since other local programs also connect from the loopback
        // address.
        if (peer_ip == own_ip && peer_port == own_port) {
            *accepted = s;
            return 0;
        }
        // Somebody else reached the listener: never hand them the pipe.
        sys_close(s);
    }
}

// Builds the pipe from a loopback listener on a system-chosen port, a connection to it, and the
// accepted other end. The caller's two handles are written only once both ends exist; each failure
// closes what was opened so far.
int socket_pipe_open_tcp(sys_socket_t* connect_end, sys_socket_t* accept_end, bool blocking) {
    sys_socket_t listener = SYS_INVALID_SOCKET;
    int rc = sys_tcp_server_open(&listener, 0, true, kLoopback, 0, 0);
    if (rc != 0) {
        ZARN_LOG(ZARN_LOG_ERROR, "sys_tcp_server_open() in sys_tcp_pipe_open errno:" << rc);
        return rc;
    }
    uint16_t port = 0;
    // The listener was opened with port 0, so the number to connect to is known only after asking
    // the socket.
    rc = platform::socket_local_address(listener, nullptr, &port);
    if (rc != 0) {
        ZARN_LOG(ZARN_LOG_ERROR, "sys_getsockname() in sys_tcp_pipe_open errno:" << rc);
        sys_close(listener);
        return rc;
    }
    // socket_pipe_accept_own depends on this to give up when no connection is waiting.
    rc = sys_so_set_blocking(listener, false);
    if (rc != 0) {
        ZARN_LOG(ZARN_LOG_ERROR, "sys_so_set_blocking() in sys_tcp_pipe_open errno:" << rc);
        sys_close(listener);
        return rc;
    }
    sys_socket_t conn = SYS_INVALID_SOCKET;
    // Connecting before accepting works on a single thread because the system completes the
    // handshake for a listening socket and queues the connection. The timeout of -1 selects the
    // plain blocking connect.
    rc = sys_tcp_connect(&conn, kLoopback, port, -1, 0, 0);
    if (rc != 0) {
        ZARN_LOG(ZARN_LOG_ERROR, "sys_tcp_connect() in sys_tcp_pipe_open errno:" << rc);
        sys_close(listener);
        return rc;
    }
    sys_socket_t acc = SYS_INVALID_SOCKET;
    rc = socket_pipe_accept_own(listener, conn, kPipeAcceptWaitMs, &acc);
    if (rc != 0) {
        ZARN_LOG(ZARN_LOG_ERROR, "sys_tcp_accept() in sys_tcp_pipe_open errno:" << rc);
        sys_close(conn);
        sys_close(listener);
        return rc;
    }
    // Both ends are independent of the listener by now, so closing it does not disturb them.
    sys_close(listener);
    // The mode is set on both ends explicitly, since systems differ on whether an accepted socket
    // inherits it from the listener.
    sys_so_set_blocking(conn, blocking);
    sys_so_set_blocking(acc, blocking);
    *connect_end = conn;
    *accept_end = acc;
    return 0;
}

int sys_tcp_pipe_open(sys_socket_t* connect_end, sys_socket_t* accept_end, bool blocking) {
    if (connect_end == nullptr || accept_end == nullptr) {
        return kErrInvalidArgument;
    }
    *connect_end = SYS_INVALID_SOCKET;
    *accept_end = SYS_INVALID_SOCKET;

    // A local socket pair wakes its reader sooner than a loopback TCP connection and has no
    // address anybody else could reach; the TCP pipe stays for when the pair cannot be made.
    sys_socket_t first = SYS_INVALID_SOCKET;
    sys_socket_t second = SYS_INVALID_SOCKET;
    // This failure is neither logged nor returned; the outcome of the TCP pipe becomes the result.
    if (platform::socket_pair(&first, &second) != 0) {
        return socket_pipe_open_tcp(connect_end, accept_end, blocking);
    }
    // A new pair starts out blocking, so only the non-blocking case needs a call.
    const int rc = blocking ? 0 : sys_so_set_blocking(first, false);
    const int rc2 = blocking ? 0 : sys_so_set_blocking(second, false);
    if (rc != 0 || rc2 != 0) {
        // If both calls failed, the first error is reported. Both sockets are closed either way,
        // so the caller never gets a pair with mixed modes.
        const int error = rc != 0 ? rc : rc2;
        ZARN_LOG(ZARN_LOG_ERROR, "sys_so_set_blocking() in sys_tcp_pipe_open errno:" << error);
        sys_close(first);
        sys_close(second);
        return error;
    }
    *connect_end = first;
    *accept_end = second;
    return 0;
}

}  // namespace zarn
