// Everything the broadcast server says back, handled on the socket thread: each answer is
// matched to the command waiting for it, completes it with the server's outcome and moves the
// session and the subscriptions on; answers nobody waits for become events of their own.
#include <optional>
#include <string>

#include <boost/uuid/uuid_io.hpp>

#include "channels/ControlChannel.h"
#include "channels/OutOfBandSnapshotChannel.h"
#include "channels/RecoveryChannel.h"
#include "datapath/Subscriber.h"
#include "engine/CommandArguments.h"
#include "engine/QXConsumerImpl.h"
#include "protocol/ConfigurationResponse.h"
#include "protocol/ForceDisconnect.h"
#include "protocol/Heartbeat.h"
#include "protocol/LoginResponse.h"
#include "protocol/LogoutResponse.h"
#include "protocol/OneTimeTopic.h"
#include "protocol/RecoveryComplete.h"
#include "protocol/RecoveryPermissionResponse.h"
#include "protocol/RecoveryResponse.h"
#include "protocol/RequestResponse.h"
#include "protocol/ServerMessages.h"
#include "protocol/SnapshotComplete.h"
#include "protocol/SnapshotError.h"
#include "protocol/SnapshotPermissionResponse.h"
#include "protocol/SnapshotResponse.h"
#include "protocol/SubscribePermissionResponse.h"
#include "protocol/SubscribeResponse.h"
#include "protocol/UnsubscribeResponse.h"
#include "zarn/zarn_DebugCategory.h"
#include "zarn/zarn_Log.h"
#include "zarn/zarn_text.h"

