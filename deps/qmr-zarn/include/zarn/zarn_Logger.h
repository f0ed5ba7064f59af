#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>

#include "zarn/zarn_DebugCategory.h"
#include "zarn/zarn_Export.h"
#include "zarn/zarn_LogRecord.h"
#include "zarn/zarn_LogSeverity.h"

namespace zarn {

// The process-wide logger: static operations over process-wide state (threshold, debug mask
// and filters, sink, asynchronous queue, log file). Statements reach it through the macros of
// zarn/zarn_Log.h.
//
// A fork waits for the logger's mutex and the queue's. A forked child keeps the open log but has
// neither the logging thread nor the bus subscription: it hands each record to the sink on the
// thread that logs it (the parent writes what was queued), never rolls the file it kept (the
// parent does), and calls no ".old" file its own. Its next open starts a queue, a logging thread
// and a subscription of its own.
class ZARN_API Logger {
public:
    // Receives records in batches; count may be 0. Must not keep pointers to the records.
    using Sink = void (*)(const LogRecord* records, size_t count);
    // Takes a record of the calling thread behind that thread's earlier records which a sink
    // holds to hand on later from a thread of its own, and returns true; false when the thread
    // has none waiting there (see set_follower).
    using Follower = bool (*)(const LogRecord& record);

    // Timestamp bits of `tstamp`.
    enum : int { TSTAMP_SEC = 1, TSTAMP_MSEC = 2, TSTAMP_USEC = 4, TSTAMP_UTC = 8 };

    Logger() = delete;

    // The asynchronous queue behind `log` (defined inside the library).
    struct AsyncQueue;

    // Severity threshold: a statement of severity s is made only when severity <= s.
    static std::atomic<uint32_t> severity;
    // Enabled debug category bits.
    static std::atomic<uint32_t> debug_mask;

    // Settings of the default sink and the log file.
    static std::atomic<uint64_t> limit;    // roll limit in bytes
    static std::atomic<int> tstamp;        // TSTAMP_* bits
    static std::atomic<bool> show_line;    // write "file:line "
    static std::atomic<bool> show_thread;  // write "t:0x<id> "
    // Whether the next open starts the asynchronous queue (LOGGER_ASYNC).
    static std::atomic<bool> async_enabled;
    // Whether commands that arrive over the bus are carried out (LOGGER_BUS_COMMANDS, or the
    // application's own setting). Off by default: the bus cannot tell who sent a datagram, so a
    // process takes commands from it only when its application asks for them.
    static std::atomic<bool> bus_commands;

    // The logger mutex (recursive). Guards the log file, the filters and the settings'
    // consistency across a batch; taken by the default sink, open, close and set_debug. The logger
    // takes it in a LogDeferral stretch: what it logs meanwhile reaches a sink that calls an
    // application once it has let go.
    static std::recursive_mutex& mutex();

    // Statements write their message into the stream this returns.
    static std::ostream& prepare_stream(std::ostream& stream);
    // Queues the record when the asynchronous queue runs, else calls the sink at once. A record
    // logged on the logging thread (by a sink) also goes to the sink at once. One thread's records
    // reach the sink in the order it logged them: after close, a thread whose earlier records the
    // logging thread has not handed over yet queues this one behind them, a thread that holds
    // records back (LogDeferral) holds this one back too, and a thread whose earlier records a
    // sink still holds for a thread of its own hands this one to the follower, behind them, even
    // while the queue runs.
    static void log(const LogRecord& record);
    // Calls the sink at once, on the calling thread, even while the queue runs.
    static void log_now(const LogRecord& record);
    // Flushes the standard streams and the log file and ends the process with status 1,
    // without running exit handlers or static destructors (other threads may still run).
    [[noreturn]] static void panic_exit();

    // Debug categories and filters.
    static void set_debug(uint32_t mask);
    static void set_debug(uint32_t mask, const std::string& filter);
    static uint32_t find_category(const std::string& name);
    static std::string debug_prefix(uint32_t category, const std::string& key);
    static bool is_debug(uint32_t category, const std::string& key);
    // The filter of bit b (0 to 31), upper-cased, or "" when the bit has none.
    static std::string filter(int bit);
    static bool has_filter(int bit);

