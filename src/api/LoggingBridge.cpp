#include "api/LoggingBridge.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <iterator>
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
#include "zarn/zarn_OpenSslUse.h"
#include "zarn/zarn_file.h"
#include "zarn/zarn_thread.h"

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
// Set on the delivery thread.
thread_local bool t_delivering = false;

// The records such threads logged, waiting for the delivery thread. Never destroyed: the thread
// lives as long as the process, and library threads may log after main has returned.
struct Delivery {
    std::mutex mutex;
    std::condition_variable cv;        // the delivery thread waits on it for records
    std::condition_variable progress;  // what waits for records to be delivered waits on it
    std::deque<zarn::LogRecord> records;
    uint64_t dropped = 0;
    bool thread_running = false;
    // The records are numbered as they enter the queue, from 1: the last number given, and the
    // last one whose hand-over to the sink has returned (read without the mutex by a thread that
    // asks whether its own records have all been delivered).
    uint64_t pushed = 0;
    std::atomic<uint64_t> delivered{0};
    // The smallest number that a thread waiting on `progress` waits for (none: the largest).
    std::atomic<uint64_t> wake_at{UINT64_MAX};
};

Delivery& delivery() {
    static Delivery* queue = new Delivery;
    return *queue;
}

// A call of the application's callback under way on a thread: linked into the list of calls
// while it runs.
struct Call {
    uint64_t generation = 0;  // the callback's, as set_callback numbered it
    Call* previous = nullptr;
    Call* next = nullptr;
};
thread_local Call t_call;
// Set on an event thread while it runs an event callback.
thread_local bool t_in_event_call = false;

// The calls of the callback under way, which set_callback and the process's exit wait for. Never
// destroyed, like the delivery queue.
struct Calls {
    std::mutex mutex;
    std::condition_variable ended;  // set_callback and the exit wait on it
    Call* first = nullptr;
    unsigned waiting = 0;     // threads waiting on `ended`
    uint64_t generation = 0;  // counts the callbacks set
    // Once main has returned (application_ended ran), no call of the application starts any more.
    bool application_ended = false;
    // The callbacks for which application_ended was registered with std::atexit as each was
    // installed, and again once its first call had returned: where main does not return (exit
    // called on another thread) or the callback was installed on another thread than main's, the
    // handler still runs before the exit destroys what the callback uses, made before it was
    // installed or at its first call. A few: a program has few callbacks, and each registration
    // stays for the process's life.
    struct Registered {
        QXConsumer::LoggingCallback callback;
        bool called;
    };
    Registered registered[8] = {};
    size_t registered_count = 0;
    // The event callbacks' calls under way, and whether application_ended was registered for
    // the consumers (watch_exit) and after the first event delivered.
    unsigned event_calls = 0;
    bool registered_for_consumers = false;
    bool registered_after_first_event = false;
};

Calls& calls() {
    static Calls* calls = new Calls;
    return *calls;
}

// Registers application_ended to run as the process ends: by exit (or main's return), and by
// quick_exit, whose handlers (at_quick_exit) may free what the application's callbacks use too.
// Each runs before the handlers registered earlier, the application's among them.
void register_end_handler() {
    std::atexit(&LoggingBridge::application_ended);
    std::at_quick_exit(&LoggingBridge::application_ended);
}

// Set with Calls::application_ended, read without a lock by the library's threads.
std::atomic<bool> g_application_ended{false};

// OpenSSL's clean-up at the exit frees its state under the threads of a consumer still alive. It
// is registered as OpenSSL starts, and the exit runs its handlers in the reverse order of their
// registration: started while the library loads, ahead of ordinary static objects (also those of
// a program that links the library statically), OpenSSL is cleaned up after the exit has destroyed
// the application's static objects (a static consumer included, whose destruction frees what it
// holds of OpenSSL's). The handler registered right after it runs just before that clean-up and
// ends the library's use of OpenSSL for good.
void openssl_ends() {
    LoggingBridge::application_ended();
    zarn::OpenSslUse::process_ends(LoggingBridge::kStall);
}

