/*
 * Runs a consumer session against a replay host, on top of the live engine in QXConsumerImpl.
 * Connecting needs no login: once the control channel accepts, the session counts as logged in. A
 * subscription then takes three steps: handle_subscribe sends the request, on_subscribe_permission
 * records a pending entry and joins its one-time topic, and on_subscribe_response makes the topic
 * active. match_answer links each answer to the SUBSCRIBE command that waits for it, and a failure
 * on the way removes the pending entries again. Snapshot and recovery messages are only logged.
 */
#include "replay/REConsumerImpl.h"

#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/uuid/uuid_io.hpp>

#include "channels/ControlChannel.h"
#include "datapath/Subscriber.h"
#include "engine/CommandArguments.h"
#include "json/JsonSubscribeRequest.h"
#include "protocol/Heartbeat.h"
#include "protocol/OneTimeTopic.h"
#include "protocol/ServerMessages.h"
#include "protocol/SubscribePermissionResponse.h"
#include "protocol/SubscribeResponse.h"
#include "zarn/zarn_DebugCategory.h"
#include "zarn/zarn_Log.h"
#include "zarn/zarn_text.h"

namespace Norvane {
namespace Quessel {

namespace {

// The name of a control type that replay mode only notes. The protocol's printed names leave the
// two snapshot types out, so they are spelled here.
const char* notice_name(int type) {
    switch (type) {
        case ServerMessages::REQUEST_RESPONSE:
            return "REQUEST_RESPONSE";
        case ServerMessages::FORCE_DISCONNECT:
            return "FORCE_DISCONNECT";
        case ServerMessages::UNSUBSCRIBE_RESPONSE:
            return "UNSUBSCRIBE_RESPONSE";
        case ServerMessages::RECOVERY_PERMISSION_RESPONSE:
            return "RECOVERY_PERMISSION_RESPONSE";
        case ServerMessages::RECOVERY_RESPONSE:
            return "RECOVERY_RESPONSE";
        case ServerMessages::SNAPSHOT_PERMISSION_RESPONSE:
            return "SNAPSHOT_PERMISSION_RESPONSE";
        case ServerMessages::SNAPSHOT_RESPONSE:
            return "SNAPSHOT_RESPONSE";
        // A type added to the logged-only cases in handle_control_type needs a case here too, or
        // its log line says UNKNOWN.
        default:
            return "UNKNOWN";
    }
}

}  // namespace

REConsumerImpl::REConsumerImpl(const QXConsumerOptions& options,
                               const ComponentFactories& factories)
    : QXConsumerImpl(options, factories), replay_subscriptions(timer_manager, on_message) {}

REConsumerImpl::~REConsumerImpl() {
    // The base destructor would stop the threads only after this engine's members are gone,
    // while a handler or a component could still reach the replay map.
    shutdown();
}

// --- connect -----------------------------------------------------------------------------------

Error REConsumerImpl::connect(bool async, const EventHandler& handler) {
    ZARN_DEBUG(zarn::DEB_TRACE, "connect(" << (async ? 1 : 0) << ", { callback ["
                                           << reinterpret_cast<const void*>(handler.callback)
                                           << "] closure [" << handler.closure << "] })");
    std::string host;
    // Checked before anything is queued, so a missing host leaves the engine untouched.
    if (!options.get_replay_host(host)) {
        return Error(Error::INVALID, "Replay host is not set.");
    }
    // What follows the wait reads the engine too.
    const SyncCall stay(*this, async);
    // The engine is shutting down, so no new command is submitted.
    if (stay.refused()) {
        return Error(Error::OPERATION_FAILED, kShuttingDown);
    }
    // The host travels as argument 0 and is read back from that position by handle_connect.
    const Error result = submit(CONNECT, {host}, async, handler);
    if (result.code() == Error::TIMEOUT && connected()) {
        // The connect request was accepted: the session stays, and the host may still come up.
        ZARN_LOG(zarn::ZARN_LOG_ERROR,
                 "Connection timed out: " << result.code() << ": "
                                          << zarn::printable_escaped(result.description()));
    } else if (result != Error::NoError) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR,
                 "Error connecting: " << result.code() << ": "
                                      << zarn::printable_escaped(result.description()));
    }
    // TIMEOUT is returned even when the session was kept, so a caller that gets it may still be
    // connected.
    return result;
}

