#include "zarn/zarn_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

#include "platform/file_posix.h"
#include "zarn/zarn_fork.h"

namespace zarn {

namespace {

std::atomic<unsigned> g_sequence{0};

// The temporaries beside a file are named after it: ".tmp-", the writer's process id, "-", a
// number of that process's. The process id keeps writers apart, but tells nothing of whether the
// writer is alive: processes that share the folder from other pid namespaces (containers) are
// seen under ids that mean nothing here. So the writer holds an advisory lock on its temporary
// (flock: it belongs to the open file, so that no other close in the process lets go of it) from
// the moment it has made it until its rename is done; a temporary whose lock can be taken has no
// writer at work. A child forked meanwhile shares that lock until it ends or execs, which only
// keeps a sweep from removing the temporary for that long.
constexpr const char* kTemporaryMark = ".tmp-";
constexpr char kTemporarySeparator = '-';
// Earlier versions named theirs ".tmp.", the id, ".", a number, and locked nothing: for those the
// process id is all there is to tell by, and they are judged by it as they were.
constexpr const char* kUnlockedTemporaryMark = ".tmp.";
constexpr char kUnlockedTemporarySeparator = '.';

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Takes the lock of the open file without waiting: 0, or an error number (EWOULDBLOCK while
// another open file holds it).
int try_lock(int fd) {
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

// Opens a new file beside `path` that nobody else has, and locks it: a name already taken (by
// another writer, or planted) is skipped for the next one. A sweep may open the new file before
// it is locked and take its lock: it removes it then, so that name is given up too, whether the
// sweep still holds the lock or has removed the file already. The descriptor, or -1 and `error`.
int create_temporary(const std::string& path, unsigned mode, long writer_id, std::string& temporary,
                     int& error) {
    for (int attempt = 0; attempt < 64; ++attempt) {
        char suffix[48];
        std::snprintf(suffix, sizeof(suffix), "%s%ld%c%u", kTemporaryMark, writer_id,
                      kTemporarySeparator, g_sequence.fetch_add(1));
        temporary = path + suffix;
        int fd = -1;
        do {
            fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      static_cast<mode_t>(mode));
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
            error = errno;
            return -1;
        }
        const int locked = try_lock(fd);
        struct stat opened {};
        struct stat named {};
        if (locked == 0 && fstat(fd, &opened) == 0 && lstat(temporary.c_str(), &named) == 0 &&
            same_file(opened, named)) {
            return fd;
        }
        close(fd);
        if (locked != 0 && locked != EWOULDBLOCK) {
            // No temporary stands unlocked: a sweep could not tell it from an abandoned one.
            unlink(temporary.c_str());
            error = locked;
            return -1;
        }
    }
    error = EEXIST;
    return -1;
}

int write_all(int fd, const std::string& contents) {
    size_t written = 0;
    while (written < contents.size()) {
        const ssize_t n = write(fd, contents.data() + written, contents.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        written += static_cast<size_t>(n);
    }
    return 0;
}

// The rename itself reaches the disk only with its folder; a failure here loses no data.
void sync_folder(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// Decimal digits as create_temporary writes them (no sign, no leading zero, at most `max`):
// the value, or -1.
long long temporary_number(const char* text, size_t length, long long max) {
    if (length == 0 || length > 10 || (text[0] == '0' && length > 1)) {
        return -1;
    }
    long long value = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return -1;
        }
        value = value * 10 + (text[i] - '0');
    }
    return value <= max ? value : -1;
}

// The writer's process id in the name of a temporary of the file `base` (base, `mark`, the id,
// `separator`, a number), or 0 when the name is not one.
long temporary_writer(const char* name, const std::string& base, const char* mark, char separator) {
    const std::string prefix = base + mark;
    if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0) {
        return 0;
    }
    const char* id = name + prefix.size();
    const char* end = std::strchr(id, separator);
    if (end == nullptr ||
        temporary_number(end + 1, std::strlen(end + 1), std::numeric_limits<unsigned>::max()) < 0) {
        return 0;
    }
    const long long pid = temporary_number(id, static_cast<size_t>(end - id), INT32_MAX);
    return pid > 0 ? static_cast<long>(pid) : 0;
}

long long nanoseconds(const struct timespec& time) {
    return static_cast<long long>(time.tv_sec) * 1000000000LL + time.tv_nsec;
}

// When process `pid` started, in nanoseconds since 1970, or -1 when that cannot be told. The
// system gives it in clock ticks since boot (the 22nd field of /proc/<pid>/stat, after the
// command name in parentheses, which may hold blanks and parentheses itself).
long long process_start(long pid) {
    char path[32];
    std::snprintf(path, sizeof(path), "/proc/%ld/stat", pid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    char text[1024];
    ssize_t length = -1;
    do {
        length = read(fd, text, sizeof(text) - 1);
    } while (length < 0 && errno == EINTR);
    close(fd);
    if (length <= 0) {
        return -1;
    }
    text[length] = '\0';
    // After the name: the state, then 18 numbers, then the start.
    const char* at = std::strrchr(text, ')');
    for (int field = 0; at != nullptr && field < 20; ++field) {
        at = std::strchr(at + 1, ' ');
    }
    char* end = nullptr;
    const unsigned long long ticks = at != nullptr ? std::strtoull(at + 1, &end, 10) : 0;
    if (at == nullptr || end == at + 1) {
        return -1;
    }
    const long per_second = sysconf(_SC_CLK_TCK);
    struct timespec now {};
    struct timespec since_boot {};
    if (per_second <= 0 || clock_gettime(CLOCK_REALTIME, &now) != 0 ||
        clock_gettime(CLOCK_BOOTTIME, &since_boot) != 0) {
        return -1;
    }
    const long long boot = nanoseconds(now) - nanoseconds(since_boot);
    return boot + static_cast<long long>(ticks / per_second) * 1000000000LL +
           static_cast<long long>(ticks % per_second) * 1000000000LL / per_second;
}

// Whether the process that wrote a temporary of the earlier, unlocked kind, last changed at
// `changed`, is gone: no process has its id, or the one that has it started after that change (an
// earlier run with the id of a later one, as a program restarted in a container of its own gets).
// The file's time and the start are each a few milliseconds coarse, so a start counts as later
// only a second past it. One that cannot be told is not gone. Only right for a writer in this pid
// namespace, which is all that an id can speak for.
bool unlocked_writer_gone(long pid, const struct timespec& changed) {
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
        return true;
    }
    const long long started = process_start(pid);
    return started >= 0 && started > nanoseconds(changed) + 1000000000LL;
}

// Removes the temporary `name` (`seen` as the folder showed it) when its lock can be taken now:
// its writer is gone (one killed before its rename lost the lock with its last descriptor) or
// lost it to a sweep before it locked it (and writes under another name). It is removed under
// the lock, and only while the name still names the file locked: a writer lets go of its lock
// only once its rename is done, so after that the name is gone or names another file.
void remove_if_abandoned(int folder_fd, const char* name, const struct stat& seen) {
    int fd = -1;
    do {
        fd = openat(folder_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return;
    }
    struct stat opened {};
    struct stat named {};
    if (fstat(fd, &opened) == 0 && same_file(opened, seen) && try_lock(fd) == 0 &&
        fstatat(folder_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(named, opened)) {
        unlinkat(folder_fd, name, 0);
    }
    close(fd);  // lets go of the lock
}

// A writer killed between making its temporary and the rename (SIGKILL, a power cut) leaves the
// temporary beside the file, with whatever it was writing (a key, a token). Those of `path`'s
// own naming whose writer is gone are removed: regular files of this process's user only, never
// through a link, and nothing of a writer that may still be at work. Nothing here fails the
// write.
void remove_stale_temporaries(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty()) {
        return;
    }
    const int folder_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0) {
        return;
    }
    DIR* entries = fdopendir(folder_fd);
    if (entries == nullptr) {
        close(folder_fd);
        return;
    }
    const uid_t user = geteuid();
    while (const dirent* entry = readdir(entries)) {
        const char* name = entry->d_name;
        const bool locking = temporary_writer(name, base, kTemporaryMark, kTemporarySeparator) != 0;
        const long unlocked_writer = locking ? 0
                                             : temporary_writer(name, base, kUnlockedTemporaryMark,
                                                                kUnlockedTemporarySeparator);
        struct stat info {};
        if ((!locking && unlocked_writer == 0) ||
            fstatat(folder_fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
            info.st_uid != user) {
            continue;
        }
        if (locking) {
            remove_if_abandoned(folder_fd, name, info);
        } else if (unlocked_writer_gone(unlocked_writer, info.st_mtim)) {
            unlinkat(folder_fd, name, 0);
        }
    }
    closedir(entries);  // closes folder_fd too
}

}  // namespace

namespace platform {

int replace_file_as(const std::string& path, const std::string& contents, unsigned mode,
                    long writer_id) {
    if (path.empty()) {
        return EINVAL;
    }
    remove_stale_temporaries(path);
    std::string temporary;
    int error = 0;
    const int fd = create_temporary(path, mode, writer_id, temporary, error);
    if (fd < 0) {
        return error;
    }
    error = write_all(fd, contents);
    if (error == 0 && fsync(fd) != 0) {
        error = errno;
    }
    // A second descriptor of the file keeps its lock until the rename is done (or the file is
    // removed), while the first is closed before it, so that what its close reports is heard.
    const int lock_keeper = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (lock_keeper < 0 && error == 0) {
        error = errno;
    }
    if (close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && std::rename(temporary.c_str(), path.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        unlink(temporary.c_str());
    }
    if (lock_keeper >= 0) {
        close(lock_keeper);
    }
    if (error != 0) {
        return error;
    }
    sync_folder(path);
    return 0;
}

}  // namespace platform

int sys_replace_file(const std::string& path, const std::string& contents, unsigned mode) {
    return platform::replace_file_as(path, contents, mode, static_cast<long>(getpid()));
}

namespace {

// Whether a file of this mode and owner may be taken as the process's own: 0, or why not.
// `others` are the permission bits that nobody but the owner may have.
int own_file_refusal(const struct stat& info, mode_t others) {
    if (info.st_uid != geteuid()) {
        return SYS_FILE_NOT_OWNED;
    }
    if ((info.st_mode & others) != 0) {
        return SYS_FILE_OPEN_TO_OTHERS;
    }
    return 0;
}

// Group and others may not write a file the process takes for its own.
constexpr mode_t kWrittenByOthers = S_IWGRP | S_IWOTH;

int read_regular_file(const std::string& path, size_t limit, std::string& contents, bool own_only) {
    contents.clear();
    if (path.empty()) {
        return ENOENT;
    }
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // A socket cannot be opened at all: it is refused as any other special file.
        return errno == ENXIO ? EINVAL : errno;
    }
    int error = 0;
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        error = errno;
    } else if (S_ISDIR(info.st_mode)) {
        error = EISDIR;
    } else if (!S_ISREG(info.st_mode)) {
        error = EINVAL;
    } else if (own_only) {
        error = own_file_refusal(info, kWrittenByOthers);
    }
    if (error == 0 && static_cast<unsigned long long>(info.st_size) > limit) {
        error = EFBIG;
    }
    // The size may change while it is read: at most one byte past the limit is taken to tell.
    char buffer[4096];
    while (error == 0) {
        const size_t room = limit + 1 - contents.size();
        const ssize_t n = read(fd, buffer, room < sizeof(buffer) ? room : sizeof(buffer));
        if (n < 0) {
            if (errno != EINTR) {
                error = errno;
            }
            continue;
        }
        if (n == 0) {
            break;
        }
        contents.append(buffer, static_cast<size_t>(n));
        if (contents.size() > limit) {
            error = EFBIG;
        }
    }
    close(fd);
    if (error != 0) {
        contents.clear();
    }
    return error;
}

}  // namespace

int sys_read_regular_file(const std::string& path, size_t limit, std::string& contents) {
    return read_regular_file(path, limit, contents, false);
}

int sys_read_own_file(const std::string& path, size_t limit, std::string& contents) {
    return read_regular_file(path, limit, contents, true);
}

int sys_check_own_file(const std::string& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
        return errno == ENOENT ? 0 : errno;
    }
    // Whatever else stands there was put there on purpose, a link to a file shared from elsewhere
    // included: replacing it would silently part with what it leads to.
    if (S_ISLNK(info.st_mode)) {
        return ELOOP;
    }
    if (S_ISDIR(info.st_mode)) {
        return EISDIR;
    }
    if (!S_ISREG(info.st_mode)) {
        return EINVAL;
    }
    return own_file_refusal(info, kWrittenByOthers);
}

