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
class QXConsumerOptions;
struct QXConsumerImpl;

// The application's entry point to one feed session.
//
// A session runs in a fixed order: authenticate, connect, log_in, then subscribe (and recover,
// request_file, request_snapshot, unsubscribe), and disconnect at the end. Each of these
// operations exists in two forms: the synchronous one waits for the outcome (at most
// timeout_sec() seconds) and returns it; the one named "_async" returns at once, and the outcome
// arrives later as an Event on the event callback that was installed (event_cb) when it was
// called. All of them run one at a time, in the order of the calls, on the consumer's own
// thread.
//
// Market data reaches the application through data callbacks registered by topic prefix: the
// library queues each message for the callback with the longest matching prefix and makes the
// callback's notification socket readable; the application then calls dispatch (or dispatch_fd
// for one socket that its own event loop found readable), and the callbacks run on that thread.
//
// Threads: every member may be called from any thread, from the event callback and from data
// callbacks, the synchronous session operations included, which wait there (the destructor too:
// see ~QXConsumer). The logging callback runs on the application's thread that logged (what a call
// of a consumer's logs there reaches it as the call returns), on a delivery thread of the
// library's (every line of a consumer's own threads) or on the logger's writer thread: never on a
// thread of a consumer. On the delivery and writer threads the synchronous session operations are
// refused at once (Error::INVALID, "Can not call synchronous QXConsumer methods from the logging
// callback on the library's threads (use their _async forms there); the event callback and data
// callbacks may call them"): they would hold back every line logged meanwhile. On the
// application's threads they run. Make only asynchronous calls from a logging callback: the
// asynchronous forms are accepted everywhere.
//
// A process that forks: a consumer belongs to the process that made it. A child forked after it
// was made has none of its threads, and may do nothing with it but destroy it, which then stops
// nothing, releases nothing (the consumer's memory and descriptors stay with the child until it
// ends) and returns. A child that needs a feed makes consumers of its own, after the fork; a
// thread of the application inside OpenSSL or the system's host-name resolver at the fork may
// leave one of their locks taken, and the child's first login or lookup then waits for ever (the
// library's own threads leave none). The child keeps the log that was open but none of the
// logger's threads: it writes its lines on the thread that logs them, and leaves rolling that file
// to the parent, until its own log_open (see the README).
class NVQQX_API QXConsumer {
public:
    // Where the data handed to a data callback comes from.
    enum DataSource : std::int32_t { MARKET_DATA = 0, RECOVERY = 1, OUT_OF_BAND_SNAPSHOT = 2 };

    // Data mode of a subscription, snapshot or recovery request.
    enum DataMode : std::int32_t { REAL_TIME = 0, DELAYED = 1, CANNED = 2 };

    // Whether a subscription starts with a snapshot of the topic.
    enum SnapshotMode : std::int32_t { NO_SNAPSHOT = 0, SNAPSHOT = 1 };

    // Called on the dispatching thread once per message; the message belongs to
    // the library and is valid only during the call. It may make synchronous calls. An exception
    // it throws leaves dispatch or dispatch_fd (see dispatch_fd).
    typedef void (*DataCallback)(const std::string& topic, MD::MD_Message& message, void* closure);

    // Called on the consumer's event thread with the outcome of an asynchronous operation (or a
    // notice) and the closure given with the callback; one event at a time, in completion order.
    // It may make synchronous calls; later events wait until it returns. An exception it throws
    // is caught and logged at ERROR, "Exception in event callback for " and the event's type,
    // followed by ": " and what() for a std::exception; that event is not delivered again, and
    // the next one follows. No event thread calls it once main has returned, exit or quick_exit
    // was called (the events of a consumer still alive then are dropped), and the exit waits for a
    // call under way as main returns, so that what the exit destroys is not in use by it (for as
    // long as calls of the event or logging callback keep ending: one that waits for what the
    // exiting thread holds is left running after a second).
    typedef void (*EventCallback)(const Event& event, void* closure);
    // Receives log records: count messages from the first one on. Called on the thread that logged,
    // one record per call (for the threads of a consumer, on a delivery thread of the library's own
    // instead, in the order each logged: a callback that waits must not stop them; a line that the
    // application's thread logs inside a call of a consumer's, as that call returns), or, once a
    // log is open with asynchronous logging (the default), on the logger's writer thread with
    // batches of records; count may be 0 (a forked child has no writer thread until it opens a log
    // of its own). One thread's lines arrive in the order it logged them, across log_open and
    // log_close: a line logged while earlier ones of the same thread still wait for the writer
    // thread follows them there, so it may arrive after log_close has returned, and one logged
    // while earlier ones still wait for the delivery thread follows them there, also once a log is
    // open. Every line that a consumer's threads logged has reached the callback when the
    // consumer's destruction returns (see ~QXConsumer), and no thread of the library calls the
    // callback once main has returned, exit or quick_exit was called: what the library logs from
    // then on goes to the log file or standard error stream below (see the README, "Logging"). The
    // messages are valid only during the call. What the callback logs itself (directly or through a
    // library call) goes to the log file or standard error stream that was in use before the first
    // callback was installed, never back to the callback; an exception it throws is caught and
    // reported there in one line. It may call the logging operations below, log_close included, and
    // the asynchronous session operations, but not the synchronous ones (refused on the writer and
    // delivery threads: see "Threads" above). It may destroy a consumer, wherever it runs, as the
    // event callback may (see ~QXConsumer), and must not use that consumer afterwards. The library
    // never calls it while holding a lock that one of its functions waits for: a line logged under
    // such a lock reaches the callback once the lock is let go, on the same thread. So the callback
    // may take a lock of the application's under which another thread calls any logging operation
    // but log_close, or destroys a consumer (whose destruction then waits a second for that call of
    // the callback before it lets the rest of the consumer's lines follow later);
    // set_logging_callback waits a second at most for such a call (see there). One wait remains:
    // log_close waits for the writer thread to hand over what was queued; do not call it while
    // holding a lock that the callback takes.
    typedef void (*LoggingCallback)(const LogMessage* messages, size_t count);

