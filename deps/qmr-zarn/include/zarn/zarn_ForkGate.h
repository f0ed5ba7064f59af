#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zarn {

// A gate between stretches of work that a fork must not cut through (a use of a library that keeps
// none of its locks across fork(2)) and the fork: stretches on any number of threads share it, the
// fork takes it whole. A fork that waits keeps new stretches out until it is done, so a steady
// stream of them cannot starve it. The owner makes one gate for the life of the process (it is
// never destroyed: a detached thread may enter it while the process exits) and gives it a row of
// the fork handlers. enter and leave do not nest.
class ForkGate {
public:
    ForkGate() = default;
    ForkGate(const ForkGate&) = delete;
    ForkGate& operator=(const ForkGate&) = delete;

    // A stretch; enter waits while a fork waits or runs, and for good once the gate is closed for
    // good.
    void enter();
    void leave();

    // Just before a fork: waits until no stretch runs, for `limit` at most (below zero: without
    // limit); stretches that run on past the limit are left to end in the parent, and are not in
    // the child. New stretches wait from the call until after_fork_in_parent.
    void before_fork(std::chrono::milliseconds limit);
    void after_fork_in_parent();
    // The child has only the thread that forked, which runs no stretch: the gate starts over (a
    // gate closed for good stays closed).
    void after_fork_in_child();

    // At the process's end, before what the stretches use is torn down: waits until no stretch
    // runs, for `limit` at most, and keeps every later stretch out for good (enter waits until
    // the process has ended).
    void close_for_good(std::chrono::milliseconds limit);
    bool closed_for_good();

private:
    std::mutex mutex_;
    std::condition_variable changed_;  // a stretch ended, or a fork is done
    int stretches_ = 0;
    int forks_waiting_ = 0;
    bool forking_ = false;  // between a fork's before and after handlers
    bool closed_ = false;   // for good
};

}  // namespace zarn
