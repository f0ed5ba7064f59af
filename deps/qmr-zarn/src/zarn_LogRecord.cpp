/*
 * Builds a log record, stamping it with the wall-clock time and the id of the constructing thread,
 * so both stay right when another thread writes it out.
 */
#include "zarn/zarn_LogRecord.h"

#include <utility>

#include "platform/log_platform.h"

namespace zarn {

LogRecord::LogRecord(std::string message, int severity, const char* file, int line)
    : filename(basename(file == nullptr ? "" : file)),
      text(std::move(message)),
      thread_id(log_platform::thread_id()),
      level(severity),
      line_number(line) {
    gettimeofday(&time, &microseconds);
}

int gettimeofday(int64_t* seconds, uint32_t* microseconds) {
    log_platform::wall_clock(seconds, microseconds);
    return 0;
}

// Returns a pointer into path, not a copy. Leading dots are dropped even without a separator:
// ".profile" gives "profile".
const char* basename(const char* path) {
    while (*path == '.') {
        ++path;
    }
    const char* rest = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\' || *p == ':') {
            rest = p + 1;
        }
    }
    return rest;
}

}  // namespace zarn
