#pragma once

#include <sys/types.h>

#include <string>

namespace Norvane {
namespace Quessel {
namespace TestServers {

// Another process that takes a counter file as a login does (CounterFileLock) and then stops
// (SIGSTOP) without letting it go, as a consumer suspended or halted in a debugger would: the
// lock stays held until the process is killed, when this object goes. Made while no thread of
// this process takes a counter file's lock (the child is forked from a threaded process).
class StoppedLockHolder {
public:
    explicit StoppedLockHolder(const std::string& counter_file_path);
    ~StoppedLockHolder();
    StoppedLockHolder(const StoppedLockHolder&) = delete;
    StoppedLockHolder& operator=(const StoppedLockHolder&) = delete;

    // Whether the process holds the lock and has stopped.
    bool holding() const { return holding_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool holding_ = false;
};

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