namespace Norvane {
namespace Quessel {

namespace {

// The class of a message, or an empty pointer when it is not of that class.
template <typename Message>
std::shared_ptr<Message> as(const std::shared_ptr<ServerMessage>& message) {
    // An empty argument gives an empty result as well, so the one null test at the head of each
    // handler catches both a missing message and one whose class does not fit its type code. The
    // result shares ownership with the argument.
    return std::dynamic_pointer_cast<Message>(message);
}

// Joins the server's code and key as "code: key", for refusals whose text needs no topic or file
// name in front. The caller picks the error code, because the same kind of answer counts as
// EXTERNAL_ERROR for a subscription and as INVALID for a request refused outright.
Error response_error(Error::ErrorCode code, const ErrorableResponse& response) {
    return Error(code, response.get_response_code() + ": " + response.get_response_key());
}

// One-time topics go into log lines and error texts through this short form, not whole: the whole
// string is what a subscription to the granted data is made with.
std::string prefix(const std::string& one_time_topic) {
    return token_prefix(one_time_topic);
}

}  // namespace

// Unpacks the server's message from argument 0 of the command that carries it. The flag is raised
// first, so that both failing returns leave it raised, and it is lowered once a message is in
// hand. From then on a handler raises it again on each path where the message itself has nothing
// to report. An empty result means that the caller has nothing left to do.
std::shared_ptr<ServerMessage> QXConsumerImpl::take_server_message(Command& command) {
    command.expects_response = true;
    std::shared_ptr<ServerMessage> message;
    if (!read_command_arguments(command, "handle_control_message", [&] {
            message = command_argument<std::shared_ptr<ServerMessage>>(command, 0);
        })) {
        return nullptr;
    }
    // An argument of the right type can still be an empty pointer. It is refused here, since the
    // dispatch that follows reads the message's source at once.
    if (!message) {
        command.error = Error(Error::INVALID, "Bad argument to handle_control_message: no message");
        return nullptr;
    }
    command.expects_response = false;
    return message;
}

// Dispatches in two steps, first by the source of the message and then, in the handler for that
// source, by its type. The source has to come first because an end of a snapshot on the data
// stream is counted per worker, while other sources give their messages a different treatment.
void QXConsumerImpl::handle_control_message(const std::shared_ptr<Command>& command) {
    const std::shared_ptr<ServerMessage> message = take_server_message(*command);
    if (!message) {
        return;
    }
    switch (message->get_source()) {
        case ServerMessages::CONTROL:
            handle_control_response(*command, message);
            break;
        case ServerMessages::STREAMING:
            handle_streaming_message(*command, message);
            break;
        case ServerMessages::RECOVERY:
            handle_recovery_message(*command, message);
            break;
        // Another source changes no state here. The final message of an out-of-band snapshot has
        // its own entry, handle_out_of_band_snapshot_control_message.
        default:
            break;
    }
}

// The type code picks the handler, and the cast checks that the object really is of that class. A
// handler's result tells just whether it was: a refusal, a late answer or one that matches no
// command still returns true. For example, the code LOGIN_RESPONSE on an object of another class
// gives an empty pointer, on_login_response returns false, and the message ends in the same
// warning as an unknown code.
void QXConsumerImpl::handle_control_response(Command& command,
                                             const std::shared_ptr<ServerMessage>& message) {
    const int type = message->get_type();
    bool handled = true;
    switch (type) {
        case ServerMessages::LOGIN_RESPONSE:
            handled = on_login_response(command, as<LoginResponse>(message));
            break;
        case ServerMessages::LOGOUT_RESPONSE:
            handled = on_logout_response(command, as<LogoutResponse>(message));
            break;
        case ServerMessages::SUBSCRIBE_PERMISSION_RESPONSE:
            handled = on_subscribe_permission(command, as<SubscribePermissionResponse>(message));
            break;
        case ServerMessages::REQUEST_RESPONSE:
            handled = on_request_response(command, as<RequestResponse>(message));
            break;
        case ServerMessages::FORCE_DISCONNECT:
            handled = on_force_disconnect(command, as<ForceDisconnect>(message));
            break;
        case ServerMessages::SUBSCRIBE_RESPONSE:
            handled = on_subscribe_response(command, as<SubscribeResponse>(message));
            break;
        case ServerMessages::UNSUBSCRIBE_RESPONSE:
            handled = on_unsubscribe_response(command, as<UnsubscribeResponse>(message));
            break;
        case ServerMessages::RECOVERY_PERMISSION_RESPONSE:
            // Recoveries and out-of-band snapshots share two templates, one for the permission and
            // one for the response. The GrantKind supplies what differs: the command type to
            // match, the map of granted topics and the texts.
            handled = on_topic_permission(command, as<RecoveryPermissionResponse>(message),
                                          kRecoveryGrant);
            break;
        case ServerMessages::RECOVERY_RESPONSE:
            handled = on_topic_response(command, as<RecoveryResponse>(message), kRecoveryGrant);
            break;
        case ServerMessages::CONFIGURATION_RESPONSE:
            handled = on_configuration_response(command, as<ConfigurationResponse>(message));
            break;
        case ServerMessages::SNAPSHOT_PERMISSION_RESPONSE:
            handled = on_topic_permission(command, as<SnapshotPermissionResponse>(message),
                                          kSnapshotGrant);
            break;
        case ServerMessages::SNAPSHOT_RESPONSE:
            handled = on_topic_response(command, as<SnapshotResponse>(message), kSnapshotGrant);
            break;
        case ServerMessages::HEARTBEAT:
            handled = on_heartbeat(as<Heartbeat>(message));
            break;
        default:
            handled = false;
            break;
    }
    if (!handled) {
        command.expects_response = true;
        ZARN_LOG(zarn::ZARN_LOG_WARN, "Unknown control message " << type << " sent to consumer");
    }
}

// Finds the command that a server's answer belongs to, by request id and, unless command_type is
// negative, by type too. The command stays pending: the caller completes it or leaves it for a
// further answer, as a SUBSCRIBE is matched once for its permission and again for its response.
// When nothing matches, the message is logged and flagged here, so the caller can simply return.
std::shared_ptr<Command> QXConsumerImpl::match_answer(Command& message, int control_type,
                                                      const boost::uuids::uuid& request_id,
                                                      int command_type) {
    std::shared_ptr<Command> pending = get_pending_command(request_id);
    // An answer of one kind never completes a command of another.
    if (pending && command_type >= 0 && pending->type != command_type) {
        // Drops this function's reference alone. The command of the other type goes on waiting for
        // its own answer.
        pending.reset();
    }
    if (!pending) {
        message.expects_response = true;
        // Tells a late answer from a foreign one. An id whose request this session has already
        // settled is logged at INFO together with how that request ended; an id found in neither
        // place is logged at ERROR.
        const std::optional<SettledRequests::Settled> settled = settled_requests.find(request_id);
        if (settled) {
            ZARN_LOG(zarn::ZARN_LOG_INFO, "Received " << control_type << " for id "
                                                      << boost::uuids::to_string(request_id)
                                                      << ", the answer to this session's "
                                                      << settled->request << " request, "
                                                      << SettledRequests::describe(settled->fate));
        } else {
            ZARN_LOG(zarn::ZARN_LOG_ERROR, "Received " << control_type << " for id "
                                                       << boost::uuids::to_string(request_id)
                                                       << ", but no request with that id exists");
        }
    }
    return pending;
}

// Uses the message command as the outcome of the waiting one, so a handler must have set the error
// and the details before it calls this. Where the message command has to stay without an error, a
// fresh Command is passed instead, as on_request_response does for a lost connection.
void QXConsumerImpl::complete_answer(const std::shared_ptr<Command>& pending,
                                     const Command& message) {
    complete_pending_command(pending->request_id, message);
}

// Writes one_time_topic only after both checks have passed, so on an error the caller's string is
// as it was. The parameter "what" serves the error text alone: for a recovery of ABC it is
// "recovery of ABC", and an empty result reads "Empty one time topic for recovery of ABC".
Error QXConsumerImpl::decrypt_one_time_topic(const std::vector<uint8_t>& encrypted,
                                             const std::vector<uint8_t>& iv,
                                             const std::string& what, std::string& one_time_topic) {
    std::string text;
    std::string error_text;
    const int code = connection_info->get_cipher().decrypt(encrypted, iv, text, error_text);
    if (code != 0) {
        return Error(Error::OPERATION_FAILED, "Error " + std::to_string(code) +
                                                  " decrypting one time topic for " + what + ": " +
                                                  error_text);
    }
    // An empty topic would subscribe to everything.
    if (text.empty()) {
        return Error(Error::OPERATION_FAILED, "Empty one time topic for " + what);
    }
    one_time_topic = std::move(text);
    return Error::NoError;
}

// --- log-in and log-out -----------------------------------------------------------------------

bool QXConsumerImpl::on_login_response(Command& command,
                                       const std::shared_ptr<LoginResponse>& response) {
    if (!response) {
        return false;
    }
    // Demands a LOGIN, so an answer that carries the id of some other request cannot open the
    // session.
    const std::shared_ptr<Command> pending =
        match_answer(command, ServerMessages::LOGIN_RESPONSE, response->get_request_id(), LOGIN);
    if (!pending) {
        return true;
    }
    // A refused log-in leaves before any session state is touched: the flag, the ended
    // subscriptions and the recoverer's record stay as they were.
    if (response->is_error()) {
        command.error =
            Error(Error::OPERATION_FAILED, "Unable to log in," + response->get_response_code() +
                                               ": " + response->get_response_key());
        complete_answer(pending, command);
        return true;
    }
    ZARN_LOG(zarn::ZARN_LOG_INFO, "Login successful");
    ended_subscriptions.clear();  // it covers one session, from its log-in on
    recoverer.clear_disrupted();
    // Must come before the fetch below. handle_request_file refuses to send while logged_in() is
    // false, and end_field_map_fetch reads the same flag to tell a finished log-in from a
    // connection that closed meanwhile.
    connection_info->set_logged_in(true);
    // The fetch is started only if the log-in asked for files. fetch_field_map returns false when
    // the queue no longer takes commands; the log-in then completes at once, as it would without a
    // fetch, instead of waiting for a map that will not come.
    if (pending->request_detail("RequestFiles") == "1" && fetch_field_map(pending->request_id)) {
        // The log-in ends once the fetched map is saved and loaded, or its fetch has failed: an
        // application looks its fields up as soon as the log-in returns.
        command.expects_response = true;
        return true;
    }
    complete_answer(pending, command);
    return true;
}

bool QXConsumerImpl::on_logout_response(Command& command,
                                        const std::shared_ptr<LogoutResponse>& response) {
    if (!response) {
        return false;
    }
    // A nil id names no command. Without this return, match_answer would look it up and log it as
    // the answer to an unknown request.
    if (response->get_request_id().is_nil()) {
        command.expects_response = true;
        return true;
    }
    // With -1 the id alone decides, and the type of the waiting command is not compared.
    const std::shared_ptr<Command> pending =
        match_answer(command, ServerMessages::LOGOUT_RESPONSE, response->get_request_id(), -1);
    if (!pending) {
        return true;
    }
    if (response->is_error()) {
        command.error = response_error(Error::EXTERNAL_ERROR, *response);
        return true;
    }
    ZARN_LOG(zarn::ZARN_LOG_INFO, "Logout successful");
    connection_info->set_logged_in(false);
    // The request's id is handed over so that the close, which cuts off the commands still
    // waiting, leaves this one to complete_answer below, and it ends with the server's
    // confirmation.
    close_connection("the server confirmed a log-out", pending->request_id);
    complete_answer(pending, command);
    return true;
}

// --- subscriptions ----------------------------------------------------------------------------

bool QXConsumerImpl::on_subscribe_permission(
    Command& command, const std::shared_ptr<SubscribePermissionResponse>& response) {
    if (!response) {
        return false;
    }
    // This is the first of two answers to a SUBSCRIBE. It brings a port and an encrypted one-time
    // topic; the subscription is recorded under them, the data port is subscribed, and the command
    // goes on waiting for on_subscribe_response. Errors on the way complete the command here,
    // while a withdrawn or timed-out one is left to whatever ended it.
    const std::shared_ptr<Command> pending =
        match_answer(command, ServerMessages::SUBSCRIBE_PERMISSION_RESPONSE,
                     response->get_request_id(), SUBSCRIBE);
    if (!pending) {
        return true;
    }
    const std::string& topic = response->get_subscribed_topic();
    // Nothing has been recorded for the grant at this point, so a refusal has nothing to undo.
    if (response->is_error()) {
        command.error = Error(Error::EXTERNAL_ERROR, "Unable to subscribe to " + topic + ", " +
                                                         response->get_response_code() + ": " +
                                                         response->get_response_key());
        complete_answer(pending, command);
        return true;
    }
    if (recoverer.skips(*pending)) {
        // A resubscription the application withdrew meanwhile (its unsubscribe, perhaps one that
        // timed out): what it was granted is left unused, and the withdrawal ends the command.
        ZARN_LOG(zarn::ZARN_LOG_INFO, "Not subscribing to '"
                                          << zarn::printable(topic)
                                          << "': the application unsubscribed from it during the "
                                             "recovery, so the server's grant is left unused");
        return true;
    }
    std::string one_time_topic;
    command.error = decrypt_one_time_topic(response->get_one_time_topic(), response->get_iv(),
                                           topic, one_time_topic);
    if (command.error != Error::NoError) {
        complete_answer(pending, command);
        return true;
    }
    // The SUBSCRIBE command's own arguments, checked by its handler.
    const bool snapshots_requested =
        command_argument<QXConsumer::SnapshotMode>(*pending, 1) == QXConsumer::SNAPSHOT;
    const QXConsumer::DataMode data_mode = command_argument<QXConsumer::DataMode>(*pending, 2);

    const uint16_t port = response->get_port();
    // A subscriber already held for the port is reused. create_subscriber is tried just when there
    // is none, and if it also yields nothing the SUBSCRIBE ends with NOT_FOUND before a
    // subscription is recorded.
    std::shared_ptr<Subscriber> subscriber = subscriptions.get_subscriber(port);
    if (!subscriber) {
        subscriber = create_subscriber(port);
    }
    if (!subscriber) {
        command.error =
            Error(Error::NOT_FOUND, "No subscriber exists for port " + std::to_string(port));
        complete_answer(pending, command);
        return true;
    }
    bool timed_out = false;
    bool added = false;
    {
        // Under the command's lock, as its time-out is decided: a grant for a submitter that was
        // told of a time-out is left unused (its SUBSCRIBE_TIMED_OUT ends the command), and one
        // recorded before the time-out is abandoned by it.
        std::lock_guard<std::mutex> lock(pending->mutex);
        timed_out = pending->completed;
        if (!timed_out) {
            // The request id is stored with the subscription because the later subscribe response
            // is looked up by its topic. on_subscribe_response gets from the subscription to the
            // waiting command through this id.
            added = subscriptions.add(subscriber, topic, one_time_topic, port, snapshots_requested,
                                      static_cast<int>(data_mode), pending->request_id);
        }
    }
    if (timed_out) {
        ZARN_LOG(zarn::ZARN_LOG_INFO, "Not subscribing to '"
                                          << zarn::printable(topic)
                                          << "': its SUBSCRIBE timed out before the server's "
                                             "grant came, which is left unused");
        return true;
    }
    // The subscription that already holds the topic stays in force. Leaving here keeps the refused
    // grant from setting pending snapshots or reaching the data port.
    if (!added) {
        command.error = Error(Error::ALREADY_EXISTS,
                              "Pending or active subscription for " + topic + " already exists");
        complete_answer(pending, command);
        return true;
    }
    update_subscribers_in_use();
    // Comes before the data port is subscribed, because data and even the end of the snapshot can
    // arrive ahead of the subscribe response, and the workers must be holding the topic's data
    // back by then.
    set_pending_snapshots(one_time_topic, topic, snapshots_requested);
    command.error = subscribe_data_port(pending, subscriber, topic, one_time_topic, port,
                                        response->get_subscribe_argument());
    if (command.error == Error::NoError) {
        command.expects_response = true;  // the SUBSCRIBE waits for the subscribe response
        return true;
    }
    // Undoes set_pending_snapshots for a data port that could not be subscribed. Mind the
    // arguments: here the topic comes first, in the setter above the one-time topic does. Both are
    // strings, so the compiler does not notice a swap.
    unset_pending_snapshots(topic, one_time_topic);
    complete_answer(pending, command);
    return true;
}

// Turns the message command itself into the event that the application gets: it takes on the type
// of the operation, an error and the topic. The two modes are added only when the session holds or
// held a subscription, so whoever reads the event must cope without them. A second subscribe
// response for a confirmed ABC, for instance, becomes a SUBSCRIBE event with Topic "ABC" and both
// modes.
void QXConsumerImpl::report_unsolicited(Command& command, CommandType type, Error::ErrorCode code,
                                        const std::string& kind, const std::string& topic,
                                        const std::shared_ptr<Subscription>& subscription) {
    command.type = type;
    command.error = Error(code, "Received " + kind + " for " + topic +
                                    ", but there is no pending request for that topic");
    command.detail("Topic") = topic;
    if (subscription) {
        command.detail("SnapshotMode") = subscription->snapshots_requested ? "1" : "0";
        command.detail("DataMode") = std::to_string(subscription->data_mode);
    }
}

// Applies the second answer to a SUBSCRIBE. Filters come first, and their order matters: an answer
// that is expected but no longer wanted, then one for another one-time topic, then one for a
// subscription that is not waiting, then one whose command is gone. What passes them is the answer
// of the subscription held now, and it ends in a refusal, a late or superseded command, or a
// confirmed subscription, whose snapshot may already be over.
bool QXConsumerImpl::on_subscribe_response(Command& command,
                                           const std::shared_ptr<SubscribeResponse>& response) {
    if (!response) {
        return false;
    }
    const std::string& topic = response->get_topic();
    // The erase tests for the entry and consumes it in one step, so it absorbs one answer and the
    // same answer coming again takes the normal path. The message type is part of the key: an
    // entry for a subscribe response never swallows an unsubscribe response.
    if (expected_answers.erase(
            {ServerMessages::SUBSCRIBE_RESPONSE, response->get_one_time_topic()}) != 0) {
        command.expects_response = true;
        ZARN_DEBUG(zarn::DEB_TRACE, "Received subscribe_response for "
                                        << zarn::printable(topic) << " ("
                                        << prefix(response->get_one_time_topic())
                                        << "), which the engine no longer waits for");
        return true;
    }
    const std::shared_ptr<Subscription> subscription = subscriptions.get_subscription(topic);
    const std::string& one_time_topic = response->get_one_time_topic();
    // An answer with an empty one-time topic passes this test, since nothing but the topic's name
    // is left to match it by.
    if (subscription && !one_time_topic.empty() && one_time_topic != subscription->one_time_topic) {
        // The confirmation of another subscription of the topic than the one the session holds
        // (one it gave back, whose expected answer the bounded table forgot): it confirms nothing.
        command.expects_response = true;
        ZARN_LOG(ended_subscriptions.contains(one_time_topic) ? zarn::ZARN_LOG_INFO
                                                              : zarn::ZARN_LOG_WARN,
                 log_prefix() << "Received subscribe_response for " << zarn::printable(topic)
                              << " (" << prefix(one_time_topic)
                              << "), not the one-time topic of the session's subscription to it ("
                              << prefix(subscription->one_time_topic)
                              << "), which it leaves as it is");
        return true;
    }
    // Holds for a topic the session does not know and also for a repeated confirmation, which
    // finds the subscription past PENDING_SUBSCRIBE.
    if (!subscription || subscription->state != PENDING_SUBSCRIBE) {
        report_unsolicited(command, SUBSCRIBE, Error::UNSOLICITED_SUBSCRIBE_RESPONSE,
                           "subscribe_response", topic, subscription);
        return true;
    }
    const std::shared_ptr<Command> pending = match_answer(
        command, ServerMessages::SUBSCRIBE_RESPONSE, subscription->request_id, SUBSCRIBE);
    if (!pending) {
        // Nobody waits for it any more: the grant is given back.
        drop_subscription(*subscription);
        return true;
    }
    if (response->is_error()) {
        command.error = response_error(Error::EXTERNAL_ERROR, *response);
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Could not subscribe to "
                                           << topic << " (" << prefix(subscription->one_time_topic)
                                           << ") - "
                                           << zarn::printable(command.error.description()));
        // The grant goes before the command completes, because an application that learns of the
        // failure may subscribe to the same topic again at once.
        drop_subscription(*subscription);
        complete_answer(pending, command);
        return true;
    }
    // A true result makes this code the one that delivers the outcome. That is why the paths below
    // call finish_command and answer_submitter themselves and do not go through complete_answer.
    if (!take_outcome(*pending)) {
        // Its submitter was told of a time-out: an event tells what holds, so the grant goes.
        give_back(pending);
        return true;
    }
    // The table may have let the subscription go since it was looked up above. The shared pointer
    // keeps the object alive, so it can still be dropped properly here.
    if (!subscriptions.contains(topic)) {
        // Abandoned, though its submitter still waits: an unsubscribe of the topic timed out
        // since, which counts as done from that moment and supersedes this.
        drop_subscription(*subscription);
        recoverer.withdraw_subscribe(pending->request_id);
        const Error superseded(Error::OPERATION_FAILED, "Superseded by an unsubscribe from " +
                                                            topic + " before the server answered");
        finish_command(pending, superseded, false);
        answer_submitter(pending, superseded, pending->details);
        return true;
    }
    // The state moves on first, then the submitter is answered, and the snapshot is dealt with
    // last. The application thus hears that it is subscribed before it hears how the snapshot
    // ended.
    subscriptions.set_subscribed(topic);
    ZARN_LOG(zarn::ZARN_LOG_INFO, "Subscribed to '" << zarn::printable(topic) << "'");
    finish_command(pending, pending->error, false);
    answer_submitter(pending, pending->error, pending->details);
    if (!subscription->snapshots_requested) {
        return true;
    }
    // The end of the snapshot may have come ahead of this response, on a data connection.
    if (subscription->snapshot_error_ahead) {
        // The error is looked at before the count of ends, so a snapshot that failed for one
        // worker is reported as failed even if ends were counted too. The message command of the
        // subscribe response becomes the event of the failed snapshot.
        fail_snapshot(command, *subscription, *subscription->snapshot_error_ahead);
    } else if (subscription->snapshot_completes >= workers.size()) {
        // With 4 workers, 4 ends counted ahead of the response release the data here. With 3,
        // nothing happens yet, and on_snapshot_end releases it when the fourth arrives.
        release_snapshot(subscription->one_time_topic);  // every worker's copy of the end came
    }
    return true;
}

// Filters stale answers in the same order as on_subscribe_response and then separates three cases:
// the answer to a waiting UNSUBSCRIBE, a subscription that the server ended by itself, and a
// message about a topic with neither, which becomes an event.
bool QXConsumerImpl::on_unsubscribe_response(Command& command,
                                             const std::shared_ptr<UnsubscribeResponse>& response) {
    if (!response) {
        return false;
    }
    const std::string& topic = response->get_topic();
    if (expected_answers.erase(
            {ServerMessages::UNSUBSCRIBE_RESPONSE, response->get_one_time_topic()}) != 0) {
        command.expects_response = true;
        ZARN_DEBUG(zarn::DEB_TRACE, "Received unsubscribe_response for "
                                        << zarn::printable(topic) << " ("
                                        << prefix(response->get_one_time_topic())
                                        << "), which the engine dropped itself");
        return true;
    }
    const std::shared_ptr<Subscription> subscription = subscriptions.get_subscription(topic);
    const std::string& one_time_topic = response->get_one_time_topic();
    if (subscription && !one_time_topic.empty() && one_time_topic != subscription->one_time_topic) {
        // About another subscription of the topic than the one the session holds (one it ended
        // before, as a rule): that one stands.
        command.expects_response = true;
        ZARN_LOG(ended_subscriptions.contains(one_time_topic) ? zarn::ZARN_LOG_INFO
                                                              : zarn::ZARN_LOG_WARN,
                 log_prefix() << "Received unsubscribe_response for " << zarn::printable(topic)
                              << " (" << prefix(one_time_topic)
                              << "), not the one-time topic of the session's subscription to it ("
                              << prefix(subscription->one_time_topic) << "), which stands");
        return true;
    }
    if (subscription && subscription->state == PENDING_UNSUBSCRIBE) {
        // By now the subscription's request id must be that of the UNSUBSCRIBE, no longer that of
        // the SUBSCRIBE which it was recorded with. A state of PENDING_UNSUBSCRIBE with the old id
        // would find no command of this type, and the request would be left to its time-out.
        const std::shared_ptr<Command> pending = match_answer(
            command, ServerMessages::UNSUBSCRIBE_RESPONSE, subscription->request_id, UNSUBSCRIBE);
        if (!pending) {
            return true;
        }
        if (response->is_error()) {
            // Gone either way: the outcome stays a success.
            ZARN_LOG(zarn::ZARN_LOG_WARN,
                     log_prefix() << "Server had no subscription for " << zarn::printable(topic)
                                  << " (" << prefix(subscription->one_time_topic) << ")");
        }
        // An unsubscribe can overtake a running snapshot, so the wait for it is lifted before the
        // command completes.
        unset_pending_snapshots(topic, subscription->one_time_topic);
        ZARN_LOG(zarn::ZARN_LOG_INFO, "Unsubscribed from '" << zarn::printable(topic) << "'");
        complete_answer(pending, command);
        return true;
    }
    // The subscription is asked about only if there is one. True means the ending has been dealt
    // with, by completing the SUBSCRIBE or by the recovery; false means that the application has
    // yet to be told.
    if (subscription && ended_by_server(command, subscription)) {
        return true;
    }
    // When ended_by_server has returned false the subscription is dropped already, but the shared
    // pointer still holds it, so the event can name its snapshot mode and data mode.
    report_unsolicited(command, UNSUBSCRIBE, Error::UNSOLICITED_UNSUBSCRIBE_RESPONSE,
                       "unsubscribe_response", topic, subscription);
    return true;
}

// --- refusals and disconnection ---------------------------------------------------------------

bool QXConsumerImpl::ended_by_server(Command& message,
                                     const std::shared_ptr<Subscription>& subscription) {
    // Topic, state and request id are taken by value before drop_subscription runs, because the
    // steps after it need them as they were when the server's message came.
    const std::string topic = subscription->topic;
    const bool confirming = subscription->state == PENDING_SUBSCRIBE;
    const boost::uuids::uuid awaiting = subscription->request_id;
    ZARN_LOG(zarn::ZARN_LOG_INFO, log_prefix() << "The server ended the subscription to "
                                               << zarn::printable(topic) << " ("
                                               << prefix(subscription->one_time_topic) << ")");
    if (confirming) {
        // The confirmation may still be on its way behind this message. With the entry in place
        // on_subscribe_response passes over it; without it, the answer would be reported as
        // unsolicited.
        expected_answers.emplace(ServerMessages::SUBSCRIBE_RESPONSE, subscription->one_time_topic);
    }
    // Its data would otherwise go on for a topic the session no longer holds, if the server had
    // not stopped it; the answer to that, if one comes, is expected.
    drop_subscription(*subscription);
    if (confirming) {
        // The SUBSCRIBE's own event tells (one whose caller timed out tells nobody): a
        // resubscription of the connection recovery's goes once more.
        Command outcome;
        outcome.error =
            Error(Error::EXTERNAL_ERROR, "Subscription to " + topic + kEndedBeforeConfirmed);
        complete_pending_command(awaiting, outcome);
        message.expects_response = true;
        return true;
    }
    // Only a subscription that was already confirmed gets this far. If the recovery takes it over,
    // the application gets no event, since from its side the subscription goes on.
    if (recoverer.restore_ended(topic)) {
        ZARN_LOG(zarn::ZARN_LOG_INFO, "Subscribing to '" << zarn::printable(topic)
                                                         << "' again: the connection recovery "
                                                            "under way restores it");
        message.expects_response = true;
        return true;
    }
    // Sends the caller on to report_unsolicited, so the application learns through an event that
    // the subscription has ended.
    return false;
}

bool QXConsumerImpl::on_request_response(Command& command,
                                         const std::shared_ptr<RequestResponse>& response) {
    if (!response) {
        return false;
    }
    // Any request may be refused this way.
    const std::shared_ptr<Command> pending =
        match_answer(command, ServerMessages::REQUEST_RESPONSE, response->get_request_id(), -1);
    // Unlike the other handlers, this one goes on when no command matched: a refusal for lack of a
    // connection says something about the whole session, whichever request it answers.
    const Error refusal = response_error(Error::INVALID, *response);
    // Three cases follow. With this code and a closed session, just the refused command is
    // completed. With this code and an open session, the session is closed and recovered. With
    // another code, the connection is left alone and the refusal becomes the command's outcome.
    const bool connection_unknown = response->get_response_code() == "REQUEST_FAIL_NO_CONNECTION";
    if (connection_unknown && !connection_info->connected()) {
        // The session is closed already: a server that restarted refuses every request that
        // was on its way to it, and the first refusal closed the session and started its
        // recovery. This one is of the same loss: nothing more to close or to recover.
        ZARN_DEBUG(zarn::DEB_TRACE, log_prefix() << "Refused for lack of a connection after the "
                                                    "session closed: "
                                                 << zarn::printable(refusal.description()));
        if (pending) {
            Command outcome;
            outcome.error = refusal;
            complete_answer(pending, outcome);
        }
        return true;
    }
    if (connection_unknown) {
        // The server has forgotten the session (it restarted, say): a lost connection, which
        // recovery is there for, not a fault of the library's.
        ZARN_LOG(zarn::ZARN_LOG_WARN, log_prefix() << "The server no longer knows this connection ("
                                                   << zarn::printable(refusal.description())
                                                   << "): closing the session for recovery");
        // The refused command completes with the server's answer; the others are cut off. No
        // log-out: the server would refuse it the same way.
        close_connection("the server no longer knows the connection",
                         pending ? pending->request_id : boost::uuids::uuid{}, false);
        // Recovery starts after the close, and this order also keeps it to one start per loss: the
        // refusals that follow find connected() false and take the branch above.
        recoverer.recover(this, connection_info->get_connection_id());
        // The warning told of it: the refused command gets the server's answer, and the message
        // command stays without an error, which the socket thread would log at ERROR.
        if (pending) {
            Command outcome;
            outcome.error = refusal;
            complete_answer(pending, outcome);
        }
        return true;
    }
    // Any other refusal is logged by the socket thread, with the message command's error.
    command.error = refusal;
    if (pending) {
        complete_answer(pending, command);
    }
    return true;
}

// Closes the session and then starts its recovery, the same order as for a connection the server
// has forgotten. No request id is given to the close, so no waiting command is spared, and the
// message command keeps CONNECTION_ERROR as an outcome of its own.
bool QXConsumerImpl::on_force_disconnect(Command& command,
                                         const std::shared_ptr<ForceDisconnect>& message) {
    if (!message) {
        return false;
    }
    ZARN_DEBUG(zarn::DEB_TRACE, "Received FORCE_DISCONNECT: " << message->to_string());
    // Put together while the session still stands, so that the text names the connection being
    // lost.
    command.error =
        Error(Error::CONNECTION_ERROR, "Server closed connection (id: " + connection_id_text() +
                                           "), reason: " + message->get_reason());
    ZARN_LOG(zarn::ZARN_LOG_ERROR, zarn::printable(command.error.description()));
    close_connection("a forced disconnection, reason: " + zarn::printable(message->get_reason()));
    recoverer.recover(this, connection_info->get_connection_id());
    return true;
}

// --- recovery, out-of-band snapshot and file requests -----------------------------------------

const QXConsumerImpl::GrantKind QXConsumerImpl::kRecoveryGrant = {
    RECOVER,
    "recovery of ",
    "Unable to complete recovery for topic ",
    "Unable to complete recovery for topic ",
    " for recovery",
    &QXConsumerImpl::recovery_topics};
// The values go by position: the command type, the subject of a decryption error, the text for a
// refused permission, the text for a refused response, the end of the success line, and the map
// from one-time topic to topic. Four of them are plain strings, so a swap would compile and show
// only in the log. A refused permission for ABC logs "Unable to request out of band snapshot for
// topic ABC - " and the server's reason.
const QXConsumerImpl::GrantKind QXConsumerImpl::kSnapshotGrant = {
    REQUEST_SNAPSHOT,
    "out of band shapshot for ",
    "Unable to request out of band snapshot for topic ",
    "Unable to complete snapshot request for topic ",
    " for snapshot",
    &QXConsumerImpl::snapshot_topics};

// Whatever is not a RECOVER gets the snapshot channel, so a third kind of grant would need a
// branch of its own here.
std::shared_ptr<ZmqComponent> QXConsumerImpl::grant_channel(const GrantKind& kind) {
    if (kind.command_type == RECOVER) {
        return channels->get_recovery_channel();
    }
    return channels->get_out_of_band_snapshot_channel();
}

// Ends a grant on both sides, in the map and on the channel. The name is used again after the map
// entry is erased, so a caller must not pass a reference to the map's own key. A name the map does
// not hold is harmless to the erase, and the channel is still told. A failure there is only
// logged, as the grant is gone from the session either way.
void QXConsumerImpl::end_grant(const GrantKind& kind, const std::string& one_time_topic) {
    (this->*kind.granted).erase(one_time_topic);
    // The channel stops counting its records, and no later connection subscribes to it again.
    const Error unsubscribed = grant_channel(kind)->unsubscribe(socket, one_time_topic, -1);
    if (unsubscribed != Error::NoError) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Unable to unsubscribe from one time topic "
                                           << token_prefix(one_time_topic) << ": "
                                           << unsubscribed.description());
    }
}

