#pragma once

// A test program of the base library alone registers the library's fork handlers itself, in the
// order in which the consumer's library registers them with every other library's (its
// ForkHandlers): the uses of OpenSSL, the lock files, the one-time initialisation, the bus, then
// the logger, whose lock is taken last and released first.

#include "zarn/zarn_fork.h"
#include "zarn/zarn_thread.h"

namespace zarn_test {

inline void before_fork() {
    zarn::openssl_use_before_fork();
    zarn::lock_files_before_fork();
    zarn::library_init_before_fork();
    zarn::post_office_before_fork();
    zarn::logger_before_fork();
}

inline void after_fork_in_parent() {
    zarn::logger_after_fork_in_parent();
    zarn::library_init_after_fork_in_parent();
    zarn::lock_files_after_fork_in_parent();
    zarn::openssl_use_after_fork_in_parent();
}

inline void after_fork_in_child() {
    zarn::logger_after_fork_in_child();
    zarn::post_office_after_fork_in_child();
    zarn::library_init_after_fork_in_child();
    zarn::lock_files_after_fork_in_child();
    zarn::openssl_use_after_fork_in_child();
}

inline const bool fork_handlers_registered =
    zarn::ForkHandlersAdd(&before_fork, &after_fork_in_parent, &after_fork_in_child) == 0;

}  // namespace zarn_test
