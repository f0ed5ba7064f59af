#pragma once

#include <cstdint>
#include <ostream>

// Small IPv4 socket helpers. Addresses and ports are in host byte order at this
// interface. Every function returns 0 or an error number: the system's socket
// error, with the numbers of zarn/zarn_socket_errors.h for would-block (10035),
// peer closed (10057) and time-out (10060); -1 when the system reports a failure
// without a number, and 10040 for a datagram too long for its buffer. A time-out
// below 0 waits without limit, 0 does not wait. A signal that interrupts a system
// call is no failure: the call is made again, and a wait goes on for what is left
// of its time-out (so neither cut short nor made longer by any number of
// signals); an interrupted blocking connect is waited for until it ends.

namespace zarn {

// A socket handle; SYS_INVALID_SOCKET (all ones) is no socket.
using sys_socket_t = uint64_t;
constexpr sys_socket_t SYS_INVALID_SOCKET = ~static_cast<sys_socket_t>(0);

// Event bits of sys_pollfd.
constexpr int16_t SYS_POLL_READ = 1;
constexpr int16_t SYS_POLL_ERROR = 2;  // exceptional condition (failed connect, urgent data)
constexpr int16_t SYS_POLL_WRITE = 4;

struct sys_pollfd {
    sys_socket_t socket;
    int16_t events;   // asked for
    int16_t revents;  // found
};

// An address for printing: "a.b.c.d", followed by ":port" when port is not 0.
struct IpPort {
    uint32_t ip;
    uint16_t port;
};
std::ostream& operator<<(std::ostream& os, const IpPort& address);

void sys_close(sys_socket_t s);
int sys_so_set_blocking(sys_socket_t s, bool blocking);

int sys_mcast_join(sys_socket_t s, uint32_t group, uint32_t interface_ip);
int sys_mcast_set_if(sys_socket_t s, uint32_t interface_ip);
// all false: the socket receives only the groups it joined itself, not every group that some
// socket of the host joined on its port.
int sys_mcast_set_all(sys_socket_t s, bool all);
// ttl must fit the single byte the system takes (0 to 255).
int sys_mcast_set_ttl(sys_socket_t s, int ttl);

// Waits until s is ready for one of events; *revents = the events found (0 on
// time-out or error).
int sys_poll1(sys_socket_t s, int events, int* revents, int timeout_ms);
// The same as sys_poll1, which waits through interruptions too; kept for its
// callers.
int sys_poll1_complete(sys_socket_t s, int events, int* revents, int timeout_ms);
// Waits on every entry whose events are not 0; fills each revents. An entry
// with the exceptional condition reports its whole events value. *ready = the
// number of readiness hits (0 on time-out or error). With nothing to wait on:
// 10035 for an unbounded wait, else 10022.
int sys_poll(sys_pollfd* entries, int count, int* ready, int timeout_ms);

// One receive or send. 10057 when the peer has closed the connection (0 bytes
// moved although size was above 0).
int sys_recv(sys_socket_t s, char* buffer, unsigned size, int* received);
int sys_send(sys_socket_t s, const char* data, unsigned size, int* sent);
// One datagram. ip and port may be null. A datagram longer than size is the
// error 10040: nothing of it is returned, *received is its whole length and the
// sender's address is filled in, so that the caller can report it.
int sys_recvfrom(sys_socket_t s, char* buffer, int size, int* received, uint32_t* ip,
                 uint16_t* port);
int sys_sendto(sys_socket_t s, const char* data, int length, int* sent, uint32_t ip, uint16_t port);

// Accepts one connection into *out (SYS_INVALID_SOCKET on failure), with
// Nagle's algorithm off; the peer's address where ip and port are not null.
int sys_tcp_accept(sys_socket_t listener, sys_socket_t* out, uint32_t* ip, uint16_t* port);
// Connects to ip:port. timeout_ms above 0 bounds the connect (10060 when it
// does not complete in time); 0 or below makes a blocking connect. Buffer sizes
// of 0 or below leave the system's defaults. *out is SYS_INVALID_SOCKET after a
// failure that happened once the socket existed.
int sys_tcp_connect(sys_socket_t* out, uint32_t ip, uint16_t port, int timeout_ms, int send_buffer,
                    int receive_buffer);
// A listening TCP socket bound to ip:port.
int sys_tcp_server_open(sys_socket_t* out, uint16_t port, bool reuse, uint32_t ip, int send_buffer,
                        int receive_buffer);
// A UDP socket bound to ip:port; ip 0 is every interface. A multicast group as
// ip receives only datagrams sent to that group (no unicast to the port).
int sys_udp_open(sys_socket_t* out, uint16_t port, bool reuse, uint32_t ip = 0);
// Two connected stream sockets of this process, non-blocking unless blocking is
// asked: a byte written at one end is read at the other, in either direction,
// and both are descriptors that poll(2) and epoll accept. A local socket pair
// where the host has one (no address, nobody else can connect), else a TCP
// connection over the loopback interface whose only possible peer is this
// process's own connecting socket.
int sys_tcp_pipe_open(sys_socket_t* connect_end, sys_socket_t* accept_end, bool blocking);

}  // namespace zarn
