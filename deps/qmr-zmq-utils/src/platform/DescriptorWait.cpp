#include "platform/DescriptorWait.h"

#include <cerrno>
#include <chrono>

namespace yrd {
namespace platform {

void DescriptorWait::resize(size_t count) {
    fds_.resize(count);
}

void DescriptorWait::set(size_t index, int fd) {
    fds_[index].fd = fd;
    fds_[index].events = POLLIN;
    fds_[index].revents = 0;
}

int DescriptorWait::wait(int timeout_ms) {
    using Clock = std::chrono::steady_clock;
    const bool bounded = timeout_ms > 0;
    const Clock::time_point deadline =
        bounded ? Clock::now() + std::chrono::milliseconds(timeout_ms) : Clock::time_point();
    int wait_ms = timeout_ms < 0 ? -1 : timeout_ms;
    for (;;) {
        const int rc = ::poll(fds_.data(), static_cast<nfds_t>(fds_.size()), wait_ms);
        if (rc >= 0 || errno != EINTR) {
            return rc;
        }
        // A signal ends poll(2) early, with or without SA_RESTART: the wait goes on until the one
        // deadline (rounded up, so that it never ends a fraction of a millisecond early).
        if (bounded) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait_ms = left > 0 ? static_cast<int>(left) : 0;
        }
    }
}

}  // namespace platform
}  // namespace yrd
