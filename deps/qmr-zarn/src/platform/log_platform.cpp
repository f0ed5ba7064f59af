#include "platform/log_platform.h"

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace zarn {
namespace log_platform {

void wall_clock(int64_t* seconds, uint32_t* microseconds) {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    *seconds = static_cast<int64_t>(ts.tv_sec);
    *microseconds = static_cast<uint32_t>(ts.tv_nsec / 1000);
}

void break_down(int64_t seconds, bool utc, std::tm* out) {
    const time_t t = static_cast<time_t>(seconds);
    if (utc) {
        gmtime_r(&t, out);
    } else {
        localtime_r(&t, out);
    }
}

uint64_t thread_id() {
    return static_cast<uint64_t>(static_cast<uint32_t>(syscall(SYS_gettid)));
}

int process_id() {
    return static_cast<int>(getpid());
}

int last_error() {
    return errno;
}

void clear_last_error() {
    errno = 0;
}

uint64_t file_position(std::FILE* file) {
    const off_t pos = ftello(file);
    return pos < 0 ? 0 : static_cast<uint64_t>(pos);
}

void exit_now(int status) {
    _exit(status);
}

}  // namespace log_platform
}  // namespace zarn
