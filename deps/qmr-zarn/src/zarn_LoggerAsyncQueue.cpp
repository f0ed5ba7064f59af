#include "zarn_LoggerAsyncQueue.h"

#include <sstream>
#include <system_error>
#include <utility>

#include "zarn/zarn_LogSeverity.h"

namespace zarn {

namespace {

// Never destroyed: statements may run on other threads while the process exits.
std::mutex& queue_mutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

Logger::AsyncQueue* current = nullptr;  // guarded by queue_mutex()
// On a logging thread: the queue it serves.
thread_local Logger::AsyncQueue* own_queue = nullptr;
// Numbers the queues of the process (guarded by queue_mutex()); 0 is none.
uint64_t last_queue_id = 0;
// The queue that took the calling thread's last record, and that record's number there.
struct LastQueued {
    uint64_t queue = 0;
    uint64_t number = 0;
};
thread_local LastQueued t_last;
// Lets a statement skip the queue mutex while no queue exists; rechecked under the mutex.
std::atomic<bool> present{false};

bool lets_through(int level) {
    return Logger::severity.load(std::memory_order_relaxed) <= static_cast<uint32_t>(level);
}

void write_direct(const char* text) {
    if (lets_through(ZARN_LOG_INFO)) {
        const LogRecord record(text, ZARN_LOG_INFO, __FILE__, __LINE__);
        // On the logging thread, which holds no lock here.
        Logger::get_sink()(&record, 1);
    }
}

}  // namespace

std::atomic<Logger::AsyncQueue::ThreadStarter> Logger::AsyncQueue::thread_starter{
    &Logger::AsyncQueue::start_thread};

int Logger::AsyncQueue::start_thread(AsyncQueue* queue) {
    try {
        queue->thread = std::thread(&AsyncQueue::thread_main, queue);
    } catch (const std::system_error& e) {
        return e.code().value() != 0 ? e.code().value() : -1;
    }
    return 0;
}

int Logger::AsyncQueue::start() {
    std::lock_guard<std::mutex> lock(queue_mutex());
    if (current != nullptr) {
        // Stopped by a close but not left yet: the threads still queueing behind their earlier
        // records keep their place, and the others queue behind them again.
        current->running = true;
        return 0;
    }
    auto* queue = new AsyncQueue;
    queue->id = ++last_queue_id;
    const int error = thread_starter.load()(queue);
    if (error != 0) {
        delete queue;
        return error;
    }
    current = queue;
    present.store(true, std::memory_order_release);
    return 0;
}

bool Logger::AsyncQueue::is_running() {
    std::lock_guard<std::mutex> lock(queue_mutex());
    return current != nullptr && current->running;
}

bool Logger::AsyncQueue::enqueue(const LogRecord& record) {
    // A record made on a logging thread comes from a sink handling a batch: queued, it would come
    // back to that sink in the next batch, and a sink that logs for every batch would keep the
    // thread busy with one-record batches forever. It goes to the sink at once instead, on this
    // thread, as it would without a queue.
    if (!present.load(std::memory_order_acquire) || own_queue != nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lock(queue_mutex());
    AsyncQueue* queue = current;
    if (queue == nullptr) {
        return false;
    }
    // After close, only a thread with a record that the sink has not returned from yet queues
    // (behind it); handed to the sink at once, this one could reach it first.
    if (!queue->running && !(t_last.queue == queue->id && t_last.number > queue->handed_over)) {
        return false;
    }
    if (queue->records.size() >= queue->capacity) {
        if (queue->dropped != UINT64_MAX) {
            ++queue->dropped;
        }
    } else {
        queue->records.push_back(record);
        t_last.queue = queue->id;
        t_last.number = ++queue->queued;
    }
    queue->wakeup.notify_one();
    return true;
}

Logger::AsyncQueue::Stop Logger::AsyncQueue::stop() {
    std::lock_guard<std::mutex> lock(queue_mutex());
    AsyncQueue* queue = current;
    if (queue == nullptr) {
        return Stop{};
    }
    queue->running = false;
    // The next batch the thread takes holds everything queued so far, even when it is empty or an
    // open makes the queue run again before the thread wakes.
    queue->wanted = queue->batches_taken + 1;
    queue->wakeup.notify_one();
    if (queue == own_queue) {
        // Nobody can wait for this thread on itself: it hands over what is queued once the batch
        // in hand returns, and frees the queue when it leaves.
        return Stop{};
    }
    ++queue->closers;
    return Stop{queue, queue->wanted};
}

Logger::AsyncQueue::Stop Logger::AsyncQueue::mark() {
    std::lock_guard<std::mutex> lock(queue_mutex());
    AsyncQueue* queue = current;
    if (queue == nullptr || queue == own_queue) {
        return Stop{};
    }
    // What is queued goes with the next batch the thread takes; with nothing queued, the batch in
    // hand (if any) is the last to wait for.
    uint64_t batch = 0;
    if (!queue->records.empty()) {
        batch = queue->batches_taken + 1;
    } else if (queue->batches_taken > queue->batches_done) {
        batch = queue->batches_taken;
    } else {
        return Stop{};
    }
    ++queue->closers;
    return Stop{queue, batch};
}

void Logger::AsyncQueue::wait(const Stop& stop, std::chrono::milliseconds stall) {
    AsyncQueue* queue = stop.queue;
    if (queue == nullptr) {
        return;
    }
    std::unique_lock<std::mutex> lock(queue_mutex());
    // Waits for the condition; with a stall bound, only while the thread finishes a batch (or
    // moves on in its leaving) within each bound.
    const auto wait_until = [&](const auto& done) {
        if (stall == std::chrono::milliseconds::zero()) {
            queue->progress.wait(lock, done);
            return;
        }
        auto seen = std::make_pair(queue->batches_done, queue->phase);
        while (!done()) {
            if (queue->progress.wait_for(lock, stall) == std::cv_status::timeout &&
                std::make_pair(queue->batches_done, queue->phase) == seen) {
                return;
            }
            seen = std::make_pair(queue->batches_done, queue->phase);
        }
    };
    wait_until(
        [&] { return queue->batches_done >= stop.batch || queue->phase != Phase::kServing; });
    if (queue->phase != Phase::kServing) {
        // Its exit record is written before close goes on, into the log that close then closes.
        wait_until([&] { return queue->phase == Phase::kGone; });
    }
    --queue->closers;
    if (queue->phase != Phase::kGone || queue->closers != 0) {
        // The thread goes on (threads still queue behind their records, or an open took the
        // queue back) and frees the queue when it leaves, or another close does.
        return;
    }
    lock.unlock();
    queue->thread.join();
    delete queue;
}

void Logger::AsyncQueue::before_fork() {
    queue_mutex().lock();
}

void Logger::AsyncQueue::after_fork_in_parent() {
    queue_mutex().unlock();
}

void Logger::AsyncQueue::after_fork_in_child() {
    if (current != nullptr) {
        // Its thread handle names a thread of the parent's and its conditions may count threads of
        // the parent's as waiters: the queue is never joined or freed here.
        current->left_behind = true;
        current->running = false;
        current = nullptr;
    }
    if (own_queue != nullptr) {
        // This thread is a logging thread that forked from a sink (its queue current or already
        // left) and goes on in the child: it ends once its sink returns, leaving the queue alone.
        // Until then it is the child's ordinary thread, as every thread of a child is.
        own_queue->left_behind = true;
        own_queue = nullptr;
    }
    present.store(false, std::memory_order_release);
    queue_mutex().unlock();
}

bool Logger::AsyncQueue::on_logging_thread() {
    return own_queue != nullptr;
}

void Logger::AsyncQueue::thread_main() {
    own_queue = this;
    write_direct("Starting logging thread.\n");

    std::vector<LogRecord> batch;
    std::unique_lock<std::mutex> lock(queue_mutex());
    for (;;) {
        wakeup.wait(lock, [this] {
            return !running || !records.empty() || batches_taken < wanted || left_behind;
        });
        if (left_behind) {
            break;
        }
        const uint64_t lost = dropped;
        dropped = 0;
        batch.swap(records);
        const uint64_t last = queued;
        ++batches_taken;
        lock.unlock();

        if (lost != 0 && lets_through(ZARN_LOG_ERROR)) {
            std::ostringstream text;
            text << "Log messages have been dropped. count=" << lost << '\n';
            batch.emplace_back(text.str(), ZARN_LOG_ERROR, __FILE__, __LINE__);
        }
        // The sink, an application's logging callback maybe, runs with no lock held.
        Logger::get_sink()(batch.data(), batch.size());
        batch.clear();

        lock.lock();
        if (left_behind) {
            break;
        }
        handed_over = last;
        ++batches_done;
        progress.notify_all();
        // Stopped, with nothing behind what was handed over: from here on every thread's records
        // go to the sink at once. Decided under the mutex, so that no record can slip in between.
        if (!running && records.empty() && dropped == 0 && batches_taken >= wanted) {
            break;
        }
    }
    // In a forked child (this thread forked from a sink and goes on there) the queue is the
    // parent's, its records for the parent's thread to write, and its conditions may count the
    // parent's threads as waiters, whom a notification could wait for: the thread leaves it as it
    // is.
    if (!left_behind) {
        if (current == this) {
            current = nullptr;
            present.store(false, std::memory_order_release);
        }
        phase = Phase::kLeaving;
        progress.notify_all();
    }
    lock.unlock();

    write_direct("Exiting logging thread.\n");
    own_queue = nullptr;

    lock.lock();
    if (left_behind) {
        return;
    }
    phase = Phase::kGone;
    progress.notify_all();
    if (closers != 0) {
        // A close waits for this thread: the last one joins it and frees the queue.
        return;
    }
    // Nobody waits for this thread (it closed the log itself, or threads queued behind their
    // records after the close returned): it frees the queue on its own.
    thread.detach();
    lock.unlock();
    delete this;
}

}  // namespace zarn
