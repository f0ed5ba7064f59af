#pragma once

#include <chrono>

namespace zarn {

// A stretch of the library's own use of OpenSSL on the calling thread. OpenSSL keeps none of its
// locks across fork(2): a child forked while another thread holds one (inside a handshake, a
// random draw, a context being made) waits for ever at its first use of that lock. So every use
// of OpenSSL by the library's threads runs inside one of these stretches, and a fork waits until
// no thread is in one (openssl_use_before_fork, zarn/zarn_fork.h); threads that come meanwhile
// wait for the fork, which therefore cannot be kept out by a steady stream of them.
//
// A stretch never waits on the network (a fork would wait with it) and runs no application code:
// the calling thread is in a zarn::LogDeferral stretch throughout, so that a logging callback runs
// after it. Stretches nest on a thread; only the outermost one waits. The cost, when no fork
// waits, is a mutex taken twice (zarn::ForkGate): fine for a request or a login, not for each
// message of the data path.
//
//     const zarn::OpenSslUse openssl;  // for the scope
class OpenSslUse {
public:
    OpenSslUse();
    ~OpenSslUse();
    OpenSslUse(const OpenSslUse&) = delete;
    OpenSslUse& operator=(const OpenSslUse&) = delete;

    // Called by a thread of the library that has used OpenSSL, just before it ends: OpenSSL's
    // state for the thread is freed here, inside a stretch, rather than by OpenSSL's own clean-up
    // as the thread ends, which takes OpenSSL's process-wide lock outside any stretch. Nothing
    // once the process's end has closed the stretches (OpenSSL's clean-up frees it then).
    static void thread_ends();

    // Starts OpenSSL now, unless it has started already. OpenSSL registers its own clean-up with
    // std::atexit as it starts, and the exit runs its handlers in the reverse order of their
    // registration: a handler registered after this runs before that clean-up.
    static void start_openssl();
    // At the process's exit, before OpenSSL's clean-up: waits until no stretch runs, for `limit`
    // at most, and keeps every later stretch out for good (the thread that comes to one waits
    // there until the process has ended), so that no thread of the library uses OpenSSL once it
    // has been cleaned up.
    static void process_ends(std::chrono::milliseconds limit);
};

}  // namespace zarn
