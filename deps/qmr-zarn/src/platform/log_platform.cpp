/*
 * Linux calls behind a logger, with no state kept here beyond errno and the descriptors handed
 * out. path_kind looks a name up, and the FileId it fills can be given to open_no_follow, which
 * checks it against the file really opened. write_all then bypasses the buffer of the stream, so
 * file_position asks the descriptor instead. Descriptors from hold_entry and hold_stream stay open
 * until release_held.
 */
#include "platform/log_platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace zarn {
namespace log_platform {

// Nanoseconds are cut, not rounded, so microseconds never reach a full second: 999999999 gives
// 999999.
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
    // The inner cast drops the upper half of the result, so no sign is carried into the 64-bit id.
    return static_cast<uint64_t>(static_cast<uint32_t>(syscall(SYS_gettid)));
}

int process_id() {
    return static_cast<int>(getpid());
}

int last_error() {
    return errno;
}

// Successful calls may leave errno as it was, so an old error stays visible until cleared.
void clear_last_error() {
    errno = 0;
}

uint64_t file_position(std::FILE* file) {
    // The descriptor's own position: the stream's count misses what write_all wrote.
    std::fflush(file);
    // A pipe has no offset: lseek fails and the result is 0.
    const off_t pos = lseek(fileno(file), 0, SEEK_CUR);
    return pos < 0 ? 0 : static_cast<uint64_t>(pos);
}

void write_all(std::FILE* file, const std::string& text) {
    flockfile(file);
    fflush_unlocked(file);
    const int fd = fileno_unlocked(file);
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        // Interrupted before any byte was taken, so the same range is tried again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Other failures drop the rest of the text, but the lock is still released below.
        if (n <= 0) {
            break;
        }
        // If 10 of 25 bytes were taken, the next write starts at offset 10 with 15 left.
        written += static_cast<size_t>(n);
    }
    funlockfile(file);
}

PathKind path_kind(const std::string& path, FileId* id) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        // Only ENOENT proves the name free; a refused lookup, for example, counts as kOther. *id
        // is filled for kRegular alone.
        return errno == ENOENT ? PathKind::kNone : PathKind::kOther;
    }
    if (!S_ISREG(st.st_mode)) {
        return PathKind::kOther;
    }
    id->device = static_cast<uint64_t>(st.st_dev);
    id->inode = static_cast<uint64_t>(st.st_ino);
    return PathKind::kRegular;
}

bool entry_id(const std::string& path, FileId* id) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        return false;
    }
    id->device = static_cast<uint64_t>(st.st_dev);
    id->inode = static_cast<uint64_t>(st.st_ino);
    return true;
}

int hold_entry(const std::string& path) {
    // A path descriptor opens anything (a FIFO without waiting, a file it may not read) and
    // allows no reading or writing.
    return open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
}

int hold_stream(std::FILE* file) {
    // The duplicate stays open after the stream itself is closed.
    return file == nullptr ? -1 : fcntl(fileno(file), F_DUPFD_CLOEXEC, 0);
}

bool held_id(int held, FileId* id) {
    struct stat st {};
    if (held < 0 || fstat(held, &st) != 0 || st.st_nlink == 0) {
        return false;
    }
    id->device = static_cast<uint64_t>(st.st_dev);
    id->inode = static_cast<uint64_t>(st.st_ino);
    return true;
}

void release_held(int held) {
    if (held >= 0) {
        close(held);
    }
}

std::FILE* open_no_follow(const std::string& path, bool append, OpenHow how, unsigned mode,
                          const FileId& existing) {
    // Non-blocking while opening, so that a FIFO put under the name cannot hold the caller.
    int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (append ? O_APPEND : 0);
    if (how == OpenHow::kCreateNew) {
        // O_EXCL makes open fail if anything, even a symlink, has taken the name meanwhile.
        flags |= O_CREAT | O_EXCL;
    }
    const int fd = open(path.c_str(), flags, static_cast<mode_t>(mode));
    if (fd < 0) {
        return nullptr;
    }
    struct stat st {};
    bool usable = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (usable && how == OpenHow::kExisting) {
        // Compared through the descriptor, so a file swapped in after the caller looked up the
        // name is refused.
        usable = static_cast<uint64_t>(st.st_dev) == existing.device &&
                 static_cast<uint64_t>(st.st_ino) == existing.inode;
    }
    // Truncated only once it is known to be the file meant.
    if (!usable || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 ||
        (!append && ftruncate(fd, 0) != 0)) {
        close(fd);
        // Set after close, which may change errno itself.
        errno = EINVAL;
        return nullptr;
    }
    // Mode "w" does not truncate in fdopen, hence the ftruncate above.
    std::FILE* file = fdopen(fd, append ? "a" : "w");
    if (file == nullptr) {
        const int error = errno;
        close(fd);
        errno = error;
    }
    return file;
}

void exit_now(int status) {
    // Text still in stdio buffers is lost too; what write_all wrote has already left the process.
    _exit(status);
}

}  // namespace log_platform
}  // namespace zarn
