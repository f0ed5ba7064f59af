#include "zarn/zarn_OpenSslUse.h"

#include <openssl/crypto.h>

#include <chrono>
#include <new>

#include "zarn/zarn_ForkGate.h"
#include "zarn/zarn_LogDeferral.h"
#include "zarn/zarn_fork.h"

namespace zarn {

namespace {

// Made while the library loads and never destroyed (ForkGate).
alignas(ForkGate) unsigned char g_storage[sizeof(ForkGate)];
ForkGate& g_gate = *new (g_storage) ForkGate;

thread_local unsigned t_depth = 0;

}  // namespace

OpenSslUse::OpenSslUse() {
    LogDeferral::enter();
    if (t_depth++ == 0) {
        g_gate.enter();
    }
}

OpenSslUse::~OpenSslUse() {
    if (--t_depth == 0) {
        g_gate.leave();
    }
    LogDeferral::leave();
}

void OpenSslUse::thread_ends() {
    if (g_gate.closed_for_good()) {
        return;
    }
    const OpenSslUse openssl;
    OPENSSL_thread_stop();
}

void OpenSslUse::start_openssl() {
    // With no option OpenSSL may return before it starts anything: the error strings are what
    // the library's key exchange asks for anyway.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

void OpenSslUse::process_ends(std::chrono::milliseconds limit) {
    g_gate.close_for_good(limit);
}

void openssl_use_before_fork() {
    // No use waits on the network: the fork waits for all of them.
    g_gate.before_fork(std::chrono::milliseconds(-1));
}

void openssl_use_after_fork_in_parent() {
    g_gate.after_fork_in_parent();
}

void openssl_use_after_fork_in_child() {
    g_gate.after_fork_in_child();
}

}  // namespace zarn
