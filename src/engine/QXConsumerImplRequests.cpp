// Requests beside subscriptions (a recovery of a time range, an out-of-band snapshot, a file),
// the automatic save (and load) of the field map, and the end of a snapshot: the workers'
// acknowledgements of a subscription's snapshot and the final message of an out-of-band one.
#include <memory>
#include <string>
#include <system_error>

#include <boost/uuid/uuid_io.hpp>

#include "channels/ControlChannel.h"
#include "engine/CommandArguments.h"
#include "engine/QXConsumerImpl.h"
#include "json/JsonConfigurationRequest.h"
#include "json/JsonSnapshotRequest.h"
#include "json/JsonTimeRecoveryRequest.h"
#include "md/MD_FieldMap.h"
#include "protocol/OneTimeTopic.h"
#include "protocol/ServerMessages.h"
#include "protocol/SnapshotComplete.h"
#include "protocol/SnapshotError.h"
#include "zarn/zarn_Log.h"
#include "zarn/zarn_file.h"
#include "zarn/zarn_text.h"

namespace Norvane {
namespace Quessel {

// Never destroyed (see kShuttingDown).
const std::string& QXConsumerImpl::kFieldMapFile = *new std::string("field_map.txt");
const std::string& QXConsumerImpl::kFieldMapFolder = *new std::string("etc");

namespace {

// A failure of the field map's fetch, save or load: logged, and returned as the reason that the
// log-in names.
std::string fetch_failure(const std::string& text) {
    ZARN_LOG(zarn::ZARN_LOG_ERROR, text);
    return text;
}

// Records are decoded with the process's dictionary. One that was loaded before the fetched file
// existed (by any message made or decoded earlier) holds no field, and every record would arrive
// empty: the file replaces it. One that holds fields stays, since the messages in use rely on
// it; when the file says otherwise, the log says how to change over. Returns why the file could
// not be loaded, or nothing.
std::string load_field_map(const std::string& path) {
    try {
        switch (MD::MD_FieldMap::load_text_if_empty(path)) {
            case MD::MD_FieldMap::LOADED:
                ZARN_LOG(zarn::ZARN_LOG_INFO,
                         "Loaded the field map "
                             << path << " (" << MD::MD_FieldMap::instance().size() << " fields)");
                break;
            case MD::MD_FieldMap::UNCHANGED:
                break;
            case MD::MD_FieldMap::DIFFERENT:
                ZARN_LOG(zarn::ZARN_LOG_WARN,
                         path << " differs from the field map in use ("
                              << MD::MD_FieldMap::instance().size()
                              << " fields), which goes on decoding the records. To decode with the "
                                 "new one, restart the application (the first message loads "
                                 "field_map.txt from the search path CONFIG_PATH, ./etc first), or "
                                 "call MD::MD_FieldMap::reload_text(\""
                              << path << "\") while no consumer exists and no message is in use");
                break;
        }
    } catch (const std::exception& e) {
        return fetch_failure("Unable to load the field map " + path + ": " + e.what());
    }
    return std::string();
}

// Writes the fetched field map to etc/ and loads it; returns why that failed, or nothing.
std::string save_field_map(const Event& event) {
    const std::string& file_name = event.get_value("Filename");
    if (event.error() != Error::NoError) {
        return fetch_failure("Error " + std::to_string(event.error().code()) + " requesting " +
                             zarn::printable(file_name) + ": " +
                             zarn::printable(event.error().description()));
    }
    // Only the file the engine asks for by itself is written, and only into etc/.
    if (file_name != QXConsumerImpl::kFieldMapFile || file_name.find('/') != std::string::npos ||
        file_name.find("..") != std::string::npos) {
        return fetch_failure("Refusing to write requested file " + zarn::printable(file_name));
    }
    const std::string path = QXConsumerImpl::kFieldMapFolder + "/" + file_name;
    // Replaced whole: a reader sees the old file or the new one, and a failure keeps the old.
    const int error = zarn::sys_replace_file(path, event.get_value("Contents"), 0644);
    if (error != 0) {
        return fetch_failure("Unable to open " + path + ": " +
                             std::system_category().message(error));
    }
    ZARN_LOG(zarn::ZARN_LOG_INFO, "Updated " << path);
    return load_field_map(path);
}

}  // namespace

// --- requests ---------------------------------------------------------------------------------

void QXConsumerImpl::handle_recover(const std::shared_ptr<Command>& command) {
    std::string topic;
    long long start = 0;
    long long end = 0;
    QXConsumer::DataMode data_mode = QXConsumer::REAL_TIME;
    if (!read_command_arguments(*command, "handle_recover", [&] {
            topic = command_argument<std::string>(*command, 0);
            start = command_argument<long long>(*command, 1);
            end = command_argument<long long>(*command, 2);
            data_mode = command_argument<QXConsumer::DataMode>(*command, 3);
        })) {
        return;
    }
    if (!connection_info->logged_in()) {
        command->error = Error(Error::INVALID, "Must be logged in before issuing recover request");
        return;
    }
    command->error = channels->get_control_channel()->send_encrypted_request(
        socket, command->request_id,
        JsonMessages::TimeRecoveryRequest(topic, start, end, data_mode),
        connection_info->get_cipher());
}

void QXConsumerImpl::handle_request_snapshot(const std::shared_ptr<Command>& command) {
    std::string topic;
    QXConsumer::DataMode data_mode = QXConsumer::REAL_TIME;
    if (!read_command_arguments(*command, "handle_request_snapshot", [&] {
            topic = command_argument<std::string>(*command, 0);
            data_mode = command_argument<QXConsumer::DataMode>(*command, 1);
        })) {
        return;
    }
    if (!connection_info->logged_in()) {
        command->error = Error(Error::INVALID, "Must be logged in before issuing snapshot request");
        return;
    }
    command->error = channels->get_control_channel()->send_encrypted_request(
        socket, command->request_id, JsonMessages::SnapshotRequest(topic, data_mode),
        connection_info->get_cipher());
}

void QXConsumerImpl::handle_request_file(const std::shared_ptr<Command>& command) {
    std::string file_name;
    if (!read_command_arguments(*command, "handle_request_file",
                                [&] { file_name = command_argument<std::string>(*command, 0); })) {
        return;
    }
    if (!connection_info->logged_in()) {
        command->error = Error(Error::INVALID, "Must be logged in before requesting a file");
        return;
    }
    command->error = channels->get_control_channel()->send_encrypted_request(
        socket, command->request_id, JsonMessages::ConfigurationRequest(file_name),
        connection_info->get_cipher());
}

bool QXConsumerImpl::fetch_field_map(const boost::uuids::uuid& login_id) {
    // Made here rather than through submit: the fetch is tied to its log-in before it is queued,
    // so that however it ends (its answer, its time-out, a closed connection) the log-in is found.
    auto fetch = std::make_shared<Command>();
    int timeout = 0;
    {
        std::lock_guard<std::mutex> lock(settings_mutex);
        timeout = clamp_timeout(timeout_sec);
    }
    fetch->init(REQUEST_FILE, {kFieldMapFile}, true, timer_manager, timeout,
                EventHandler{&QXConsumerImpl::save_requested_file, this});
    const std::string fetch_id = boost::uuids::to_string(fetch->request_id);
    {
        std::lock_guard<std::mutex> lock(pending_mutex);
        field_map_fetches[fetch_id] = login_id;
    }
    // With the answers: it is the rest of the log-in's answer, which the operations queued since
    // (the application's subscriptions, say) must not hold up.
    if (!commands.enqueue(fetch, CommandQueue::ANSWERS)) {  // the engine stops
        std::lock_guard<std::mutex> lock(pending_mutex);
        field_map_fetches.erase(fetch_id);
        return false;
    }
    wait_for_command(fetch);  // arms its time-out
    return true;
}

bool QXConsumerImpl::awaits_field_map(const boost::uuids::uuid& login_id) {
    std::lock_guard<std::mutex> lock(pending_mutex);
    for (const auto& fetch : field_map_fetches) {
        if (fetch.second == login_id) {
            return true;
        }
    }
    return false;
}

void QXConsumerImpl::end_field_map_fetch(const std::string& fetch_id, const std::string& failure) {
    boost::uuids::uuid login_id{};
    {
        std::lock_guard<std::mutex> lock(pending_mutex);
        const auto found = field_map_fetches.find(fetch_id);
        if (found == field_map_fetches.end()) {
            return;
        }
        login_id = found->second;
        field_map_fetches.erase(found);
    }
    Command outcome;
    if (!connection_info->logged_in()) {
        // The connection closed while the map was fetched: the log-in ends as the close ends it.
        outcome.error = Error(Error::OPERATION_FAILED, kConnectionClosed);
    } else if (!failure.empty()) {
        // The session goes on: records are decoded with the dictionary in use.
        ZARN_LOG(zarn::ZARN_LOG_WARN, "Logged in without the server's field map: " << failure);
    }
    complete_pending_command(login_id, outcome);
}

void QXConsumerImpl::save_requested_file(const Event& event, void* closure) {
    const std::string failure = save_field_map(event);
    if (closure != nullptr) {
        static_cast<QXConsumerImpl*>(closure)->end_field_map_fetch(event.id(), failure);
    }
}

// --- the end of a snapshot --------------------------------------------------------------------

void QXConsumerImpl::handle_snapshot_complete_ack(const std::shared_ptr<Command>& command) {
    std::string topic;
    unsigned count = 0;
    Error result;
    std::string one_time_topic;
    if (!read_command_arguments(*command, "handle_snapshot_complete_ack", [&] {
            topic = command_argument<std::string>(*command, 0);
            count = command_argument<unsigned>(*command, 1);
            result = command_argument<Error>(*command, 2);
            one_time_topic = command_argument<std::string>(*command, 3);
        })) {
        return;
    }
    const std::shared_ptr<Subscription> subscription = subscriptions.get_subscription(topic);
    if (!subscription) {
        const std::string text = "Recevied snapshot complete ack for topic " + topic +
                                 ", but no subscription exists for that topic";
        if (ended_subscriptions.contains(one_time_topic)) {
            // The end reached the workers as the session ended the subscription: no fault.
            ZARN_LOG(zarn::ZARN_LOG_INFO, text);
        } else {
            command->error = Error(Error::INVALID, text);
        }
        return;
    }
    // A late acknowledgement of an earlier subscription to the topic (unsubscribed, then
    // subscribed again) must not count towards this one's snapshot.
    if (subscription->one_time_topic != one_time_topic) {
        ZARN_LOG(zarn::ZARN_LOG_INFO, "Ignoring a snapshot complete ack for topic "
                                          << topic << " (" << token_prefix(one_time_topic)
                                          << "): it belongs to an earlier subscription");
        return;
    }
    ++subscription->snapshot_acks;
    subscription->snapshots_received += count;
    if (result != Error::NoError) {
        subscription->snapshot_errors.push_back(result);
    }
    if (subscription->snapshot_acks < workers.size()) {
        return;
    }
    try {
        if (subscription->snapshot_timer) {  // none unless a snapshot was asked for
            subscription->snapshot_timer->cancel();
        }
    } catch (const std::exception& e) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR,
                 "Unable to cancel the snapshot timer of " << topic << ": " << e.what());
    }
    if (subscription->state != PENDING_SNAPSHOTS) {
        command->expects_response = true;  // ended already (time-out, error, unsubscribe)
        return;
    }
    subscription->state = SUBSCRIBED;
    command->type = SNAPSHOT_COMPLETE;
    const std::string shown = token_prefix(subscription->one_time_topic);
    if (subscription->snapshots_received != subscription->snapshots_expected) {
        subscription->snapshot_errors.emplace_back(
            Error::OPERATION_FAILED,
            "Received " + std::to_string(subscription->snapshots_received) + " snapshots for " +
                topic + " (" + shown + "), but was expecting " +
                std::to_string(subscription->snapshots_expected));
    }
    if (subscription->snapshot_errors.empty()) {
        ZARN_LOG(zarn::ZARN_LOG_INFO, "Received all " << subscription->snapshots_received
                                                      << " snapshots for " << topic << " (" << shown
                                                      << ")");
    } else {
        std::string text;
        for (const Error& error : subscription->snapshot_errors) {
            text += (text.empty() ? "" : "; ") + error.description();
        }
        command->error = Error(subscription->snapshot_errors.front().code(), text);
    }
    command->detail("Topic") = subscription->topic;
    command->detail("SnapshotCount") = std::to_string(subscription->snapshots_received);
}

