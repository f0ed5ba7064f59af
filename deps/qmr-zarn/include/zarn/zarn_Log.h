/*
 * Turns a log statement into a record and hands it to the process-wide Logger, doing the work only
 * when the statement passes its checks. The macros first read the logger's atomic threshold, and
 * the debug ones its category mask too, without taking a lock in the macro itself. A statement
 * that passes formats its message into a stream local to the statement, builds a LogRecord on the
 * calling thread and gives it to Logger::log, or to Logger::log_now for a panic. Message parts are
 * not evaluated when a check fails, so they must not carry side effects that the program needs.
 */
#pragma once

// The log statements. Usage, with message parts joined by <<:
//   ZARN_LOG(zarn::ZARN_LOG_INFO, "connected to " << host << ':' << port);
//   ZARN_DEBUG(zarn::DEB_TRACE, "state " << state);
//   ZARN_DEBUG_FILTERED(zarn::DEB_INPUT, "POSTOFFICE", zarn::HexDump{p, n, 0, 256});
//   ZARN_PANIC("cannot create the notification queue");
// The message parts may contain commas (braced initialisers such as a HexDump).
// A statement below the threshold costs one comparison: nothing is formatted.

#include <cstdint>
#include <sstream>

#include "zarn/zarn_DebugCategory.h"
#include "zarn/zarn_HexDump.h"
#include "zarn/zarn_LogRecord.h"
#include "zarn/zarn_LogSeverity.h"
#include "zarn/zarn_Logger.h"

// The threshold must be at or below sev: with a threshold of 3 (WARN), an INFO statement gives 3
// <= 2 and is skipped, while an ERROR gives 3 <= 4 and is logged. sev is evaluated a second time
// for the record, so pass a plain value. The message is pasted after <<, so a part with a looser
// operator, such as a ?: choice, needs its own parentheses. The do/while (0) makes the expansion
// one statement, which keeps an unbraced if/else around it intact.
#define ZARN_LOG(sev, ...)                                                             \
    do {                                                                               \
        if (::zarn::Logger::severity.load(std::memory_order_relaxed) <=                \
            static_cast<uint32_t>(sev)) {                                              \
            std::ostringstream zarn_log_stream_;                                       \
            ::zarn::Logger::prepare_stream(zarn_log_stream_) << __VA_ARGS__;           \
            ::zarn::Logger::log(                                                       \
                ::zarn::LogRecord(zarn_log_stream_.str(), (sev), __FILE__, __LINE__)); \
        }                                                                              \
    } while (0)

// The mask is loaded once so that both tests see the same value even if another thread changes it
// in between. One shared bit is enough: DEB_DB_ALL (0xf0000) passes when the mask holds just
// DEB_DB_UPDATE (0x20000). The threshold must also be 0 or 1, so raising it to INFO silences debug
// statements whatever bits are set. No category filter is asked here, as this macro has no key to
// match.
#define ZARN_DEBUG(category, ...)                                                                 \
    do {                                                                                          \
        const uint32_t zarn_log_mask_ =                                                           \
            ::zarn::Logger::debug_mask.load(std::memory_order_relaxed);                           \
        if (zarn_log_mask_ != 0 && (zarn_log_mask_ & static_cast<uint32_t>(category)) != 0 &&     \
            ::zarn::Logger::severity.load(std::memory_order_relaxed) < 2u) {                      \
            std::ostringstream zarn_log_stream_;                                                  \
            ::zarn::Logger::prepare_stream(zarn_log_stream_)                                      \
                << ::zarn::Logger::debug_prefix(static_cast<uint32_t>(category), std::string())   \
                << __VA_ARGS__;                                                                   \
            ::zarn::Logger::log(::zarn::LogRecord(zarn_log_stream_.str(), ::zarn::ZARN_LOG_DEBUG, \
                                                  __FILE__, __LINE__));                           \
        }                                                                                         \
    } while (0)

// A debug statement that also needs the category's filter to match key.
#define ZARN_DEBUG_FILTERED(category, key, ...)                                                   \
    do {                                                                                          \
        if (::zarn::Logger::debug_mask.load(std::memory_order_relaxed) != 0 &&                    \
            ::zarn::Logger::is_debug(static_cast<uint32_t>(category), (key)) &&                   \
            ::zarn::Logger::severity.load(std::memory_order_relaxed) < 2u) {                      \
            std::ostringstream zarn_log_stream_;                                                  \
            ::zarn::Logger::prepare_stream(zarn_log_stream_)                                      \
                << ::zarn::Logger::debug_prefix(static_cast<uint32_t>(category), (key))           \
                << __VA_ARGS__;                                                                   \
            ::zarn::Logger::log(::zarn::LogRecord(zarn_log_stream_.str(), ::zarn::ZARN_LOG_DEBUG, \
                                                  __FILE__, __LINE__));                           \
        }                                                                                         \
    } while (0)

// Writes the record at once (past the queue) and ends the process with exit status 1; the
// process ends also when the threshold suppresses the record.
#define ZARN_PANIC(...)                                                               \
    do {                                                                              \
        if (::zarn::Logger::severity.load(std::memory_order_relaxed) <=               \
            static_cast<uint32_t>(::zarn::ZARN_LOG_PANIC)) {                          \
            std::ostringstream zarn_log_stream_;                                      \
            ::zarn::Logger::prepare_stream(zarn_log_stream_) << __VA_ARGS__;          \
            ::zarn::Logger::log_now(::zarn::LogRecord(                                \
                zarn_log_stream_.str(), ::zarn::ZARN_LOG_PANIC, __FILE__, __LINE__)); \
        }                                                                             \
        ::zarn::Logger::panic_exit();                                                 \
    } while (0)