namespace {

// The lock files open in this process. A lock belongs to the open file, which a child forked
// without exec shares through the handles it inherits: it would hold the parent's lock for as long
// as it lives, though the parent let go of it. So the child lets go of every one as it starts
// (a child that execs loses them anyway: they are close-on-exec). Opening and closing a handle
// happen under the mutex, which a fork waits for, so that no child inherits a handle it does not
// know of, nor a number that now names another file. Never destroyed: a login under way as the
// process exits goes on past the destruction of static objects.
std::mutex g_lock_files_mutex;
std::vector<int>& g_lock_files = *new std::vector<int>;

}  // namespace

void lock_files_before_fork() {
    g_lock_files_mutex.lock();
}

void lock_files_after_fork_in_parent() {
    g_lock_files_mutex.unlock();
}

void lock_files_after_fork_in_child() {
    // Each handle is turned to the null device rather than closed: its number stays taken until
    // its owner closes it, so that the owner never closes a file opened since in its place.
    const int nothing = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (const int handle : g_lock_files) {
        if (nothing < 0 || dup3(nothing, handle, O_CLOEXEC) < 0) {
            close(handle);
        }
    }
    if (nothing >= 0) {
        close(nothing);
    }
    g_lock_files.clear();
    g_lock_files_mutex.unlock();
}