    // Logging control. Acts at once on the process-wide logger, on the caller's thread; no
    // consumer needs to exist.

    // Opens the log file at path ("stdout" and "stderr" name those streams), appending or
    // starting afresh (the previous file is kept as path + ".old"). A file grown past its limit
    // is rolled to path + ".old" too, but never over a file that something else put there after
    // this call: the log then grows on, and says why once (see the README). A failure gives
    // EXTERNAL_ERROR with "Error <number>: Unable to open log at <path>: <the system's reason>"
    // (as in "Error 2: ...: No such file or directory"). In a forked child it
    // opens the child's own log, with a writer thread of the child's: name another file than the
    // parent's log.
    static Error log_open(const std::string& path, bool append);
    // Closes the log file: lines go to the standard error stream again and every debug
    // category is switched off. Returns once the writer thread has handed over every line queued
    // before the call. In a forked child it closes what the child has open (the log it kept from
    // the parent, or its own).
    static void log_close();
    // Sends log records to callback instead of the log; null puts back the log file or stream
    // that was in use before the first callback was installed. No call of the callback it
    // replaces begins once it returns. A call already under way on another thread is waited for,
    // so that the application may free what the replaced callback uses once this returns, but
    // never without a bound: the wait ends once none of the calls it waits for has returned for a
    // second, since such a call may be waiting for the caller (for a lock of the application's
    // that the caller holds, or, from an event callback, for that consumer's destruction, which
    // the call makes and which waits for the event callback to return). Such a call is then left
    // running, and may last as long as the callback makes it: only a callback whose calls never
    // wait for the thread that replaces it (nor take a second) is sure to have none under way
    // once this returns; a callback that takes a lock which the caller holds should check under
    // that lock whether what it uses is still there. Called from the logging callback itself, it
    // returns at once (it cannot wait for its own call). It may be called under any lock of the
    // application's, the one the callback takes included.
    static void set_logging_callback(LoggingCallback callback);
    // Switches on the debug lines of the consumer (TRACE) and of its networking and
    // authentication (APP).
    static void enable_verbose_logging();
    // Switches off every debug category, also those switched on by the environment.
    static void disable_verbose_logging();
    // Lets the logger carry out the commands that local tools send it over the host-local control
    // bus (LOGGER.*: debug categories, severity, roll limit, reopening the log), or stops it. Off
    // unless the environment sets LOGGER_BUS_COMMANDS, which wins again at each log_open when it
    // is set. The bus cannot tell which user sent a command: see the README before allowing it.
    static void allow_bus_logger_commands(bool allow);

    // The high-water mark that sets no limit: nothing is dropped inside the library, and memory
    // follows the application's pace (see QXConsumerOptions::set_high_watermark for what a mark
    // bounds, and what neither covers).
    static const int HWM_UNLIMITED = 0;
    // The timeout_sec value with which synchronous calls wait without limit.
    static const int NO_TIMEOUT = 0;