void REConsumerImpl::handle_connect(const std::shared_ptr<Command>& command) {
    // A second connect fails here, before the URL or connection id of the running session can be
    // overwritten.
    if (connection_info->connected()) {
        command->error = Error(Error::INVALID, "REConsumer is already connected.");
        return;
    }
    std::string host;
    if (!read_command_arguments(*command, "handle_connect",
                                [&] { host = command_argument<std::string>(*command, 0); })) {
        return;
    }
    // Only "tcp://host:port" passes: the control URL and the market-data host come from it.
    command->error = connection_info->set_server_url(host);
    if (command->error != Error::NoError) {
        return;
    }
    // Each attempt gets a new id, and the control channel is given the same one that
    // connection_info stores.
    const boost::uuids::uuid connection_id = uuid_generator->generate();
    connection_info->set_connection_id(connection_id);
    const std::string control_url = connection_info->get_control_endpoint();
    const std::shared_ptr<ControlChannel> control = channels->get_control_channel();
    // Recorded before the connection attempt, so the failure path below has to clear it again.
    update_channel_address(control->get_id(), control_url);

    // Starts out as a failure, so only a normal return from connect can turn it into NoError.
    Error reply(Error::OPERATION_FAILED, "Exception connecting the control channel");
    try {
        reply = control->connect(socket, control_url, connection_id);
    } catch (const std::exception& e) {
        reply = Error(Error::OPERATION_FAILED,
                      "Exception connecting the control channel: " + std::string(e.what()));
    }
    if (reply != Error::NoError) {
        // The connect error is stored before the cleanup. If disconnect throws as well, that is
        // only logged and the caller still gets the first cause.
        command->error = reply;
        try {
            control->disconnect(socket, control_url);
        } catch (const std::exception& e) {
            ZARN_LOG(zarn::ZARN_LOG_ERROR,
                     "Unable to disconnect " << control->get_name() << ": " << e.what());
        }
        update_channel_address(control->get_id(), std::nullopt);
        return;
    }
    // There is no login exchange in replay mode, so all three flags are set at once.
    // handle_subscribe refuses to run until logged_in is set.
    connection_info->set_connected(true);
    connection_info->set_logged_in(true);
    connection_info->set_authenticated(true);
    if (!command->async) {
        // Completed when the channels report themselves connected.
        pending_connects.insert(command->request_id);
    }
}

// --- subscribe ---------------------------------------------------------------------------------

