#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/any.hpp>
#include <boost/uuid/uuid.hpp>

#include "Error.h"
#include "Event.h"
#include "QXConsumer.h"
#include "QXConsumerOptions.h"
#include "auth/ConnectionInfo.h"
#include "channels/ChannelMapping.h"
#include "channels/ComponentFactories.h"
#include "channels/ConsumerChannels.h"
#include "datapath/Collector.h"
#include "datapath/LatencyTracker.h"
#include "datapath/SourcedDataQueue.h"
#include "datapath/Subscriber.h"
#include "datapath/Worker.h"
#include "engine/BlockingQueue.h"
#include "engine/Command.h"
#include "engine/CommandHandlers.h"
#include "engine/CommandQueue.h"
#include "engine/ConnectionRecoverer.h"
#include "engine/EndedSubscriptions.h"
#include "engine/ExpectedAnswers.h"
#include "engine/SettledRequests.h"
#include "engine/SimpleLatch.h"
#include "engine/StatusLogLimiter.h"
#include "engine/SubscriptionMap.h"
#include "json/JsonMessage.h"
#include "protocol/ServerMessage.h"
#include "yrd/ISocket.h"
#include "yrd/LockingUuidGenerator.h"
#include "yrd/TimerManager.h"
#include "zarn/zarn_thread.h"

namespace Norvane {
namespace Quessel {

class ConfigurationResponse;
class ForceDisconnect;
class Heartbeat;
class LoginResponse;
class LogoutResponse;
class RequestResponse;
class SnapshotComplete;
class SnapshotError;
class SubscribePermissionResponse;
class SubscribeResponse;
class UnsubscribeResponse;

// The engine behind one consumer. Every session operation runs as a Command on one
// first-in-first-out queue that the socket thread executes one at a time, through the handler
// table; outcomes reach a synchronous submitter through the command's latch and an asynchronous
// one as an Event on the event thread. The channel components report through callbacks that
// queue commands of their own.
//
// Threads: the socket thread (commands; owns the DEALER socket through which the engine talks to
// its components), the event thread (event callbacks), the timer thread (command time-outs), and
// those of the components. The socket thread, the timer thread and the poll threads of the
// control channel and of every worker are callback threads: synchronous calls are refused there.
//
// Each command's submitter is answered exactly once, by the command's outcome (its handler's,
// its server answer's, or code 7 "Consumer is shutting down") or by its time-out, whichever
// comes first. A time-out answers the submitter only: a command still queued is then never
// carried out; one under way goes on, and its outcome still takes effect (the session state,
// the subscriptions, what connection recovery replays) and is logged, but is reported to nobody.
// Subscriptions excepted, whose time-out tells what holds (abandon_on_time_out): a SUBSCRIBE's
// grant is given back, and an UNSUBSCRIBE is carried out all the same, queued or under way.
struct QXConsumerImpl {
    static const std::string& kShuttingDown;
    static const std::string& kConnectionClosed;
    // What an authentication that the application's disconnect stopped ends with (code 7).
    static const std::string& kAuthenticationCancelled;
    // How the text of a request cut off by a drop of the control connection ends (code 10).
    static const std::string& kDroppedBeforeAnswer;
    // How the text of a SUBSCRIBE ends whose subscription the server ended before confirming it
    // (code 13, "Subscription to T" and this).
    static const std::string& kEndedBeforeConfirmed;
    static const std::string& kConfigurationFile;  // "./etc/nvqqx.cfg"
    // A few lines of settings; anything larger is refused unread.
    static constexpr size_t kConfigurationFileLimit = 16 * 1024;
    // How many requests the broadcast server has to answer at a time at most (see CommandQueue):
    // enough to keep it busy between two of its answers, few enough that those in flight when
    // the callers' time-outs run out are a small part of a large batch.
    static constexpr size_t kRequestsInFlight = 512;
    // Of those, how many the application's operations have to themselves while connection
    // recovery resubscribes: the recovery's resubscriptions keep no more than the rest in flight,
    // so that an operation made meanwhile finds a slot free and few requests ahead of its own at
    // the server.
    static constexpr size_t kRequestsKeptForOperations = 128;
    // And how many connection recovery's resubscriptions have to themselves while any waits: an
    // application that queues more than the server answers leaves the recovery a quarter of the
    // requests in flight, so that it moves at a quarter of the server's pace at least instead of
    // waiting for the application's lane to empty.
    static constexpr size_t kRequestsKeptForResubscriptions = 128;

    // Builds a running engine: returns once the socket thread has made its socket and the event
    // thread runs. Throws (having stopped whatever it started) when a part cannot be built.
    QXConsumerImpl(const QXConsumerOptions& options, const ComponentFactories& factories,
                   CommandHandlers handlers = CommandHandlers::defaults());
    // Stops the threads; every command still queued, pending, in flight or waiting for its
    // time-out is completed with code 7 before any thread is joined, so no synchronous caller is
    // left waiting (an event callback among them), and no event is delivered once stopping
    // began. May run inside an event callback: the event thread is then detached, not joined,
    // and ends when the callback returns.
    virtual ~QXConsumerImpl();
    // What the destructor does, once: a derived engine calls it first in its own destructor, so
    // that no handler or component thread runs while the derived engine's members go.
    void shutdown();
    // False in a child forked after the engine was made: the child has none of the engine's
    // threads, so nothing that stops or joins them may run there (the destructor among them).
    bool in_process_that_made_it() const;

