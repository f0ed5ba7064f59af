#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "zarn/zarn_LogRecord.h"
#include "zarn/zarn_Logger.h"

namespace zarn {

// The bounded queue between the statements and the logging thread. At most one queue is
// current at a time; it exists from the first asynchronous open until close.
//
// Every queue shares one process-lifetime mutex, which also guards the pointer to the current
// queue. A statement looks the queue up and enqueues under that mutex, and close detaches the
// queue under it too, so a statement racing with close either lands in the queue before it
// stops (and is written by the last batch) or finds no queue and goes to the sink; it never
// reaches a queue that is being freed.
struct Logger::AsyncQueue {
    static constexpr uint64_t kCapacity = 1024;

    bool running = true;             // cleared by close to make the thread finish
    uint64_t dropped = 0;            // refused since the last report, saturating
    uint64_t capacity = kCapacity;   // the most records the queue holds
    std::vector<LogRecord> records;  // waiting for the thread, in arrival order
    std::condition_variable wakeup;  // the thread waits on it while the queue is empty
    std::thread thread;              // the logging thread
    // Set when the queue was closed from its own logging thread (by a sink): nobody can wait
    // for that thread, so it frees the queue itself once it ends. Written and read only on
    // the logging thread.
    bool frees_itself = false;
    // Set in a forked child on the queue it inherited, which is no longer current there: its
    // records are the parent's, for the parent's logging thread to write. Guarded by the queue
    // mutex.
    bool left_behind = false;

    // Starts the logging thread of this queue; 0 or an error number.
    using ThreadStarter = int (*)(AsyncQueue* queue);
    // How the logging thread is started; replaceable so that tests can make it fail.
    static std::atomic<ThreadStarter> thread_starter;
    static int start_thread(AsyncQueue* queue);

    // Builds a queue, starts its thread and makes it current. Returns 0, or the error number of
    // the thread start (no queue is then current). Does nothing when a queue is current.
    static int start();
    static bool is_running();
    // Copies the record into the current queue; false when there is none, or when called on a
    // logging thread (the caller then hands the record to the sink at once).
    static bool enqueue(const LogRecord& record);
    // Makes no queue current and tells the detached queue's thread to finish; the caller then
    // hands it to finish(). Null when no queue was current.
    static AsyncQueue* detach();
    // Ends a detached queue: waits for its logging thread and frees it. Called on that thread
    // itself (a sink closing the log), it cannot wait: the thread finishes the batch in hand,
    // writes what was queued before the detach, ends and frees the queue on its own.
    static void finish(AsyncQueue* queue);

    // Fork handlers, called by the logger's with the logger mutex held. Before the fork the queue
    // mutex is taken, so that no record is half added; after it the parent lets go of it. The
    // child forgets the queue, whose logging thread it does not have, and leaves it alone: no
    // queue is current there, so that statements go to the sink at once (until an open starts a
    // queue of the child's own) and close has no thread to wait for.
    static void before_fork();
    static void after_fork_in_parent();
    static void after_fork_in_child();

    // Body of the logging thread.
    void thread_main();
};

}  // namespace zarn
