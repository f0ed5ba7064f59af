#pragma once

#include <cstdint>

namespace zarn {

// The function a thread runs; its result becomes the thread's exit code.
using ThreadFunction = int (*)(void* arg);

// Handle of a started thread; empty (impl null) when none is held.
struct ThreadHandle {
    void* impl = nullptr;
};

// Each returns 0 or an error number.
int ThreadCreate(ThreadHandle* handle, ThreadFunction function, void* arg);
// Waits for the thread to end and releases the handle; the thread's exit code
// goes to *exit_code when it is not null.
int ThreadJoin(ThreadHandle* handle, int* exit_code);
// Releases the handle without waiting; the thread runs on.
int ThreadDetach(ThreadHandle* handle);
// Naming threads is not supported here: always kErrNotSupported (10045).
int ThreadSetName(ThreadHandle* handle, const char* name);

// The operating system's numeric id of the calling thread.
uint64_t ThreadCurrentId();

// The operating system's numeric id of the calling process: a forked child has an id of its own,
// and none of its parent's threads but the one that forked.
uint64_t ProcessCurrentId();

// Whether the calling thread is the process's initial thread, the one that runs main (in a forked
// child, the thread that forked).
bool ThreadIsInitial();

// Has `prepare` run in the thread that forks the process just before the fork, and `parent` and
// `child` just after it, in the parent and in the child (handlers added later prepare first and
// follow last). For state that the child must not inherit as it stands: a lock that another
// thread holds, a table of what the parent's other threads hold. Returns 0 or an error number.
int ForkHandlersAdd(void (*prepare)(), void (*parent)(), void (*child)());

}  // namespace zarn
