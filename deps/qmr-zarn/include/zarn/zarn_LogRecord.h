#pragma once

#include <cstdint>
#include <string>

#include "zarn/zarn_Export.h"

namespace zarn {

// One log line as built by a statement. Plain copyable value; sinks read every field.
class ZARN_API LogRecord {
public:
    LogRecord() = default;
    // Fills the thread id and the time from the calling thread and the wall clock.
    LogRecord(std::string text, int severity, const char* file, int line);

    std::string filename;       // last path component of the source file
    std::string text;           // the message, without a line end
    uint64_t thread_id = 0;     // operating-system id of the thread that built the record
    int64_t time = 0;           // seconds since 1970-01-01 00:00:00 UTC
    int32_t level = 0;          // LogSeverity
    int32_t line_number = 0;    // source line
    uint32_t microseconds = 0;  // 0 to 999,999
};

// Wall clock: seconds since 1970 and the microseconds within the second. Always returns 0.
ZARN_API int gettimeofday(int64_t* seconds, uint32_t* microseconds);

// Skips leading '.' characters, then returns the part after the last '/', '\\' or ':' (a
// pointer into path).
ZARN_API const char* basename(const char* path);

}  // namespace zarn
