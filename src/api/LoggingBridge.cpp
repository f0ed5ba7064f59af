#include "api/LoggingBridge.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/CallbackThreadRegistry.h"
#include "zarn/zarn_DebugCategory.h"
#include "zarn/zarn_LogDeferral.h"
#include "zarn/zarn_LogSeverity.h"
#include "zarn/zarn_file.h"

namespace Norvane {
namespace Quessel {

namespace {

std::atomic<QXConsumer::LoggingCallback> g_callback{nullptr};
std::atomic<zarn::Logger::Sink> g_saved{nullptr};

// Set on a thread while it runs the callback. A record logged there (by the callback, or by a
// library call it makes) reaches the sink on the same thread: synchronously, or from the writer
// thread, which hands what it logs to the sink at once. Sent to the callback again, it would
// recurse until the stack ran out.
thread_local bool t_in_callback = false;

class InCallback {
public:
    InCallback() { t_in_callback = true; }
    ~InCallback() { t_in_callback = false; }
    InCallback(const InCallback&) = delete;
    InCallback& operator=(const InCallback&) = delete;
};

// Set on the threads that read a server's socket (deliver_elsewhere_for_this_thread).
thread_local bool t_deliver_elsewhere = false;
// The number of the last record that this thread handed to the delivery thread (0: none).
thread_local uint64_t t_handed = 0;

// The records such threads logged, waiting for the delivery thread. Never destroyed: the thread
// lives as long as the process, and library threads may log after main has returned.
struct Delivery {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<zarn::LogRecord> records;
    uint64_t dropped = 0;
    bool thread_running = false;
    // The records are numbered as they enter the queue, from 1: the last number given, and the
    // last one whose hand-over to the sink has returned (read without the mutex by a thread that
    // asks whether its own records have all been delivered).
    uint64_t pushed = 0;
    std::atomic<uint64_t> delivered{0};
};

Delivery& delivery() {
    static Delivery* queue = new Delivery;
    return *queue;
}

}  // namespace

void LoggingBridge::set_callback(QXConsumer::LoggingCallback callback) {
    // The logger's mutex serialises the changes of the callback and the saved sink; the sink only
    // reads them (atomic loads), so it never waits for a caller of this. A fork waits for that
    // mutex, so a child never finds a change half made, nor the mutex held by a thread it does not
    // have. No application callback runs under it (hold_back), so a caller holding the lock that
    // its callback takes waits here only for the logger's own work.
    const zarn::LogDeferral deferral;
    std::lock_guard<std::recursive_mutex> lock(zarn::Logger::mutex());
    g_callback.store(callback);
    if (callback != nullptr) {
        zarn::Logger::set_follower(&LoggingBridge::follow);
        const zarn::Logger::Sink replaced = zarn::Logger::set_sink(&LoggingBridge::sink);
        if (g_saved.load() == nullptr && replaced != &LoggingBridge::sink) {
            g_saved.store(replaced);
        }
        return;
    }
    const zarn::Logger::Sink saved = g_saved.load();
    if (saved != nullptr) {
        zarn::Logger::set_sink(saved);
    }
}

zarn::Logger::Sink LoggingBridge::saved_sink() {
    return g_saved.load();
}

void LoggingBridge::sink(const zarn::LogRecord* records, size_t count) {
    const QXConsumer::LoggingCallback callback = g_callback.load();
    // A batch the logger took before the callback was removed is written, not dropped.
    if (t_in_callback || callback == nullptr) {
        to_saved_sink(records, count);
        return;
    }
    if (zarn::LogDeferral::active()) {
        hold_back(records, count);
        return;
    }
    if (t_deliver_elsewhere) {
        hand_over(records, count);
        return;
    }
    std::vector<LogMessage> messages;
    try {
        messages.resize(count);
        for (size_t i = 0; i < count; ++i) {
            messages[i].set_from_record(records[i]);
        }
    } catch (const std::exception& e) {
        report(std::string("Unable to hand log records to the logging callback: ") + e.what());
        to_saved_sink(records, count);
        return;
    }
    // On the writer thread an escaping exception would end the process.
    try {
        InCallback scope;
        // No lock of the library's that a public function waits for is held here: a thread that
        // holds one is in a log deferral stretch, whose records came to hold_back instead.
        callback(messages.data(), count);
    } catch (const std::exception& e) {
        report(std::string("Logging callback threw an exception: ") + e.what());
    } catch (...) {
        report("Logging callback threw an exception of unknown type");
    }
}

void LoggingBridge::hold_back(const zarn::LogRecord* records, size_t count) {
    // This thread holds a lock of the library's that a public function can wait for (a line the
    // logger writes under its mutex, say): the callback may wait for a lock of the application's
    // whose holder waits for that one. The records come back to this sink once the thread has
    // let go. A panic line cannot wait: the process ends right after it.
    for (size_t i = 0; i < count; ++i) {
        if (records[i].level == zarn::ZARN_LOG_PANIC) {
            to_saved_sink(records, count);
            return;
        }
    }
    try {
        zarn::LogDeferral::hold_back(records, count);
    } catch (const std::exception& e) {
        report(std::string("Unable to hold log records back for the logging callback: ") +
               e.what());
        to_saved_sink(records, count);
    }
}

void LoggingBridge::deliver_elsewhere_for_this_thread() {
    t_deliver_elsewhere = true;
}

bool LoggingBridge::follow(const zarn::LogRecord& record) {
    // A line of a thread whose earlier lines still wait for the delivery thread goes behind them,
    // even when the writer thread would take it: it could reach the callback first.
    if (!t_deliver_elsewhere || t_handed <= delivery().delivered.load(std::memory_order_acquire)) {
        return false;
    }
    hand_over(&record, 1);
    return true;
}

void LoggingBridge::hand_over(const zarn::LogRecord* records, size_t count) {
    Delivery& queue = delivery();
    std::deque<zarn::LogRecord> here;
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        for (size_t i = 0; i < count; ++i) {
            if (queue.records.size() >= kDeliveryLimit) {
                ++queue.dropped;
                continue;
            }
            try {
                queue.records.push_back(records[i]);
                t_handed = ++queue.pushed;
            } catch (const std::bad_alloc&) {
                ++queue.dropped;
            }
        }
        if (!queue.thread_running) {
            try {
                std::thread(&LoggingBridge::deliver).detach();
                queue.thread_running = true;
            } catch (const std::system_error&) {
                // No thread to spare: this thread hands them on itself, as it would without one,
                // before it logs again.
                here.swap(queue.records);
                queue.delivered.store(queue.pushed, std::memory_order_release);
            }
        }
        queue.cv.notify_one();
    }
    t_deliver_elsewhere = false;
    for (const zarn::LogRecord& record : here) {
        sink(&record, 1);
    }
    t_deliver_elsewhere = true;
}

void LoggingBridge::deliver() {
    // The application's callback runs here: a synchronous call from it would hold back every
    // line of the reading threads while it waits.
    register_callback_thread(std::this_thread::get_id());
    Delivery& queue = delivery();
    std::unique_lock<std::mutex> lock(queue.mutex);
    for (;;) {
        queue.cv.wait(lock, [&] { return !queue.records.empty() || queue.dropped != 0; });
        std::deque<zarn::LogRecord> records;
        records.swap(queue.records);
        const uint64_t dropped = queue.dropped;
        queue.dropped = 0;
        lock.unlock();
        // One record per call, as the thread that logged it would have made the call. Each one
        // delivered counts, for the thread that logged it.
        for (const zarn::LogRecord& record : records) {
            sink(&record, 1);
            queue.delivered.fetch_add(1);
        }
        if (dropped != 0) {
            try {
                const zarn::LogRecord record(
                    "Log messages have been dropped. count=" + std::to_string(dropped),
                    zarn::ZARN_LOG_ERROR, __FILE__, __LINE__);
                sink(&record, 1);
            } catch (const std::exception&) {
                // Short of memory: the count is lost with the lines.
            }
        }
        lock.lock();
    }
}

void LoggingBridge::before_fork() {
    delivery().mutex.lock();
}

void LoggingBridge::after_fork_in_parent() {
    delivery().mutex.unlock();
}

void LoggingBridge::after_fork_in_child() {
    Delivery& queue = delivery();
    // The parent's delivery thread is not in the child, nor are the threads whose records wait:
    // the child's reading threads start a thread of its own. The condition is made anew over
    // the old one, on which that thread may have waited: a notify would otherwise wait for it.
    queue.records.clear();
    queue.dropped = 0;
    queue.thread_running = false;
    queue.delivered.store(queue.pushed);
    new (&queue.cv) std::condition_variable();
    queue.mutex.unlock();
}

void LoggingBridge::to_saved_sink(const zarn::LogRecord* records, size_t count) {
    zarn::Logger::Sink saved = g_saved.load();
    if (saved == nullptr || saved == &LoggingBridge::sink) {
        saved = &zarn::Logger::default_sink;
    }
    saved(records, count);
}

void LoggingBridge::report(const std::string& text) {
    if (zarn::Logger::severity.load(std::memory_order_relaxed) >
        static_cast<uint32_t>(zarn::ZARN_LOG_ERROR)) {
        return;
    }
    try {
        const zarn::LogRecord record(text, zarn::ZARN_LOG_ERROR, __FILE__, __LINE__);
        to_saved_sink(&record, 1);
    } catch (...) {
        // Nothing left to report it with; the callback's failure must not end the writer thread.
    }
}

// The static logging operations of QXConsumer.

Error QXConsumer::log_open(const std::string& path, bool append) {
    const unsigned result = zarn::Logger::open(path, append);
    if (result == 0) {
        return Error::NoError;
    }
    // The number alone leaves the user to look it up: the system's text follows the path.
    return Error(Error::EXTERNAL_ERROR, "Error " +
                                            std::to_string(static_cast<std::int32_t>(result)) +
                                            ": Unable to open log at " + path + ": " +
                                            zarn::sys_file_error_text(static_cast<int>(result)));
}

void QXConsumer::log_close() {
    zarn::Logger::close();
}

void QXConsumer::set_logging_callback(LoggingCallback callback) {
    LoggingBridge::set_callback(callback);
}

void QXConsumer::enable_verbose_logging() {
    zarn::Logger::set_debug(zarn::DEB_APP);
    zarn::Logger::set_debug(zarn::DEB_TRACE);
}

void QXConsumer::disable_verbose_logging() {
    // Every category, not only the two above; the categories' filters stay as they are.
    zarn::Logger::debug_mask.store(0);
}

void QXConsumer::allow_bus_logger_commands(bool allow) {
    zarn::Logger::bus_commands.store(allow);
}

}  // namespace Quessel
}  // namespace Norvane