    // --- construction ----------------------------------------------------------------------
    // Builds the consumer and starts its threads; a failure to build throws, and nothing is
    // left running. An option outside its range (see QXConsumerOptions) throws
    // std::invalid_argument naming the option and its range, before anything starts; the same
    // text is logged. The options' mode decides what the consumer runs against:
    // - LIVE (the default): the broadcast servers, through the whole session of authenticate,
    //   connect and log_in; a heartbeat thread sends heartbeats while logged in.
    // - REPLAY: the replay host of the options ("tcp://host:port"); connect alone opens the
    //   session, nothing is authenticated or encrypted, subscriptions come without snapshots,
    //   and the operations replay mode does not run answer code 0 with a text saying so (their
    //   "_async" forms only log a line). No heartbeat thread runs, and the heartbeat and
    //   snapshot settings change nothing and read 0.
    // - Any other value: the replay engine and no heartbeat thread, as REPLAY; but the operations
    //   and settings that differ in replay mode behave as in LIVE. Use LIVE or REPLAY.
    explicit QXConsumer(const QXConsumerOptions& options);
    // Default options with that worker count and no high-water mark; the first argument is not
    // used.
    QXConsumer(int unused, int worker_count);
    // Default options with that worker count and high-water mark (which bounds every queue
    // between the data sockets and the callbacks: QXConsumerOptions::set_high_watermark); the
    // first argument is not used.
    QXConsumer(int unused, int worker_count, int high_watermark);
    // Stops every thread of the consumer at once (it returns once their lines are delivered: see
    // below). Every synchronous call still waiting (on another thread, or in the event callback)
    // returns at once with OPERATION_FAILED (7) "Consumer is shutting down", before any thread is
    // joined (one that timed out and is looking host names up for its text too: the lookups end
    // at once), and the destructor returns once each has left the consumer; operations still
    // queued or awaiting the server are completed the same way, and no further event is
    // delivered, not even one already queued. To receive the events of the operations called
    // before (the SUBSCRIBE events of the subscribes that a disconnect cut short, say), call
    // disconnect_async and destroy the consumer once its DISCONNECT event has come: they all
    // come ahead of it. A session still open is not logged out: call disconnect first.
    //
    // The destructor also returns only once every line that the consumer's threads logged has
    // reached the logging callback (or the log), so that the application may end the process
    // next: a slow callback with lines still waiting makes it take what they cost (see the
    // README, "Logging"). A call of the callback that has not returned for a second (one that
    // waits for a lock which the destroying thread holds, say) ends that wait (a second for the
    // library's delivery thread, and one for the log's writer thread when a log is open), and the
    // rest of the lines follow later; destroyed from the logging callback on the library's delivery
    // thread, the consumer's lines follow once the callback returns.
    //
    // The consumer may be destroyed from its own event callback (on a DISCONNECT event, say), from
    // a data callback and from the logging callback, wherever it runs: it stops at once, and the
    // destructor returns to the callback, which must not use the consumer afterwards (dispatch,
    // the event thread, or the call whose line the logging callback received, returns without
    // touching it). Every unregister_callback that waits for a data callback's call (in the event
    // callback or on another thread) then returns without waiting any longer.
    //
    // In a child forked after the consumer was made, the destructor only returns (see the class
    // comment).
    //
    // A consumer still alive when the application ends (main returns, exit or quick_exit is
    // called), one
    // never destroyed or one that a static object destroys during the exit, takes no more work
    // from then on: no command is carried out, no heartbeat sent, no event delivered and no line
    // handed to the logging callback, and OpenSSL is not used once the exit cleans it up (see the
    // README, "At the end of the process").
    ~QXConsumer();

    QXConsumer(const QXConsumer&) = delete;
    QXConsumer& operator=(const QXConsumer&) = delete;

