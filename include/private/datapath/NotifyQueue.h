#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "datapath/QueuedMessage.h"

namespace yrd {
class TimerManager;
}  // namespace yrd

namespace Norvane {
namespace Quessel {

// A mutex-guarded list of queued messages paired with a wake-up socket pair. Whoever fills the
// queue writes one wake-up byte on the pair once the queue holds `message_limit` messages, or
// `time_limit_ms` milliseconds after the first message entered an empty queue, and never again
// until the reader has drained it; the reader waits on the read end (get_notify_socket) with an
// ordinary socket poll (poll(2) or epoll), then calls drain. With a message limit of one the
// byte goes with every message that enters an empty queue and no flush timer is ever armed.
//
// Thread safety: the list and the flush rule are guarded by the queue's own mutex; push, drain
// and the flush timer (on the timer manager's thread) may run concurrently. The byte is written
// and read outside the mutex, so that the filling and the reading thread do not meet on it
// for a system call; a pair is closed only once no write or read is using it. The flush handler
// holds only a weak reference to the queue's state, so it never touches a destroyed queue.
class NotifyQueue {
public:
    // Process-wide settings shared by every queue, read at each use.
    static std::atomic<uint64_t> message_limit;  // 100
    static std::atomic<int> time_limit_ms;       // 10

    NotifyQueue();
    ~NotifyQueue();
    NotifyQueue(const NotifyQueue&) = delete;
    NotifyQueue& operator=(const NotifyQueue&) = delete;

    // Keeps the timer manager (first call) and opens the socket pair, both ends non-blocking.
    // False, after an ERROR line, when the pair cannot be made. Call once before any use.
    bool open(std::shared_ptr<yrd::TimerManager> timer_manager);

    // Bounds the queue to `capacity` waiting messages (0, the default: no bound); `what` names
    // the queue in the log lines of its drops ("Worker <id> output queue"). Call before use.
    void limit(size_t capacity, const std::string& what);

    // Takes the message (the argument is left empty) and applies the flush rule. False only when
    // a wake-up byte was due and could not be written; the message is queued all the same.
    // A bounded queue that is full does not take the message: it stays in the argument for the
    // caller to destroy, and the drop is counted, with a WARN line when a run of drops starts
    // and another, with the run's count, at the next message taken.
    bool push(std::unique_ptr<QueuedMessage>& message);
    // Pushes every message of `batch` in order under one lock, with the same rule for each; the
    // byte is written at most once, after the batch. Messages a full bounded queue refused are
    // destroyed; `batch` is left empty (its storage stays).
    bool push(QueuedBatch& batch);

    // Messages refused because the queue was full.
    uint64_t dropped() const;

    // Hands every waiting message to `out` in arrival order (whatever `out` held is destroyed)
    // and reads the pending wake-up byte. False when that read failed (also when no byte was
    // pending, which is only a debug line: a reader that lost the byte to another is no fault);
    // the messages are handed over in either case. Messages put back (put_back) come out first
    // and alone, as drain_from hands them out, less the slots before them (moved to the front
    // here: drain_from is the form for a reader that puts messages back).
    bool drain(QueuedBatch& out);

    // The drain of a reader that may put messages back. Messages put back come out alone and
    // where they lie: `out` takes the very storage put_back kept, and they are out[from] onward;
    // what arrived since stays queued for the next drain, announced by a byte of its own, so
    // that nothing is moved whatever their number. With none put back, hands out every waiting
    // message as drain does, from 0. Either way the pending byte is read, as drain reads it.
    // True when what it handed out are messages put back.
    bool drain_from(QueuedBatch& out, size_t& from);

    // Puts back, ahead of whatever arrived since, the messages of `batch` from `from` on, which
    // a drain handed out and the reader could not deliver: the batch's storage is kept as it is
    // (nothing is moved or copied, however many wait behind), and `batch` is left with the
    // queue's spare storage, empty. A bounded queue keeps them whatever its bound, since they
    // had been taken already (they count as no drop), and counts them until they are drained:
    // its later pushes find it full until then. The byte the drain read announced them: when
    // none is pending or on its way, one is written now, so that the descriptor is readable
    // again (with a new edge) without waiting for the flush rule. For the queue's one drainer,
    // once per drain, when delivering ended early (a callback's exception); a second put_back
    // without a drain between keeps the earlier messages behind the new ones (moving them).
    // Never throws; false when a byte was due and could not be written.
    bool put_back(QueuedBatch& batch, size_t from = 0);

    // Signals the queue afresh, for a reader that took the edge of its wake-up while another
    // drain was under way and so left the byte unread: reads the pending byte, if any, and when
    // the queue still holds messages that it announced, writes a new one, so that an
    // edge-triggered epoll set sees a new edge (and a level-triggered one still sees the
    // descriptor readable); when nothing waits any more, the queue counts as not notified. A
    // queue not notified keeps the usual rule (its next byte is written when due). Only the
    // queue's one drainer calls it, between drains: it reads the descriptor as drain does.
    // False when the read failed or a new byte could not be written.
    bool resignal();

    // Whether a flush tick is armed (waiting on the timer manager's thread).
    bool flush_tick_armed() const;

    // The read end of the pair (the invalid socket value before open).
    uint64_t get_notify_socket() const;

    struct State;  // defined in the source; shared with the flush timer's handler

private:
    void log_drops(bool run_started, uint64_t run_ended) const;
    // Reads the pending byte and hands out what waits, as drain_from; `read`: whether the byte's
    // read succeeded.
    bool hand_out(QueuedBatch& out, size_t& from, bool& read);

    std::shared_ptr<State> state_;
};

}  // namespace Quessel
}  // namespace Norvane