    QXConsumerImpl(const QXConsumerImpl&) = delete;
    QXConsumerImpl& operator=(const QXConsumerImpl&) = delete;

    // --- session and subscription operations ----------------------------------------------
    // Each writes one DEB_TRACE line naming the operation and its arguments (the key and the
    // counter masked), then submits its command: the first overload with the current event
    // handler, the second with the given one. A synchronous call returns the command's outcome
    // (or TIMEOUT after timeout_sec), an asynchronous one NoError at once, its outcome following
    // as an event. Arguments are passed on unchecked: the handlers refuse what they refuse.
    Error authenticate(const std::string& host, const std::string& user, const std::string& serial,
                       const std::string& key_id, const std::string& key,
                       const std::string& counter, const std::string& path, bool force_input,
                       bool async);
    Error authenticate(const std::string& host, const std::string& user, const std::string& serial,
                       const std::string& key_id, const std::string& key,
                       const std::string& counter, const std::string& path, bool force_input,
                       bool async, const EventHandler& handler);
    Error connect(bool async);
    // A synchronous connect that times out while the session counts as connected disconnects
    // (synchronously) before it returns the time-out.
    virtual Error connect(bool async, const EventHandler& handler);
    Error disconnect(bool async);
    Error disconnect(bool async, const EventHandler& handler);
    Error stop(bool async);
    Error stop(bool async, const EventHandler& handler);
    Error log_in(bool request_files, bool async);
    Error log_in(bool request_files, bool async, const EventHandler& handler);
    Error subscribe(const std::string& topic, QXConsumer::SnapshotMode snapshot_mode,
                    QXConsumer::DataMode data_mode, bool async);
    Error subscribe(const std::string& topic, QXConsumer::SnapshotMode snapshot_mode,
                    QXConsumer::DataMode data_mode, bool async, const EventHandler& handler);
    Error unsubscribe(const std::string& topic, bool async);
    Error unsubscribe(const std::string& topic, bool async, const EventHandler& handler);
    Error recover(const std::string& topic, long long start, long long end,
                  QXConsumer::DataMode data_mode, bool async);
    Error recover(const std::string& topic, long long start, long long end,
                  QXConsumer::DataMode data_mode, bool async, const EventHandler& handler);
    // A synchronous request that succeeds writes the file's text to contents; otherwise
    // contents is left as it was ("Contents not found", code 7, when the answer had none).
    Error request_file(const std::string& file_name, std::string& contents, bool async);
    Error request_file(const std::string& file_name, std::string& contents, bool async,
                       const EventHandler& handler);
    Error request_snapshot(const std::string& topic, QXConsumer::DataMode data_mode, bool async);
    Error request_snapshot(const std::string& topic, QXConsumer::DataMode data_mode, bool async,
                           const EventHandler& handler);
    // The session flags, read under the connection information's own lock.
    bool authenticated() const;
    bool connected() const;
    bool logged_in() const;

    // --- command handlers (socket thread) ---------------------------------------------------
    // Registered by CommandHandlers::defaults(). Each reports every failure in its command's
    // error and sets expects_response when the command is not to be completed on return. The
    // virtual ones (and create_subscriber, handle_heartbeat_timeout) are the replay engine's to
    // replace.
    void handle_authenticate(const std::shared_ptr<Command>& command);
    virtual void handle_connect(const std::shared_ptr<Command>& command);
    // With connected false the event names the channels in use that are not connected then
    // (NOTCONNECTED), and those are what a later CHANNEL_LOST compares with.
    void handle_connection_changed(const std::shared_ptr<Command>& command);
    // A channel in use lost its connection after the channels were told not all connected: when
    // a channel in use is now down that the last CONNECTION_CHANGED did not name, the command
    // becomes one more CONNECTION_CHANGED with connected false, naming them all; otherwise it
    // makes no event.
    void handle_channel_lost(const std::shared_ptr<Command>& command);
    // The control channel's connection dropped while the session was connected (libzmq connects
    // it again by itself, and the server keeps the session): what was sent on it may have been
    // lost, and so may the server's answers, so nothing that waited for an answer then waits on.
    // Each command among the argument's request ids that still waits for the server's answer on
    // the control channel completes with code 10 naming the dropped connection, and is not sent
    // again (it may have reached the server, whose late answer is then logged and left unused):
    // a subscription or recovery the server had granted is given back. An unsubscribe succeeds
    // instead: its unsubscription went to the data port, whose connection stands.
    void handle_control_connection_dropped(const std::shared_ptr<Command>& command);
    // A SUBSCRIBE whose submitter was told that it timed out (SUBSCRIBE_TIMED_OUT, queued with
    // the answers before the submitter hears it): an event tells what holds, so what the server
    // granted for it is given back, and the topic may be subscribed again. Not yet granted, the
    // SUBSCRIBE ends here, and a grant that comes later is left unused.
    void handle_subscribe_timed_out(const std::shared_ptr<Command>& command);
    // An UNSUBSCRIBE whose submitter was told that it timed out (UNSUBSCRIBE_TIMED_OUT, queued
    // with the answers before the submitter hears it): an event tells what holds, and the topic
    // counted as unsubscribed from that moment (SubscriptionMap::withdraw) and was forgotten by
    // connection recovery. Whatever the session still holds of the topic is given back now: the
    // data port unsubscribes (again only when the UNSUBSCRIBE still waited its turn; one under way
    // had unsubscribed it), the server's answer is left unused, the command that the subscription
    // waited on is superseded, and the recovery's resubscriptions of the topic already sent end.
    void handle_unsubscribe_timed_out(const std::shared_ptr<Command>& command);
    void handle_log_in(const std::shared_ptr<Command>& command);
    // Sends nothing once the session is no longer logged in, nor while the control channel is
    // not connected.
    void handle_heartbeat(const std::shared_ptr<Command>& command);
    void handle_disconnect(const std::shared_ptr<Command>& command);
    virtual void handle_subscribe(const std::shared_ptr<Command>& command);
    void handle_unsubscribe(const std::shared_ptr<Command>& command);
    void handle_recover(const std::shared_ptr<Command>& command);
    void handle_request_snapshot(const std::shared_ptr<Command>& command);
    void handle_request_file(const std::shared_ptr<Command>& command);
    // Every server answer and stream end (SERVER_MESSAGE).
    virtual void handle_control_message(const std::shared_ptr<Command>& command);
    void handle_snapshot_complete_ack(const std::shared_ptr<Command>& command);
    void handle_out_of_band_snapshot_control_message(const std::shared_ptr<Command>& command);
    // The control channel heard nothing for its heartbeat time-out: closes the connection and
    // starts its recovery.
    virtual void handle_heartbeat_timeout();
    // Makes and starts the data subscriber of a port, joins every worker to it, connects it when
    // the session is connected and registers it; empty when it cannot start or connect.
    virtual std::shared_ptr<Subscriber> create_subscriber(uint16_t port);
    // Closes the subscriber of every port that no subscription uses (CLOSE_UNUSED_SUBSCRIBERS,
    // which connection recovery submits once it has resubscribed): after servers that came back
    // on other data ports, such a subscriber would retry its old port for ever. An ordinary
    // unsubscribe keeps the subscriber of its port for later subscriptions.
    void handle_close_unused_subscribers(const std::shared_ptr<Command>& command);
    // The workers leave it, its thread and connection monitor end, and it leaves the channel
    // registry.
    void close_subscriber(const std::shared_ptr<Subscriber>& subscriber);

