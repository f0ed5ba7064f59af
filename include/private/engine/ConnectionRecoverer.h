#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/any.hpp>
#include <boost/uuid/uuid.hpp>

#include "Error.h"
#include "Event.h"
#include "QXConsumer.h"
#include "zarn/zarn_LogSeverity.h"

namespace Norvane {
namespace Quessel {

struct Command;
struct QXConsumerImpl;

// Re-establishes a lost live session without the application's help. It remembers the arguments
// of the last successful AUTHENTICATE and LOGIN and, per topic, the modes of the last successful
// SUBSCRIBE of the session; when the engine reports a lost connection it replays AUTHENTICATE,
// CONNECT, LOGIN and one SUBSCRIBE per remembered topic with asynchronous commands of its own,
// retrying a failed step after 1, 2, 4, 8, 16 and then 30 seconds, and ends each attempt with one
// CONNECTION_RECOVERY event (its "LastHeartbeat" value the time of the server's last message)
// that tells what holds as it comes.
//
// A further loss once the attempt has logged in again cuts its resubscriptions short: the attempt
// starts a new pass from the first missing step, which restores every remembered topic again
// (the restored ones were lost with the connection too), and the resubscriptions the loss cut
// are carried on, never reported failed. One attempt makes one event however many losses it
// meets. A resubscription that fails otherwise (refused, timed out) is reported to the
// application as its own SUBSCRIBE event, and its topic is not the session's any more: it is
// forgotten, so that no later pass or recovery restores it unasked, and the application may
// subscribe it again at once. The event lists the first few failures and counts them all. Each
// resubscription's time-out counts from its sending, not from the start of the recovery. A
// subscription the server ends while the attempt runs (its own or the application's) is
// subscribed again, once per pass, before the attempt ends (restore_ended); ended again, it is a
// failure.
//
// How long a recovery lasts. Up to its log-in, as long as the server stays away: a step that fails
// (or gets no answer within its time-out) is retried after 1, 2, 4, 8, 16 and then every 30
// seconds, without end (the application's disconnect ends it). From its log-in on, the
// resubscriptions go at the server's pace (a quarter of it at least while the application keeps
// operations of its own waiting: the command queue keeps the resubscriptions that share of the
// flight slots and of the requests sent), and the attempt ends at most about two time-outs after
// the server last answered one of them (after the log-in, when it answered none): once a whole
// time-out has passed in which the server answered none of the pass's resubscriptions in flight
// (the oldest of those sent since its last answer timed out), those still waiting are not sent.
// Each of them ends at once as its own failed SUBSCRIBE (code 7, "Not sent: ..."), forgotten as
// every failed topic is, and those in flight end by their own answers or time-outs. A server that
// grants every subscription and confirms none so ends the recovery about one time-out after the
// log-in whatever the number of topics, while one that answers some resubscription within every
// time-out is never cut short, however slow. The application's own operations are left alone.
//
// The remembered topics are those of one session: the application's DISCONNECT, and an attempt
// that gives up, end that session, and its topics are forgotten. A later session's recovery
// restores only what that session subscribed: an earlier topic would come back unasked, or
// overlap one of the later session's.
//
// An attempt also ends, with that one event, when:
// - the application disconnects or the engine shuts down (code 7, kCancelled): no step runs
//   after that, and the retry wait ends at once;
// - the one-time-password service refused the credentials twice in the attempt (code 13,
//   kOtpRefused): no attempt runs again until the application authenticates successfully.
//
// Threads: one mutex guards the remembered arguments and the state of the attempt; it is never
// held while calling into the engine, whose completion routine calls on_command_complete. A
// second one, the step gate, only orders a step's submission against cancel() and stop(); the
// engine never takes it. The step callbacks run on the engine's event thread; the retry wait, the
// submission of the resubscriptions and the end of those not sent run on one long-lived retry
// thread, started by the first retry or resubscription and ended by stop(), so that no thread
// ever joins itself. The engine's timer thread tells of a resubscription's time-out holding the
// command's own mutex, under which this takes its mutex and then the command queue's.
class ConnectionRecoverer {
public:
    using Arguments = std::vector<boost::any>;
    // How long the wait before a retry of delay_sec seconds really lasts; tests shorten it (and
    // see every delay) through set_wait_length.
    using WaitLength = std::function<std::chrono::milliseconds(int delay_sec)>;

