#pragma once

#include <poll.h>

#include <cstddef>
#include <vector>

namespace yrd {
namespace platform {

// Waits on a set of descriptors until one of them is readable: the descriptors a transport
// socket gives to tell that it has news for its owner.
class DescriptorWait {
public:
    // Makes room for `count` descriptors, each set with `set` before a wait.
    void resize(size_t count);
    void set(size_t index, int fd);

    // Waits until at least one descriptor is readable or in error, or `timeout_ms` passes
    // (negative: no limit). Returns how many are, 0 at the time-out, -1 with errno set when the
    // wait failed. A signal that interrupts the wait does not end it: it goes on for what is left
    // of the time-out.
    int wait(int timeout_ms);
    // After a wait that returned more than 0: whether the descriptor at `index` woke it.
    bool fired(size_t index) const { return fds_[index].revents != 0; }

private:
    std::vector<pollfd> fds_;
};

}  // namespace platform
}  // namespace yrd
