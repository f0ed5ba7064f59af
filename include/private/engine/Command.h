#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/any.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/uuid/uuid.hpp>

#include "Error.h"
#include "Event.h"
#include "engine/CommandQueue.h"
#include "engine/SimpleLatch.h"
#include "yrd/TimerManager.h"

namespace Norvane {
namespace Quessel {

// Every operation the engine runs. 0 to 13 are the event types of the same number; 14 to 22
// exist only inside the engine.
enum CommandType : std::int32_t {
    STOP = Event::STOP,
    AUTHENTICATE = Event::AUTHENTICATE,
    CONNECTION_CHANGED = Event::CONNECTION_CHANGED,
    CONNECTION_RECOVERY = Event::CONNECTION_RECOVERY,
    CONNECT = Event::CONNECT,
    DISCONNECT = Event::DISCONNECT,
    LOGIN = Event::LOGIN,
    SUBSCRIBE = Event::SUBSCRIBE,
    UNSUBSCRIBE = Event::UNSUBSCRIBE,
    REQUEST_FILE = Event::REQUEST_FILE,
    SNAPSHOT_COMPLETE = Event::SNAPSHOT_COMPLETE,
    RECOVER = Event::RECOVER,
    RECOVERY_COMPLETE = Event::RECOVERY_COMPLETE,
    REQUEST_SNAPSHOT = Event::REQUEST_SNAPSHOT,
    SERVER_MESSAGE = 14,
    HEARTBEAT = 15,
    SNAPSHOT_COMPLETE_ACK = 16,
    OUT_OF_BAND_SNAPSHOT_CONTROL_MESSAGE = 17,
    // A recovered session's subscriptions are in place: the subscribers of ports it no longer
    // uses go.
    CLOSE_UNUSED_SUBSCRIBERS = 18,
    // The control channel's connection dropped: the requests that were waiting for the server's
    // answer (their request ids, the argument) may have been lost with it.
    CONTROL_CONNECTION_DROPPED = 19,
    // A SUBSCRIBE's submitter timed out while the server had it (its request id, the argument):
    // whatever the server granted for it is given back.
    SUBSCRIBE_TIMED_OUT = 20,
    // A channel in use lost its connection while the channels were not all connected already:
    // the CONNECTION_CHANGED told before may not name it.
    CHANNEL_LOST = 21,
    // An UNSUBSCRIBE's submitter timed out, the command under way or still queued (its request
    // id, its topic and the connection recovery's resubscriptions of the topic still unanswered,
    // the arguments): the unsubscription is carried out now, whatever the server owes for it.
    UNSUBSCRIBE_TIMED_OUT = 22
};

// One queued operation: its arguments in, its result (an Error and detail values) out, and how
// its submitter waits for it (a latch, or an event for an asynchronous one). Always made with
// std::make_shared (or new) and held by shared pointers.
//
// Its submitter is answered exactly once, by its outcome or its time-out, whichever comes first:
// each test-and-sets `completed` under `mutex`, and the timer is armed and cancelled under the
// same lock. A time-out answers the submitter only: a command the socket thread has taken still
// reaches its own outcome (`finished`), which then takes effect without being reported again;
// one it has not taken yet is never carried out (an UNSUBSCRIBE is, by UNSUBSCRIBE_TIMED_OUT).
struct Command : std::enable_shared_from_this<Command> {
    // The answer to a synchronous call made on a callback thread (is_callback_thread).
    static const std::string& kCallbackThreadRefusal;
    // That answer (INVALID, kCallbackThreadRefusal) when a call of this form is refused on the
    // calling thread, else NoError: for an operation that must refuse before it changes anything.
    static Error refusal_on_this_thread(bool async);
    // What AUTHENTICATE's "Key" detail (and so the event's KEY value) and the trace lines show in
    // place of the one-time-password key and counter.
    static const std::string& kMaskedSecret;

    // No latch, no timer; every other field zero.
    Command();

    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    // Fills the command for submission: type, a copy of args (nothing is copied when the
    // command's own vector is passed), a latch of count 1 for a synchronous command (its caller
    // waits on it), a timer from the timer manager for an asynchronous one with a time-out (its
    // time-out is armed on it; one timed from its sending gets it as it is sent), a new request
    // id, the time-out and the handler. A synchronous
    // command from a callback thread is refused (INVALID, kCallbackThreadRefusal) and left without
    // expects_response; otherwise expects_response is the type's (false for an asynchronous
    // CONNECT) and NoError returned.
    Error init(CommandType type, const std::vector<boost::any>& args, bool async,
               const std::shared_ptr<yrd::TimerManager>& timer_manager, int timeout_sec,
               const EventHandler& handler);