    // The texts of the CONNECTION_RECOVERY event: success; code 7, followed by each failed
    // resubscription; code 7, the application or the engine stopped the attempt; code 13, the
    // OTP service refused the credentials.
    static const std::string& kRecovered;
    static const std::string& kPartialRecovery;
    static const std::string& kCancelled;
    static const std::string& kOtpRefused;
    static constexpr int kMaxDelaySec = 30;
    // How many failed resubscriptions the CONNECTION_RECOVERY text names; it counts them all.
    static constexpr size_t kListedFailures = 5;
    // A step command's time-out when the engine's is 0 (none): a lost answer must not stall the
    // attempt for ever.
    static constexpr int kDefaultStepTimeoutSec = 30;

    // Remembers LOGIN's request-files flag as true and nothing else; no thread runs.
    ConnectionRecoverer();
    // stop(), then the members go.
    ~ConnectionRecoverer();

    ConnectionRecoverer(const ConnectionRecoverer&) = delete;
    ConnectionRecoverer& operator=(const ConnectionRecoverer&) = delete;

    // Told of every completed command, with the outcome its submitter receives, before the
    // submitter is released: remembers successful AUTHENTICATE, LOGIN and SUBSCRIBE arguments,
    // forgets a successfully unsubscribed topic. Takes the recoverer's mutex only.
    void on_command_complete(const std::shared_ptr<Command>& command, const Error& outcome);
    // Starts an attempt for the connection, or marks the connection disrupted when one runs:
    // one that has logged in again then starts a new pass (see above). Called after the engine
    // closed the connection.
    void recover(QXConsumerImpl* consumer, const boost::uuids::uuid& connection_id);
    // The application's DISCONNECT ended the session, on the socket thread after every command
    // queued ahead of it (so after every subscription those could still make): the remembered
    // topics go. Takes the mutex only.
    void forget_session();
    // The application unsubscribes from a topic that the session does not hold: true when the
    // running attempt was to restore it, which it now does not (it is forgotten). The attempt's
    // SUBSCRIBE commands of the topic still unanswered are withdrawn, and the ids of those are
    // returned, so that the engine can end one it has already sent. Takes the mutex only.
    bool withdraw(const std::string& topic, std::vector<boost::uuids::uuid>& unanswered);
    // The application's UNSUBSCRIBE of the topic timed out, which leaves the topic not the
    // session's: it is forgotten, whether an attempt runs or not, and a running attempt's
    // resubscriptions of it are withdrawn as by withdraw (their ids returned). True when the
    // topic was remembered. Takes the mutex only.
    bool forget(const std::string& topic, std::vector<boost::uuids::uuid>& unanswered);
    // The server ended the session's subscription to the topic (socket thread; takes the step
    // gate). When the running attempt remembers the topic, it subscribes it again (once per pass:
    // the attempt does not end until that is answered) and this returns true. Otherwise the topic
    // is forgotten, as the application is told that the subscription ended: none runs, or the
    // server ended it again in this pass, which the attempt then lists among its failures.
    bool restore_ended(const std::string& topic);
    // The application's UNSUBSCRIBE superseded this SUBSCRIBE of the running attempt's: its end
    // is then no failure of the attempt.
    void withdraw_subscribe(const boost::uuids::uuid& request_id);
    // The socket thread takes this resubscription to send it: its time-out starts now.
    void sending(const Command& command);
    // This resubscription's time-out has passed (on the timer thread, before its flight slot is
    // released). When the server answered none of the pass's resubscriptions since it was sent,
    // the pass sends no more: those still queued are taken out of the queue and ended as not
    // sent, and so is every one the pass would still submit. Takes the mutex and then the command
    // queue's; the caller may hold the command's own mutex.
    void resubscription_timing_out(const Command& command);
    // Whether the command is a resubscription not to be sent: the application withdrew it, or
    // the pass or attempt that submitted it is over (a further loss, a disconnect). Its answer
    // is then no failure of the attempt's, and nothing of it is remembered.
    bool skips(const Command& command) const;
    // A topic that the running attempt is still to restore (not yet resubscribed, or its
    // resubscription unanswered) and that overlaps this one; empty when none. The application's
    // own subscription to it meanwhile would race the attempt's for the server's grant.
    std::string restoring(const std::string& topic) const;
    // A log-in succeeded: whether the connection was reported lost since the last one; now
    // false. A running attempt is past its log-in from here on: a loss starts a new pass.
    bool clear_disrupted();
    // The application asked to disconnect: a running attempt ends with the kCancelled event and
    // no further step is submitted once this returns. True when an attempt was running. Until
    // the DISCONNECT command is handled, a loss reported meanwhile starts no attempt either: it
    // ends with the kCancelled event at once, as the call stopped the recovery it would start.
    // One such event for all the call stopped: none for a loss reported after the attempt it
    // ended, nor for a further report of a loss.
    bool cancel();
    // The socket thread handles the application's DISCONNECT: true when a loss was reported
    // since the call, whose recovery the call stopped (the loss closed the session that the
    // command was to close).
    bool disconnect_handled();
    // The engine shuts down: like cancel, and every later call does nothing; the retry thread is
    // ended and joined. Safe to call more than once, never from the retry thread.
    void stop();