void QXConsumerImpl::end_all_grants() {
    for (const GrantKind* kind : {&kRecoveryGrant, &kSnapshotGrant}) {
        // A copy, because end_grant erases from the member map: looping over that map itself would
        // invalidate both the iterator and the key passed on.
        const std::map<std::string, std::string> granted = this->*kind->granted;
        for (const auto& entry : granted) {
            end_grant(*kind, entry.first);
        }
    }
}

// Handles the first of two answers to a recovery or out-of-band snapshot request. The permission's
// one-time topic is decrypted, recorded in the kind's map and subscribed on the kind's channel. On
// success the command is not completed but waits for on_topic_response; each failure after the
// match completes it here.
template <typename Permission>
bool QXConsumerImpl::on_topic_permission(Command& command,
                                         const std::shared_ptr<Permission>& response,
                                         const GrantKind& kind) {
    if (!response) {
        return false;
    }
    const std::shared_ptr<Command> pending =
        match_answer(command, response->get_type(), response->get_request_id(), kind.command_type);
    if (!pending) {
        return true;
    }
    const std::string& topic = response->get_topic();
    if (response->is_error()) {
        command.error = response_error(Error::EXTERNAL_ERROR, *response);
        ZARN_LOG(zarn::ZARN_LOG_ERROR, kind.permission_failure
                                           << zarn::printable(topic) << " - "
                                           << zarn::printable(command.error.description()));
        complete_answer(pending, command);
        return true;
    }
    std::string one_time_topic;
    command.error = decrypt_one_time_topic(response->get_one_time_topic(), response->get_iv(),
                                           kind.decryption_subject + topic, one_time_topic);
    if (command.error != Error::NoError) {
        complete_answer(pending, command);
        return true;
    }
    std::map<std::string, std::string>& granted = this->*kind.granted;
    // Recorded before the channel subscribes, because the final message names just the one-time
    // topic, and this entry leads from it back to the topic that the application asked for.
    granted[one_time_topic] = topic;
    // A refused response drops exactly this grant.
    pending->granted_one_time_topic = one_time_topic;
    command.error = grant_channel(kind)->subscribe(socket, one_time_topic);
    if (command.error != Error::NoError) {
        // The map entry alone is taken back, not through end_grant, since the channel did not
        // accept the subscription that end_grant would withdraw.
        granted.erase(one_time_topic);
        complete_answer(pending, command);
        return true;
    }
    command.expects_response = true;  // the request waits for its response
    return true;
}

