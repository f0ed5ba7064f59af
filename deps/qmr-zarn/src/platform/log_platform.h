#pragma once

// The operating-system services the logger needs: wall clock, broken-down time, thread and
// process ids, file positions, files opened without following a symlink, file identities and
// immediate process exit.

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace zarn {
namespace log_platform {

// Seconds since 1970 (UTC) and the microseconds within that second.
void wall_clock(int64_t* seconds, uint32_t* microseconds);

// Breaks seconds since 1970 down in UTC or in the local time zone.
void break_down(int64_t seconds, bool utc, std::tm* out);

// Numeric id of the calling thread, as the operating system knows it.
uint64_t thread_id();

int process_id();

// The thread's last system error, and clearing it.
int last_error();
void clear_last_error();

// Current position of a stream as a 64-bit count of bytes (0 when it cannot be told), what
// write_all wrote included.
uint64_t file_position(std::FILE* file);

// Writes text whole to the stream's file, after what the stream itself still holds, straight to
// its descriptor under the stream's lock: a write that a signal interrupts, or that takes part of
// the text, goes on with the rest. Nothing is reported: the log has nowhere to report it.
void write_all(std::FILE* file, const std::string& text);

// Which file a name or a stream leads to: its device and inode.
struct FileId {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const FileId& other) const {
        return device == other.device && inode == other.inode;
    }
};

// What is at path itself (a symlink is not followed): nothing, a regular file (*id is then its
// identity) or something else.
enum class PathKind { kNone, kRegular, kOther };
PathKind path_kind(const std::string& path, FileId* id);

// The identity of whatever is at path itself, of any kind (a symlink is not followed); false when
// nothing is there or it cannot be told.
bool entry_id(const std::string& path, FileId* id);

// A descriptor held open on a file keeps that file's identity its own: while the descriptor is
// open the file is not freed, even once its last name is deleted, so no file made later gets its
// device and inode numbers. Each is close-on-exec; -1 when none could be opened.
// Holds whatever is at path itself (a symlink is not followed).
int hold_entry(const std::string& path);
// Holds the file a stream writes.
int hold_stream(std::FILE* file);
// The identity of a held file; false when it cannot be told or the file has no name left (then
// no name leads to it any more, and only the descriptor keeps its space).
bool held_id(int held, FileId* id);
// Closes a held descriptor; nothing for -1.
void release_held(int held);

// Opens path for writing, appending or truncating, never through a symlink and only as a
// regular file. kCreateNew creates a file that does not exist yet, with mode (less the umask);
// kExisting opens the file `existing` names, and refuses (before truncating) any other file
// found under the name. Null on failure, the reason in last_error().
enum class OpenHow { kCreateNew, kExisting };
std::FILE* open_no_follow(const std::string& path, bool append, OpenHow how, unsigned mode,
                          const FileId& existing = FileId());

// Ends the process at once: no exit handlers, no static destructors.
[[noreturn]] void exit_now(int status);

}  // namespace log_platform
}  // namespace zarn