    // With snapshots requested, every worker holds the topic's data back until told that the
    // snapshot is complete.
    void set_pending_snapshots(const std::string& one_time_topic, const std::string& topic,
                               bool snapshots_requested);
    // Removes the subscription from the map, remembers it among the ended ones and has every
    // worker forget its one-time topic.
    void unset_pending_snapshots(const std::string& topic, const std::string& one_time_topic);
    // Has every worker forget the one-time topic of the topic's subscription.
    void forget_one_time_topic(const std::string& topic, const std::string& one_time_topic);
    // The map that holds this engine's subscriptions and data subscribers: the replay engine
    // keeps its own.
    virtual SubscriptionMap& subscription_map() { return subscriptions; }
    // Records the address a channel is connected to (none: not connected); false for an unknown
    // channel. Called with an address just before the channel's connect request: a connection
    // attempt starts there (ConnectionInfo::start_attempt).
    bool update_channel_address(const boost::uuids::uuid& channel_id,
                                const std::optional<std::string>& address);
    // Ends the session, whatever is left of it: subscriptions, log-in (a best-effort log-out,
    // whose line gives `why`: "the application disconnected", ...; none without log_out, when
    // the server has said that it does not know the connection), connection, authentication.
    // Every command still waiting for the server's answer then completes with code 7
    // kConnectionClosed, but `answered`: the one that the answer closing the connection completes
    // itself. Doing it twice does nothing the second time.
    void close_connection(const std::string& why,
                          const boost::uuids::uuid& answered = boost::uuids::uuid{},
                          bool log_out = true);
    // The heartbeat thread's body (the facade starts it): one HEARTBEAT per interval while
    // logged in, the first within one interval of the log-in; a new interval applies to the wait
    // in progress. Ends as soon as the engine stops.
    void heartbeat_loop();
    // A log-in that asks for files fetches the field map (socket thread, on the server's
    // answer): queues an asynchronous REQUEST_FILE for it, tied to the LOGIN command login_id,
    // which stays pending until the fetch has ended (end_field_map_fetch). False, with nothing
    // queued, when the engine stops.
    bool fetch_field_map(const boost::uuids::uuid& login_id);
    // The LOGIN still waits for its field-map fetch.
    bool awaits_field_map(const boost::uuids::uuid& login_id);
    // The fetch with that request id has ended (its event was handled), failure saying why the
    // map was not saved or loaded (empty: it was): completes its LOGIN with success, with a
    // warning that names the failure, or with code 7 kConnectionClosed when the session is no
    // longer logged in. Runs on whichever thread ended the fetch.
    void end_field_map_fetch(const std::string& fetch_id, const std::string& failure);
    // Event callback of the field-map fetch: replaces etc/field_map.txt with the received text
    // (it writes no other name), then loads it as the process's dictionary when that holds no
    // field, or warns when it holds other fields; then, when closure is the engine, ends the
    // fetch there. Runs on the thread that completes the request, not on the event thread
    // (answer_submitter).
    static void save_requested_file(const Event& event, void* closure);
    static const std::string& kFieldMapFile;    // "field_map.txt"
    static const std::string& kFieldMapFolder;  // "etc", below the working directory