struct OpenSslEndWatch {
    OpenSslEndWatch() {
        zarn::OpenSslUse::start_openssl();
        std::atexit(&openssl_ends);
    }
};

const OpenSslEndWatch g_openssl_end_watch __attribute__((init_priority(101)));

// Armed on the process's initial thread (which runs main) as a callback is installed there. Its
// destructor runs as main returns, before any exit handler or static destructor: from then on no
// thread of the library calls the application.
class ExitWatch {
public:
    ExitWatch() = default;
    ~ExitWatch() {
        if (armed_) {
            LoggingBridge::application_ended();
        }
    }
    ExitWatch(const ExitWatch&) = delete;
    ExitWatch& operator=(const ExitWatch&) = delete;

    void arm() { armed_ = true; }

private:
    bool armed_ = false;
};
thread_local ExitWatch t_exit_watch;

// The calls that threads other than this one run, begun before the given generation.
size_t other_calls_before(const Calls& state, uint64_t generation) {
    size_t count = 0;
    for (const Call* call = state.first; call != nullptr; call = call->next) {
        if (call != &t_call && call->generation < generation) {
            ++count;
        }
    }
    return count;
}

// Waits (the calls' mutex held by lock) until left() is 0: the number of the calls waited for
// still under way, which only goes down (none of them can begin again). Gives up once it has not
// gone down for kStall: a call that waits for what the waiting thread holds (a lock of the
// application's, the join of the event thread it runs on) never ends, and the wait must not turn
// that into a hang. Only the calls waited for count: others, which may end all the time elsewhere
// in the process, never make the wait longer. False when it gave up.
template <typename Left>
bool wait_for_calls(Calls& state, std::unique_lock<std::mutex>& lock, Left left) {
    ++state.waiting;
    size_t last = left();
    auto stall_ends = std::chrono::steady_clock::now() + LoggingBridge::kStall;
    bool held = true;
    while (last != 0) {
        state.ended.wait_until(lock, stall_ends);
        const size_t now_left = left();
        if (now_left < last) {
            last = now_left;
            stall_ends = std::chrono::steady_clock::now() + LoggingBridge::kStall;
        } else if (std::chrono::steady_clock::now() >= stall_ends) {
            held = false;
            break;
        }
    }
    --state.waiting;
    return held;
}

// A call of the callback, as long as the object lives: the callback current when it began, or
// null when none may be called (removed meanwhile, or main has returned).
class CallUnderWay {
public:
    CallUnderWay() {
        Calls& state = calls();
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.application_ended) {
            return;
        }
        callback_ = g_callback.load();
        if (callback_ == nullptr) {
            return;
        }
        t_call.generation = state.generation;
        t_call.previous = nullptr;
        t_call.next = state.first;
        if (state.first != nullptr) {
            state.first->previous = &t_call;
        }
        state.first = &t_call;
    }
    ~CallUnderWay() {
        if (callback_ == nullptr) {
            return;
        }
        Calls& state = calls();
        std::lock_guard<std::mutex> lock(state.mutex);
        (t_call.previous != nullptr ? t_call.previous->next : state.first) = t_call.next;
        if (t_call.next != nullptr) {
            t_call.next->previous = t_call.previous;
        }
        t_call.previous = nullptr;
        t_call.next = nullptr;
        if (state.waiting != 0) {
            state.ended.notify_all();
        }
        for (size_t i = 0; i < state.registered_count; ++i) {
            if (state.registered[i].callback == callback_ && !state.registered[i].called) {
                state.registered[i].called = true;
                register_end_handler();
            }
        }
    }
    CallUnderWay(const CallUnderWay&) = delete;
    CallUnderWay& operator=(const CallUnderWay&) = delete;

    QXConsumer::LoggingCallback callback() const { return callback_; }

private:
    QXConsumer::LoggingCallback callback_ = nullptr;
};

}  // namespace