void REConsumerImpl::handle_subscribe(const std::shared_ptr<Command>& command) {
    std::string topic;
    QXConsumer::SnapshotMode snapshot_mode = QXConsumer::NO_SNAPSHOT;
    QXConsumer::DataMode data_mode = QXConsumer::REAL_TIME;
    // The order is fixed: topic, snapshot mode, data mode. on_subscribe_permission later reads
    // argument 2 again from the waiting command.
    if (!read_command_arguments(*command, "handle_subscribe", [&] {
            topic = command_argument<std::string>(*command, 0);
            snapshot_mode = command_argument<QXConsumer::SnapshotMode>(*command, 1);
            data_mode = command_argument<QXConsumer::DataMode>(*command, 2);
        })) {
        return;
    }
    if (snapshot_mode == QXConsumer::SNAPSHOT) {
        ZARN_LOG(zarn::ZARN_LOG_WARN,
                 "Snapshot not implemented for Replay. Setting snapshot mode to NO_SNAPSHOT");
        // The request goes on without a snapshot instead of failing, and both the command details
        // and the request sent carry the changed mode.
        snapshot_mode = QXConsumer::NO_SNAPSHOT;
    }
    // Done before the overlap check and the request, so that the map, the details and the host all
    // work with the same form of the topic.
    normalize_topic(topic);
    command->detail("Topic") = topic;
    command->detail("SnapshotMode") = std::to_string(static_cast<int>(snapshot_mode));
    command->detail("DataMode") = std::to_string(static_cast<int>(data_mode));

    // Finds only topics already in the map, and nothing is added to it until the permission
    // arrives. Two overlapping requests sent close together can both pass, so the later add has to
    // be checked as well.
    if (replay_subscriptions.find_overlapping(topic).first) {
        command->error =
            Error(Error::INVALID,
                  "Unable to have overlapping subscriptions, while subscribing to " + topic);
        return;
    }
    if (!connection_info->logged_in()) {
        command->error = Error(Error::INVALID, "Must be logged in before subscribing");
        return;
    }
    bool compress = false;
    options.get_enable_compression(compress);
    // Pending until the host's permission and response (or the time-out) complete it.
    command->error = channels->get_control_channel()->send_unencrypted_request(
        socket, command->request_id,
        JsonMessages::SubscribeRequest(topic, snapshot_mode, data_mode, compress));
}

// --- server messages ---------------------------------------------------------------------------

void REConsumerImpl::handle_control_message(const std::shared_ptr<Command>& command) {
    const std::shared_ptr<ServerMessage> message = take_server_message(*command);
    if (!message) {
        return;
    }
    switch (message->get_source()) {
        case ServerMessages::STREAMING:
            ZARN_LOG(zarn::ZARN_LOG_INFO, "SNAPSHOT not implemented for Replay");
            break;
        case ServerMessages::RECOVERY:
            ZARN_LOG(zarn::ZARN_LOG_INFO, "RECOVERY not implemented for Replay");
            break;
        case ServerMessages::CONTROL:
            handle_control_type(*command, message);
            break;
        default:
            break;
    }
}

void REConsumerImpl::handle_control_type(Command& command,
                                         const std::shared_ptr<ServerMessage>& message) {
    // Kept as an int so that the log prints a number and not a character.
    const int type = message->get_type();
    switch (type) {
        case ServerMessages::SUBSCRIBE_PERMISSION_RESPONSE: {
            // If the object is not of the class its type promises, the case breaks out to the
            // warning at the end instead of using a null pointer.
            const auto permission = std::dynamic_pointer_cast<SubscribePermissionResponse>(message);
            if (permission) {
                on_subscribe_permission(command, permission);
                return;
            }
            break;
        }
        case ServerMessages::SUBSCRIBE_RESPONSE: {
            const auto response = std::dynamic_pointer_cast<SubscribeResponse>(message);
            if (response) {
                on_subscribe_response(command, response);
                return;
            }
            break;
        }
        case ServerMessages::HEARTBEAT: {
            const auto heartbeat = std::dynamic_pointer_cast<Heartbeat>(message);
            if (!heartbeat) {
                break;
            }
            // A time-out arrives as a Heartbeat too, told apart from a real answer only by this
            // flag.
            if (heartbeat->is_timed_out()) {
                handle_heartbeat_timeout();
            } else {
                ZARN_DEBUG(zarn::DEB_TRACE,
                           "Received response for heartbeat with id "
                               << boost::uuids::to_string(heartbeat->get_request_id()));
            }
            return;
        }
        case ServerMessages::REQUEST_RESPONSE:
        case ServerMessages::FORCE_DISCONNECT:
        case ServerMessages::UNSUBSCRIBE_RESPONSE:
        case ServerMessages::RECOVERY_PERMISSION_RESPONSE:
        case ServerMessages::RECOVERY_RESPONSE:
        case ServerMessages::SNAPSHOT_PERMISSION_RESPONSE:
        case ServerMessages::SNAPSHOT_RESPONSE:
            // Nothing here changes the session: a forced disconnection leaves it connected.
            ZARN_LOG(zarn::ZARN_LOG_INFO, notice_name(type) << " not implemented for Replay");
            return;
        default:
            break;
    }
    // Reached by an unknown type, and by a known type whose cast failed.
    command.expects_response = true;
    ZARN_LOG(zarn::ZARN_LOG_WARN, "Unknown control message " << type << " sent to consumer");
}

