/*
 * Lowers the process's file size limit for the object's lifetime and ignores SIGXFSZ meanwhile, so
 * that a write beyond the limit fails with an error instead of ending the process.
 */
#include "testservers/FileSizeLimit.h"

namespace Norvane {
namespace Quessel {
namespace TestServers {

FileSizeLimit::FileSizeLimit(size_t bytes) : active_(false) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    if (sigaction(SIGXFSZ, &ignore, &previous_action_) != 0) {
        return;
    }
    if (getrlimit(RLIMIT_FSIZE, &previous_limit_) == 0) {
        rlimit limited = previous_limit_;
        // Only the soft limit moves; raising it again then needs no privilege.
        limited.rlim_cur = bytes;
        active_ = setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }
    if (!active_) {
        sigaction(SIGXFSZ, &previous_action_, nullptr);
    }
}

FileSizeLimit::~FileSizeLimit() {
    if (active_) {
        setrlimit(RLIMIT_FSIZE, &previous_limit_);
        sigaction(SIGXFSZ, &previous_action_, nullptr);
    }
}

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
