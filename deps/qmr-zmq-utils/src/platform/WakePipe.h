#pragma once

namespace yrd {
namespace platform {

// A pipe through which one thread wakes another out of a poll for good: after `signal` (from
// any thread) `readFd` stays readable. Both ends are non-blocking and closed with the object.
// When the system has no descriptor left, `readFd` is -1 and `signal` does nothing: the poller
// then only wakes at its time-out.
class WakePipe {
public:
    WakePipe();
    ~WakePipe();

    WakePipe(const WakePipe&) = delete;
    WakePipe& operator=(const WakePipe&) = delete;

    int readFd() const { return read_fd_; }
    void signal();

private:
    int read_fd_ = -1;
    int write_fd_ = -1;
};

}  // namespace platform
}  // namespace yrd
