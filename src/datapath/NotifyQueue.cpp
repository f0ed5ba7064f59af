#include "datapath/NotifyQueue.h"

#include <chrono>
#include <iterator>
#include <mutex>
#include <new>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "datapath/DropRun.h"
#include "yrd/TimerManager.h"
#include "yrd/TimerWaitMemory.h"
#include "zarn/zarn_Log.h"
#include "zarn/zarn_LogDeferral.h"
#include "zarn/zarn_networking.h"
#include "zarn/zarn_socket_errors.h"

namespace Norvane {
namespace Quessel {

std::atomic<uint64_t> NotifyQueue::message_limit{100};
std::atomic<int> NotifyQueue::time_limit_ms{10};

// The two ends of the wake-up pair. Whoever writes or reads the byte holds a reference for the
// length of the system call, made outside the queue's lock: the ends are closed only when the
// queue has let go of the pair and no call is using it, so no byte ever goes to a descriptor
// that was closed (or to another file that took its number).
struct NotifyPipe {
    zarn::sys_socket_t write_end = zarn::SYS_INVALID_SOCKET;
    zarn::sys_socket_t read_end = zarn::SYS_INVALID_SOCKET;

    NotifyPipe(zarn::sys_socket_t write, zarn::sys_socket_t read)
        : write_end(write), read_end(read) {}
    ~NotifyPipe() {
        zarn::sys_close(write_end);
        zarn::sys_close(read_end);
    }
    NotifyPipe(const NotifyPipe&) = delete;
    NotifyPipe& operator=(const NotifyPipe&) = delete;

    // Writes the wake-up byte: true when it was written.
    bool write_byte() const {
        const char byte = 0;
        int sent = 0;
        const int rc = zarn::sys_send(write_end, &byte, 1, &sent);
        if (rc == 0 && sent == 1) {
            return true;
        }
        // A full pipe is not an error worth a line: the reader has bytes to wake it up.
        if (rc != zarn::kErrWouldBlock) {
            ZARN_LOG(zarn::ZARN_LOG_ERROR, "Unable to notify " << read_end << ": error " << rc);
        }
        return false;
    }
};

// Everything the flush handler may touch, so that it can outlive the NotifyQueue object for the
// length of a handler that was already running when the queue was destroyed.
//
// The time limit runs from the first message into an empty queue (`due`). Rather than cancel and
// re-arm a timer at every such transition, one flush tick per queue is armed only when none is
// pending: when it fires it writes the byte for a batch that is due, arms itself again for a
// batch that is not due yet, and stops when nothing waits (or the byte is already written). A
// tick is cancelled only when a shorter time limit makes a new batch due before it.
struct NotifyQueue::State : std::enable_shared_from_this<NotifyQueue::State> {
    using Clock = std::chrono::steady_clock;

    mutable std::mutex mutex;
    bool notified = false;
    bool tick_pending = false;
    Clock::time_point due;      // when the waiting batch must be flushed at the latest
    Clock::time_point tick_at;  // expiry of the pending tick
    // Bumped by every arming; an expiry of an older arming that could no longer be cancelled
    // (its handler was already queued) is recognised and ignored.
    uint64_t arming = 0;
    std::shared_ptr<const NotifyPipe> pipe;  // while the queue is open
    QueuedBatch messages;
    // Messages the drainer put back (put_back), which wait ahead of `messages`: those from
    // `returned_from` on; the slots before it were delivered. Kept in the storage the drain
    // handed out, so that putting them back moves none of them. Empty when none wait.
    QueuedBatch returned;
    size_t returned_from = 0;
    size_t capacity = 0;  // 0: no bound
    std::string what;     // names the queue in the lines of a run of drops
    DropRun drops;
    // Declared before the timer: the timer must go before its manager.
    std::shared_ptr<yrd::TimerManager> timer_manager;
    std::unique_ptr<boost::asio::steady_timer> flush_timer;
    // Where the tick's waits are made: the thread that fills the queue arms it at every batch
    // that finds it stopped, and a flood must not allocate for that.
    std::shared_ptr<yrd::TimerWaitMemory> wait_memory;

    // Takes the duty of writing the byte: marks the batch notified and returns the pair for the
    // caller to write on once the mutex is released. Called with the mutex held.
    std::shared_ptr<const NotifyPipe> claim_notify() {
        notified = true;
        return pipe;
    }

    // Writes the byte claimed under the mutex, without it. When the write failed the batch
    // counts as not notified again, so that the next push (or tick) tries once more.
    bool write_claimed(const std::shared_ptr<const NotifyPipe>& claimed) {
        if (!claimed || claimed->write_byte()) {
            return true;
        }
        std::lock_guard<std::mutex> lock(mutex);
        if (pipe == claimed) {
            notified = false;
        }
        return false;
    }