    // --- settings: act at once, never fail ---------------------------------------------------
    // How long a synchronous call waits, and after how long an asynchronous one reports
    // Error::TIMEOUT (default 30; NO_TIMEOUT: no limit). Applies to calls made afterwards.
    // A time-out answers the caller only, and what happens to the operation depends on how far
    // it got:
    // - still waiting its turn (the consumer busy with earlier operations): it is never carried
    //   out; call it again;
    // - already under way (authenticating, or sent and waiting for the server's answer): it goes
    //   on, and its outcome, when it comes, still takes effect (authenticated, logged in,
    //   unsubscribed, and what connection recovery replays after a lost connection) and is
    //   logged, but is reported to nobody. Look at the state (authenticated(), logged_in())
    //   before calling again;
    // - except a subscribe, whose failure holds: it leaves nothing subscribed. From the time-out
    //   on, is_subscribed() is false for its topic, what the server grants for it is given back,
    //   and the topic may be subscribed again at once;
    // - and an unsubscribe, which holds whether it was under way or still waiting its turn: from
    //   the time-out on, is_subscribed() is false for its topic, the unsubscription is carried
    //   out all the same (at once, ahead of the operations still waiting; the server's answer is
    //   left unused), no connection recovery restores the topic, and it may be subscribed again
    //   at once.
    // Many operations at once: the server is sent at most 512 requests that wait for its answer
    // at a time, the others wait their turn in the consumer, and each answer is taken as it comes.
    // The TIMEOUT event carries the operation's values (TOPIC, FILENAME, ...) as its other
    // events do. The text is "Timed out in " and the operation; for one sent to the broadcast
    // server and not answered, followed by ": no answer from Control Channel (Address: " and the
    // endpoint, then ")" (and where it came from and why, when that channel is not connected).
    // The server answers subscribe and unsubscribe once the request has come through the data
    // port it granted, recover through the recovery channel and request_snapshot through the
    // snapshot channel: when that channel is not connected while the control channel is, the text
    // goes on with ": not connected: " and that channel with its endpoint, where it came from and
    // why instead, as in "Timed out in SUBSCRIBE: not connected: Market Data Channel (Address:
    // tcp://host:port, a data port on the broadcast_host of the authentication server's answer),
    // whose connection attempts are refused or fail, and are retried (the server answers once the
    // request has come through it)". When that data port is connected, a subscribe or
    // unsubscribe the server granted names it all the same: "Timed out in SUBSCRIBE: granted,
    // but no answer once the request went through Market Data Channel (Address:
    // tcp://host:port) (the server answers once the request has come through it)". An
    // authenticate that waits for a service that does not
    // answer goes on with ": no answer from " and that service: "otp host <host>:443" (the
    // one-time-password service), "orvo host <host>:443" (the session service) or "the
    // authentication server <host>:<port>". When the one-time-password service's answer stopped
    // after a status line that judged the code (200 or 401), the counter file has moved on, and
    // the text says so: ": no whole answer from otp host <host>:443; the answer's status was 200
    // (OK): the OTP service took the code of counter 7, so the counter file moved on to 8" (",
    // and the counter file is being moved on to 8" when the time-out falls during its write).
    void timeout_sec(unsigned int seconds);
    unsigned int timeout_sec() const;
    // How often a heartbeat goes to the server while logged in (default 5; none while the control
    // channel's connection is down, when it could only arrive late). At least 1 and below
    // heartbeat_timeout_sec(); a value outside is corrected, with a warning in the log. A new
    // value applies to the wait for the next heartbeat already under way: the first heartbeat
    // after a log-in comes within one interval of it.
    void heartbeat_interval_sec(unsigned int seconds);
    unsigned int heartbeat_interval_sec() const;
    // After how long without a message from the server the session is closed (default 30). At
    // least 2 and above heartbeat_interval_sec(); a value outside is corrected, with a warning.
    // The heartbeats are what a quiet server answers, so the time-out must leave room for one.
    // Each setter compares its value with the other's as it stands at the call and corrects only
    // its own, so the order matters: to raise both, set the time-out first; to lower both, set the
    // interval first. With the default interval of 5, heartbeat_timeout_sec(3) stores 6 (with a
    // warning), and a later heartbeat_interval_sec(1) leaves it at 6.
    void heartbeat_timeout_sec(unsigned int seconds);
    unsigned int heartbeat_timeout_sec() const;
    // How many live messages of a topic are held back while its snapshot arrives (default
    // 100000); beyond that the oldest go first, and a WARN line says when dropping starts and,
    // with the count, when the hold ends. Applies to later subscriptions.
    void max_snapshot_queue_size(unsigned int messages);
    unsigned int max_snapshot_queue_size() const;
    // How long a subscription's snapshot may take (default 180).
    void snapshot_timeout_sec(unsigned int seconds);
    unsigned int snapshot_timeout_sec() const;

    // The callback that receives the events of asynchronous operations called from now on (an
    // operation called earlier reports to the callback current at its call), and the notices
    // that come by themselves from now on: CONNECTION_CHANGED, CONNECTION_RECOVERY,
    // SNAPSHOT_COMPLETE, RECOVERY_COMPLETE, and SUBSCRIBE or UNSUBSCRIBE with code 15 or 16.
    // Event.h lists the values each type carries; null drops events.
    void event_cb(EventCallback callback, void* closure);
    void event_cb(EventCallback callback);

    // Whether the topic (in any case, with or without its final "|") has a subscription that the
    // server granted, confirmed or not, and that was not reported failed (a subscribe that timed
    // out leaves nothing subscribed). During connection recovery, false for a topic until the
    // recovery's resubscription of it is granted.
    bool is_subscribed(const std::string& topic) const;

    // Logs the largest delays of each stage of the data path once per interval (at least 1
    // second: 0 is taken as 1, with a warning in the log).
    void enable_latency_tracking(unsigned int interval_sec);
    void disable_latency_tracking();