    // --- submission -------------------------------------------------------------------------
    // Makes a command with the current time-out, queues it and waits for it (see
    // wait_for_command). A synchronous call from a callback thread is refused at once. When
    // submitted is given, it receives the command (also a refused one).
    // With ahead, the command goes before every operation still queued but the disconnects
    // (a disconnect's).
    Error submit(CommandType type, const std::vector<boost::any>& args, bool async,
                 const EventHandler& handler, std::shared_ptr<Command>* submitted = nullptr,
                 bool ahead = false);
    // The application disconnects: every operation still queued (the application's, and the
    // connection recovery's resubscriptions) ends now, without being carried out, as one that
    // the close of the connection cuts off ends: OPERATION_FAILED kConnectionClosed (an
    // authenticate kAuthenticationCancelled, as one under way), an unsubscribe (whose
    // subscription the close drops) and a stop with success. Its event, if it has one, comes
    // ahead of the disconnect's, and names its request. An earlier disconnect still waiting its
    // turn is not ended: it closes the session as it was asked, and the new one follows it
    // (the last such into `earlier`, else it is emptied). False when none was taken out.
    bool end_queued_operations(std::shared_ptr<Command>& earlier);
    // A DISCONNECT: what the queue keeps at the front of the operations.
    static bool is_disconnect(const Command& command);
    // A notification command: asynchronous, the current handler and time-out, no timer.
    void post(CommandType type, std::vector<boost::any> args);
    // A synchronous call's stay in the engine, held from the call's start until it returns
    // (nothing for an asynchronous one): the destruction ends the call's wait and the lookups
    // that word its time-out, then waits until the call has left, so that nothing the call does
    // after its wait (its time-out's text, the undoing of a connect that timed out) touches a
    // freed engine. Refused once the destruction has begun. What the calling thread logs
    // meanwhile reaches a logging callback once the stay ends: the destruction waits for it.
    class SyncCall {
    public:
        SyncCall(QXConsumerImpl& engine, bool async);
        ~SyncCall();
        SyncCall(const SyncCall&) = delete;
        SyncCall& operator=(const SyncCall&) = delete;
        // The destruction had begun: the call is to return code 7 kShuttingDown at once.
        bool refused() const { return refused_; }

    private:
        QXConsumerImpl& engine_;
        const bool sync_;
        bool refused_ = false;
    };
    // Whether the destruction has begun; any thread.
    bool destroying();

    // --- command queue, socket thread, pending commands ------------------------------------
    void consume_commands();
    // The hand-overs that a run of commands of one kind defers to its end: SUBSCRIBE requests
    // for the control channel, and the data ports that the server's grants subscribe.
    struct Outbox {
        struct Grant {
            std::shared_ptr<Command> subscribe;
            std::string topic;
            std::string one_time_topic;
        };
        zmq::multipart_t requests;  // ZmqComponent::encrypt_request's frames, in order
        std::vector<std::shared_ptr<Command>> senders;  // the command of each request
        std::map<std::shared_ptr<Subscriber>, std::vector<Grant>> grants;
    };
    // At most this many commands make one run.
    static constexpr size_t kBatch = 64;
    // A burst of at least this many commands (a whole market subscribed at once, its recovery)
    // has ended once the queue is empty and no request waits for the server's answer: their
    // records were made on the callers' threads and freed on this one, and the heap is asked to
    // give the pages they leave free back to the system (on the pools' trimmer thread, at most
    // once every few seconds), rather than keep them with the process. Socket thread only.
    static constexpr uint64_t kHeapReleaseAfter = 4096;
    uint64_t commands_since_heap_release = 0;
    void release_heap_after_burst();
    // How the heap is asked (MD::releaseFreeHeapSoon); a test counts the asks instead, replacing
    // it before the burst.
    void (*release_heap)() = nullptr;
    // Runs the command and, when it is a SUBSCRIBE or the server's grant of one, the commands of
    // that kind that follow it at once, their hand-overs deferred to the run's end.
    void run_commands(const std::shared_ptr<Command>& first);
    // One command: taken (or passed over when its caller timed out in the queue), recorded as
    // pending when it awaits an answer, handled, then ended unless its request waits in the
    // outbox.
    void run_command(const std::shared_ptr<Command>& command);
    // After its handler: a failure logged and completed, a command without an awaited answer
    // completed, a request sent given its flight slot.
    void end_command(const std::shared_ptr<Command>& command);
    // An AUTHENTICATE that the application's disconnect or the destruction stopped
    // (kAuthenticationCancelled, kShuttingDown): logged as the stop it is, not as a failure.
    static bool stopped_on_request(const Command& command);
    // The command's request to the broadcast server, encrypted: sent now, or during a run into
    // the outbox (its outcome then known at the run's end).
    Error send_request(const std::shared_ptr<Command>& command,
                       const JsonMessages::JsonMessage& message);
    // A granted subscription's data port subscribes to its one-time topic: now, or during a run
    // into the outbox.
    Error subscribe_data_port(const std::shared_ptr<Command>& subscribe,
                              const std::shared_ptr<Subscriber>& subscriber,
                              const std::string& topic, const std::string& one_time_topic,
                              uint16_t port, const std::string& argument);
    // The run's hand-overs, then what their outcomes end.
    void send_outbox(Outbox& outbox);
    bool remove_pending_command(const std::shared_ptr<Command>& command);
    std::shared_ptr<Command> get_pending_command(const boost::uuids::uuid& request_id);