    // A failure of the command is followed by another attempt: it is a step of the recovery's
    // own (AUTHENTICATE, CONNECT or LOGIN), which is retried. A resubscription that fails is
    // not: it is reported to the application.
    bool retries(const Command& command) const;

    void set_wait_length(WaitLength length);
    // An attempt runs (stepping, waiting to retry or resubscribing).
    bool busy() const { return busy_.load(); }

    // The key of a topic in the remembered subscriptions: the engine's normal form.
    static std::string get_topic(const Arguments& args);

private:
    // What a remembered subscription is sent with again besides its topic, the key it is
    // remembered under (a whole market's SUBSCRIBE arguments are not kept as they came).
    struct Modes {
        QXConsumer::SnapshotMode snapshot = QXConsumer::NO_SNAPSHOT;
        QXConsumer::DataMode data = QXConsumer::REAL_TIME;
    };
    // The arguments of a resubscription of the topic.
    static Arguments subscribe_arguments(std::string_view topic, const Modes& modes);
    // Topics in byte order, of either string type.
    struct TopicOrder {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const { return a < b; }
    };
    // Forgets a remembered topic (mutex_ held); false when it was not remembered.
    bool forget_remembered(const std::string& topic);
    // Forgets every remembered topic, and gives their memory back (mutex_ held).
    void forget_all();

    using StepCallback = void (*)(const Event& event, void* closure);

    // Steps of the attempt `attempt`; each skips itself when the engine already holds its state.
    void authenticate_if_needed(uint64_t attempt);
    void authenticate(uint64_t attempt);
    void connect(uint64_t attempt);
    void log_in(uint64_t attempt);
    // Hands the resubscriptions to the retry thread, which submits them (submit_resubscriptions).
    void resubscribe(uint64_t attempt);
    void submit_resubscriptions(uint64_t attempt);
    void finish(uint64_t attempt);
    // A further loss after the attempt logged in (the step gate held): the pass ends, its
    // resubscriptions still queued are dropped and those in flight no longer count, and a new
    // pass starts from the first missing step.
    void restart_pass(const boost::uuids::uuid& connection_id);
    void retry(uint64_t attempt, const Event& failed);
    // A pass of the attempt begins, for the connection: its state afresh, every remembered topic
    // to be restored; returns its number (mutex_ held).
    uint64_t begin_pass(const boost::uuids::uuid& connection_id);
    // A pass begins: every remembered topic is to be restored (mutex_ held).
    void restore_all();
    // The running attempt leaves the topic out: not to be restored, and its resubscription
    // already submitted withdrawn, its id added to unanswered (mutex_ held, an attempt active).
    void leave_out(const std::string& topic, std::vector<boost::uuids::uuid>& unanswered);
    // Starts the retry thread unless it runs (mutex_ held); why it could not, or empty.
    std::string start_thread();
    // The retry thread could not start (why: refused): the attempt ends with that failure.
    void end_without_thread(const std::string& refused);
    void retry_thread();

    static void on_authenticated(const Event& event, void* closure);
    static void on_connected(const Event& event, void* closure);
    static void on_logged_in(const Event& event, void* closure);
    static void on_subscribed(const Event& event, void* closure);
    // The attempt whose awaited step this event answers; 0 when it answers none (a stale event
    // of an attempt that ended).
    uint64_t take_step_answer(const Event& event, int type);
    // A step's answer: the next step on success, else the retry.
    void step_answered(const Event& event, int type, void (ConnectionRecoverer::*next)(uint64_t));
    // Queues an asynchronous step command with its time-out and callback, as the awaited step
    // of the attempt (or one of its subscriptions); false when the attempt ended meanwhile. A
    // resubscription's time-out counts from its sending.
    bool submit_step(uint64_t attempt, int type, const Arguments& args, StepCallback callback);
    // Ends resubscriptions that were never sent (taken out of the queue, or never queued) with
    // the outcome given, each as its own SUBSCRIBE event (the mutex not held).
    void end_unsent(QXConsumerImpl* consumer, const std::vector<std::shared_ptr<Command>>& commands,
                    const Error& outcome);
    // A resubscription's outcome came: when the server gave it (not a time-out, a loss or a
    // withdrawal), it is the pass's latest answer (mutex held).
    void note_answer(const Command& command, const Error& outcome);
    // Ends the running attempt with one CONNECTION_RECOVERY event (under the step gate); false
    // when no attempt was running.
    bool end_attempt(const Error& outcome, bool halt, bool stopping);
    // Completes a CONNECTION_RECOVERY command with the outcome (the mutex not held), its text
    // logged at the severity given.
    static void report(QXConsumerImpl* consumer, const Error& outcome, zarn::LogSeverity severity);
    // The attempt is still the running one (mutex held).
    bool current(uint64_t attempt) const;

