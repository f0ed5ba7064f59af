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

}  // namespace zarn