// Handles the second answer. Success completes the request but not the transfer: the grant stays
// in its map and on its channel until the final message arrives there, which then makes an event
// of its own with the record count.
template <typename Response>
bool QXConsumerImpl::on_topic_response(Command& command, const std::shared_ptr<Response>& response,
                                       const GrantKind& kind) {
    if (!response) {
        return false;
    }
    const std::shared_ptr<Command> pending =
        match_answer(command, response->get_type(), response->get_request_id(), kind.command_type);
    if (!pending) {
        return true;
    }
    const std::string& topic = response->get_topic();
    if (response->is_error()) {
        command.error = response_error(Error::EXTERNAL_ERROR, *response);
        // The name is empty if no permission was granted before the refusal. There is nothing to
        // withdraw then, and an empty topic must not reach the channel.
        if (!pending->granted_one_time_topic.empty()) {
            end_grant(kind, pending->granted_one_time_topic);
        }
        ZARN_LOG(zarn::ZARN_LOG_ERROR, kind.response_failure
                                           << zarn::printable(topic) << ": "
                                           << zarn::printable(command.error.description()));
        complete_answer(pending, command);
        return true;
    }
    ZARN_LOG(zarn::ZARN_LOG_INFO,
             "Subscribed to " << zarn::printable(topic) << kind.subscribed_suffix);
    complete_answer(pending, command);
    return true;
}

