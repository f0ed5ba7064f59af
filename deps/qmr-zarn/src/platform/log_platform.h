#pragma once

// The operating-system services the logger needs: wall clock, broken-down time, thread and
// process ids, file positions and immediate process exit.

#include <cstdint>
#include <cstdio>
#include <ctime>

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

// Current position of a stream as a 64-bit count of bytes (0 when it cannot be told).
uint64_t file_position(std::FILE* file);

// Ends the process at once: no exit handlers, no static destructors.
[[noreturn]] void exit_now(int status);

}  // namespace log_platform
}  // namespace zarn
