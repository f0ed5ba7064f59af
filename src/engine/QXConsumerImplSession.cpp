// The session's handlers: authenticate, connect and the channels' connection changes, log-in,
// heartbeats, disconnection, the server's silence, and closing the connection; and the heartbeat
// thread's loop.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/uuid/uuid_io.hpp>

#include "api/LoggingBridge.h"
#include "channels/ControlChannel.h"
#include "channels/OutOfBandSnapshotChannel.h"
#include "channels/RecoveryChannel.h"
#include "datapath/Subscriber.h"
#include "engine/CommandArguments.h"
#include "engine/QXConsumerImpl.h"
#include "json/JsonHeartbeat.h"
#include "json/JsonLoginRequest.h"
#include "json/JsonLogoutRequest.h"
#include "protocol/ServerMessages.h"
#include "zarn/zarn_DebugCategory.h"
#include "zarn/zarn_Log.h"

namespace Norvane {
namespace Quessel {

namespace {

// Runs its action when the scope ends, however it ends.
template <typename Action>
class AtScopeEnd {
public:
    explicit AtScopeEnd(Action action) : action_(std::move(action)) {}
    ~AtScopeEnd() { action_(); }
    AtScopeEnd(const AtScopeEnd&) = delete;
    AtScopeEnd& operator=(const AtScopeEnd&) = delete;

private:
    Action action_;
};

const char* flag_text(bool flag) {
    return flag ? "1" : "0";
}

// How long before its caller stops waiting an authentication stops waiting for the counter file
// (at most a quarter of the time-out), so that the caller learns why rather than of a time-out.
constexpr std::chrono::milliseconds kLockWaitMargin(1000);

// When an authentication's waits for the counter file must end: a little before the command's
// submitter stops waiting for it. None for a command without a time-out: its waits keep their
// own bound, once for the call.
std::optional<std::chrono::steady_clock::time_point> lock_wait_deadline(const Command& command) {
    if (command.timeout_sec <= 0) {
        return std::nullopt;
    }
    const std::chrono::milliseconds timeout = std::chrono::seconds(command.timeout_sec);
    return command.submitted + timeout - std::min(kLockWaitMargin, timeout / 4);
}

}  // namespace

// --- authenticate, connect, connection changes ----------------------------------------------

void QXConsumerImpl::handle_authenticate(const std::shared_ptr<Command>& command) {
    std::string host, user, serial, key_id, key, counter, path;
    bool force_input = false;
    if (!read_command_arguments(*command, "handle_authenticate", [&] {
            host = command_argument<std::string>(*command, 0);
            user = command_argument<std::string>(*command, 1);
            serial = command_argument<std::string>(*command, 2);
            key_id = command_argument<std::string>(*command, 3);
            key = command_argument<std::string>(*command, 4);
            counter = command_argument<std::string>(*command, 5);
            path = command_argument<std::string>(*command, 6);
            force_input = command_argument<bool>(*command, 7);
        })) {
        return;
    }
    if (connection_info->connected()) {
        command->error = Error(Error::INVALID, "Cannot authenticate while already connected");
        return;
    }
    OtpSettings settings;
    settings.user = user;
    settings.serial = serial;
    settings.key_id = key_id;
    settings.key = key;
    settings.counter = counter;
    settings.directory = path;
    settings.key_id_mode = true;
    // A bad argument is told at once, not after a server has been asked (or could not be
    // reached), nor after a code has gone to the OTP service.
    command->error = ConnectionInfo::check_authentication_arguments(host, settings, force_input);
    if (command->error != Error::NoError) {
        return;
    }
    command->error = connection_info->request_endpoints(host, inhouse);
    if (command->error != Error::NoError) {
        return;
    }
    command->error = connection_info->authenticate_otp(
        settings, force_input,
        [this](const std::string& reason) { on_otp_renewal_failure(reason); },
        lock_wait_deadline(*command));
    if (command->error != Error::NoError) {
        return;
    }
    command->error = connection_info->authenticate(host);
}

void QXConsumerImpl::handle_connect(const std::shared_ptr<Command>& command) {
    if (!connection_info->authenticated()) {
        command->error = Error(Error::INVALID, "Must authenticate before trying to connect");
        return;
    }
    if (connection_info->connected()) {
        command->error = Error(Error::INVALID, "Must call disconnect before connecting again");
        return;
    }

    bool success = true;
    const boost::uuids::uuid connection_id = connection_info->get_connection_id();
    const std::string control_url = connection_info->get_control_endpoint();
    std::string recovery_url;
    std::string snapshot_url;
    std::string host;
    const bool has_recovery = connection_info->get_recovery_endpoint(recovery_url);
    const bool has_snapshot = connection_info->get_snapshot_endpoint(snapshot_url);
    const bool has_host = connection_info->get_market_data_host(host);
    const std::shared_ptr<ControlChannel> control = channels->get_control_channel();
    const std::shared_ptr<RecoveryChannel> recovery = channels->get_recovery_channel();
    const std::shared_ptr<OutOfBandSnapshotChannel> snapshot =
        channels->get_out_of_band_snapshot_channel();
    std::vector<std::shared_ptr<Subscriber>> connected_subscribers;

    auto fail = [&](const Error& error) {
        success = false;
        command->error = error;
    };
    // When any request failed, everything this call connected is disconnected again: the
    // subscribers that connected, then the snapshot, recovery and control channels.
    auto undo = [&] {
        if (success) {
            return;
        }
        auto disconnect_quietly = [this](const std::shared_ptr<ZmqComponent>& component,
                                         const std::string& address) {
            try {
                component->disconnect(socket, address);
                update_channel_address(component->get_id(), std::nullopt);
            } catch (const std::exception& e) {
                ZARN_LOG(zarn::ZARN_LOG_ERROR,
                         "Unable to disconnect " << component->get_name() << ": " << e.what());
            }
        };
        if (has_host) {
            for (const auto& subscriber : connected_subscribers) {
                disconnect_quietly(subscriber, host);
            }
        }
        if (has_snapshot) {
            disconnect_quietly(snapshot, snapshot_url);
        }
        if (has_recovery) {
            disconnect_quietly(recovery, recovery_url);
        }
        disconnect_quietly(control, control_url);
    };
    AtScopeEnd<decltype(undo)> roll_back(undo);

    update_channel_address(control->get_id(), control_url);
    Error reply = control->connect(socket, control_url, connection_id);
    if (reply != Error::NoError) {
        fail(reply);
    }
    if (has_recovery) {
        update_channel_address(recovery->get_id(), recovery_url);
        reply = recovery->connect(socket, recovery_url, connection_id);
        if (reply != Error::NoError) {
            fail(reply);
        }
    }
    if (has_snapshot) {
        update_channel_address(snapshot->get_id(), snapshot_url);
        reply = snapshot->connect(socket, snapshot_url, connection_id);
        if (reply != Error::NoError) {
            fail(reply);
        }
    }
    if (has_host) {
        for (const auto& subscriber : subscriptions.get_subscribers()) {
            update_channel_address(subscriber->get_id(),
                                   host + ":" + std::to_string(subscriber->get_port()));
            // The subscriber appends its own port to the host.
            reply = subscriber->connect(socket, host);
            if (reply != Error::NoError) {
                fail(reply);
                break;
            }
            connected_subscribers.push_back(subscriber);
        }
    }

    if (success) {
        connection_info->set_connected(true);
        if (!command->async) {
            // Completed when every channel reports itself connected.
            pending_connects.insert(command->request_id);
        }
    }
}

void QXConsumerImpl::handle_connection_changed(const std::shared_ptr<Command>& command) {
    bool connected = false;
    if (!read_command_arguments(*command, "handle_connection_changed",
                                [&] { connected = command_argument<bool>(*command, 0); })) {
        return;
    }
    command->detail("Connected") = flag_text(connected);
    const std::string control_url = connection_info->get_control_endpoint();
    if (!connected) {
        // The application learns which channel is down and why, as a call that times out names
        // it (a data port of a wrong broadcast_host shows only here until a subscribe times
        // out).
        tell_not_connected(*command, channels_not_connected());
        ZARN_LOG(zarn::ZARN_LOG_INFO, "Disconnected from broadcast server at " << control_url);
        return;
    }
    told_not_connected.clear();
    ZARN_LOG(zarn::ZARN_LOG_INFO, "Connected to broadcast server at " << control_url);
    // Commands whose callers stopped waiting are no longer pending, and are passed over.
    for (const boost::uuids::uuid& id : pending_connects) {
        complete_pending_command(id, *command);
    }
    pending_connects.clear();
}

void QXConsumerImpl::handle_channel_lost(const std::shared_ptr<Command>& command) {
    const std::vector<std::pair<boost::uuids::uuid, std::string>> down = channels_not_connected();
    const bool news = std::any_of(down.begin(), down.end(), [this](const auto& channel) {
        return told_not_connected.count(channel.first) == 0;
    });
    if (!news) {
        return;  // told already, or connected again meanwhile
    }
    // As the event of the change it follows: the application hears of every channel in use that
    // went down, not only of those down when that event was made.
    command->type = CONNECTION_CHANGED;
    tell_not_connected(*command, down);
    ZARN_LOG(zarn::ZARN_LOG_INFO, "More channels lost their connection to the broadcast server at "
                                      << connection_info->get_control_endpoint());
}

std::vector<std::pair<boost::uuids::uuid, std::string>> QXConsumerImpl::channels_not_connected() {
    // This thread carries out every command: no name is looked up for it.
    std::vector<std::pair<boost::uuids::uuid, std::string>> down;
    for (const boost::uuids::uuid& id : channel_ids()) {
        std::vector<std::string> named = connection_info->unconnected_channels({id}, false);
        if (!named.empty()) {
            down.emplace_back(id, std::move(named.front()));
        }
    }
    return down;
}

void QXConsumerImpl::tell_not_connected(
    Command& command, const std::vector<std::pair<boost::uuids::uuid, std::string>>& down) {
    command.detail("Connected") = flag_text(false);
    std::string named;
    told_not_connected.clear();
    for (const auto& channel : down) {
        named += (named.empty() ? "" : "; ") + channel.second;
        told_not_connected.insert(channel.first);
    }
    if (!named.empty()) {
        command.detail("NotConnected") = named;
    }
}

void QXConsumerImpl::handle_control_connection_dropped(const std::shared_ptr<Command>& command) {
    std::vector<boost::uuids::uuid> waiting;
    if (!read_command_arguments(*command, "handle_control_connection_dropped", [&] {
            waiting = command_argument<std::vector<boost::uuids::uuid>>(*command, 0);
        })) {
        return;
    }
    const std::shared_ptr<ChannelMapping::Details> control =
        channel_mapping->get(control_channel_id);
    Command dropped;
    dropped.error =
        Error(Error::CONNECTION_ERROR,
              "The connection of " +
                  (control ? control->to_string() : std::string("the control channel")) +
                  kDroppedBeforeAnswer);
    size_t failed = 0;
    for (const boost::uuids::uuid& id : waiting) {
        // Those completed meanwhile (answered, or cut off by the close of the session) are gone.
        const std::shared_ptr<Command> pending = get_pending_command(id);
        if (!pending || !awaits_server_answer(pending->type) ||
            (pending->type == LOGIN && awaits_field_map(id))) {
            continue;  // a log-in answered already waits for its field-map fetch, which ends here
        }
        const std::string topic = pending->request_detail("Topic");
        const std::shared_ptr<Subscription> subscription =
            topic.empty() ? nullptr : subscription_map().get_subscription(topic);
        const bool held_for_it = subscription && subscription->request_id == id;
        if (pending->type == UNSUBSCRIBE) {
            // The unsubscription went to the data port, whose connection stands: the server has it,
            // and its answer, when it comes, is expected.
            if (held_for_it) {
                expected_answers.emplace(ServerMessages::UNSUBSCRIBE_RESPONSE,
                                         subscription->one_time_topic);
                unset_pending_snapshots(topic, subscription->one_time_topic);
            }
            ZARN_LOG(zarn::ZARN_LOG_INFO, "Unsubscribed from '"
                                              << topic
                                              << "': the control channel's connection dropped "
                                                 "before the server answered");
            complete_pending_command(id, Command());
            continue;
        }
        if (pending->type == SUBSCRIBE && held_for_it) {
            // Granted, and waiting for its response: the grant is given back.
            expected_answers.emplace(ServerMessages::SUBSCRIBE_RESPONSE,
                                     subscription->one_time_topic);
            drop_subscription(*subscription);
        } else if (!pending->granted_one_time_topic.empty()) {
            const GrantKind& kind = pending->type == RECOVER ? kRecoveryGrant : kSnapshotGrant;
            if ((this->*kind.granted).count(pending->granted_one_time_topic) != 0) {
                end_grant(kind, pending->granted_one_time_topic);
            }
        }
        complete_pending_command(id, dropped);
        ++failed;
    }
    if (failed != 0) {
        ZARN_LOG(zarn::ZARN_LOG_WARN,
                 failed << " request(s) failed: " << dropped.error.description());
    }
}

// --- log-in, heartbeats, disconnection ------------------------------------------------------

void QXConsumerImpl::handle_log_in(const std::shared_ptr<Command>& command) {
    bool request_files = false;
    if (!read_command_arguments(*command, "handle_log_in",
                                [&] { request_files = command_argument<bool>(*command, 0); })) {
        return;
    }
    if (connection_info->logged_in()) {
        command->error = Error(Error::INVALID, "Already logged in");
        return;
    }
    if (!connection_info->connected()) {
        command->error = Error(Error::INVALID, "Must be connected before logging in");
        return;
    }
    command->error = channels->get_control_channel()->send_encrypted_request(
        socket, command->request_id, JsonMessages::LoginRequest(), connection_info->get_cipher());
}

void QXConsumerImpl::handle_heartbeat(const std::shared_ptr<Command>& command) {
    // The heartbeat thread queues one only while logged in, but the session may have closed
    // before its turn came: its control channel is then disconnected, and there is nothing to
    // keep alive.
    if (!connection_info->logged_in()) {
        ZARN_DEBUG(zarn::DEB_TRACE, "Not sending heartbeat with id "
                                        << boost::uuids::to_string(command->request_id)
                                        << ": the session is no longer logged in");
        return;
    }
    // While the control channel's connection is down, ZeroMQ would hold the heartbeat and
    // deliver it once the connection stands again, late, together with every other one held:
    // to a server that restarted meanwhile, each would be a request for a connection it has
    // forgotten, refused one by one. The first heartbeat once the connection stands again is
    // enough to learn that.
    if (!connection_info->channel_connected(control_channel_id)) {
        ZARN_DEBUG(zarn::DEB_TRACE, "Not sending heartbeat with id "
                                        << boost::uuids::to_string(command->request_id)
                                        << ": the control channel is not connected");
        return;
    }
    ZARN_DEBUG(zarn::DEB_TRACE,
               "Sending heartbeat with id " << boost::uuids::to_string(command->request_id));
    command->error = channels->get_control_channel()->send_encrypted_request(
        socket, command->request_id, JsonMessages::Heartbeat(), connection_info->get_cipher());
}

void QXConsumerImpl::handle_disconnect(const std::shared_ptr<Command>& command) {
    // A loss handled between the call and this command closed the session the call was made to
    // close, and the call stopped the recovery that the loss would have started.
    const bool lost_meanwhile = recoverer.disconnect_handled();
    // Set when the call stopped a connection recovery, and when it ended operations still
    // queued (absent: it did not).
    bool stopped_recovery = false;
    bool ended_queued = false;
    // The call's stop of the authentication (absent: none).
    uint64_t stop = 0;
    // The earlier disconnect still queued when the call came, which this one follows (absent:
    // none).
    std::shared_ptr<Command> earlier;
    const auto take_flags = [&](const Command& disconnect) {
        stopped_recovery =
            stopped_recovery || (!disconnect.args.empty() && command_argument<bool>(disconnect, 0));
        ended_queued =
            ended_queued || (disconnect.args.size() > 1 && command_argument<bool>(disconnect, 1));
        if (stop == 0 && disconnect.args.size() > 2) {
            stop = command_argument<uint64_t>(disconnect, 2);
        }
        earlier = disconnect.args.size() > 3
                      ? command_argument<std::shared_ptr<Command>>(disconnect, 3)
                      : nullptr;
    };
    if (!read_command_arguments(*command, "handle_disconnect", [&] {
            take_flags(*command);
            // An earlier one whose caller timed out while it waited its turn was passed over:
            // what its call stopped and ended is this one's to close, as it would have.
            while (earlier) {
                {
                    std::lock_guard<std::mutex> lock(earlier->mutex);
                    if (earlier->taken) {
                        break;  // carried out: it closed what there was
                    }
                }
                const std::shared_ptr<Command> passed_over = earlier;
                take_flags(*passed_over);
            }
        })) {
        return;
    }
    const bool connected = connection_info->connected();
    // The authentication under way when the call came has ended (the call ended those still
    // queued itself): whether the call's stop ended one is known now.
    const bool stopped_authentication = connection_info->stopped_authentication(stop);
    if (stopped_recovery) {
        // Stopping the recovery ended the session the application asked to end, whether or not
        // the recovery had connected it again: nothing failed, and a caller that retries on
        // "Already disconnected" must not be sent round again.
        ZARN_LOG(zarn::ZARN_LOG_INFO, log_prefix()
                                          << "Disconnect stopped the connection recovery under "
                                             "way: the session it was restoring is closed");
    } else if (lost_meanwhile) {
        // The same, a moment earlier: the application cannot tell which came first.
        ZARN_LOG(zarn::ZARN_LOG_INFO, log_prefix()
                                          << "Disconnect came as the connection was lost: the "
                                             "session is closed, and no recovery follows");
    } else if (stopped_authentication) {
        // The application ends a session that it was beginning: nothing failed, and a caller that
        // retries on "Already disconnected" must not be sent round again. The AUTHENTICATE says
        // it was cancelled, unless it had gone through just as the stop came: what it made is
        // closed below.
        ZARN_LOG(zarn::ZARN_LOG_INFO, log_prefix() << "Disconnect came while an authentication "
                                                      "was under way: it is stopped, or what it "
                                                      "made is closed");
    }
    // The operations it ended were for the session it closes (a connect or log-in among them,
    // perhaps): it stopped them, and whatever the session holds goes too.
    const bool stopped =
        stopped_recovery || lost_meanwhile || ended_queued || stopped_authentication;
    if (connected || stopped) {
        // What the recovery, or an authentication that the stop came too late for, made
        // (authenticated, perhaps connected) goes with it.
        close_connection("the application disconnected");
    }
    // The application ends the session, whatever it still holds: a later session's recovery
    // must not bring back what this one subscribed. Here rather than when disconnect is called,
    // so that a subscription completed by a command queued ahead of this one is forgotten too.
    recoverer.forget_session();
    if (!connected && !stopped) {
        command->error = Error(Error::INVALID, "Already disconnected");
    }
}

void QXConsumerImpl::handle_heartbeat_timeout() {
    const int64_t last = get_last_message_time();
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const int64_t silent_sec = (now - last) / 1000;
    ZARN_LOG(zarn::ZARN_LOG_ERROR,
             log_prefix() << "Unable to receive messages on the control channel for at least "
                          << silent_sec << " seconds, last message was received at " << last
                          << " and the current time is " << now);
    close_connection("no message from the server for at least " + std::to_string(silent_sec) +
                     " seconds");
    // The connection id survives the close: recovery restores that connection.
    recoverer.recover(this, connection_info->get_connection_id());
}

void QXConsumerImpl::close_connection(const std::string& why, const boost::uuids::uuid& answered,
                                      bool log_out) {
    const bool logged_in = connection_info->logged_in();
    const bool connected = connection_info->connected();
    const bool authenticated = connection_info->authenticated();
    const bool active = logged_in || connected || authenticated;

    // The ends of the recoveries and snapshots still under way will not come on this
    // connection: their grants are given back before the channels disconnect.
    end_all_grants();
    if (active) {
        // What the closed connection still owed is no longer news; what this close drops is.
        expected_answers.clear();
        drop_all_subscriptions();
    }
    if (logged_in) {
        if (log_out) {
            // Best effort: the control socket lingers for nothing, so the request may not leave
            // before the disconnect below; nobody waits for its answer, which may still come if
            // it overtakes the disconnect.
            const boost::uuids::uuid request_id = new_request_id();
            settled_requests.remember(request_id, "LOGOUT", SettledRequests::NOT_AWAITED);
            ZARN_LOG(zarn::ZARN_LOG_INFO,
                     "Logging out due to closed connection ("
                         << why << "), request id: " << boost::uuids::to_string(request_id));
            const Error sent = channels->get_control_channel()->send_encrypted_request(
                socket, request_id, JsonMessages::LogoutRequest(), connection_info->get_cipher());
            if (sent != Error::NoError) {
                ZARN_LOG(zarn::ZARN_LOG_ERROR, "Error sending logout message: "
                                                   << sent.code() << ": " << sent.description());
            }
        }
        connection_info->set_logged_in(false);
    }
    if (connected) {
        channels->get_control_channel()->disconnect(socket,
                                                    connection_info->get_control_endpoint());
        std::string endpoint;
        if (connection_info->get_recovery_endpoint(endpoint)) {
            channels->get_recovery_channel()->disconnect(socket, endpoint);
        }
        endpoint.clear();
        if (connection_info->get_snapshot_endpoint(endpoint)) {
            channels->get_out_of_band_snapshot_channel()->disconnect(socket, endpoint);
        }
        std::string host;
        if (connection_info->get_market_data_host(host)) {
            for (const auto& subscriber : subscriptions.get_subscribers()) {
                subscriber->disconnect(socket, host);
            }
        }
        connection_info->set_connected(false);
        // No answer can come any more: what waited for one completes now, before any recovery
        // starts.
        std::vector<std::shared_ptr<Command>> cut_off;
        {
            std::lock_guard<std::mutex> lock(pending_mutex);
            for (const auto& entry : pending) {
                if (entry.first != answered) {
                    cut_off.push_back(entry.second);
                }
            }
        }
        Command closed;
        closed.error = Error(Error::OPERATION_FAILED, kConnectionClosed);
        const Command unsubscribed;
        for (const std::shared_ptr<Command>& command : cut_off) {
            if (command->type != UNSUBSCRIBE) {
                complete_pending_command(command->request_id, closed);
                continue;
            }
            // The application asked to stop the topic, and the server forgets a connection's
            // subscriptions with the connection: the unsubscribe has what it asked for, whether
            // the server took it or not. Its success makes the recovery forget the topic:
            // restoring it would undo what the application asked for.
            ZARN_LOG(zarn::ZARN_LOG_INFO,
                     "Unsubscribed from '"
                         << command->request_detail("Topic")
                         << "': the connection closed before the server answered, and took the "
                            "subscription along");
            complete_pending_command(command->request_id, unsubscribed);
        }
        pending_connects.clear();
    }
    if (authenticated) {
        connection_info->reset_authentication();
    }
    if (active) {
        ZARN_LOG(zarn::ZARN_LOG_INFO, "Connection closed");
    }
}

// --- the heartbeat thread ---------------------------------------------------------------------

void QXConsumerImpl::heartbeat_loop() {
    while (running) {
        // None once the application has ended: the socket thread takes no more commands.
        if (connection_info->logged_in() && !LoggingBridge::has_application_ended()) {
            auto command = std::make_shared<Command>();
            const int64_t silence_sec =
                channels->get_control_channel()->get_heartbeat_timeout_sec().count();
            const int timeout = static_cast<int>(std::clamp<int64_t>(silence_sec, 0, INT_MAX));
            command->init(HEARTBEAT, empty_arguments(), true, timer_manager, timeout,
                          get_event_handler());
            ZARN_DEBUG(zarn::DEB_TRACE, "Created heartbeat with id "
                                            << boost::uuids::to_string(command->request_id));
            // Ahead of the operations queued: a heartbeat behind thousands of them would time out.
            commands.enqueue(command, CommandQueue::ANSWERS);
            wait_for_command(command);
        }
        // The wait ends one interval after it began, the interval as it stands at each wake: the
        // interval setter wakes the thread after storing a new value, so a value set during a
        // wait (as right after the consumer is built) applies to that wait, and the first
        // heartbeat after a log-in comes within one interval of it. At least a second apart,
        // whatever was set.
        // Stopping clears running, and the setter stores its value, before each notifies with
        // heartbeat_mutex held; the thread reads both with that mutex held, so no notification
        // can fall between the read and the wait: no wake-up is lost, and stopping never waits
        // out an interval.
        std::unique_lock<std::mutex> lock(heartbeat_mutex);
        const auto start = std::chrono::steady_clock::now();
        while (running) {
            unsigned interval = 0;
            {
                std::lock_guard<std::mutex> settings_lock(settings_mutex);
                interval = heartbeat_interval_sec;
            }
            const auto end = start + std::chrono::seconds(std::max(interval, 1u));
            if (std::chrono::steady_clock::now() >= end) {
                break;
            }
            heartbeat_cv.wait_until(lock, end);
        }
    }
}

}  // namespace Quessel
}  // namespace Norvane