void LoggingBridge::set_callback(QXConsumer::LoggingCallback callback) {
    uint64_t generation = 0;
    {
        // The logger's mutex serialises the changes of the callback and the saved sink; the sink
        // reads the callback under the calls' mutex only, as a call begins, so it never waits for
        // a caller of this. A fork waits for both, so a child never finds a change half made, nor
        // a mutex held by a thread it does not have. No application callback runs under them
        // (hold_back).
        const zarn::LogDeferral deferral;
        std::lock_guard<std::recursive_mutex> lock(zarn::Logger::mutex());
        {
            Calls& state = calls();
            std::lock_guard<std::mutex> calls_lock(state.mutex);
            g_callback.store(callback);
            generation = ++state.generation;
            note_for_exit(callback);
        }
        if (callback != nullptr) {
            if (zarn::ThreadIsInitial()) {
                t_exit_watch.arm();
            }
            zarn::Logger::set_follower(&LoggingBridge::follow);
            const zarn::Logger::Sink replaced = zarn::Logger::set_sink(&LoggingBridge::sink);
            if (g_saved.load() == nullptr && replaced != &LoggingBridge::sink) {
                g_saved.store(replaced);
            }
        } else {
            const zarn::Logger::Sink saved = g_saved.load();
            if (saved != nullptr) {
                zarn::Logger::set_sink(saved);
            }
        }
    }
    // Once this returns, the application may free what the replaced callback uses: wait until no
    // call of it runs, holding no lock. From inside a call of the callback this cannot wait for
    // that call, nor for another thread's, which may itself be waiting here for this one.
    if (t_in_callback) {
        return;
    }
    // A call waited for may itself wait for this thread: for a lock of the application's that it
    // holds (the application swaps its sink and its callback together under the sink's lock), or,
    // on an event thread, for the thread's end (the call destroys that consumer). So the wait ends
    // once none of those calls has ended for kStall; the calls of the new callback, or any other
    // call ending meanwhile, do not prolong it.
    Calls& state = calls();
    std::unique_lock<std::mutex> lock(state.mutex);
    wait_for_calls(state, lock, [&] { return other_calls_before(state, generation); });
}

void LoggingBridge::note_for_exit(QXConsumer::LoggingCallback callback) {
    // Calls' mutex held.
    Calls& state = calls();
    if (callback == nullptr) {
        return;
    }
    for (size_t i = 0; i < state.registered_count; ++i) {
        if (state.registered[i].callback == callback) {
            return;
        }
    }
    if (state.registered_count == std::size(state.registered)) {
        return;
    }
    state.registered[state.registered_count++] = {callback, false};
    register_end_handler();
}

void LoggingBridge::application_ended() {
    Calls& state = calls();
    std::unique_lock<std::mutex> lock(state.mutex);
    if (state.application_ended) {
        return;
    }
    // What the library's threads log from now on goes to the log: the application's state may be
    // destroyed next. A call under way is let finish (on this thread, when the callback itself
    // ends the process, it cannot be waited for), unless the calls stall: one that waits for what
    // the exiting thread holds is left running after a second without progress.
    state.application_ended = true;
    g_application_ended.store(true);
    wait_for_calls(state, lock, [&] {
        return other_calls_before(state, UINT64_MAX) + state.event_calls -
               (t_in_event_call ? 1u : 0u);
    });
}

bool LoggingBridge::has_application_ended() {
    return g_application_ended.load();
}

bool LoggingBridge::event_call_begins() {
    Calls& state = calls();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.application_ended) {
        return false;
    }
    ++state.event_calls;
    t_in_event_call = true;
    return true;
}

void LoggingBridge::event_call_ends() {
    Calls& state = calls();
    std::lock_guard<std::mutex> lock(state.mutex);
    --state.event_calls;
    t_in_event_call = false;
    if (state.waiting != 0) {
        state.ended.notify_all();
    }
    // What the application made at its first event (a function's static object, say) is
    // destroyed by the exit before a handler registered earlier runs.
    if (!state.registered_after_first_event) {
        state.registered_after_first_event = true;
        register_end_handler();
    }
}

