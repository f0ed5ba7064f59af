/*
 * Wraps the platform's threads behind a handle whose impl pointer is set only while the thread can
 * still be joined or detached. ThreadCreate fills it, and a successful ThreadJoin or ThreadDetach
 * clears it, so a second call gets kErrInvalidArgument. The remaining functions mostly pass
 * straight through to the platform layer.
 */
#include "zarn/zarn_thread.h"

#include "platform/thread_posix.h"
#include "zarn/zarn_socket_errors.h"

namespace zarn {

namespace {

int nonzero(int err) {
    return err != 0 ? err : -1;
}

}  // namespace

int ThreadCreate(ThreadHandle* handle, ThreadFunction function, void* arg) {
    if (handle == nullptr || function == nullptr) {
        return kErrInvalidArgument;
    }
    // Cleared first, so after a failed start the handle holds no stale thread.
    handle->impl = nullptr;
    platform::Thread* thread = nullptr;
    const int rc = platform::thread_start(&thread, function, arg);
    if (rc != 0) {
        return nonzero(rc);
    }
    // The new thread may already be running by now, so its function cannot count on finding this
    // handle filled.
    handle->impl = thread;
    return 0;
}

int ThreadJoin(ThreadHandle* handle, int* exit_code) {
    if (handle == nullptr || handle->impl == nullptr) {
        return kErrInvalidArgument;
    }
    int code = 0;
    const int rc = platform::thread_join(static_cast<platform::Thread*>(handle->impl), &code);
    if (rc != 0) {
        return nonzero(rc);
    }
    // Reached only on success: a failed join keeps the thread in the handle.
    handle->impl = nullptr;
    if (exit_code != nullptr) {
        *exit_code = code;
    }
    return 0;
}

int ThreadDetach(ThreadHandle* handle) {
    if (handle == nullptr || handle->impl == nullptr) {
        return kErrInvalidArgument;
    }
    const int rc = platform::thread_detach(static_cast<platform::Thread*>(handle->impl));
    if (rc != 0) {
        return nonzero(rc);
    }
    handle->impl = nullptr;
    return 0;
}

int ThreadSetName(ThreadHandle* /*handle*/, const char* /*name*/) {
    return kErrNotSupported;
}

uint64_t ThreadCurrentId() {
    return platform::thread_current_id();
}

uint64_t ProcessCurrentId() {
    return platform::process_current_id();
}

bool ThreadIsInitial() {
    return platform::thread_is_initial();
}

int ForkHandlersAdd(void (*prepare)(), void (*parent)(), void (*child)()) {
    return platform::on_fork(prepare, parent, child);
}

}  // namespace zarn