    void on_timer(const boost::system::error_code& error, uint64_t armed) {
        if (error == boost::asio::error::operation_aborted) {
            return;
        }
        if (error) {
            ZARN_LOG(zarn::ZARN_LOG_ERROR, "Timer error: " << error.message());
            std::lock_guard<std::mutex> lock(mutex);
            if (armed == arming) {
                tick_pending = false;
            }
            return;
        }
        std::shared_ptr<const NotifyPipe> claimed;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!pipe || armed != arming) {
                return;
            }
            tick_pending = false;
            if (notified || !holds_messages()) {
                return;  // the tick stops until a message enters an empty queue again
            }
            if (Clock::now() < due) {
                arm(due);  // a batch that started after this tick was armed
                return;
            }
            claimed = claim_notify();
        }
        write_claimed(claimed);
    }

    // Arms the tick for `expiry`; called with the mutex held.
    void arm(Clock::time_point expiry) {
        const uint64_t armed = ++arming;
        tick_pending = true;
        tick_at = expiry;
        flush_timer->expires_at(expiry);  // cancels a pending wait
        yrd::TimerManager::asyncWait(*flush_timer, weak_from_this(), wait_memory,
                                     [armed](State& state, const boost::system::error_code& error) {
                                         state.on_timer(error, armed);
                                     });
    }

    // A message enters an empty queue: its batch is due time_limit_ms from now (the sum
    // saturates at the clock's limits). A queue whose message limit is one message (or none)
    // writes the byte at this very push and has nothing to flush later: no tick. Called with
    // the mutex held.
    void start_batch() {
        if (NotifyQueue::message_limit.load(std::memory_order_relaxed) <= 1) {
            return;
        }
        const Clock::time_point now = Clock::now();
        const int limit_ms = NotifyQueue::time_limit_ms.load(std::memory_order_relaxed);
        const auto limit =
            std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(limit_ms));
        if (limit.count() >= 0) {
            due = (now > Clock::time_point::max() - limit) ? Clock::time_point::max() : now + limit;
        } else {
            due = (now < Clock::time_point::min() - limit) ? Clock::time_point::min() : now + limit;
        }
        if (!tick_pending || due < tick_at) {
            arm(due);
        }
    }

    size_t returned_waiting() const { return returned.size() - returned_from; }
    bool holds_messages() const { return !messages.empty() || !returned.empty(); }

    void take(std::unique_ptr<QueuedMessage>& message, bool& run_started, uint64_t& run_ended);
    std::shared_ptr<const NotifyPipe> notify_if_due();
    bool take_waiting(QueuedBatch& out, size_t& from);

    // Lets go of the pair (its ends close once no write or read still uses them) and cancels
    // the timer; called with the mutex held.
    void close() {
        if (!pipe) {
            return;
        }
        pipe.reset();
        ++arming;
        tick_pending = false;
        if (flush_timer) {
            flush_timer->cancel();
        }
    }
};

NotifyQueue::NotifyQueue() : state_(std::make_shared<State>()) {}

NotifyQueue::~NotifyQueue() {
    QueuedBatch waiting;
    QueuedBatch returned;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->close();
        waiting.swap(state_->messages);
        returned.swap(state_->returned);
    }
    // The messages go back to their pools outside the lock.
    returned.clear();
    waiting.clear();
}

bool NotifyQueue::open(std::shared_ptr<yrd::TimerManager> timer_manager) {
    // get_notify_socket, and with it the application's register_callback, waits for the mutex:
    // what is logged under it reaches an application's logging callback once it is let go.
    const zarn::LogDeferral deferral;
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->timer_manager) {
        if (!timer_manager) {
            ZARN_LOG(zarn::ZARN_LOG_ERROR,
                     "Unable to open tcp pipe: error " << zarn::kErrInvalidArgument);
            return false;
        }
        try {
            state_->flush_timer =
                std::make_unique<boost::asio::steady_timer>(timer_manager->ioContext());
            state_->wait_memory = std::make_shared<yrd::TimerWaitMemory>();
        } catch (const boost::system::system_error& e) {
            // The timer's first use of the context can need descriptors of its own.
            ZARN_LOG(zarn::ZARN_LOG_ERROR, "Unable to open tcp pipe: error " << e.code().value());
            return false;
        } catch (const std::bad_alloc&) {
            ZARN_LOG(zarn::ZARN_LOG_ERROR, "Unable to open tcp pipe: out of memory");
            return false;
        }
        state_->timer_manager = std::move(timer_manager);
    }
    if (state_->pipe) {
        return true;
    }
    zarn::sys_socket_t write_end = zarn::SYS_INVALID_SOCKET;
    zarn::sys_socket_t read_end = zarn::SYS_INVALID_SOCKET;
    const int rc = zarn::sys_tcp_pipe_open(&write_end, &read_end, false);
    if (rc != 0) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Unable to open tcp pipe: error " << rc);
        return false;
    }
    try {
        state_->pipe = std::make_shared<const NotifyPipe>(write_end, read_end);
    } catch (const std::bad_alloc&) {
        zarn::sys_close(write_end);
        zarn::sys_close(read_end);
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Unable to open tcp pipe: out of memory");
        return false;
    }
    return true;
}