int sys_lock_file_open(const std::string& path, unsigned mode, int* handle, FileId* id) {
    *handle = -1;
    if (path.empty()) {
        return ENOENT;
    }
    const std::lock_guard<std::mutex> guard(g_lock_files_mutex);
    constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    // Made here, the file is this process's own; one that was there already is checked below.
    int fd = open(path.c_str(), kFlags | O_CREAT | O_EXCL, static_cast<mode_t>(mode));
    if (fd < 0 && errno == EEXIST) {
        fd = open(path.c_str(), kFlags);
    }
    if (fd < 0) {
        return errno == ENXIO ? EINVAL : errno;
    }
    struct stat info {};
    int error = 0;
    if (fstat(fd, &info) != 0) {
        error = errno;
    } else if (!S_ISREG(info.st_mode)) {
        error = EINVAL;
    } else {
        // Whoever can open it, to read or to write, can hold its lock.
        error = own_file_refusal(info, S_IRWXG | S_IRWXO);
    }
    if (error != 0) {
        close(fd);
        return error;
    }
    try {
        g_lock_files.push_back(fd);
    } catch (const std::bad_alloc&) {
        close(fd);
        return ENOMEM;
    }
    *handle = fd;
    id->device = static_cast<uint64_t>(info.st_dev);
    id->inode = static_cast<uint64_t>(info.st_ino);
    return 0;
}

