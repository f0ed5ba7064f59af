#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zarn {

// Replaces the file at `path` with `contents`. The bytes go to a new file beside it, created
// with `mode` (less the process's umask) and never through a symlink, are flushed to disk, and
// the new file is then renamed over `path`: a reader sees the old file or the new one whole,
// and a symlink at `path` is itself replaced, its target untouched. Returns 0, or an error
// number of the operating system; on failure the new file is removed and `path` is as it was.
// An empty path is refused (EINVAL). The new file is named after `path`: ".tmp-", the process id,
// "-", a number; the writer holds an advisory lock (flock) on it from its creation until the
// rename is done. A writer killed before its rename (SIGKILL, a power cut) leaves it behind, with
// what it was writing, and its lock free; so each replacement first removes those of `path` whose
// lock it can take at once (under the lock, while the name is still that file's), whatever their
// process id: processes in other pid namespaces that share the folder are seen under ids that
// tell nothing. Those of earlier versions, named ".tmp.", the id, ".", a number, and unlocked, go
// as they did: when no process has the id, or the one that has it started after the file was last
// written. Only regular files of the effective user, never through a link, and never one whose
// writer may still be at work. What stops that (a folder that cannot be listed, a file that
// cannot be opened) does not stop the replacement.
int sys_replace_file(const std::string& path, const std::string& contents, unsigned mode);

// Reads the regular file at `path` whole into `contents` (emptied first). Files named by the
// application or found in the working directory may be planted by someone else, so only a small
// regular file is read: a symlink at `path` is not followed (ELOOP), a folder (EISDIR) or a FIFO,
// socket or device (EINVAL) is refused without waiting for a writer, and a file of more than
// `limit` bytes is refused (EFBIG). Returns 0, or an error number of the operating system
// (ENOENT when nothing is there); `contents` is empty on failure.
int sys_read_regular_file(const std::string& path, size_t limit, std::string& contents);

// The errors of the functions below for a file that is not the process's own. Negative, so
// never an error number of the operating system.
constexpr int SYS_FILE_NOT_OWNED = -2;       // another user owns it
constexpr int SYS_FILE_OPEN_TO_OTHERS = -3;  // its mode lets other users in

// sys_read_regular_file for a file that only this process's user may have made or changed, as a
// secure-shell client treats its key files: a file that another user owns (SYS_FILE_NOT_OWNED) or
// that its group or others may write (SYS_FILE_OPEN_TO_OTHERS) is refused too.
int sys_read_own_file(const std::string& path, size_t limit, std::string& contents);

// Whether what stands at `path` may be replaced as the process's own file: 0 when nothing is
// there, or a regular file that the effective user owns and that its group and others may not
// write; else SYS_FILE_NOT_OWNED, SYS_FILE_OPEN_TO_OTHERS, the errors of sys_read_regular_file
// for anything but a regular file (a symlink, whatever its target, ELOOP; a folder EISDIR; a
// FIFO, socket or device EINVAL), or an error number of the operating system.
int sys_check_own_file(const std::string& path);

// What an error number of these functions means, for a log line or an error text:
// "a symbolic link, which is not followed", "a folder", "not a regular file", "too large",
// "owned by another user", "open to other users", else the operating system's text.
std::string sys_file_error_text(int error);

// Whether a file refused with that error number stays refused until someone changes the file or
// its folder: not the process's own, a symbolic link, a folder or other special file, too large,
// missing, no permission, a read-only file system. False for what may pass by itself (a shortage
// of descriptors, memory or space, an interrupted call, an input or output error).
bool sys_file_error_lasting(int error);

// A file's identity: the same for every path that names it.
struct FileId {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator<(const FileId& other) const {
        return device != other.device ? device < other.device : inode < other.inode;
    }
};

// Advisory lock files, which processes that share a file beside them lock before they use it.
// Opens the lock file at `path`, creating it exclusively with `mode` (less the umask) when it is
// missing, never through a symlink and only when it is a regular file (the errors of
// sys_read_regular_file). Whoever can open a lock file can hold its lock, so one that another
// user owns (SYS_FILE_NOT_OWNED) or that anyone but its owner may read or write
// (SYS_FILE_OPEN_TO_OTHERS) is refused. *handle receives it and *id its identity. Returns 0 or
// an error number. A lock belongs to the process that holds the handle, not to its children: the
// handles are closed on exec, and a child forked without exec lets go of every one of them as it
// starts (its copies then name the null device, until their owner closes them).
int sys_lock_file_open(const std::string& path, unsigned mode, int* handle, FileId* id);
// Takes the lock without waiting: 0 when it is held now, EWOULDBLOCK when another handle holds
// it (of another process, or another handle of this one), else an error number.
int sys_lock_file_try(int handle);
// Releases the lock, if held, and closes the handle.
void sys_lock_file_close(int handle);
// Who holds a lock file, for whoever waits for it: while `handle` holds the lock, `held` true
// writes the process's id into the file (in decimal, replacing what was there), and `held`
// false empties it again before the lock is let go. Returns 0 or an error number.
int sys_lock_file_note_holder(int handle, bool held);
// The process id that the lock file's holder wrote there (sys_lock_file_note_holder), read
// through any handle of it, when the system's table of locks shows that process holding the
// lock now; else 0 (empty, other text, a holder that has gone or let go, a number that another
// program left there while it holds the lock itself or holds nothing).
long sys_lock_file_holder(int handle);

}  // namespace zarn