    // --- session and subscriptions -------------------------------------------------------------
    // Discovers the server endpoints at host ("name:port", an IPv4 address in its place, an
    // IPv6 address in brackets: "[2001:db8::5]:7000"; the port from 1 to 65535 in decimal
    // digits; ./endpoints_override.cfg in the working directory, when not empty, takes the
    // server's place, and what is wrong in it is INVALID "Invalid endpoint override file
    // <path>: " naming the member and why), logs in to the one-time-password service (user,
    // serial, key id, key in hexadecimal, counter; a user "name-serial" gives both) and exchanges
    // keys with the authentication server.
    // Two files in the directory path, owner-only and replaced whole: key_id + ".data", the
    // counter file (the key, then the counter, which every code the service judges moves on: a
    // 200 or a 401 answer; no other answer moves it, so a code sent again is refused at worst),
    // and key_id + "-Session.data" (the session's token, id and expiry); beside them the lock file
    // key_id + ".data.lock". The directory must exist ("" is the working directory): it is not
    // created. The counter file holds the key: keep the directory to the application's user.
    // While another login (of this process or another) holds the counter file, the call waits
    // for it once in all, for at most 60 s and never past a little before timeout_sec runs out,
    // and then ends with EXTERNAL_ERROR naming the lock file and the process that holds it (when
    // the library can tell: a login of this library's that holds it).
    // force_input false: the key and counter in a readable counter file are used (it is read as
    // an editor may leave it: a byte-order mark, UTF-16 with its mark, blanks around the key and
    // the counter, empty lines, CR LF), the ones given here only when there is none. A counter
    // file that is there but cannot be read, or is malformed, may stand for a counter the service
    // has counted: it is neither used nor replaced, and the call ends with EXTERNAL_ERROR "Failed
    // to read counter file <path>: " and why. true: the key and counter given replace the file's,
    // before any code is sent (when they cannot be written, no code is sent and the call ends with
    // EXTERNAL_ERROR "Unable to write OTP counter file <path>: " and why); so a new key under the
    // same key id is installed with force_input true once, false afterwards.
    // Codes the service refuses end the call with EXTERNAL_ERROR "OTP authentication failed: the
    // OTP service refused the code: ", that the key or the counter may be wrong, and where they
    // came from (the ones given, for want of a counter file, which then keeps that key; or the
    // counter file, named, and whether its key and counter differ from the ones given).
    // Connection recovery authenticates again with force_input false. A key given here that is to
    // be used must be hexadecimal (two digits 0-9, a-f or A-F per byte, nothing else).
    // What can be judged without a server is judged before any of them is asked: a host without
    // a port ("No port found in host ..."), one that is not a host and a port ("Invalid host
    // ...: " and why: "the host must not be empty", "the port must be a number from 1 to 65535",
    // "an IPv4 address must be four decimal numbers from 0 to 255 without leading zeros, as in
    // 127.0.0.91" for the other forms the C library reads as one, such as 2130706523, 127.1,
    // 0x7f00005b or 010.0.0.1, "the host must not hold white space, a NUL or another control
    // character" for any of them anywhere in host, "a host name must be at most 253 characters
    // long", "each label of a host name (the parts between dots) must be at most 63 characters
    // long"; the host is shown escaped, a very long one cut; an IPv6 address without brackets
    // is shown with them), a key id
    // that cannot name the files ("Invalid OTP key id: ..."), a directory that is not an existing
    // folder ("Invalid OTP counter file directory ..."), a key to be used that is not hexadecimal
    // ("Invalid OTP key: ..."), a counter to be used that is not decimal digits (a sign before
    // them allowed) from 0 to 9223372036854775807 ("Invalid OTP counter \"abc\": ..."): each
    // is refused at once with INVALID (8).
    Error authenticate(const std::string& host, const std::string& user, const std::string& serial,
                       const std::string& key_id, const std::string& key,
                       const std::string& counter, const std::string& path, bool force_input);
    // The same with an empty serial.
    Error authenticate(const std::string& host, const std::string& user, const std::string& key_id,
                       const std::string& key, const std::string& counter, const std::string& path,
                       bool force_input);
    void authenticate_async(const std::string& host, const std::string& user,
                            const std::string& serial, const std::string& key_id,
                            const std::string& key, const std::string& counter,
                            const std::string& path, bool force_input);
    void authenticate_async(const std::string& host, const std::string& user,
                            const std::string& key_id, const std::string& key,
                            const std::string& counter, const std::string& path, bool force_input);

    // Connects to the broadcast server; the synchronous form returns once every channel in use
    // is connected (or TIMEOUT "Timed out in CONNECT: still not connected: " and each channel
    // that was not, with the endpoint it tried and why, separated by "; "). The asynchronous
    // form reports CONNECT once the connection is under way, then CONNECTION_CHANGED when it
    // stands: log in only after that. A data port's connection is in use while a subscription
    // uses the port: those of an earlier session are connected again for the subscriptions to
    // come, but a port the servers no longer name (they came back on other ports) does not hold
    // the connection back.
    Error connect();
    void connect_async();