int sys_lock_file_try(int handle) {
    while (flock(handle, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) {
            return errno;  // EWOULDBLOCK while another handle holds it
        }
    }
    return 0;
}

void sys_lock_file_close(int handle) {
    if (handle < 0) {
        return;
    }
    const std::lock_guard<std::mutex> guard(g_lock_files_mutex);
    g_lock_files.erase(std::remove(g_lock_files.begin(), g_lock_files.end(), handle),
                       g_lock_files.end());
    close(handle);  // releases the lock with the last handle of its open file
}

int sys_lock_file_note_holder(int handle, bool held) {
    if (ftruncate(handle, 0) != 0) {
        return errno;
    }
    if (!held) {
        return 0;
    }
    const std::string pid = std::to_string(static_cast<long>(getpid()));
    const ssize_t written = pwrite(handle, pid.data(), pid.size(), 0);
    if (written < 0) {
        return errno;
    }
    return static_cast<size_t>(written) == pid.size() ? 0 : EIO;
}

namespace {

// Whether the system's table of locks shows process `pid` holding the whole-file lock of the file
// that `handle` opens. Its lines read "1: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0
// EOF" (in hexadecimal but for the inode); a waiter's line has "->" before its kind.
bool holds_lock(long pid, int handle) {
    struct stat info {};
    if (fstat(handle, &info) != 0) {
        return false;
    }
    FILE* table = std::fopen("/proc/locks", "re");
    if (table == nullptr) {
        return false;  // no table to tell by: nobody is named
    }
    bool found = false;
    char line[256];
    while (!found && std::fgets(line, sizeof(line), table) != nullptr) {
        char kind[16];
        char access[16];
        long holder = 0;
        unsigned major_number = 0;
        unsigned minor_number = 0;
        unsigned long long inode = 0;
        found = std::sscanf(line, "%*d: %15s %*s %15s %ld %x:%x:%llu", kind, access, &holder,
                            &major_number, &minor_number, &inode) == 6 &&
                std::strcmp(kind, "FLOCK") == 0 && std::strcmp(access, "WRITE") == 0 &&
                holder == pid && major_number == major(info.st_dev) &&
                minor_number == minor(info.st_dev) && inode == info.st_ino;
    }
    std::fclose(table);
    return found;
}

}  // namespace