    static void normalize_topic(std::string& topic) { Command::normalize_topic(topic); }
    static std::string to_upper(const std::string& text) { return Command::to_upper(text); }
    std::string log_prefix() const;
    EventHandler get_event_handler();
    void set_event_handler(const EventHandler& handler);

    // --- settings and data delivery: act at once on the caller's thread, never queued -------
    void set_timeout_sec(unsigned seconds);
    unsigned get_timeout_sec();
    // The two heartbeat setters correct a value outside its rule (interval at least 1 and below
    // the time-out, time-out at least 2 and above the interval) with a warning. Both check and
    // store under settings_mutex, so that two of them racing on different threads cannot leave
    // an interval at or above the time-out.
    void set_heartbeat_interval_sec(unsigned seconds);
    unsigned get_heartbeat_interval_sec();
    void set_heartbeat_timeout_sec(unsigned seconds);
    unsigned get_heartbeat_timeout_sec() const;
    void set_max_snapshot_queue_size(unsigned messages);
    unsigned get_max_snapshot_queue_size();
    void set_snapshot_timeout_sec(unsigned seconds);
    unsigned get_snapshot_timeout_sec();
    // An interval below 1 second is taken as 1, with a warning.
    void enable_latency_tracking(unsigned interval_sec);
    void disable_latency_tracking();
    Error register_callback(const std::string& prefix, QXConsumer::DataCallback callback,
                            void* closure, QXConsumer::DataSource source, uint64_t& notify_socket);
    Error unregister_callback(const std::string& prefix, QXConsumer::DataSource source);
    Error unregister_callback(uint64_t notify_socket);
    // Process-wide: every notification queue of every consumer reads them.
    static void set_notify_queue_message_limit(uint64_t messages);
    static void set_notify_queue_time_limit_ms(int milliseconds);
    int get_high_watermark() const;
    int64_t get_last_message_time() const;

    // --- completion, waiting, time-outs, events ---------------------------------------------
    void complete_command(const std::shared_ptr<Command>& command);
    Error wait_for_command(const std::shared_ptr<Command>& command);
    // Arms an asynchronous command's time-out (none when its time-out is 0 or it is answered).
    void arm_timer(const std::shared_ptr<Command>& command);
    // " of 'T'" for a command with a topic (escaped and cut as outside text), else empty: how
    // its log lines name it beside its request id.
    static std::string topic_of(const Command& command);
    // " [topic 'T', request <id>]" (" [request <id>]" without a topic): what a time-out's log
    // line adds to its text, so that the line names the call however little the text says.
    static std::string named_in_log(const Command& command);
    void on_command_timer(const std::shared_ptr<Command>& command,
                          const boost::system::error_code& error);
    void time_out_command(const std::shared_ptr<Command>& command);
    bool complete_pending_command(const boost::uuids::uuid& request_id, const Command& result);
    void event_loop();

    // --- channel callbacks -----------------------------------------------------------------
    std::shared_ptr<ConsumerChannels> create_channels();
    void on_server_message(const std::shared_ptr<ServerMessage>& message);
    void on_out_of_bound_snapshot_control_message(const std::shared_ptr<ServerMessage>& message);
    void on_snapshot_complete(const std::string& topic, unsigned count, const Error& result,
                              const std::string& one_time_topic);
    // A component's report of its connection (status_mutex taken), and when the session's control
    // connection dropped, CONTROL_CONNECTION_DROPPED with the requests then pending.
    void on_component_status(const boost::uuids::uuid& channel_id, bool connected);
    // The report itself, under status_mutex: true when it is the drop of the session's control
    // connection.
    bool report_component_status(const boost::uuids::uuid& channel_id, bool connected);
    // A component closed for good leaves the channel registry, so that it no longer counts in
    // whether every channel is connected (CONNECTION_CHANGED is posted when that changes), and
    // its last report and status line are forgotten. Call it once the component can report no
    // more.
    void remove_channel(const boost::uuids::uuid& channel_id);
    // Only the data subscribers of ports that a subscription uses count in whether every channel
    // is connected: a subscriber kept for a port the servers have left (they came back on other
    // ports) retries it, and must not hold the session back. Called on the socket thread
    // whenever the subscriptions change; CONNECTION_CHANGED is posted when the answer changes.
    void update_subscribers_in_use();
    // Runs a change to what the connected state is made of, status_mutex held by the caller:
    // whether every channel counts as connected, when the change turned it (and so what the
    // CONNECTION_CHANGED the caller posts says); nothing otherwise.
    std::optional<bool> recount_connected(const std::function<void()>& change);
    std::function<void(bool)> make_status_callback(const boost::uuids::uuid& channel_id);
    void on_otp_renewal_failure(const std::string& reason);
    std::vector<SourcedDataQueue> get_data_queues();

    // The in-house flag of a configuration file; false when it cannot be opened (silently) or
    // parsed (logged).
    static bool read_configuration_file(const std::string& path);

