/*
 * Wraps POSIX threads behind a heap-allocated handle that holds the pthread id. Starting a thread
 * passes the function and its argument through a heap block that the new thread frees; the int
 * result travels back inside the thread's void pointer. A successful join or detach frees the
 * handle, so exactly one of them may succeed per thread.
 */
#include "platform/thread_posix.h"

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <new>

namespace zarn {
namespace platform {

struct Thread {
    pthread_t id;
};

namespace {

struct StartBlock {
    int (*function)(void*);
    void* arg;
};

void* trampoline(void* raw) {
    StartBlock* block = static_cast<StartBlock*>(raw);
    int (*function)(void*) = block->function;
    void* arg = block->arg;
    // Freed before the call, so the block does not leak if the function ends the thread without
    // returning.
    delete block;
    return reinterpret_cast<void*>(static_cast<intptr_t>(function(arg)));
}

}  // namespace

int thread_start(Thread** out, int (*function)(void*), void* arg) {
    Thread* thread = new (std::nothrow) Thread;
    StartBlock* block = new (std::nothrow) StartBlock{function, arg};
    // Either allocation may have failed alone; deleting a null pointer does nothing.
    if (thread == nullptr || block == nullptr) {
        delete thread;
        delete block;
        return ENOMEM;
    }
    const int rc = pthread_create(&thread->id, nullptr, trampoline, block);
    if (rc != 0) {
        // No thread ran, so the trampoline will not free the block.
        delete block;
        delete thread;
        return rc;
    }
    *out = thread;
    return 0;
}

int thread_join(Thread* thread, int* exit_code) {
    void* result = nullptr;
    const int rc = pthread_join(thread->id, &result);
    if (rc != 0) {
        return rc;
    }
    if (exit_code != nullptr) {
        *exit_code =
            result == PTHREAD_CANCELED ? -1 : static_cast<int>(reinterpret_cast<intptr_t>(result));
    }
    delete thread;
    return 0;
}

int thread_detach(Thread* thread) {
    const int rc = pthread_detach(thread->id);
    if (rc != 0) {
        return rc;
    }
    delete thread;
    return 0;
}

uint64_t thread_current_id() {
    // Going through 32 bits unsigned keeps the widening to 64 bits from extending a sign.
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

uint64_t process_current_id() {
    return static_cast<uint32_t>(getpid());
}

bool thread_is_initial() {
    // Linux gives the initial thread the process's id.
    return syscall(SYS_gettid) == getpid();
}

int on_fork(void (*prepare)(), void (*parent)(), void (*child)()) {
    return pthread_atfork(prepare, parent, child);
}

}  // namespace platform
}  // namespace zarn