// Completes a REQUEST_FILE, whether the application asked or the engine fetches its field map for
// a log-in. In the second case the event reaches save_requested_file, which writes and loads the
// map and then ends the waiting log-in, also when the server refused the file.
bool QXConsumerImpl::on_configuration_response(
    Command& command, const std::shared_ptr<ConfigurationResponse>& response) {
    if (!response) {
        return false;
    }
    const std::shared_ptr<Command> pending = match_answer(
        command, ServerMessages::CONFIGURATION_RESPONSE, response->get_request_id(), REQUEST_FILE);
    if (!pending) {
        return true;
    }
    if (response->is_error()) {
        command.error =
            Error(Error::NOT_FOUND, "Unable to request " + pending->request_detail("Filename") +
                                        ", " + response->get_response_code() + ": " +
                                        response->get_response_key());
    } else {
        // save_field_map reads the text back under this same key, so the two have to change
        // together.
        command.detail("Contents") = response->get_text();
    }
    complete_answer(pending, command);
    return true;
}

// One message class stands for both an answer and a missing one, and is_timed_out() tells them
// apart. Only the missing answer has consequences; an answer that came is merely traced. No
// command waits for a heartbeat, so none is passed in.
bool QXConsumerImpl::on_heartbeat(const std::shared_ptr<Heartbeat>& heartbeat) {
    if (!heartbeat) {
        return false;
    }
    if (heartbeat->is_timed_out()) {
        handle_heartbeat_timeout();
        return true;
    }
    ZARN_DEBUG(zarn::DEB_TRACE, "Received response for heartbeat with id "
                                    << boost::uuids::to_string(heartbeat->get_request_id()));
    return true;
}