    // --- members, in construction order ----------------------------------------------------
    QXConsumerOptions options;
    CommandHandlers handlers;
    std::shared_ptr<yrd::LockingUuidGenerator> uuid_generator;
    ComponentFactories factories;
    std::mutex settings_mutex;
    // Taken by the channels' status callbacks (on their poll and monitor threads, and while the
    // consumer is made or destroyed) and by the socket thread, for every subscription granted or
    // ended. A synchronous call waits for the socket thread, and so for this lock: each hold is a
    // zarn::LogDeferral stretch, and what is logged under it reaches an application's logging
    // callback once it is let go (a synchronous call made there then goes through).
    std::mutex status_mutex;
    StatusLogLimiter status_log;  // under status_mutex
    // What the last CONNECTION_CHANGED posted said (under status_mutex); none before the first.
    std::optional<bool> posted_all_connected;
    // Settings (under settings_mutex) and the running flag: made before any component, whose
    // callbacks read them from the start.
    std::atomic<bool> running{true};
    unsigned timeout_sec = 30;
    unsigned heartbeat_interval_sec = 5;
    unsigned max_snapshot_queue_size = 100000;
    bool inhouse = false;
    std::shared_ptr<yrd::ISocket> socket;
    std::exception_ptr socket_error;  // why the socket thread could not start
    std::thread socket_thread;
    std::thread heartbeat_thread;
    std::thread event_thread;
    std::mutex heartbeat_mutex;
    std::condition_variable heartbeat_cv;
    SimpleLatch start_latch{1};
    CommandQueue commands{kRequestsInFlight, &QXConsumerImpl::takes_flight_slot,
                          kRequestsKeptForOperations, kRequestsKeptForResubscriptions};
    BlockingQueue<std::shared_ptr<Event>> events;
    std::shared_ptr<yrd::TimerManager> timer_manager;
    std::shared_ptr<LatencyTracker> latency_tracker;
    std::map<std::string, std::string> recovery_topics;
    std::map<std::string, std::string> snapshot_topics;
    // Answers the server still owes for what the engine gave up by itself, by control type and
    // one-time topic: when they come they are expected, logged at debug, and raise nothing.
    // Changed by the socket thread only; started afresh whenever a connection closes, and bounded
    // meanwhile (the most recent kept), since the server may never send some of them.
    ExpectedAnswers expected_answers;
    // Requests of this session whose answer nothing awaits any more, the most recent ones: an
    // answer that comes for one of them is logged at info, not as one that no request explains.
    SettledRequests settled_requests;
    // The subscriptions this session ended, the most recent ones: the end of a snapshot (or its
    // acknowledgement) that comes for one of them was on its way as it ended, and is logged at
    // info, not as one that no subscription of the session explains. Forgotten at each log-in.
    EndedSubscriptions ended_subscriptions;
    std::function<void(const std::shared_ptr<ServerMessage>&)> on_message;
    ConnectionRecoverer recoverer;
    EventHandler event_handler;
    std::shared_ptr<ChannelMapping> channel_mapping;
    std::unique_ptr<ConnectionInfo> connection_info;
    std::shared_ptr<ConsumerChannels> channels;
    // Fixed for the engine's life: read where `channels` may be gone (the timer thread).
    const boost::uuids::uuid control_channel_id;
    const boost::uuids::uuid recovery_channel_id;
    const boost::uuids::uuid snapshot_channel_id;
    // Shared: a dispatching thread holds it for the length of its call, since a data callback
    // may destroy the consumer.
    std::shared_ptr<Collector> collector;
    std::vector<std::shared_ptr<Worker>> workers;
    std::vector<boost::uuids::uuid> worker_ids;
    SubscriptionMap subscriptions;
    std::map<boost::uuids::uuid, std::shared_ptr<Command>> pending;
    std::mutex pending_mutex;
    // The command the socket thread runs (under pending_mutex), so that a shutdown releases its
    // synchronous submitter too.
    std::shared_ptr<Command> in_flight;
    // The current run's outbox (socket thread only); none outside a run.
    Outbox* outbox_ = nullptr;
    std::set<boost::uuids::uuid> pending_connects;
    // The channels the last CONNECTION_CHANGED event with connected false named (socket thread).
    std::set<boost::uuids::uuid> told_not_connected;
    // The field-map fetches under way (under pending_mutex): the request id of each, as text,
    // with the LOGIN that waits for it.
    std::map<std::string, boost::uuids::uuid> field_map_fetches;
    // Asynchronous commands whose time-out is armed, until they complete: their timers' handlers
    // hold them only weakly, so that no wait left in the timer's context keeps a command (and
    // its timer, and so the context) alive.
    std::map<boost::uuids::uuid, std::shared_ptr<Command>> timed_commands;
    std::mutex timed_mutex;
    bool shut_down = false;  // owner's thread only
    // The synchronous calls in the engine (SyncCall), and whether the destruction has begun.
    std::mutex sync_calls_mutex;
    std::condition_variable sync_calls_left;
    unsigned sync_calls = 0;         // under sync_calls_mutex
    bool destruction_begun = false;  // under sync_calls_mutex
    // Goes with the engine: the event thread, whose callbacks may destroy the engine, checks it
    // before it touches the engine again.
    const std::shared_ptr<const int> lifetime = std::make_shared<const int>(0);
    const uint64_t made_in_process = zarn::ProcessCurrentId();

protected:
    // What sets the recovery and the out-of-band snapshot exchanges apart.
    struct GrantKind {
        CommandType command_type;
        const char* decryption_subject;  // "Error n decrypting one time topic for " + this + topic
        const char* permission_failure;  // + topic + " - " + error
        const char* response_failure;    // + topic + ": " + error
        const char* subscribed_suffix;   // "Subscribed to " + topic + this
        std::map<std::string, std::string> QXConsumerImpl::*granted;
    };
    static const GrantKind kRecoveryGrant;
    static const GrantKind kSnapshotGrant;
    // The channel that receives the data of such grants.
    std::shared_ptr<ZmqComponent> grant_channel(const GrantKind& kind);
    // Gives a grant back: forgotten, and its channel unsubscribed from the one-time topic (it
    // stops counting the topic's records, and no later connection subscribes to it again).
    void end_grant(const GrantKind& kind, const std::string& one_time_topic);
    // Every grant, when the connection closes: their ends will not come.
    void end_all_grants();