void QXConsumerImpl::handle_out_of_band_snapshot_control_message(
    const std::shared_ptr<Command>& command) {
    std::shared_ptr<ServerMessage> message;
    if (!read_command_arguments(*command, "handle_out_of_band_snapshot_control_message", [&] {
            message = command_argument<std::shared_ptr<ServerMessage>>(*command, 0);
        })) {
        return;
    }
    const auto final_message = std::dynamic_pointer_cast<FinalSnapshotMessage>(message);
    if (!final_message || (message->get_type() != ServerMessages::SNAPSHOT_COMPLETE &&
                           message->get_type() != ServerMessages::SNAPSHOT_ERROR)) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR,
                 "Unknown control message sent to out of band snapshot channel: "
                     << (message ? "{" + redact_tokens(message->to_string()) + " }"
                                 : std::string("none")));
        return;
    }
    // The records and the end of an out-of-band snapshot carry the granted one-time topic.
    const std::string& one_time_topic = final_message->get_topic();
    const auto granted = snapshot_topics.find(one_time_topic);
    if (granted == snapshot_topics.end()) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Received snapshot_error for topic "
                                           << token_prefix(one_time_topic)
                                           << ", but that topic is not known");
        command->expects_response = true;
        return;
    }
    const std::string topic = granted->second;
    const std::string shown = token_prefix(one_time_topic);
    const int32_t received = final_message->get_actual_message_count();
    command->type = SNAPSHOT_COMPLETE;
    command->detail("Topic") = topic;
    command->detail("SnapshotCount") = std::to_string(received);
    if (const auto complete = std::dynamic_pointer_cast<SnapshotComplete>(message)) {
        const uint32_t announced = complete->get_message_count();
        if (received >= 0 && static_cast<uint32_t>(received) == announced) {
            ZARN_LOG(zarn::ZARN_LOG_INFO, "Received all " << announced << " snapshots for " << topic
                                                          << " (" << shown << ")");
        } else {
            command->error =
                Error(Error::OPERATION_FAILED,
                      "Received " + std::to_string(received) + " snapshots for " + topic + " (" +
                          shown + "), but was expecting " + std::to_string(announced));
        }
    } else if (const auto failure = std::dynamic_pointer_cast<SnapshotError>(message)) {
        command->error =
            Error(Error::OPERATION_FAILED, "Failed to receive snapshots for " + topic + " (" +
                                               shown + "): " + failure->get_error_message());
    }
    end_grant(kSnapshotGrant, one_time_topic);
}

}  // namespace Quessel
}  // namespace Norvane