// --- the data and recovery streams ------------------------------------------------------------

void QXConsumerImpl::handle_streaming_message(Command& command,
                                              const std::shared_ptr<ServerMessage>& message) {
    const int type = message->get_type();
    // The type code and the class must agree. If the cast fails, control falls out of the branch
    // to the warning below, the same as for an unknown type.
    if (type == ServerMessages::SNAPSHOT_COMPLETE) {
        if (const auto complete = as<SnapshotComplete>(message)) {
            on_snapshot_end(command, *complete);
            return;
        }
    } else if (type == ServerMessages::SNAPSHOT_ERROR) {
        if (const auto error = as<SnapshotError>(message)) {
            on_snapshot_error(command, *error);
            return;
        }
    }
    command.expects_response = true;
    ZARN_LOG(zarn::ZARN_LOG_WARN, "Unknown streaming message " << type << " sent to consumer");
}

// Every worker has to be told, because each holds back data for the topic and
// handle_snapshot_complete_ack finishes the snapshot only when as many acknowledgements have come
// as there are workers.
void QXConsumerImpl::release_snapshot(const std::string& one_time_topic) {
    for (const auto& worker : workers) {
        worker->snapshot_complete(socket, one_time_topic);
    }
}

// Runs once for each worker's copy of the same end, so one snapshot brings several calls. What a
// copy does depends on the subscription's state: it is counted ahead of the response, passed over
// after an unsubscribe or a time-out, or counted towards the release of the data.
void QXConsumerImpl::on_snapshot_end(Command& command, const SnapshotComplete& message) {
    command.expects_response = true;  // the workers' acknowledgements finish the snapshot
    const std::string& one_time_topic = message.get_one_time_topic();
    // Messages on the data stream name the one-time topic, so the lookup goes by that alias and
    // not by the topic's name, as it does for the control responses.
    const std::shared_ptr<Subscription> subscription =
        subscriptions.get_subscription_by_alias(one_time_topic);
    if (!subscription) {
        // One already on its way when the session ended the subscription is no fault.
        const auto severity = ended_subscriptions.contains(one_time_topic) ? zarn::ZARN_LOG_INFO
                                                                           : zarn::ZARN_LOG_ERROR;
        ZARN_LOG(severity, "Received SNAPSHOT_COMPLETE for topic "
                               << prefix(one_time_topic)
                               << ", but no subscription exists for that topic");
        return;
    }
    if (subscription->state == PENDING_SUBSCRIBE && subscription->snapshots_requested) {
        // The end came on a data connection ahead of the subscribe response on the control
        // connection. The workers already hold the topic's data back; dropping this copy would
        // leave the snapshot to time out although it is complete, so it is counted now and the
        // release waits for the response.
        ++subscription->snapshot_completes;
        subscription->snapshots_expected = message.get_message_count();
        ZARN_LOG(zarn::ZARN_LOG_INFO, "Received SNAPSHOT_COMPLETE for topic "
                                          << prefix(one_time_topic)
                                          << " ahead of its subscribe response");
        return;
    }
    if (subscription->state == PENDING_UNSUBSCRIBE && subscription->snapshot_cut_short) {
        // The end was on its way as the application unsubscribed: what it asked for.
        ZARN_LOG(zarn::ZARN_LOG_INFO,
                 "Received SNAPSHOT_COMPLETE for topic "
                     << prefix(one_time_topic) << ", but the application unsubscribed from "
                     << subscription->topic << " before its snapshot completed");
        return;
    }
    if (subscription->state != PENDING_SNAPSHOTS) {
        ZARN_LOG(zarn::ZARN_LOG_WARN,
                 "Received SNAPSHOT_COMPLETE for topic "
                     << prefix(one_time_topic)
                     << ", but that subscription is not waiting on snapshots (perhaps due to a "
                        "timeout)");
        return;
    }
    // Copies counted ahead of the subscribe response stay in this number. With 3 workers, one
    // early copy and two counted here make 3, and the data is released.
    ++subscription->snapshot_completes;
    // Kept for handle_snapshot_complete_ack, which compares it with the sum of the workers'
    // counts. If 10 are announced and two workers report 6 and 3, the sum is 9 and the snapshot
    // ends with an error.
    subscription->snapshots_expected = message.get_message_count();
    // Every worker has seen the end in its own order: the held-back data may go.
    if (subscription->snapshot_completes >= workers.size()) {
        release_snapshot(subscription->one_time_topic);
    }
}