void NotifyQueue::limit(size_t capacity, const std::string& what) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->capacity = capacity;
    state_->what = what;
}

// Queues one message under the lock, or counts its drop when a bounded queue is full (leaving
// it in `message`). A run of drops that starts or ends is noted for the caller to log after the
// lock.
void NotifyQueue::State::take(std::unique_ptr<QueuedMessage>& message, bool& run_started,
                              uint64_t& run_ended) {
    // Messages put back count against the bound until they are drained.
    if (capacity != 0 && messages.size() + returned_waiting() >= capacity) {
        run_started = drops.drop() || run_started;
        return;
    }
    if (capacity != 0) {
        const uint64_t ended = drops.pass();
        if (ended != 0) {
            run_ended = ended;
        }
    }
    if (messages.empty() && pipe) {
        start_batch();
    }
    messages.push_back(std::move(message));
}

// Claims the byte once the queue holds the message limit (the pair to write it on, or none);
// called with the mutex held.
std::shared_ptr<const NotifyPipe> NotifyQueue::State::notify_if_due() {
    if (!notified && pipe && messages.size() >= message_limit.load(std::memory_order_relaxed)) {
        return claim_notify();
    }
    return nullptr;
}

bool NotifyQueue::push(std::unique_ptr<QueuedMessage>& message) {
    State& state = *state_;
    std::shared_ptr<const NotifyPipe> claimed;
    bool run_started = false;
    uint64_t run_ended = 0;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.take(message, run_started, run_ended);
        if (!message) {
            claimed = state.notify_if_due();
        }
    }
    // The reader waits on the byte, not on the mutex: it is written after the lock.
    const bool notified = state.write_claimed(claimed);
    log_drops(run_started, run_ended);
    return notified;
}

bool NotifyQueue::push(QueuedBatch& batch) {
    State& state = *state_;
    std::shared_ptr<const NotifyPipe> claimed;
    bool run_started = false;
    uint64_t run_ended = 0;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        for (std::unique_ptr<QueuedMessage>& message : batch) {
            state.take(message, run_started, run_ended);
        }
        // The queue only grows under the lock: the byte is due after the batch if it was due
        // at any of its messages.
        claimed = state.notify_if_due();
    }
    const bool notified = state.write_claimed(claimed);
    // What a full queue refused goes back to its pools outside the lock.
    batch.clear();
    log_drops(run_started, run_ended);
    return notified;
}

// Logged without the lock: a line may reach an application's logging callback. The name is set
// before the queue is used and never changes. Within one push a run can only end before another
// starts (the queue does not shrink under the lock), so the lines keep their order.
void NotifyQueue::log_drops(bool run_started, uint64_t run_ended) const {
    if (run_ended != 0) {
        DropRun::log_end(state_->what, run_ended);
    }
    if (run_started) {
        DropRun::log_start(state_->what);
    }
}

uint64_t NotifyQueue::dropped() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->drops.total();
}

// Hands out what waits (see drain_from); called with the mutex held. Whatever `out` held is
// destroyed.
bool NotifyQueue::State::take_waiting(QueuedBatch& out, size_t& from) {
    if (!returned.empty()) {
        out.swap(returned);
        from = returned_from;
        returned_from = 0;
        returned.clear();
        return true;
    }
    messages.swap(out);
    messages.clear();
    from = 0;
    return false;
}

bool NotifyQueue::drain(QueuedBatch& out) {
    size_t from = 0;
    bool read = false;
    hand_out(out, from, read);
    if (from != 0) {
        out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(from));
    }
    return read;
}

bool NotifyQueue::drain_from(QueuedBatch& out, size_t& from) {
    bool read = false;
    return hand_out(out, from, read);
}

