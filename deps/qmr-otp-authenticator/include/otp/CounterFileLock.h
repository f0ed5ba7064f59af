#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "otp/NetworkStop.h"
#include "zarn/zarn_file.h"

namespace Norvane {
namespace Quessel {

// Holds one counter file for the read, use and write of a counter, so that consumers that share
// a counter folder and key id never draw the same one-time code. Within the process the files
// held are kept in one table (by the identity of their lock files) and a waiter sleeps until its
// file is let go; across processes an advisory lock on "<counter file>.lock" beside it, created
// owner-only, is taken (the counter file itself is replaced by rename, so it cannot carry a
// lock). The lock file stays when the lock goes: removing it would let two processes lock two
// different files of the same name. While the lock is held the lock file holds the holder's
// process id, so that one who waits too long can say who holds it. A child forked without exec
// holds none of its parent's files, and its own logins take them anew.
class CounterFileLock {
public:
    using Clock = std::chrono::steady_clock;

    // Waits until the file is held, `stop` (when not null) is requested, or `deadline` has
    // passed; a deadline that has passed already leaves one try. A wait is logged once as it
    // begins (INFO "OTP login waits up to <ms> ms for the lock file <path>, which <holder> holds":
    // "process <id>" as reason() names one, "another process", or "another login of this
    // process") and once as it ends: INFO "OTP login got the lock file <path> after <ms> ms" or
    // "... stopped waiting ...", WARN "OTP login gave up waiting for the lock file <path> after
    // <ms> ms" (or "could not take" it, and why).
    CounterFileLock(const std::string& counter_file_path, NetworkStop* stop,
                    Clock::time_point deadline);
    ~CounterFileLock();
    CounterFileLock(const CounterFileLock&) = delete;
    CounterFileLock& operator=(const CounterFileLock&) = delete;

    bool held() const { return held_; }
    // Whether this holds the lock of that counter file: what a write of the file requires.
    bool holds(const std::string& counter_file_path) const {
        return held_ && lock_path_ == lock_file_path(counter_file_path);
    }
    // Whether the file is not held because the stop was requested (before or during the wait).
    bool stopped() const { return stopped_; }
    // Whether the file is not held because the deadline passed.
    bool timed_out() const { return timed_out_; }
    // Whether the file is not held because its lock file cannot be used, which no new try changes
    // until someone puts the file or its folder right: another user's, open to others, not a
    // regular file, or missing with no folder to make it in.
    bool lasting() const { return lasting_; }
    // Why the file is not held: "the lock file <path> cannot be used: " and why, "stopped", or
    // "waited too long for the lock file <path>", followed by ", which process <id> holds" when
    // the holder is known: a process that wrote its id into the lock file and, as the system's
    // table of locks shows, holds the lock now.
    const std::string& reason() const { return reason_; }

    static std::string lock_file_path(const std::string& counter_file_path) {
        return counter_file_path + ".lock";
    }

    // Around a fork of the process (registered, with every library's, where the program registers
    // its fork handlers): the table's lock is held across the fork; the child's table is empty.
    static void before_fork();
    static void after_fork_in_parent();
    static void after_fork_in_child();

private:
    // take, then a line that says how a wait ended, when there was one.
    void acquire(NetworkStop* stop, Clock::time_point deadline);
    // Takes the lock, waiting for it within the deadline; `began` is set when a wait began.
    void take(NetworkStop* stop, Clock::time_point deadline,
              std::optional<Clock::time_point>& began);
    void wait_ended(bool stopped);

    std::string lock_path_;
    // As the texts show it: the folder it is in is the application's, and may hold anything.
    std::string shown_path_;
    int handle_ = -1;
    zarn::FileId id_;
    bool held_ = false;
    bool stopped_ = false;
    bool timed_out_ = false;
    bool lasting_ = false;
    std::string reason_;
};

}  // namespace Quessel
}  // namespace Norvane
