#pragma once

#include "zarn/zarn_networking.h"

namespace zarn {

// Accepts, from the non-blocking listener, the connection whose peer is own
// (the pipe's connecting socket): any other connection queued before it is
// accepted and closed at once. Waits at most wait_ms in all for connections to
// arrive. 0 with *accepted set, or the error of the wait or accept (10035 when
// own's connection is not there).
int socket_pipe_accept_own(sys_socket_t listener, sys_socket_t own, int wait_ms,
                           sys_socket_t* accepted);

// The pipe made of a TCP connection over the loopback interface, for a host
// where no local socket pair can be made: listening on the loopback address
// keeps other hosts out, accepting only the own connecting socket keeps other
// local processes out. Same arguments and results as sys_tcp_pipe_open.
int socket_pipe_open_tcp(sys_socket_t* connect_end, sys_socket_t* accept_end, bool blocking);

}  // namespace zarn
