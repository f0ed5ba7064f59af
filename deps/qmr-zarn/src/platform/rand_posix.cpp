#include "platform/rand_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace zarn {
namespace platform {

int random_source_open() {
    unsigned char probe = 0;
    return random_fill(&probe, 1);
}

int random_fill(void* buffer, size_t len) {
    unsigned char* out = static_cast<unsigned char*>(buffer);
    while (len > 0) {
        const ssize_t got = getrandom(out, len, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno != 0 ? errno : EIO;
        }
        out += got;
        len -= static_cast<size_t>(got);
    }
    return 0;
}

int random_add_seed(const void* buffer, size_t len) {
    // Writing to the random device stirs the bytes into the pool; the kernel
    // credits no entropy for them, so they cannot weaken it.
    const int fd = open("/dev/urandom", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno != 0 ? errno : EIO;
    }
    const unsigned char* in = static_cast<const unsigned char*>(buffer);
    int rc = 0;
    while (len > 0) {
        const ssize_t put = write(fd, in, len);
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            rc = errno != 0 ? errno : EIO;
            break;
        }
        in += put;
        len -= static_cast<size_t>(put);
    }
    close(fd);
    return rc;
}

}  // namespace platform
}  // namespace zarn