long sys_lock_file_holder(int handle) {
    char text[24];
    const ssize_t length = pread(handle, text, sizeof(text), 0);
    // A process id has at most ten digits; anything else was not written by a holder.
    if (length <= 0 || length > 10) {
        return 0;
    }
    long pid = 0;
    for (ssize_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return 0;
        }
        pid = pid * 10 + (text[i] - '0');
    }
    // The text may outlive its writer's lock (a holder that died, a number another program left
    // there, which may name a living process): only one that holds the lock now is named.
    return pid > 0 && pid <= INT32_MAX && holds_lock(pid, handle) ? pid : 0;
}

bool sys_file_error_lasting(int error) {
    switch (error) {
        case SYS_FILE_NOT_OWNED:
        case SYS_FILE_OPEN_TO_OTHERS:
        case ELOOP:
        case EISDIR:
        case EINVAL:
        case EFBIG:
        case ENOENT:
        case ENOTDIR:
        case EACCES:
        case EPERM:
        case EROFS:
        case ENAMETOOLONG:
            return true;
        default:
            return false;
    }
}

std::string sys_file_error_text(int error) {
    switch (error) {
        case ELOOP:
            return "a symbolic link, which is not followed";
        case EISDIR:
            return "a folder";
        case EINVAL:
            return "not a regular file";
        case EFBIG:
            return "too large";
        case SYS_FILE_NOT_OWNED:
            return "owned by another user";
        case SYS_FILE_OPEN_TO_OTHERS:
            return "open to other users";
        default: {
            char text[256];
            // The GNU form returns the text, which may or may not be in the buffer.
            return strerror_r(error, text, sizeof(text));
        }
    }
}

}  // namespace zarn