    // True for the types a later server answer completes: 4, 6, 7, 8, 9, 11 and 13.
    static bool type_expects_response(int type);
    // The type's name, or its number in decimal.
    static std::string type_to_string(int type);
    // The upper case of the global locale's character classification.
    static std::string to_upper(const std::string& text);
    // A subscription topic's one form: upper case, ending in "|" ("" becomes "|").
    static void normalize_topic(std::string& topic);
    // The values a command of the type reports from its arguments alone (upper-case keys):
    // SUBSCRIBE its normalised topic and modes, UNSUBSCRIBE its topic, REQUEST_FILE its file
    // name, RECOVER its topic, range and data mode, REQUEST_SNAPSHOT its topic and data mode,
    // LOGIN its request-files flag, AUTHENTICATE its eight values with the key masked; none for
    // other types or when an argument is missing or of another type.
    static std::map<std::string, std::string> argument_details(int type,
                                                               const std::vector<boost::any>& args);

    // The detail stored under the upper case of key, inserted empty when absent.
    std::string& detail(const std::string& key);
    // The values of its request: argument_details of the type and arguments init was given (a
    // handler may re-type the command since). Every event of the command carries them, whatever
    // ended it (its answer, a refusal, its time-out, a disconnect that ended it in the queue): the
    // event's values are these and its `details` (QXConsumerImpl::answer_submitter). Readable
    // from any thread while the socket thread writes `details`: both never change once init has
    // filled them. Made when asked, not kept: tens of thousands of commands may wait in the queue
    // at once.
    std::map<std::string, std::string> request_details() const;
    // The value of request_details() under the upper case of key; empty when it has none.
    std::string request_detail(const std::string& key) const;

    boost::uuids::uuid request_id{};
    bool async = false;
    CommandType type = STOP;
    Error error;
    // Never changed once init has filled it.
    std::vector<boost::any> args;
    // None for an asynchronous command, which nobody waits for.
    std::shared_ptr<SimpleLatch> latch;
    EventHandler handler;
    // None unless asynchronous with a time-out; made under `mutex` as it is armed when the
    // command is timed from its sending.
    std::shared_ptr<boost::asio::steady_timer> timer;
    // What its outcome adds to the values of its request (the file's contents, say); a
    // re-typed notification's values.
    std::map<std::string, std::string> details;
    bool expects_response = false;
    int timeout_sec = 0;
    // An asynchronous command whose time-out counts from when the socket thread takes it to
    // carry it out, not from its submission: a connection recovery's resubscription, which
    // nobody waits for, and which may wait its turn behind tens of thousands of others and the
    // application's operations. Set before init (which then makes no timer: tens of thousands
    // may wait in the queue), never changed.
    bool timed_from_sending = false;
    // The command queue's lane it was queued in (set by the queue): its flight slot counts in
    // that lane's share.
    CommandQueue::Lane queued_in = CommandQueue::OPERATIONS;
    // When init filled it: its submitter's time-out runs from about then.
    std::chrono::steady_clock::time_point submitted{};
    // A recovery or out-of-band snapshot request: the one-time topic its permission granted
    // (socket thread only), dropped again when its response refuses.
    std::string granted_one_time_topic;

    // The type init was given, never changed (see request_details).
    CommandType requested_type = STOP;

    // Guards the four flags and the flight slot below, and the arming and cancelling of `timer`.
    std::mutex mutex;
    // The submitter has its answer: the latch was counted down, the event queued, or its
    // time-out passed.
    bool completed = false;
    // Answered by the engine's shutdown, which may come while a handler still writes `error`:
    // the submitter then receives code 7 "Consumer is shutting down" instead.
    bool shut_down = false;
    // The socket thread has begun to carry it out.
    bool taken = false;
    // Its own outcome is settled: its pending entry is gone and connection recovery has been
    // told (or it timed out before it was taken, and nothing was done; or the engine shut down).
    bool finished = false;
    // A request sent to the broadcast server holds a flight slot of the command queue until its
    // submitter is answered.
    std::unique_ptr<CommandQueue::FlightSlot> flight_slot;
};

// One random version-4 id from the process-wide request-id generator.
boost::uuids::uuid new_request_id();

// The pending-command look-ups' answer when nothing is found, and the argument list of the
// commands without arguments.
const std::shared_ptr<Command>& empty_command();
const std::vector<boost::any>& empty_arguments();

}  // namespace Quessel
}  // namespace Norvane
