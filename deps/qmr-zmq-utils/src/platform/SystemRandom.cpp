#include "platform/SystemRandom.h"

#include <sys/random.h>

#include <cerrno>

namespace yrd {
namespace platform {

int fillSystemRandom(void* buffer, size_t length) {
    auto* out = static_cast<unsigned char*>(buffer);
    size_t filled = 0;
    while (filled < length) {
        // Blocks only until the kernel's pool is first initialised; a signal or a short read
        // (possible for large requests) just means asking again for the rest.
        const ssize_t got = getrandom(out + filled, length - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        filled += static_cast<size_t>(got);
    }
    return 0;
}

}  // namespace platform
}  // namespace yrd