    // Held across a step's check and its submission, and by cancel() and stop(), so that no
    // step is queued after the application's DISCONNECT. Never taken by on_command_complete or
    // under mutex_. The application's disconnect waits for it: every hold is a log deferral
    // stretch, so what is logged under it reaches an application's logging callback once it is
    // let go.
    std::recursive_mutex step_gate_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;

    // --- under mutex_ ---
    Arguments login_args_;
    Arguments authenticate_args_;
    // The remembered subscriptions and their topics take their memory from a pool of their own,
    // in blocks: a whole market's entries lie together, not each among the freed records of the
    // requests that made them (which the heap could then not give back).
    std::pmr::unsynchronized_pool_resource remembered_memory_;
    std::pmr::map<std::pmr::string, Modes, TopicOrder> subscriptions_{&remembered_memory_};
    QXConsumerImpl* consumer_ = nullptr;
    boost::uuids::uuid connection_id_{};
    int delay_sec_ = 1;
    uint64_t expected_subscribes_ = 0;
    uint64_t answered_subscribes_ = 0;
    // The first kListedFailures failed resubscriptions of the attempt, and how many failed.
    std::vector<Event> failed_events_;
    size_t failed_count_ = 0;
    // Counts a failure of the attempt's (mutex_ held).
    void count_failure(const Event& failed);
    // The running pass's number; bumped when a pass or an attempt ends, so that every answer and
    // wake-up of an earlier one finds it over.
    uint64_t attempt_ = 0;
    bool active_ = false;       // an attempt runs (attempt_ is its pass)
    bool past_log_in_ = false;  // the running pass has logged in
    int awaiting_type_ = -1;    // the step whose answer is awaited
    std::string awaiting_id_;   // its request id (empty: CONNECT, queued by the engine)
    // The pass's unanswered resubscriptions by request id, and the request id of each topic's.
    struct Resubscription {
        std::string topic;
        bool withdrawn = false;  // by the application: not sent, and no failure
        std::chrono::steady_clock::time_point sent{};  // when the socket thread took it; 0: not
    };
    std::map<std::string, Resubscription> resubscriptions_;
    std::map<std::string, std::string> resubscription_of_;
    // The topics the pass is to restore and has not answered: the remembered ones as it began,
    // but those the application withdrew (one it subscribes again meanwhile is its own).
    std::set<std::string, TopicOrder> to_restore_;
    // When the server last answered one of the pass's resubscriptions (its start when none), and
    // how many of them were sent since.
    std::chrono::steady_clock::time_point last_answer_{};
    size_t sent_since_answer_ = 0;
    // The server answered none for a whole time-out: the pass sends no more, and ends every
    // resubscription still to send with this outcome.
    bool quiet_ = false;
    Error quiet_outcome_;
    // Resubscriptions taken out of the queue by that, with their outcome, for the retry thread
    // to end.
    struct Unsent {
        std::vector<std::shared_ptr<Command>> commands;
        Error outcome;
    };
    std::vector<Unsent> unsent_;
    // The pass has listed the resubscriptions it submits (a topic to restore again is submitted
    // on its own from then on), and the topics it restores again because the server ended them.
    bool listed_ = false;
    std::set<std::string> restored_again_;
    uint64_t otp_refusals_before_ = 0;  // the authenticator's count when AUTHENTICATE was sent
    int otp_refusals_ = 0;              // refused AUTHENTICATE steps of this attempt
    bool halted_ = false;          // refused twice: no attempt until the application authenticates
    bool disconnect_due_ = false;  // the application's DISCONNECT is not handled yet
    bool loss_stopped_ = false;    // a loss reported since then found it due
    bool stop_told_ = false;       // since then, the kCancelled event of what it stopped came
    bool stopping_ = false;
    bool retry_due_ = false;
    uint64_t resubscribe_due_ = 0;  // the pass whose resubscriptions the thread is to submit
    std::chrono::steady_clock::time_point retry_at_;
    WaitLength wait_length_;
    std::thread thread_;

    std::atomic<bool> busy_{false};
    std::atomic<bool> disrupted_{false};
};

}  // namespace Quessel
}  // namespace Norvane
