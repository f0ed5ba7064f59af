#pragma once

#include <zmq.h>

namespace yrd {

// Makes a transport call again for as long as a signal interrupts it. The transport hands a signal
// that reaches the calling thread on as EINTR from every call that looks at the socket's pending
// commands first (sends and receives, non-blocking ones included, connects, binds and their
// undoing, the ZMQ_EVENTS option, polls), before the call has done anything: making it again
// loses nothing and delivers nothing twice.
template <typename Call>
int through_signals(Call call) {
    for (;;) {
        const int rc = call();
        if (rc >= 0 || zmq_errno() != EINTR) {
            return rc;
        }
    }
}

}  // namespace yrd