    // The server message a SERVER_MESSAGE command carries, its completion left to the socket
    // thread; empty (the command failed and is dropped) when the argument is missing or wrong.
    std::shared_ptr<ServerMessage> take_server_message(Command& command);
    // The answers, by source and type; each returns false when the message is not of the class
    // its type names (it is then treated as an unknown type).
    void handle_control_response(Command& command, const std::shared_ptr<ServerMessage>& message);
    void handle_streaming_message(Command& command, const std::shared_ptr<ServerMessage>& message);
    void handle_recovery_message(Command& command, const std::shared_ptr<ServerMessage>& message);
    bool on_login_response(Command& command, const std::shared_ptr<LoginResponse>& response);
    bool on_logout_response(Command& command, const std::shared_ptr<LogoutResponse>& response);
    bool on_subscribe_permission(Command& command,
                                 const std::shared_ptr<SubscribePermissionResponse>& response);
    bool on_subscribe_response(Command& command,
                               const std::shared_ptr<SubscribeResponse>& response);
    bool on_unsubscribe_response(Command& command,
                                 const std::shared_ptr<UnsubscribeResponse>& response);
    bool on_request_response(Command& command, const std::shared_ptr<RequestResponse>& response);
    bool on_force_disconnect(Command& command, const std::shared_ptr<ForceDisconnect>& message);
    template <typename Permission>
    bool on_topic_permission(Command& command, const std::shared_ptr<Permission>& response,
                             const GrantKind& kind);
    template <typename Response>
    bool on_topic_response(Command& command, const std::shared_ptr<Response>& response,
                           const GrantKind& kind);
    bool on_configuration_response(Command& command,
                                   const std::shared_ptr<ConfigurationResponse>& response);
    bool on_heartbeat(const std::shared_ptr<Heartbeat>& heartbeat);
    void on_snapshot_end(Command& command, const SnapshotComplete& message);
    void on_snapshot_error(Command& command, const SnapshotError& message);
    // Ends a subscription's snapshot with the server's error: the held-back data flows, and the
    // command becomes its SNAPSHOT_COMPLETE event with code 7.
    void fail_snapshot(Command& command, Subscription& subscription, const std::string& reason);

    // The pending command of the given type (any, when negative) that an answer belongs to;
    // when there is none, the message is marked as needing no completion and the answer is
    // logged: at info when it answers a request of this session that nothing awaits any more
    // (settled_requests), else as an error, since no request of the session explains it.
    std::shared_ptr<Command> match_answer(Command& message, int control_type,
                                          const boost::uuids::uuid& request_id, int command_type);
    // Completes the pending command with the message's outcome.
    void complete_answer(const std::shared_ptr<Command>& pending, const Command& message);
    // An answer nobody waits for becomes an event of the given type.
    void report_unsolicited(Command& command, CommandType type, Error::ErrorCode code,
                            const std::string& kind, const std::string& topic,
                            const std::shared_ptr<Subscription>& subscription);
    // Code 7 when the one-time topic does not decrypt, or decrypts to nothing.
    Error decrypt_one_time_topic(const std::vector<uint8_t>& encrypted,
                                 const std::vector<uint8_t>& iv, const std::string& what,
                                 std::string& one_time_topic);
    // Gives a granted subscription back: the subscriber stops receiving its one-time topic, and
    // the map and the workers forget it; the server's answer to that is expected.
    void drop_subscription(const Subscription& subscription);
    // The server ended a subscription of the session's (an UNSUBSCRIBE_RESPONSE that no
    // unsubscribe asked for): an event tells what holds, so it is the session's no more, and is
    // given back. A SUBSCRIBE still waiting for its confirmation fails (code 13,
    // kEndedBeforeConfirmed), which its own event tells; a subscription the running connection
    // recovery remembers is subscribed again by it; otherwise recovery forgets the topic. False
    // when the message is to become the UNSUBSCRIBE event of code 16 that tells the application.
    bool ended_by_server(Command& message, const std::shared_ptr<Subscription>& subscription);
    // Every subscription, as the session closes; the server's answers to that are expected, and
    // a SUBSCRIBE's confirmation that the close cuts off.
    void drop_all_subscriptions();
    // The submitter of a SUBSCRIBE that the server is answering still waits: true, and the
    // command is finished and its submitter's answer is the caller's to give; false when the
    // submitter timed out meanwhile (the time-out and this are decided under the command's lock).
    static bool take_outcome(Command& command);
    // A SUBSCRIBE whose submitter timed out ends: what the server granted for it is given back.
    void give_back(const std::shared_ptr<Command>& subscribe);
    // Under the command's lock, as its time-out is decided: a SUBSCRIBE under way is abandoned,
    // its subscription (if granted) counting as subscribed no more; an UNSUBSCRIBE, under way or
    // still queued, withdraws its topic, which counts as subscribed no more. True when the socket
    // thread must then be told (tell_timed_out), which the caller does before the submitter
    // hears of the time-out.
    bool abandon_on_time_out(Command& command, bool under_way);
    // What abandon_on_time_out leaves to the socket thread: SUBSCRIBE_TIMED_OUT; for an
    // UNSUBSCRIBE, connection recovery forgets the topic at once (no recovery that starts before
    // the socket thread gets there restores it), then UNSUBSCRIBE_TIMED_OUT.
    void tell_timed_out(const Command& command);
    // The command still owed the server's answer on the topic's subscription (its SUBSCRIBE or an
    // earlier UNSUBSCRIBE) is superseded by an unsubscribe: it completes with code 7.
    void end_superseded(const boost::uuids::uuid& superseded, const std::string& topic);
    // UNSUBSCRIBE of a topic the session does not hold: succeeds (completed at once) when the
    // running connection recovery was to restore it, which it then does not; else code 8 "...
    // topic is not subscribed".
    void withdraw_resubscription(Command& command, const std::string& topic);
    // Every worker releases what it held back for the one-time topic (one-way).
    void release_snapshot(const std::string& one_time_topic);
    // The connection id as log lines and error texts show it: its first characters only.
    std::string connection_id_text() const;

