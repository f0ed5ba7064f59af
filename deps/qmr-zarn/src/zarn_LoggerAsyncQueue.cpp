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
        return 0;
    }
    auto* queue = new AsyncQueue;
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
    return current != nullptr;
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
    if (queue->records.size() >= queue->capacity) {
        if (queue->dropped != UINT64_MAX) {
            ++queue->dropped;
        }
    } else {
        queue->records.push_back(record);
    }
    queue->wakeup.notify_one();
    return true;
}

Logger::AsyncQueue* Logger::AsyncQueue::detach() {
    std::lock_guard<std::mutex> lock(queue_mutex());
    AsyncQueue* queue = current;
    current = nullptr;
    present.store(false, std::memory_order_release);
    if (queue != nullptr) {
        queue->running = false;
        queue->wakeup.notify_one();
    }
    return queue;
}

void Logger::AsyncQueue::finish(AsyncQueue* queue) {
    if (queue == nullptr) {
        return;
    }
    if (queue == own_queue) {
        // std::thread cannot join itself; the thread's last act is to free the queue.
        queue->thread.detach();
        queue->frees_itself = true;
        return;
    }
    if (queue->thread.joinable()) {
        queue->thread.join();
    }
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
        // Its thread handle names a thread of the parent's and its condition may count that
        // thread as a waiter: the queue is never joined or freed here. Only a logging thread that
        // forked (from a sink) and goes on in the child still reads it; that thread ends at once.
        current->left_behind = true;
        current->running = false;
        current = nullptr;
    }
    present.store(false, std::memory_order_release);
    queue_mutex().unlock();
}

void Logger::AsyncQueue::thread_main() {
    own_queue = this;
    write_direct("Starting logging thread.\n");

    std::vector<LogRecord> batch;
    for (;;) {
        batch.clear();
        uint64_t lost = 0;
        bool keep_running = true;
        {
            std::unique_lock<std::mutex> lock(queue_mutex());
            wakeup.wait(lock, [this] { return !running || !records.empty(); });
            if (left_behind) {
                // This is a forked child's thread: the parent writes what was queued.
                records.clear();
                dropped = 0;
            }
            lost = dropped;
            dropped = 0;
            batch.swap(records);
            keep_running = running;
        }
        if (lost != 0 && lets_through(ZARN_LOG_ERROR)) {
            std::ostringstream text;
            text << "Log messages have been dropped. count=" << lost << '\n';
            batch.emplace_back(text.str(), ZARN_LOG_ERROR, __FILE__, __LINE__);
        }
        // The sink, an application's logging callback maybe, runs with no lock held: the queue
        // mutex was let go above.
        Logger::get_sink()(batch.data(), batch.size());
        if (!keep_running) {
            break;
        }
    }

    write_direct("Exiting logging thread.\n");
    own_queue = nullptr;
    if (frees_itself) {
        delete this;
    }
}

}  // namespace zarn