    // request_files: fetch the field map from the server after the log-in and save it as
    // etc/field_map.txt in the working directory (when etc/ exists). When the process's field
    // dictionary (MD::MD_FieldMap) holds no field yet, the file is loaded; a dictionary that holds
    // fields is kept, with a warning when the file differs. To change it over, restart the
    // application, or call MD::MD_FieldMap::reload_text while no consumer exists and no message
    // is in use. The log-in ends (log_in returns, or the LOGIN event comes) once the fetched map
    // is saved and loaded, so its fields can be looked up at once and subscriptions made then
    // are decoded with it; or once the fetch, the save or the load has failed: the log-in then
    // succeeds all the same, with the warning "Logged in without the server's field map: " and
    // the reason. A fetch that the server does not answer within timeout_sec ends the call with
    // TIMEOUT "Timed out in LOGIN: logged in, but the field-map fetch did not answer" (the
    // session is logged in); a disconnection during the fetch ends it with OPERATION_FAILED
    // "Connection closed". Look fields up through MD::MD_FieldMap::instance() called after the
    // log-in: a reference taken before the load goes on reading the empty dictionary.
    Error log_in(bool request_files);
    void log_in_async(bool request_files);

    // A topic is taken in upper case and ending in "|" (the empty topic is "|"). It may hold no
    // control character (C0, NUL included; DEL; U+0080 to U+009F in UTF-8): the server would
    // receive it cut at a NUL (a broader topic: a whole market), and a line end would start a log
    // line of its own. subscribe, unsubscribe, recover and request_snapshot refuse such a topic
    // with INVALID "Invalid topic '<the topic, escaped>': it holds the control character U+000A
    // at offset 3" (the first one, and where), their asynchronous forms in their event, and
    // nothing reaches the server; register_callback refuses such a prefix alike ("Invalid topic
    // prefix ..."), since it could match no topic subscribed, and is_subscribed answers false.
    Error subscribe(const std::string& topic, SnapshotMode snapshot_mode, DataMode data_mode);
    void subscribe_async(const std::string& topic, SnapshotMode snapshot_mode, DataMode data_mode);
    // Ends the topic's subscription. Until the server has granted the subscription of a
    // subscribe still under way, the topic counts as not subscribed: the unsubscribe is refused
    // (INVALID, "... topic is not subscribed") and the subscription then goes live all the same.
    // To end it, unsubscribe again once the subscribe's outcome is in (the call returned, or its
    // SUBSCRIBE event came). Once granted, an unsubscribe is accepted even before the server has
    // confirmed the subscription; the subscribe then ends with OPERATION_FAILED ("Superseded by
    // an unsubscribe ..."), and so does an earlier unsubscribe still waiting for the server.
    // During connection recovery, the topics the recovery is still to restore count as
    // subscribed: an unsubscribe of one succeeds (at once, unless its resubscription was granted
    // already) and the recovery leaves it out, and a subscribe to one (or to a topic that
    // overlaps it) is refused as overlapping. An unsubscribe still waiting for the server's
    // answer when the connection closes (lost, or disconnect) succeeds then: the closed
    // connection took the subscription along, and no recovery restores the topic. One that times
    // out has taken effect (see timeout_sec).
    Error unsubscribe(const std::string& topic);
    void unsubscribe_async(const std::string& topic);

    // The topic's data between start and end (as the server counts time), delivered to the
    // callbacks registered for RECOVERY, then a RECOVERY_COMPLETE event.
    Error recover(const std::string& topic, long long start, long long end, DataMode data_mode);
    void recover_async(const std::string& topic, long long start, long long end,
                       DataMode data_mode);

    // A file from the server: its text in contents (left unchanged on failure), or as the
    // "Contents" value of the REQUEST_FILE event.
    Error request_file(const std::string& file_name, std::string& contents);
    void request_file_async(const std::string& file_name);

    // A one-off snapshot of the topic, delivered to the callbacks registered for
    // OUT_OF_BAND_SNAPSHOT, then a REQUEST_SNAPSHOT event.
    Error request_snapshot(const std::string& topic, DataMode data_mode);
    void request_snapshot_async(const std::string& topic, DataMode data_mode);

