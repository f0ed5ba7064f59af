#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "zarn/zarn_LogRecord.h"
#include "zarn/zarn_Logger.h"

namespace zarn {

// The bounded queue between the statements and the logging thread. At most one queue is
// current at a time; it exists from the first asynchronous open until its thread has handed over
// the last record it took after close.
//
// Every queue shares one process-lifetime mutex, which also guards the pointer to the current
// queue. A statement looks the queue up and enqueues under that mutex, and close stops the
// queue under it too, so a statement racing with close either lands in the queue (and is written
// by a later batch) or goes to the sink; it never reaches a queue that is being freed.
//
// One thread's records reach the sink in the order it logged them. Close therefore does not send
// every statement to the sink at once: a thread whose earlier records the queue still holds, or
// the logging thread has in hand, keeps queueing behind them until they have been handed over,
// while every other thread's records go to the sink at once. The logging thread ends when it has
// handed over a batch and finds nothing new behind it; an open before that takes the queue back
// into full use, with the same thread. So a statement never waits, and the sink never receives a
// thread's record before an earlier one of the same thread.
struct Logger::AsyncQueue {
    static constexpr uint64_t kCapacity = 1024;

    // Where the logging thread is: serving the queue; leaving it (it has taken the queue's last
    // record, is no longer current, and writes its exit record); gone (it does nothing more).
    enum class Phase { kServing, kLeaving, kGone };

    uint64_t id = 0;                 // tells this queue from every other of the process
    bool running = true;             // every statement queues; cleared by close
    uint64_t dropped = 0;            // refused since the last report, saturating
    uint64_t capacity = kCapacity;   // the most records the queue holds
    std::vector<LogRecord> records;  // waiting for the thread, in arrival order
    uint64_t queued = 0;             // number of the last record queued (the first is 1)
    uint64_t handed_over = 0;        // number of the last record the sink has returned from
    uint64_t batches_taken = 0;      // batches the thread has taken out of the queue
    uint64_t batches_done = 0;       // ... and handed over (the sink has returned)
    uint64_t wanted = 0;             // the batch a close waits for: the first taken after it
    Phase phase = Phase::kServing;
    unsigned closers = 0;              // closes waiting on `progress`
    std::condition_variable wakeup;    // the thread waits on it while it has nothing to do
    std::condition_variable progress;  // closes wait on it for batches_done and phase
    std::thread thread;                // the logging thread
    // Set in a forked child on the queue it inherited, which is no longer current there: its
    // records are the parent's, for the parent's logging thread to write.
    bool left_behind = false;

    // Starts the logging thread of this queue; 0 or an error number.
    using ThreadStarter = int (*)(AsyncQueue* queue);
    // How the logging thread is started; replaceable so that tests can make it fail.
    static std::atomic<ThreadStarter> thread_starter;
    static int start_thread(AsyncQueue* queue);

    // Makes a queue current and running: the current one again if close stopped it and its thread
    // has not left yet, else a new one with a thread of its own. Returns 0, or the error number of
    // the thread start (no queue is then current).
    static int start();
    // Whether a queue is current and every statement queues.
    static bool is_running();
    // Copies the record into the current queue; false when the caller hands it to the sink at
    // once instead: there is no queue, the queue was closed and holds nothing of this thread's
    // that the sink has not returned from yet, or this is a logging thread.
    static bool enqueue(const LogRecord& record);

    // What close waits for: the queue it stopped, and the batch that takes what was queued then.
    struct Stop {
        AsyncQueue* queue = nullptr;
        uint64_t batch = 0;
    };
    // Stops the current queue from taking every statement and wakes its thread; the caller then
    // hands the result to wait(). Called on that queue's logging thread (a sink closing the log),
    // it returns no queue: the thread goes on by itself once the batch in hand returns.
    static Stop stop();
    // What a wait for the records queued so far takes: the current queue, left as it is, and the
    // batch that hands the last of them over. No queue when none waits, nor on that queue's
    // logging thread.
    static Stop mark();
    // Waits until what the queue held at stop() (or mark()) has been handed to the sink. When the
    // thread then leaves, waits for it to end and frees the queue; when threads still queue behind
    // their earlier records (or an open took the queue back, or the queue was only marked), the
    // thread goes on and frees the queue itself when it leaves. With a stall bound, gives up once
    // the thread has finished no batch for that long (the sink may be an application's that waits
    // for the caller).
    static void wait(const Stop& stop,
                     std::chrono::milliseconds stall = std::chrono::milliseconds::zero());

    // Fork handlers, called by the logger's with the logger mutex held. Before the fork the queue
    // mutex is taken, so that no record is half added; after it the parent lets go of it. The
    // child forgets the queue, whose logging thread it does not have, and leaves it alone: no
    // queue is current there, so that statements go to the sink at once (until an open starts a
    // queue of the child's own) and close has no thread to wait for.
    static void before_fork();
    static void after_fork_in_parent();
    static void after_fork_in_child();

    // Whether the calling thread is a logging thread; false in a forked child, whose copy of a
    // logging thread that forked is no longer one.
    static bool on_logging_thread();

    // Body of the logging thread.
    void thread_main();
};

}  // namespace zarn
