#pragma once

#include <cstdint>

// The operating-system side of the base library's threads. Every function
// returns 0 or an error number of the operating system.

namespace zarn {
namespace platform {

struct Thread;

// Starts a thread (default stack size) that runs function(arg); its result is
// the thread's exit code.
int thread_start(Thread** out, int (*function)(void*), void* arg);
// Waits for the thread to end and stores its exit code. On success the thread
// object is released; on failure it is kept.
int thread_join(Thread* thread, int* exit_code);
// Releases the thread object without waiting; the thread runs on.
int thread_detach(Thread* thread);
// The kernel's id of the calling thread.
uint64_t thread_current_id();
// The kernel's id of the calling process.
uint64_t process_current_id();
// Whether the calling thread is the process's initial one.
bool thread_is_initial();
// Runs prepare before a fork in the forking thread, parent and child after it (pthread_atfork).
int on_fork(void (*prepare)(), void (*parent)(), void (*child)());

}  // namespace platform
}  // namespace zarn
