/*
 * Keeps pending timers in expiry order, where delta_ms is the wait after the timer before it, so
 * adding or cancelling adjusts at most the one entry that follows. by_id_ maps an id to its list
 * position, with timers_.end() marking a free id that add() takes again from free_ids_.
 */
#include "zarn/zarn_TimerQueue.h"

#include "zarn/zarn_LogRecord.h"
#include "zarn/zarn_socket_errors.h"

namespace zarn {

TimerQueue::TimerQueue() {
    uint32_t microseconds = 0;
    gettimeofday(&start_sec_, &microseconds);
    start_ms_ = static_cast<int>(microseconds / 1000);
}

int TimerQueue::add(int ms, Callback callback, void* arg, int* id_out) {
    if (ms < 0 || id_out == nullptr) {
        return kErrInvalidArgument;
    }
    int remaining = ms;
    auto position = timers_.begin();
    for (; position != timers_.end(); ++position) {
        // With deltas 10 and 20, adding 15 leaves 5 after the first; the new timer gets 5 and the
        // second drops to 15. On a tie the new timer goes first.
        if (position->delta_ms >= remaining) {
            position->delta_ms -= remaining;
            break;
        }
        remaining -= position->delta_ms;
    }
    auto timer = timers_.insert(position, Timer{-1, ms, remaining, callback, arg});

    unsigned id;
    if (free_ids_.empty()) {
        id = static_cast<unsigned>(by_id_.size());
        by_id_.push_back(timer);
    } else {
        id = free_ids_.back();
        free_ids_.pop_back();
        by_id_[id] = timer;
    }
    timer->id = static_cast<int>(id);
    *id_out = timer->id;
    return 0;
}

int TimerQueue::cancel(unsigned id) {
    if (id >= by_id_.size() || by_id_[id] == timers_.end()) {
        return kErrInvalidArgument;
    }
    const int delta = by_id_[id]->delta_ms;
    auto next = timers_.erase(by_id_[id]);
    if (next != timers_.end()) {
        // The later timers keep their expiries.
        next->delta_ms += delta;
    }
    by_id_[id] = timers_.end();
    free_ids_.push_back(id);
    return 0;
}

}  // namespace zarn
