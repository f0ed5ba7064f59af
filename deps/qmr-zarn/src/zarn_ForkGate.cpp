#include "zarn/zarn_ForkGate.h"

#include <new>

namespace zarn {

void ForkGate::enter() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return forks_waiting_ == 0 && !forking_ && !closed_; });
    ++stretches_;
}

void ForkGate::leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--stretches_ == 0 && (forks_waiting_ != 0 || closed_)) {
        changed_.notify_all();
    }
}

void ForkGate::before_fork(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++forks_waiting_;
    // Another fork, from another thread, goes first.
    changed_.wait(lock, [this] { return !forking_; });
    const auto free = [this] { return stretches_ == 0; };
    if (limit.count() < 0) {
        changed_.wait(lock, free);
    } else {
        changed_.wait_for(lock, limit, free);
    }
    --forks_waiting_;
    forking_ = true;
}

void ForkGate::after_fork_in_parent() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        forking_ = false;
    }
    changed_.notify_all();
}

void ForkGate::after_fork_in_child() {
    // The mutex and the condition may hold the state of threads that the child does not have (a
    // stretch about to wait, say): both are made again over the old ones, which are not destroyed
    // (destroying a condition waits for its waiters, which would never come).
    new (&mutex_) std::mutex;
    new (&changed_) std::condition_variable;
    stretches_ = 0;
    forks_waiting_ = 0;
    forking_ = false;
}

void ForkGate::close_for_good(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.wait_for(lock, limit, [this] { return stretches_ == 0; });
}

bool ForkGate::closed_for_good() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

}  // namespace zarn
