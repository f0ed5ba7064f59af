#pragma once

#include <cstddef>
#include <cstdint>

#include "zarn/zarn_networking.h"

// BSD sockets behind the base library's socket helpers. Every function returns
// 0 or an error number: errno translated by socket_error(). A system call that a
// signal interrupts is made again (a wait for what is left of its time-out).

namespace zarn {
namespace platform {

// errno as the socket helpers report it: interruption, would-block (and a
// connect in progress), invalid argument, not supported, not connected and
// time-out become 10004, 10035, 10022, 10045, 10057 and 10060, a datagram too
// long for its buffer 10040; 0 becomes -1; every other number passes through.
int socket_error(int os_error);

enum class SocketKind { kTcp, kUdp };
enum class SocketOption { kSendBuffer, kReceiveBuffer, kReuseAddress, kNoDelay };

int socket_open(SocketKind kind, sys_socket_t* out);
// Two connected stream sockets of this host only (no address, no port): what the wake-up pipes
// of the library need, without the loopback network's latency.
int socket_pair(sys_socket_t* first, sys_socket_t* second);
void socket_close(sys_socket_t s);
int socket_set_nonblocking(sys_socket_t s, bool nonblocking);
int socket_set_option(sys_socket_t s, SocketOption option, int value);
// The pending error of the socket, as socket_error() would report it (0: none).
int socket_pending_error(sys_socket_t s, int* pending);
int socket_bind(sys_socket_t s, uint32_t ip, uint16_t port);
int socket_listen(sys_socket_t s);
int socket_connect(sys_socket_t s, uint32_t ip, uint16_t port);
int socket_accept(sys_socket_t listener, sys_socket_t* out, uint32_t* ip, uint16_t* port);
int socket_local_address(sys_socket_t s, uint32_t* ip, uint16_t* port);
int socket_peer_address(sys_socket_t s, uint32_t* ip, uint16_t* port);
int socket_send(sys_socket_t s, const char* data, size_t size, size_t* sent);
int socket_recv(sys_socket_t s, char* buffer, size_t size, size_t* received);
int socket_sendto(sys_socket_t s, const char* data, size_t size, uint32_t ip, uint16_t port,
                  size_t* sent);
// A datagram longer than size is reported as 10040, with *received its whole
// length and the sender's address filled in.
int socket_recvfrom(sys_socket_t s, char* buffer, size_t size, size_t* received, uint32_t* ip,
                    uint16_t* port);
int socket_mcast_join(sys_socket_t s, uint32_t group, uint32_t interface_ip);
int socket_mcast_set_if(sys_socket_t s, uint32_t interface_ip);
// Whether the socket also receives groups that other sockets of the host joined
// (the system's default) or only those it joined itself.
int socket_mcast_set_all(sys_socket_t s, bool all);
int socket_mcast_set_ttl(sys_socket_t s, unsigned char ttl);
// Waits on the entries whose events are not 0 and fills every revents with the
// SYS_POLL_* bits found (an exceptional condition gives the entry's whole
// events). *hits = readable + writable + exceptional findings. An entry whose
// socket is not open fails the whole call.
int socket_poll(sys_pollfd* entries, size_t count, int timeout_ms, int* hits);

}  // namespace platform
}  // namespace zarn
