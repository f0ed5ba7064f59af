#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Error.h"
#include "LogMessage.h"
#include "nvqqx_Export.h"

namespace MD {
class MD_Message;
}  // namespace MD

namespace Norvane {
namespace Quessel {

class Event;

// The application's entry point to one feed session.
class NVQQX_API QXConsumer {
public:
    // Where the data handed to a data callback comes from.
    enum DataSource : std::int32_t { MARKET_DATA = 0, RECOVERY = 1, OUT_OF_BAND_SNAPSHOT = 2 };

    // Data mode of a subscription, snapshot or recovery request.
    enum DataMode : std::int32_t { REAL_TIME = 0, DELAYED = 1, CANNED = 2 };

    // Whether a subscription starts with a snapshot of the topic.
    enum SnapshotMode : std::int32_t { NO_SNAPSHOT = 0, SNAPSHOT = 1 };

    // Called on the dispatching thread once per message; the message belongs to
    // the library and is valid only during the call.
    typedef void (*DataCallback)(const std::string& topic, MD::MD_Message& message, void* closure);

    // Called on the consumer's event thread with the outcome of an asynchronous operation (or a
    // notice) and the closure given with the callback; one event at a time, in completion order.
    typedef void (*EventCallback)(const Event& event, void* closure);
    // Receives log records: count messages from the first one on. Called on the thread that
    // logged, one record per call, or, once a log is open with asynchronous logging (the
    // default), on the logger's writer thread with batches of records; count may be 0. The
    // messages are valid only during the call. What the callback logs itself (directly or
    // through a library call) goes to the log file or standard error stream that was in use
    // before the first callback was installed, never back to the callback; an exception it
    // throws is caught and reported there in one line. It may call the logging operations below,
    // log_close included.
    typedef void (*LoggingCallback)(const LogMessage* messages, size_t count);

    // Logging control. Acts at once on the process-wide logger, on the caller's thread; no
    // consumer needs to exist.

    // Opens the log file at path ("stdout" and "stderr" name those streams), appending or
    // starting afresh (the previous file is kept as path + ".old"). A failure gives
    // EXTERNAL_ERROR with "Error <number>: Unable to open log at <path>".
    static Error log_open(const std::string& path, bool append);
    // Closes the log file: lines go to the standard error stream again and every debug
    // category is switched off.
    static void log_close();
    // Sends log records to callback instead of the log; null puts back the log file or stream
    // that was in use before the first callback was installed.
    static void set_logging_callback(LoggingCallback callback);
    // Switches on the debug lines of the consumer (TRACE) and of its networking and
    // authentication (APP).
    static void enable_verbose_logging();
    // Switches off every debug category, also those switched on by the environment.
    static void disable_verbose_logging();
};

}  // namespace Quessel
}  // namespace Norvane