// One worker's error is enough to end the snapshot. The first one moves the subscription out of
// PENDING_SNAPSHOTS, so the copies from the other workers find another state and end quietly, and
// the application gets a single event.
void QXConsumerImpl::on_snapshot_error(Command& command, const SnapshotError& message) {
    const std::string& one_time_topic = message.get_one_time_topic();
    const std::shared_ptr<Subscription> subscription =
        subscriptions.get_subscription_by_alias(one_time_topic);
    if (!subscription) {
        command.expects_response = true;
        // One already on its way when the session ended the subscription is no fault.
        const auto severity = ended_subscriptions.contains(one_time_topic) ? zarn::ZARN_LOG_INFO
                                                                           : zarn::ZARN_LOG_ERROR;
        ZARN_LOG(severity, "Received SNAPSHOT_ERROR for topic "
                               << prefix(one_time_topic)
                               << ", but no subscription exists for that topic");
        return;
    }
    if (subscription->state == PENDING_SUBSCRIBE && subscription->snapshots_requested) {
        // As an end ahead of the subscribe response: kept, and the response ends the snapshot
        // with it, instead of the data waiting for the snapshot's time-out.
        command.expects_response = true;
        // The first error is kept, and copies that follow neither replace its text nor log again.
        if (!subscription->snapshot_error_ahead) {
            subscription->snapshot_error_ahead = message.get_error_message();
            ZARN_LOG(zarn::ZARN_LOG_INFO, "Received SNAPSHOT_ERROR for topic "
                                              << prefix(one_time_topic)
                                              << " ahead of its subscribe response");
        }
        return;
    }
    if (subscription->state != PENDING_SNAPSHOTS) {
        command.expects_response = true;  // ended or timed out already
        return;
    }
    // The flag is left lowered on this path alone, since here the message command itself becomes
    // the event that reports the failure.
    fail_snapshot(command, *subscription, message.get_error_message());
}

