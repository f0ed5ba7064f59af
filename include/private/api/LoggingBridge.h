#pragma once

#include <chrono>
#include <cstddef>

#include "QXConsumer.h"
#include "zarn/zarn_LogRecord.h"
#include "zarn/zarn_Logger.h"

namespace Norvane {
namespace Quessel {

// Hands the logger's records to the application's logging callback. Process-wide: the stored
// callback, and the logger's sink that was in force before the first callback was installed
// (the saved sink), which takes the records again when the callback is removed, and meanwhile
// every record that must not reach the callback.
class LoggingBridge {
public:
    LoggingBridge() = delete;

    // Stores the callback. Not null: installs sink() as the logger's sink, saving the sink it
    // replaces unless one is saved already. Null: puts the saved sink back, if there is one. No
    // call of a callback set before begins once it has stored the callback. Returns once no call
    // of such a callback runs on another thread, so that the application may free what it uses,
    // or once none of those calls has ended for kStall: a call waited for may wait for the thread
    // in here (for a lock of the application's that it holds, or, on an event thread, for that
    // thread's end: the call may be destroying its consumer), and is then left running. Only the
    // calls waited for count: calls of the new callback or of event callbacks, which may end all
    // the time, do not prolong the wait. Called from inside a call of the callback, at once (it
    // cannot wait for its own call, and another thread's call may be waiting in here for it).
    static void set_callback(QXConsumer::LoggingCallback callback);

    // The logger's sink while a callback is installed: turns the records into LogMessage values
    // and calls the callback with them, without holding any lock. Records logged from inside the
    // callback on its thread, and records that arrive after the callback was removed, go to the
    // saved sink; an exception from the callback is reported there in one line. Records logged
    // while the thread holds a lock of the library's (a zarn::LogDeferral stretch) come back here
    // once it has let go, one per call, and the callback receives them then.
    static void sink(const zarn::LogRecord* records, size_t count);

    // The saved sink; null until a callback has been installed.
    static zarn::Logger::Sink saved_sink();

    // Marks the calling thread as one a consumer runs (every thread the library starts for a
    // consumer calls it first: its socket, event, heartbeat, timer and recovery-retry threads, the
    // poll threads of its channels, workers, subscribers and collector, their connection
    // monitors). Without a writer thread, what it logs reaches the callback on the bridge's
    // delivery thread instead, one record per call and in the order logged. So the callback never
    // runs on a thread of a consumer: it may destroy the consumer (whose destruction joins those
    // threads, and which they go on using after the line), and a callback that waits (for a lock
    // of the application's that its stalled dispatching thread holds, say) never stops a thread
    // that reads a server's socket: the socket's receive queue would fill, and libzmq 4.3.4
    // aborts the process when a connection so stopped loses its server and a transport heartbeat
    // falls due. The delivery thread starts with the first such record and lives as long as the
    // process; synchronous calls are refused on it. At most kDeliveryLimit records wait for it:
    // beyond that they are dropped and counted, and the count follows as an ERROR line ("Log
    // messages have been dropped. count=N"). A record that such a thread logs while its earlier
    // ones still wait follows them there, also once a log is open (follow).
    static void deliver_elsewhere_for_this_thread();
    static constexpr size_t kDeliveryLimit = 65536;

    // At a consumer's destruction, once its threads have ended: returns once every record handed
    // to the delivery thread so far, and every record queued for the logger's writer thread, has
    // reached the sink, or once one call of the callback has lasted kStall (it may be waiting for
    // a lock of the application's that the destroying thread holds: the rest then follows as
    // before). At once on the delivery thread, whose callback destroys a consumer: the rest
    // follows when it returns.
    static void wait_until_delivered();
    static constexpr std::chrono::milliseconds kStall{1000};

    // Registered with std::atexit and std::at_quick_exit as each callback is installed, and again
    // after its first call (quick_exit destroys nothing, but runs the application's handlers,
    // which may free what the callbacks use): from then on no call of the callback starts (the
    // records go to the saved sink) and a call under way on another thread (of either callback) is
    // waited for, so that no thread of the library calls the application once main has returned,
    // nor uses what the exit destroys; until no call has ended for kStall (one waiting for what the
    // exiting thread holds never ends: it is left running).
    static void application_ended();
    // Whether application_ended has run: from then on the threads of a consumer still alive take
    // no more work (no command, heartbeat or use of OpenSSL), since the exit destroys what that
    // work uses. The library's use of OpenSSL ends for good just before OpenSSL's own clean-up at
    // the exit (OpenSSL is started as the library loads, so that its clean-up comes after the
    // application's static objects are destroyed: see zarn::OpenSslUse::process_ends).
    static bool has_application_ended();

    // The other way the library's threads call the application: an event thread's call of an
    // event callback. event_call_begins returns false once main has returned (the event is
    // dropped: nothing is delivered any more), else counts the call, which application_ended waits
    // for when it runs on another thread, until event_call_ends. watch_exit, as a consumer is made
    // or given an event callback on the calling thread: on the process's initial thread, main's
    // return runs application_ended (see set_callback), and an exit handler registered once for
    // every consumer, and again once the first event of the process has been delivered, runs it
    // otherwise.
    static bool event_call_begins();
    static void event_call_ends();
    static void watch_exit();

    // Fork handlers of the delivery queue and of the calls of the callback under way
    // (src/engine/ForkHandlers.cpp): held across the fork; the child has no delivery thread, none
    // of the records waiting for it and none of the other threads' calls.
    static void before_fork();
    static void after_fork_in_parent();
    static void after_fork_in_child();

private:
    static bool follow(const zarn::LogRecord& record);
    static void note_for_exit(QXConsumer::LoggingCallback callback);
    static void hand_over(const zarn::LogRecord* records, size_t count);
    static void deliver();
    static void hold_back(const zarn::LogRecord* records, size_t count);
    static void to_saved_sink(const zarn::LogRecord* records, size_t count);
    static void report(const std::string& text);
};

}  // namespace Quessel
}  // namespace Norvane
