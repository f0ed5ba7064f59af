#pragma once

#include <cstdint>
#include <string>

#include "nvqqx_Export.h"

namespace zarn {
class LogRecord;
}  // namespace zarn

namespace Norvane {
namespace Quessel {

// One log record as the application's logging callback receives it
// (QXConsumer::set_logging_callback).
class NVQQX_API LogMessage {
public:
    // The logger's severities.
    enum LogLevel : std::int32_t {
        LEVEL_ALL = 0,
        LEVEL_DEBUG = 1,
        LEVEL_INFO = 2,
        LEVEL_WARN = 3,
        LEVEL_ERROR = 4,
        LEVEL_PANIC = 5,
        LEVEL_NONE = 6
    };

    // Empty texts, every number 0, level LEVEL_ALL.
    LogMessage();
    LogMessage(const LogMessage& other);
    LogMessage& operator=(const LogMessage& other);
    ~LogMessage();

    // Base name of the source file that logged.
    const std::string& get_filename() const;
    // The message, without a line end.
    const std::string& get_text() const;
    // The operating system's id of the thread that logged.
    std::uint64_t get_thread_id() const;
    // Seconds since 1970-01-01 00:00:00 UTC.
    std::int64_t get_time() const;
    LogLevel get_level() const;
    int get_line_number() const;
    // The fraction of the second, 0 to 999,999.
    std::uint32_t get_microseconds() const;

    // Used by the library: copies every member of a log record; a level outside 0 to 6 reads
    // LEVEL_ALL.
    void set_from_record(const zarn::LogRecord& record);

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace Quessel
}  // namespace Norvane