void LoggingBridge::watch_exit() {
    if (zarn::ThreadIsInitial()) {
        t_exit_watch.arm();
    }
    Calls& state = calls();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.registered_for_consumers) {
        state.registered_for_consumers = true;
        register_end_handler();
    }
}

zarn::Logger::Sink LoggingBridge::saved_sink() {
    return g_saved.load();
}

void LoggingBridge::sink(const zarn::LogRecord* records, size_t count) {
    // A batch the logger took before the callback was removed is written, not dropped.
    if (t_in_callback || g_callback.load() == nullptr) {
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
    // The callback as this call of it begins, known to set_callback and to the exit until it
    // returns.
    const CallUnderWay call;
    if (call.callback() == nullptr) {
        to_saved_sink(records, count);
        return;
    }
    // On the writer thread an escaping exception would end the process.
    try {
        InCallback scope;
        // No lock of the library's that a public function waits for is held here: a thread that
        // holds one is in a log deferral stretch, whose records came to hold_back instead.
        call.callback()(messages.data(), count);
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
    t_delivering = true;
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
        // delivered counts, for the thread that logged it and for a consumer's destruction.
        for (const zarn::LogRecord& record : records) {
            sink(&record, 1);
            if (queue.delivered.fetch_add(1) + 1 >= queue.wake_at.load()) {
                std::lock_guard<std::mutex> progress(queue.mutex);
                queue.wake_at.store(UINT64_MAX);
                queue.progress.notify_all();
            }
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

void LoggingBridge::wait_until_delivered() {
    // On the delivery thread (its callback destroys a consumer) the rest follows once the callback
    // returns.
    if (t_delivering) {
        return;
    }
    Delivery& queue = delivery();
    {
        std::unique_lock<std::mutex> lock(queue.mutex);
        const uint64_t target = queue.pushed;
        for (;;) {
            // Asked for before the count is read: the delivery thread either counts the record
            // after this reads, and wakes this thread, or before, and this sees it.
            queue.wake_at.store(std::min(queue.wake_at.load(), target));
            const uint64_t now = queue.delivered.load();
            if (now >= target) {
                break;
            }
            // One call of the callback has lasted that long: it may be waiting for this thread
            // (for a lock of the application's that it holds). The rest follows on the delivery
            // thread.
            if (queue.progress.wait_for(lock, kStall) == std::cv_status::timeout &&
                queue.delivered.load() == now) {
                break;
            }
        }
    }
    // With a log open, the consumer's threads' lines went to the writer thread.
    zarn::Logger::wait_for_queued(kStall);
}

void LoggingBridge::before_fork() {
    calls().mutex.lock();
    delivery().mutex.lock();
}

void LoggingBridge::after_fork_in_parent() {
    delivery().mutex.unlock();
    calls().mutex.unlock();
}

void LoggingBridge::after_fork_in_child() {
    Delivery& queue = delivery();
    // The parent's delivery thread is not in the child, nor are the threads whose records wait:
    // the child's reading threads start a thread of its own. The conditions are made anew over
    // the old ones, on which the parent's threads may have waited: a notify would otherwise wait
    // for them.
    queue.records.clear();
    queue.dropped = 0;
    queue.thread_running = false;
    queue.delivered.store(queue.pushed);
    queue.wake_at.store(UINT64_MAX);
    new (&queue.cv) std::condition_variable();
    new (&queue.progress) std::condition_variable();
    queue.mutex.unlock();
    // The calls under way in the parent's other threads are not the child's; the forking thread's
    // own (a fork from inside the callback) goes on.
    Calls& state = calls();
    const bool own = state.first == &t_call || t_call.previous != nullptr;
    state.first = own ? &t_call : nullptr;
    t_call.previous = nullptr;
    t_call.next = nullptr;
    state.waiting = 0;
    // Likewise the event threads' calls: the child has no event thread.
    state.event_calls = t_in_event_call ? 1 : 0;
    new (&state.ended) std::condition_variable();
    state.mutex.unlock();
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