// Ends a snapshot as failed and fills the message command with its event. The state is set before
// the workers are released: their acknowledgements then find the subscription already SUBSCRIBED
// and produce no second event, though the last of them still cancels the snapshot timer. The
// held-back data is let go just as after a success, because the subscription itself goes on.
void QXConsumerImpl::fail_snapshot(Command& command, Subscription& subscription,
                                   const std::string& reason) {
    subscription.state = SUBSCRIBED;
    release_snapshot(subscription.one_time_topic);
    command.type = SNAPSHOT_COMPLETE;
    command.error = Error(Error::OPERATION_FAILED,
                          "Failed to receive snapshots for " + subscription.topic + ": " + reason);
    command.detail("Topic") = subscription.topic;
    command.detail("SnapshotCount") = "0";
}

// Ends a recovery. The final message names the one-time topic, the map of grants gives the topic
// the application knows, and the counts decide between success and an error. The grant is
// withdrawn in both cases, so a second final message for it finds no entry and is only logged.
void QXConsumerImpl::handle_recovery_message(Command& command,
                                             const std::shared_ptr<ServerMessage>& message) {
    const auto complete = message->get_type() == ServerMessages::RECOVERY_COMPLETE
                              ? as<RecoveryComplete>(message)
                              : nullptr;
    // One test covers a wrong type and an object of the wrong class, as both leave the pointer
    // empty.
    if (!complete) {
        command.expects_response = true;
        ZARN_LOG(zarn::ZARN_LOG_WARN,
                 "Unknown recovery message " << int(message->get_type()) << " sent to consumer");
        return;
    }
    const std::string& one_time_topic = complete->get_topic();
    const auto granted = recovery_topics.find(one_time_topic);
    if (granted == recovery_topics.end()) {
        command.expects_response = true;
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Received recovery_complete for topic "
                                           << prefix(one_time_topic)
                                           << ", but that topic is not known");
        return;
    }
    // A copy, so that the name does not depend on the map entry, which end_grant erases below.
    const std::string topic = granted->second;
    const uint32_t actual = complete->get_actual_message_count();
    const uint32_t expected = complete->get_expected_message_count();
    command.type = RECOVERY_COMPLETE;
    command.detail("Topic") = topic;
    command.detail("MessageCount") = std::to_string(actual);
    // The counts must be equal; more records than expected fail as fewer do. With 98 received of
    // 100, the event carries MessageCount "98" and an error saying that 98 were received but 100
    // expected.
    if (actual == expected) {
        ZARN_LOG(zarn::ZARN_LOG_INFO, "Received all " << actual << " recovery messages for "
                                                      << topic << " (" << prefix(one_time_topic)
                                                      << ")");
    } else {
        command.error =
            Error(Error::OPERATION_FAILED,
                  "Received " + std::to_string(actual) + " recovery messages for " + topic + " (" +
                      prefix(one_time_topic) + "), but was expecting " + std::to_string(expected));
    }
    // Comes last, because it erases the entry that "granted" points to, and the iterator must not
    // be used after it.
    end_grant(kRecoveryGrant, one_time_topic);
}

}  // namespace Quessel
}  // namespace Norvane
