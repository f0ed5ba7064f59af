#pragma once

#include "zarn/zarn_Export.h"

namespace zarn {

// Severity of a log statement. As a threshold, ZARN_LOG_ALL lets every statement through and
// ZARN_LOG_NONE suppresses all of them; as a record level, ZARN_LOG_ALL marks raw text.
enum LogSeverity : int {
    ZARN_LOG_ALL = 0,
    ZARN_LOG_DEBUG = 1,
    ZARN_LOG_INFO = 2,
    ZARN_LOG_WARN = 3,
    ZARN_LOG_ERROR = 4,
    ZARN_LOG_PANIC = 5,
    ZARN_LOG_NONE = 6,
};

// The name written at the start of a log line: "" for level 0, five characters for levels 1 to
// 5 ("INFO " and "WARN " carry a trailing blank), "?????" for anything else.
ZARN_API const char* severity_name(int level);

}  // namespace zarn