void REConsumerImpl::on_subscribe_permission(
    Command& command, const std::shared_ptr<SubscribePermissionResponse>& response) {
    // Two commands are in play: command carries the server's answer, and pending is the SUBSCRIBE
    // waiting for it. Results are written to command, and complete_answer uses them to finish
    // pending.
    const std::shared_ptr<Command> pending =
        match_answer(command, ServerMessages::SUBSCRIBE_PERMISSION_RESPONSE,
                     response->get_request_id(), SUBSCRIBE);
    if (!pending) {
        return;
    }
    const std::string& topic = response->get_subscribed_topic();
    // Has to come before the port and one-time topic are used, because parse does not read them
    // from a refusal.
    if (response->is_error()) {
        command.error = Error(Error::EXTERNAL_ERROR, "Unable to subscribe to " + topic + ", " +
                                                         response->get_response_code() + ": " +
                                                         response->get_response_key());
        complete_answer(pending, command);
        return;
    }
    // Plain text in replay mode.
    const std::vector<uint8_t>& bytes = response->get_one_time_topic();
    // The bytes are taken over as they are, without a decryption step.
    const std::string one_time_topic(bytes.begin(), bytes.end());
    if (one_time_topic.empty()) {
        // An empty topic would subscribe the port's subscriber to every topic on it.
        command.error = Error(Error::OPERATION_FAILED, "Empty one time topic for " + topic);
        complete_answer(pending, command);
        return;
    }
    // The SUBSCRIBE command's own argument, checked by its handler.
    const QXConsumer::DataMode data_mode = command_argument<QXConsumer::DataMode>(*pending, 2);
    // Always false, in line with handle_subscribe, which turns every snapshot request into
    // NO_SNAPSHOT.
    const bool snapshots_requested = false;
    const uint16_t port = response->get_port();

    // Topics on the same port share one subscriber; a new one is made only when the map has none
    // for that port.
    std::shared_ptr<Subscriber> subscriber = replay_subscriptions.get_subscriber(port);
    if (!subscriber) {
        subscriber = create_subscriber(port);
    }
    // Tested a second time because creating the subscriber can fail too.
    if (!subscriber) {
        command.error =
            Error(Error::NOT_FOUND, "No subscriber exists for port " + std::to_string(port));
        complete_answer(pending, command);
        return;
    }
    // The entry is added before the subscriber joins the topic, so drop_pending_subscriptions can
    // find and undo it if joining fails. The request id is stored with it because the later
    // subscribe response carries only topics, and on_subscribe_response needs the id to find the
    // waiting command.
    if (!replay_subscriptions.add(subscriber, topic, one_time_topic, port, snapshots_requested,
                                  static_cast<int>(data_mode), response->get_request_id())) {
        command.error = Error(Error::ALREADY_EXISTS,
                              "Pending or active subscription for " + topic + " already exists");
        complete_answer(pending, command);
        return;
    }
    update_subscribers_in_use();
    set_pending_snapshots(one_time_topic, topic, snapshots_requested);
    command.error =
        subscriber->subscribe(socket, one_time_topic, port, response->get_subscribe_argument());
    if (command.error == Error::NoError) {
        command.expects_response = true;  // the SUBSCRIBE waits for the subscribe response
        return;
    }
    // Joining failed: the entry just added is taken out first, then the waiting SUBSCRIBE is
    // completed with the error.
    drop_pending_subscriptions(topic);
    complete_answer(pending, command);
}