    // Logs out (without waiting for the server's answer), drops every subscription and closes
    // the connection. A new session starts with authenticate, and no connection recovery
    // restores a subscription of the session that disconnect ended. While a recovery runs,
    // disconnect stops it and succeeds, also when the recovery had nothing connected yet, and
    // also at the moment the connection is lost, before the recovery has started (its
    // CONNECTION_RECOVERY event says it was cancelled, as later). An authentication under way
    // ends at once with OPERATION_FAILED (7) "Authentication was cancelled by disconnect", and
    // disconnect succeeds. With nothing to close or stop it answers INVALID (8) "Already
    // disconnected". Operations still waiting for the server's answer complete with
    // OPERATION_FAILED "Connection closed" (an unsubscribe with success), as they do when the
    // connection is lost. disconnect goes ahead of every operation still waiting its turn in the
    // consumer (the application's, and a recovery's resubscriptions): they end at once the same
    // way (an authenticate with "Authentication was cancelled by disconnect", a stop with
    // success), without being carried out, their events ahead of DISCONNECT's, and none is
    // carried out in a later session; so
    // disconnect answers within moments whatever is queued or in flight, a silent server's
    // included, and one that ended queued operations succeeds, also with nothing connected. An
    // earlier disconnect still waiting its turn is not ended: a second one comes right after it,
    // so the first closes the session as it asked and succeeds, and the second answers INVALID
    // (8) "Already disconnected" as after any disconnect (unless it ended operations called
    // between the two).
    // CONNECTION_CHANGED with CONNECTED "0" comes as the channels' connections close, before or
    // after disconnect returns: a consumer destroyed right after disconnect may never deliver it.
    // Do not wait for it: the result (or DISCONNECT) says the session is closed.
    Error disconnect();
    void disconnect_async();

    // Returns once every operation called before it has been carried out (answers that the
    // server still owes may arrive later). Ends neither the session nor the threads.
    Error stop();
    void stop_async();

    // A lost connection (the server silent for heartbeat_timeout_sec(), a forced disconnection,
    // or the server no longer knowing the session, which is then sent no log-out) is closed as
    // disconnect closes it, then recovered without the application: authenticate (with
    // force_input false), connect, log_in and one subscribe per topic of the session, a failed step
    // retried after 1, 2, 4, 8, 16, then every 30 seconds. What the event callback receives
    // meanwhile:
    // - for each operation that waited for the server's answer, its event with OPERATION_FAILED
    //   "Connection closed" (an unsubscribe's without error: the topic is not restored);
    // - CONNECTION_CHANGED with CONNECTED "0" as the channels go down (a further "0" for each
    //   channel lost after a "0" that did not name it: Event.h);
    // - nothing for the recovery's own steps, but a SUBSCRIBE event for each topic whose
    //   subscription failed (a subscription the server ends meanwhile is subscribed again by the
    //   recovery, once; ended again, it fails);
    // - one CONNECTION_RECOVERY when the recovery is over (Event.h says what it carries); a
    //   failed step and its retry raise no event, only a log line "Connection recovery failed at
    //   <step> with error <code>: <text>. Will retry after <n> seconds.";
    // - CONNECTION_CHANGED with CONNECTED "1" once every channel in use is connected again,
    //   before or after CONNECTION_RECOVERY (the data ports count from their resubscription on,
    //   so the old ports of servers that came back on other ports never hold it back; their
    //   connections are closed once every resubscription is answered). A server back on the
    //   same ports after a restart may add a "1" before the loss is known: the channels
    //   reconnect to it by themselves, and only its refusal of the next heartbeat tells that it
    //   has forgotten the session. Wait for CONNECTION_RECOVERY, not for CONNECTED "1".
    // disconnect ends a recovery under way (CONNECTION_RECOVERY with code 7), and no lost
    // connection is recovered again until the next authenticate or connect.
    // A control connection that drops and connects again by itself (ZeroMQ's heartbeats found it
    // silent, or the network broke it for a moment) keeps the session: CONNECTED "0" then "1",
    // and no recovery. What was on its way over it may be lost, so each operation that waited for
    // the server's answer then ends at once with CONNECTION_ERROR "The connection of Control
    // Channel (Address: tcp://host:port) dropped before the server answered; the request may
    // have reached the server, and is not sent again" (an unsubscribe without error: its
    // unsubscription went to the data port). Call it again if it is still wanted; a subscription
    // the server had granted was given back, and an answer that comes late is logged and left
    // unused.
    // The three states say what the session holds, not whether the server answers: after a loss
    // they stay true until the session is closed for the recovery, are false while it retries,
    // and turn true again as its steps succeed.
    bool authenticated() const;
    bool connected() const;
    bool logged_in() const;