bool NotifyQueue::hand_out(QueuedBatch& out, size_t& from, bool& read) {
    State& state = *state_;
    read = false;
    std::shared_ptr<const NotifyPipe> pipe;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        pipe = state.pipe;
        if (!pipe) {
            return state.take_waiting(out, from);
        }
    }
    // The byte is read before the messages are taken, and without the lock. A byte read here
    // was claimed before this read, so every message it announces is in the queue by the time
    // the lock is taken below and goes out with this drain. A push that finds the batch
    // notified meanwhile adds to what this drain takes; once the drain clears the mark, the
    // next push writes a byte of its own. No message is left behind without a byte on its way.
    // At most one byte is ever pending; the buffer also swallows anything unexpected.
    char buffer[256];
    int received = 0;
    const int rc = zarn::sys_recv(pipe->read_end, buffer, sizeof(buffer), &received);
    std::shared_ptr<const NotifyPipe> claimed;
    bool returned = false;
    {
        // As in open: what is logged under the mutex reaches an application's logging callback
        // once it is let go.
        const zarn::LogDeferral deferral;
        std::lock_guard<std::mutex> lock(state.mutex);
        returned = state.take_waiting(out, from);
        if (rc == zarn::kErrWouldBlock) {
            // No byte pending: another reader took it first (several threads may dispatch one
            // queue), or the reader did not wait for it. Nothing failed.
            ZARN_DEBUG(zarn::DEB_TRACE, "Unable to drain " << pipe->read_end << ": error " << rc);
        } else if (rc != 0) {
            ZARN_LOG(zarn::ZARN_LOG_ERROR,
                     "Unable to drain " << pipe->read_end << ": error " << rc);
        } else {
            read = true;
            if (state.pipe == pipe) {
                state.notified = false;
            }
        }
        // Messages put back go out alone: what arrived behind them stays, announced afresh
        // unless a byte is pending or on its way already.
        if (returned && !state.notified && state.pipe && !state.messages.empty()) {
            claimed = state.claim_notify();
        }
    }
    state.write_claimed(claimed);
    return returned;
}

bool NotifyQueue::put_back(QueuedBatch& batch, size_t from) {
    if (from >= batch.size()) {
        return true;
    }
    State& state = *state_;
    std::shared_ptr<const NotifyPipe> claimed;
    // Moved-from slots, or messages that could not be kept: freed outside the lock.
    QueuedBatch left;
    size_t lost = 0;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (!state.returned.empty()) {
            // Put back twice without a drain between: the earlier ones go behind these. Moves
            // that cannot throw, behind an allocation that leaves both unchanged should it fail.
            try {
                batch.insert(
                    batch.end(),
                    std::make_move_iterator(state.returned.begin() +
                                            static_cast<std::ptrdiff_t>(state.returned_from)),
                    std::make_move_iterator(state.returned.end()));
            } catch (const std::bad_alloc&) {
                lost = state.returned_waiting();
            }
            left.swap(state.returned);
        }
        // The batch's own storage, with its delivered slots in front: nothing moves.
        state.returned.swap(batch);
        state.returned_from = from;
        // The drain that took them read the byte that announced them: announce them again.
        if (!state.notified && state.pipe) {
            claimed = state.claim_notify();
        }
    }
    const bool notified = state.write_claimed(claimed);
    if (lost != 0) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Out of memory: " << lost
                                                         << " messages left undelivered by a "
                                                            "callback's exception are dropped");
    }
    return notified;
}

bool NotifyQueue::resignal() {
    State& state = *state_;
    std::shared_ptr<const NotifyPipe> pipe;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (!state.notified || !state.pipe) {
            return true;  // no byte pending nor on its way: the next one comes when due
        }
        pipe = state.pipe;
    }
    char buffer[256];
    int received = 0;
    const int rc = zarn::sys_recv(pipe->read_end, buffer, sizeof(buffer), &received);
    if (rc == zarn::kErrWouldBlock) {
        // Claimed but not written yet: the byte its writer is about to send is the new edge.
        return true;
    }
    if (rc != 0) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Unable to drain " << pipe->read_end << ": error " << rc);
        return false;
    }
    std::shared_ptr<const NotifyPipe> claimed;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.pipe != pipe) {
            return true;
        }
        // The byte read announced what waits now: whatever came after it was pushed while the
        // queue counted as notified, and so wrote no byte of its own.
        if (!state.holds_messages()) {
            state.notified = false;
        } else {
            claimed = state.claim_notify();
        }
    }
    return state.write_claimed(claimed);
}

bool NotifyQueue::flush_tick_armed() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->tick_pending;
}

uint64_t NotifyQueue::get_notify_socket() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->pipe ? state_->pipe->read_end : zarn::SYS_INVALID_SOCKET;
}

}  // namespace Quessel
}  // namespace Norvane
