#include "platform/DescriptorWait.h"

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
    return ::poll(fds_.data(), static_cast<nfds_t>(fds_.size()), timeout_ms < 0 ? -1 : timeout_ms);
}

}  // namespace platform
}  // namespace yrd
