#include "platform/WakePipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace yrd {
namespace platform {

WakePipe::WakePipe() {
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
        read_fd_ = fds[0];
        write_fd_ = fds[1];
    }
}

WakePipe::~WakePipe() {
    if (read_fd_ >= 0) {
        close(read_fd_);
    }
    if (write_fd_ >= 0) {
        close(write_fd_);
    }
}

void WakePipe::signal() {
    if (write_fd_ < 0) {
        return;
    }
    const char byte = 1;
    // A full pipe is readable already, which is all a wake-up needs.
    while (write(write_fd_, &byte, 1) < 0 && errno == EINTR) {
    }
}

}  // namespace platform
}  // namespace yrd
