#pragma once

// What the base library's process-wide state does around fork(2). None of these is registered by
// the library itself: the program that contains it registers the handlers of all its libraries in
// one place, in lock order, with ForkHandlersAdd (the consumer's library: ForkHandlers, which
// also says what each piece of state is in a child). A program made of this library alone
// registers those it needs. `before_fork` runs in the thread that forks, just before the fork;
// `after_fork_in_parent` and `after_fork_in_child` just after it.
namespace zarn {

// The library's uses of OpenSSL (zarn::OpenSslUse): the fork waits until no thread of the library
// is inside OpenSSL and keeps new uses out until it is done; the child starts with none. Its locks
// are taken before any other of the library's, which a use may take.
void openssl_use_before_fork();
void openssl_use_after_fork_in_parent();
void openssl_use_after_fork_in_child();

// The logger: its mutex and then its queue's, held across the fork.
void logger_before_fork();
void logger_after_fork_in_parent();
void logger_after_fork_in_child();

// The host-local bus: its lock is made before the fork; the child starts over with none of the
// parent's bus (a new lock, and a new bus at its first use).
void post_office_before_fork();
void post_office_after_fork_in_child();

// The lock files open in the process: their table's lock, held across the fork; the child lets go
// of every lock file.
void lock_files_before_fork();
void lock_files_after_fork_in_parent();
void lock_files_after_fork_in_child();

// The one-time initialisation (library_init) and the lock that makes lazy mutexes: both held
// across the fork, so that no child finds either taken for good.
void library_init_before_fork();
void library_init_after_fork_in_parent();
void library_init_after_fork_in_child();

}  // namespace zarn