    void start();
    // Until no synchronous call is in the engine any more (SyncCall).
    void wait_for_sync_calls();
    void stop_threads();
    void stop_components();
    // Completes every command still queued, pending, timed or in flight with code 7, reading
    // and writing nothing that a handler still running may touch: its synchronous submitter is
    // released at once; an asynchronous one gets no event, as none is delivered any more.
    void fail_outstanding_commands();
    // What a released synchronous submitter receives.
    static Error waited_outcome(Command& command);
    // Take a command out of the pending map, and out of the map of armed time-outs.
    void forget_pending(const Command& command);
    void forget_timed(const Command& command);
    // The command's own outcome is final: its pending entry goes and recovery learns the outcome;
    // late: its caller had timed out, and the outcome is logged.
    void finish_command(const std::shared_ptr<Command>& command, const Error& outcome, bool late);
    // The submitter's answer: its latch, or its event (types 0 to 13), whose values are those of
    // the command's request (request_details) and those its outcome added (outcome, the
    // command's details; none for a time-out, which may come while a handler writes them). The
    // one place where an event gets its values, so that every path that ends a command names its
    // request.
    void answer_submitter(const std::shared_ptr<Command>& command, const Error& error,
                          const std::map<std::string, std::string>& outcome);
    // Test-and-set of the command's completed flag (cancelling its timer): false when the
    // submitter was answered already. Expects the command's mutex held.
    static bool settle(Command& command);
    // The submitter stops waiting (the command's mutex held): a command still queued is never
    // carried out; one under way goes on.
    static void time_out(Command& command);
    // What a caller whose command timed out receives: "Timed out in " and its type; for a LOGIN
    // that waits for its field-map fetch, followed by ": logged in, but the field-map fetch did
    // not answer"; for an AUTHENTICATE under way that waits for a service, followed by ": no
    // answer from " and that service (ConnectionInfo::awaited_service), or, once the status line
    // of the OTP service's answer judged the code, ": no whole answer from ", that service, "; "
    // and what the status judged; for a synchronous
    // CONNECT, followed by ": still not connected: " and the channels that still are not, each
    // with its address and why (ConnectionInfo::unconnected_channels), separated by "; " (an
    // asynchronous CONNECT completes once its requests are sent, so only one still queued times
    // out: it has connected nothing to name).
    // For a command under way whose answer comes from the broadcast server: when the control
    // channel is connected, the server answers only once the request came through another
    // component (answered_through) and that one is not connected, followed by ": not
    // connected: ", that component with its address and why, and " (the server answers once the
    // request has come through it)"; otherwise by ": no answer from " and the control channel
    // with its address (and why, when it is not connected). One still queued sent nothing and
    // names nothing.
    Error timeout_error(const Command& command, bool under_way);
    // The component through which the server must receive the command's request before it
    // answers: the data subscriber of a SUBSCRIBE or UNSUBSCRIBE the server granted a port (the
    // server confirms once the subscription or unsubscription reaches that port), the recovery
    // channel of a RECOVER, the out-of-band snapshot channel of a REQUEST_SNAPSHOT (the server
    // answers once the granted topic is subscribed there); none otherwise. Any thread.
    std::optional<boost::uuids::uuid> answered_through(const Command& command);
    // Every channel component: the control, recovery and snapshot channels, then the data
    // subscribers.
    std::vector<boost::uuids::uuid> channel_ids();
    // Of channel_ids(), those in use that are not connected, in that order, each as
    // ConnectionInfo::unconnected_channels names it (no name is looked up).
    std::vector<std::pair<boost::uuids::uuid, std::string>> channels_not_connected();
    // Writes CONNECTED "0" and NOTCONNECTED (the channels down, separated by "; ", when there
    // are any) into the command, and remembers which channels it names.
    void tell_not_connected(Command& command,
                            const std::vector<std::pair<boost::uuids::uuid, std::string>>& down);
    // The types whose outcome is the broadcast server's answer on the control channel: LOGIN,
    // SUBSCRIBE, UNSUBSCRIBE, REQUEST_FILE, RECOVER and REQUEST_SNAPSHOT.
    static bool awaits_server_answer(int type);
    // Such a request, once sent, takes a flight slot of the command queue.
    static bool takes_flight_slot(const Command& command);
    static int clamp_timeout(unsigned seconds);
};

}  // namespace Quessel
}  // namespace Norvane