void REConsumerImpl::on_subscribe_response(Command& command,
                                           const std::shared_ptr<SubscribeResponse>& response) {
    const std::string& topic = response->get_topic();
    // The response has no request id, so its entries are looked up by topic.
    const std::vector<std::shared_ptr<Subscription>> entries =
        replay_subscriptions.get_subscriptions(topic);
    // No request is on record for this topic, so there is no command to complete. Returning here
    // also guarantees that entries.front() below exists.
    if (entries.empty()) {
        report_unsolicited(command, SUBSCRIBE, Error::UNSOLICITED_SUBSCRIBE_RESPONSE,
                           "subscribe_response", topic, nullptr);
        return;
    }
    bool stray = false;
    for (const auto& entry : entries) {
        // One entry that is no longer pending is enough to call the answer unsolicited. It is
        // reported once, and the code goes on, since another entry of the topic may still be
        // waiting.
        if (entry->state != PENDING_SUBSCRIBE) {
            report_unsolicited(command, SUBSCRIBE, Error::UNSOLICITED_SUBSCRIBE_RESPONSE,
                               "subscribe_response", topic, entry);
            stray = true;
            break;
        }
    }
    const std::shared_ptr<Command> pending = match_answer(
        command, ServerMessages::SUBSCRIBE_RESPONSE, entries.front()->request_id, SUBSCRIBE);
    if (!pending) {
        // Nobody waits for the topic's pending grants any more; what is active stays active
        // with its data. A stray answer still becomes its SUBSCRIBE event.
        drop_pending_subscriptions(topic);
        command.expects_response = !stray;
        return;
    }
    // The host can still refuse after granting permission. By then the one-time topic has been
    // joined, so the pending entries must be dropped and not just reported.
    if (response->is_error()) {
        command.error = Error(Error::EXTERNAL_ERROR,
                              response->get_response_code() + ": " + response->get_response_key());
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Could not subscribe to "
                                           << zarn::printable(topic) << " ("
                                           << token_prefix(response->get_one_time_topic()) << ") - "
                                           << zarn::printable(command.error.description()));
        drop_pending_subscriptions(topic);
        complete_answer(pending, command);
        return;
    }
    // The topic is marked before the command is completed, so a caller released by the completion
    // finds it already subscribed.
    replay_subscriptions.set_subscribed(topic);
    ZARN_LOG(zarn::ZARN_LOG_INFO, "Subscribed to '" << zarn::printable(topic) << "'");
    complete_answer(pending, command);
}

// Undoes what on_subscribe_permission set up for a topic, but only for entries still pending;
// active ones keep their data flowing.
void REConsumerImpl::drop_pending_subscriptions(const std::string& topic) {
    // The entries leave the map first. The returned pointers keep the records alive, so their port
    // and one-time topic can still be used below.
    const std::vector<std::shared_ptr<Subscription>> dropped =
        replay_subscriptions.remove_pending(topic);
    if (!dropped.empty()) {
        update_subscribers_in_use();
    }
    for (const auto& record : dropped) {
        // A record may have no subscriber; its one-time topic is forgotten all the same.
        if (record->subscriber) {
            record->subscriber->unsubscribe(socket, record->one_time_topic, record->port);
        }
        forget_one_time_topic(topic, record->one_time_topic);
    }
}

// A missed heartbeat is only logged: the session stays connected and no command is completed or
// failed.
void REConsumerImpl::handle_heartbeat_timeout() {
    ZARN_LOG(zarn::ZARN_LOG_INFO, "Heartbeat not implemented");
}

// --- data subscribers --------------------------------------------------------------------------

std::shared_ptr<Subscriber> REConsumerImpl::create_subscriber(uint16_t port) {
    // The live engine's, registering in subscription_map(), which is the replay map here. The
    // subscriber joins the replay host's own address at the port the permission named.
    return QXConsumerImpl::create_subscriber(port);
}

}  // namespace Quessel
}  // namespace Norvane