    // --- data delivery ---------------------------------------------------------------------
    // One callback per topic prefix and source (the empty prefix matches every topic; a message
    // goes to the longest prefix of its topic). Register before subscribe: a message that no
    // registered prefix matches when it reaches the callback queues is dropped (a WARN line
    // names each such topic once), so a callback registered later gets only what arrives after
    // it (a subscription's snapshot comes right after subscribe). Registrations may be made before
    // authenticate and outlive disconnect and connection recovery. On success notify_socket is the
    // callback's notification socket, a file descriptor that poll(2), select(2) and epoll accept:
    // it becomes readable when messages wait for the callback (see the notification limits below);
    // serve it with dispatch_fd, and neither read nor close it. On failure notify_socket is left
    // unchanged. Without a source: MARKET_DATA.
    Error register_callback(const std::string& prefix, DataCallback callback, void* closure,
                            uint64_t& notify_socket);
    Error register_callback(const std::string& prefix, DataCallback callback, void* closure,
                            DataSource source, uint64_t& notify_socket);
    // Once unregister_callback returns, the callback is not called again for that registration
    // and no call of it is still running on another thread (a call in progress there is waited
    // for), so its closure may be freed; messages still queued for it are discarded, and the
    // prefix registered again starts with a queue of its own. So that nothing waits for ever,
    // three cases do not wait: called from inside that very callback, its current call finishes
    // after unregister_callback returns (no further call follows); called from inside any data
    // callback (of any consumer), a call running on another thread is not waited for and may
    // still be running when it returns (two callbacks on two threads may remove each other);
    // and once the consumer is being destroyed, a wait under way ends at once (the call waited
    // for may be the one destroying it, from the event callback's UNSUBSCRIBE event say), so the
    // call may then still be running. Do not call it while holding a lock that the callback
    // takes. A prefix and source with no callback registered, a source out of range included,
    // answer NOT_FOUND (register_callback answers INVALID for a source out of range).
    Error unregister_callback(const std::string& prefix);
    Error unregister_callback(const std::string& prefix, DataSource source);
    Error unregister_callback(uint64_t notify_socket);
    Error get_notify_socket(const std::string& prefix, uint64_t& notify_socket);
    Error get_notify_socket(const std::string& prefix, DataSource source, uint64_t& notify_socket);

    // Waits at most timeout_ms milliseconds (negative: no limit) until a notification socket is
    // readable, then runs the callbacks of every readable one on this thread. With no callback
    // registered it waits its time-out all the same and succeeds, so that a dispatch loop started
    // before the first registration does not spin; without a limit it then returns once a
    // callback is registered (its socket is watched from the next call on). A signal that reaches
    // this thread while it waits (with or without SA_RESTART) does not end the wait: it goes on
    // for what is left of the time-out.
    Error dispatch(long timeout_ms);
    // Runs the callback of one notification socket for every message waiting for it, on this
    // thread, and reads its wake-up byte back: call it when the application's own poll(2) or
    // epoll finds the socket readable.
    //
    // A data callback may destroy the consumer: no callback runs after that (the rest of the
    // batch is discarded), the dispatch that ran it returns normally, and so does at once every
    // dispatch that another thread had begun and that is still waiting.
    //
    // A data callback's exception is not caught: it leaves dispatch or dispatch_fd at once. The
    // messages behind the one whose callback threw stay queued for that callback, in order, and
    // its socket is readable again (with a new edge), so the next call delivers them; the one it
    // threw at is not delivered again. A throw costs the same however many wait behind it.
    // Sockets dispatch had not served yet stay readable, and the next dispatch serves them
    // before it comes back to the socket whose callback threw.
    //
    // Several threads may dispatch at once: a callback's queue is served by one thread at a
    // time, so each callback runs on one thread at a time and receives its messages in arrival
    // order. A dispatch that finds a socket being served by another thread passes it over
    // (dispatch_fd then returns success having delivered nothing; dispatch, when that was all
    // there was to serve, waits until the other thread is done or its time-out passes).
    //
    // What an edge-triggered epoll set may rely on: a socket that dispatch_fd passed over (served
    // by another thread, or by a callback of this thread that called dispatch_fd again) is
    // signalled afresh once that serving ends, if messages still wait for it: it is readable
    // again with a new edge. So several threads may share one set with EPOLLET (with or without
    // EPOLLONESHOT, re-armed after each call) and call dispatch_fd once per event: whatever thread
    // serves a socket, what it leaves behind comes with an event of its own.
    Error dispatch_fd(uint64_t notify_socket);

    // When a notification socket is made readable: once its queue holds this many messages
    // (default 100), or this many milliseconds after its first message (default 10). Both are
    // shared by every consumer of the process and apply at once. A message passes two such
    // queues, so the defaults cost latency: measured by make bench, subscribe to first callback
    // p50 22 to 23 ms, and 6 to 11 ms at 10,000 messages per second. A message limit of 1 wakes
    // the dispatching thread for every message (1.4 to 3 ms, and 0.2 to 1.7 ms), at the price of
    // a wake-up per message; an application that wants latency sets it before it subscribes.
    void set_notify_queue_message_limit(uint64_t messages);
    uint64_t get_notify_queue_message_limit() const;
    void set_notify_queue_time_limit_ms(int milliseconds);
    int get_notify_queue_time_limit_ms() const;

private:
    QXConsumerImpl* impl_;
};

}  // namespace Quessel
}  // namespace Norvane
