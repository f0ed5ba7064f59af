#include "otp/CounterFileLock.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>

#include "zarn/zarn_Log.h"
#include "zarn/zarn_text.h"

namespace Norvane {
namespace Quessel {

namespace {

// How often a lock that another process holds is tried again.
constexpr std::chrono::milliseconds kRetryInterval(10);

// The counter files that a lock of this process holds (or is taking from other processes). Never
// destroyed: a login under way as the process exits goes on past the destruction of static
// objects.
std::mutex g_mutex;
std::condition_variable& g_released = *new std::condition_variable;
std::set<zarn::FileId>& g_held = *new std::set<zarn::FileId>;

}  // namespace

// A child forked without exec has only the thread that forked: what the parent's other threads
// held or waited for is not the child's, which takes every file anew. The table's lock is not
// held across the fork, and the condition is made anew over the old one, on which threads that
// the child does not have may have waited.
void CounterFileLock::before_fork() {
    g_mutex.lock();
}

void CounterFileLock::after_fork_in_parent() {
    g_mutex.unlock();
}

void CounterFileLock::after_fork_in_child() {
    g_held.clear();
    new (&g_released) std::condition_variable();
    g_mutex.unlock();
}

CounterFileLock::CounterFileLock(const std::string& counter_file_path, NetworkStop* stop,
                                 Clock::time_point deadline)
    : lock_path_(lock_file_path(counter_file_path)), shown_path_(zarn::printable(lock_path_)) {
    const int error = zarn::sys_lock_file_open(lock_path_, 0600, &handle_, &id_);
    if (error != 0) {
        // The lock file, not the counter file, is what wants looking at.
        reason_ =
            "the lock file " + shown_path_ + " cannot be used: " + zarn::sys_file_error_text(error);
        lasting_ = zarn::sys_file_error_lasting(error);
        return;
    }
    {
        // A stop wakes the wait. Destroyed after the table's lock is released (see Watch).
        NetworkStop::Watch watch(stop, [] {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_released.notify_all();
        });
        acquire(stop, deadline);
    }
    if (!held_) {
        zarn::sys_lock_file_close(handle_);
        handle_ = -1;
    }
}

void CounterFileLock::acquire(NetworkStop* stop, Clock::time_point deadline) {
    std::optional<Clock::time_point> began;
    take(stop, deadline, began);
    if (!began) {
        return;
    }
    // How the wait ended, once, with the table's lock let go (see take). Only a wait that runs
    // out or fails is a warning: the login fails after it, with an error of its own.
    const long long waited =
        std::chrono::round<std::chrono::milliseconds>(Clock::now() - *began).count();
    if (held_) {
        ZARN_LOG(zarn::ZARN_LOG_INFO,
                 "OTP login got the lock file " << shown_path_ << " after " << waited << " ms");
    } else if (timed_out_) {
        ZARN_LOG(zarn::ZARN_LOG_WARN, "OTP login gave up waiting for the lock file "
                                          << shown_path_ << " after " << waited << " ms");
    } else if (stopped_) {
        ZARN_LOG(zarn::ZARN_LOG_INFO, "OTP login stopped waiting for the lock file "
                                          << shown_path_ << " after " << waited << " ms");
    } else {
        ZARN_LOG(zarn::ZARN_LOG_WARN, "OTP login could not take the lock file "
                                          << shown_path_ << " after waiting " << waited
                                          << " ms: " << reason_);
    }
}

void CounterFileLock::take(NetworkStop* stop, Clock::time_point deadline,
                           std::optional<Clock::time_point>& began) {
    const auto stopped = [stop] { return stop != nullptr && stop->requested(); };
    std::unique_lock<std::mutex> lock(g_mutex);
    // A wait that the operator would otherwise not see (it may last until the deadline) is
    // logged as it begins, once, however often the lock is tried. The line may run the
    // application's logging callback, so the table's lock, which other logins wait for, is let go
    // meanwhile; every condition is looked at again after it.
    const auto begin_wait = [&](bool in_process) {
        began = Clock::now();
        lock.unlock();
        std::string holder = "another login of this process";
        if (!in_process) {
            // Who holds it, when the holder wrote its id there and holds the lock now.
            const long pid = zarn::sys_lock_file_holder(handle_);
            holder = pid != 0 ? "process " + std::to_string(pid) : "another process";
        }
        const long long limit =
            std::chrono::round<std::chrono::milliseconds>(deadline - *began).count();
        ZARN_LOG(zarn::ZARN_LOG_INFO, "OTP login waits up to " << limit << " ms for the lock file "
                                                               << shown_path_ << ", which "
                                                               << holder << " holds");
        lock.lock();
    };
    const auto may_wait = [&] { return !began && !stopped() && Clock::now() < deadline; };
    if (g_held.count(id_) != 0 && may_wait()) {
        begin_wait(true);
    }
    if (!g_released.wait_until(lock, deadline,
                               [&] { return stopped() || g_held.count(id_) == 0; }) ||
        stopped()) {
        wait_ended(stopped());
        return;
    }
    g_held.insert(id_);
    for (;;) {
        const int error = zarn::sys_lock_file_try(handle_);
        if (error == 0) {
            held_ = true;
            // Who waits for it may then name this process; nothing else depends on it.
            zarn::sys_lock_file_note_holder(handle_, true);
            return;
        }
        if (error != EWOULDBLOCK) {
            reason_ = zarn::sys_file_error_text(error);
            break;
        }
        // Another process holds it: try again shortly, unless stopped or out of time.
        if (stopped() || Clock::now() >= deadline) {
            wait_ended(stopped());
            break;
        }
        if (may_wait()) {
            begin_wait(false);
        }
        g_released.wait_for(lock, kRetryInterval);
    }
    g_held.erase(id_);
    g_released.notify_all();
}

void CounterFileLock::wait_ended(bool stopped) {
    if (stopped) {
        stopped_ = true;
        reason_ = "stopped";
        return;
    }
    timed_out_ = true;
    // Which file, and who holds it (another consumer of this process, or another process that
    // may have stopped or hung): what someone has to look at before trying again.
    reason_ = "waited too long for the lock file " + shown_path_;
    const long holder = zarn::sys_lock_file_holder(handle_);
    if (holder != 0) {
        reason_ += ", which process " + std::to_string(holder) + " holds";
    }
}

CounterFileLock::~CounterFileLock() {
    if (!held_) {
        return;
    }
    zarn::sys_lock_file_note_holder(handle_, false);
    zarn::sys_lock_file_close(handle_);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_held.erase(id_);
    g_released.notify_all();
}

}  // namespace Quessel
}  // namespace Norvane
