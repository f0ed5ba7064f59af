#pragma once

#include <chrono>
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
// different files of the same name.
class CounterFileLock {
public:
    // Waits until the file is held, `stop` (when not null) is requested, or `limit` has passed.
    CounterFileLock(const std::string& counter_file_path, NetworkStop* stop,
                    std::chrono::milliseconds limit);
    ~CounterFileLock();
    CounterFileLock(const CounterFileLock&) = delete;
    CounterFileLock& operator=(const CounterFileLock&) = delete;

    bool held() const { return held_; }
    // Why the file is not held: the lock file's error, "waited too long" or "stopped".
    const std::string& reason() const { return reason_; }

    static std::string lock_file_path(const std::string& counter_file_path) {
        return counter_file_path + ".lock";
    }

private:
    void acquire(NetworkStop* stop, std::chrono::milliseconds limit);

    int handle_ = -1;
    zarn::FileId id_;
    bool held_ = false;
    std::string reason_;
};

}  // namespace Quessel
}  // namespace Norvane