    // Sinks and the log file.
    static Sink set_sink(Sink sink);
    static Sink get_sink();
    // Names the follower of a sink that hands some threads' records on from a thread of its own
    // (null: none). Without it, a record that such a thread logs once the queue runs could reach
    // the sink through the logging thread before the thread's earlier records that the sink still
    // holds.
    static void set_follower(Follower follower);
    // Hands the record to the follower: true when it took it.
    static bool to_follower(const LogRecord& record);
    static void default_sink(const LogRecord* records, size_t count);
    // Opens name ("stderr", "stdout" or a file, rolled to name + ".old"); 0 or an error number.
    // A roll replaces only a ".old" file of the log's own: one the logger put there in this
    // process, or the one an open of the application's found there. Another file there stays,
    // and the log grows past its limit (saying why, once) until that file has gone. The logger
    // knows its own files by descriptors it holds open on them (close-on-exec, at most 16), so
    // that a file made after one of them was deleted never passes for it. It lets go of those
    // whose file someone else deleted as records are logged (looking once a second, whatever the
    // sink), and of all of them at close.
    static unsigned open(const std::string& name, bool append);
    // Closes the log: back to the standard error stream, no queue, debug settings cleared.
    // Waits for the logging thread to write what was queued, except when a sink calls it on that
    // thread: the thread then ends by itself once the batch in hand returns. A thread that logs
    // while its earlier records still wait for the logging thread queues behind them (see log), so
    // the logging thread may hand such records over after close has returned; it ends once it
    // has handed over a batch with nothing behind it, and the next close waits for them too.
    static void close();
    // The current time as the roll lines print it (without brackets).
    static std::string format_timestamp();
    // Waits until the logging thread has handed to the sink every record queued before the call,
    // or until it has handed over no batch for `stall` (a sink that calls an application may be
    // waiting for the caller). Returns at once without a queue, and on the logging thread itself.
    static void wait_for_queued(std::chrono::milliseconds stall);
    // Whether the asynchronous queue is running.
    static bool async_running();
    // Whether the calling thread is the logger's writer thread (the asynchronous queue's logging
    // thread, which calls the sink with the queued records). While a sink waits there for other
    // threads' work, no queued record reaches the sink and the queue, once full, drops what those
    // threads log. False in a forked child, where no thread is the parent's writer thread.
    static bool on_logging_thread();

    // Run-time commands. The post office delivers every "LOGGER.*" message here (on a thread of
    // its own) while a log is open; the environment reading calls it with id -1 and reply_to
    // "ENVIRONMENT". Carries out the command under the post-office lock and then the logger
    // mutex, logs it and, unless id is -1, acknowledges it to reply_to with the reply text.
    // A command from the bus while bus_commands is off is not carried out: its reply says so,
    // and so does a warning, at most once per 10 seconds with a count of the rest.
    // OPEN takes a bare name ending in ".log" in the current log's folder (never one of the
    // files the library reads) whose file and ".old" file are each absent or the log's own
    // (made or moved by the logger in this process since the log was last closed, or the
    // application's log as its open found it), in either mode; it opens nothing through a
    // symlink and creates its files (and their rolls) owner-only.
    static void handle_command(int subscription_id, const std::string& reply_to,
                               const std::string& subject, const std::string& data);
    // Applies LOGGER_ASYNC, LOGGER_BUS_COMMANDS, LOGGER_DEBUG_<category> and the command
    // variables LOGGER_DEBUG, LOGGER_LIMIT, LOGGER_SEVERITY, LOGGER_TSTAMP, LOGGER_THREAD_ID and
    // LOGGER_LINE_NUM. Runs when the library is loaded and at the start of every open, before
    // open takes a lock.
    static void read_environment();
    // False (with a note on the standard error stream) when LOGGER_NO_POSTOFFICE begins with "1"
    // or is "true": the log then stays off the bus and the command variables are ignored.
    static bool post_office_allowed();
    // The DEBUG command on its upper-cased argument ("CLEAR", "PRINT", "[DEBUG] [category
    // [filter]]"); returns the reply.
    static std::string set_debug_text(const std::string& text);
    // The timestamp bits that the TSTAMP words ("sec|msec|usec|utc|local", in any case) give,
    // starting from the current universal-time choice.
    static int parse_tstamp(const std::string& data);
    // The help text of the "LOGGER.*" subscription, shown by the bus's "_HELP".
    static const std::string& help_text();
};

}  // namespace zarn
