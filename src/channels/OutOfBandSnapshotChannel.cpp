#include "channels/OutOfBandSnapshotChannel.h"

#include <limits>
#include <utility>

#include <md/MsgData.h>
#include <md/Optimizer.h>
#include <md/ReusableContainer.h>
#include <boost/uuid/uuid_io.hpp>

#include "channels/RecoveryChannel.h"
#include "protocol/BroadcastMessageHandlerMap.h"
#include "protocol/BroadcastMessageParser.h"
#include "protocol/MessageWithTopic.h"
#include "zarn/zarn_Log.h"

namespace Norvane::Quessel {

namespace {

// A record's topic: the 36-character one-time topic, one separator, the subscribed topic.
constexpr size_t kOneTimeTopicLength = 36;

const RecoveryChannel::RequestTexts& snapshot_texts() {
    static const RecoveryChannel::RequestTexts texts{
        "OutOfBandSnapshotChannel", "out of band snapshot channel", "Out of band snapshot channel"};
    return texts;
}

// "{" + the message's text + " }", with every copy of its one-time topic cut to the first
// characters: the one-time topic is an access token.
std::string printable(const ServerMessage& message) {
    std::string text = "{" + message.to_string() + " }";
    const auto* with_topic = dynamic_cast<const MessageWithTopic*>(&message);
    if (with_topic == nullptr) {
        return text;
    }
    const std::string token = with_topic->get_topic().substr(0, kOneTimeTopicLength);
    const std::string shown = ZmqComponent::token_prefix(token);
    if (token.size() <= shown.size()) {
        return text;
    }
    for (size_t at = text.find(token); at != std::string::npos;
         at = text.find(token, at + shown.size())) {
        text.replace(at, token.size(), shown);
    }
    return text;
}

}  // namespace

OutOfBandSnapshotChannel::OutOfBandSnapshotChannel(const ChannelOptions& options)
    : ZmqComponent("OutOfBandSnapshotChannel", options.id, options.factories),
      message_callback(options.message_callback),
      status_callback(options.status_callback),
      allocator{std::make_shared<MD::ReusableContainer<MD::MsgData>>(1),
                std::make_shared<MD::ReusableContainer<MD::Optimizer>>(1)},
      socket_settings(options.socket_settings),
      timer_manager(options.timer_manager) {
    auto handlers = std::make_shared<BroadcastMessageHandlerMap<ServerMessages::StreamingType>>();
    handlers->add_handler<SnapshotUpdate>(
        ServerMessages::SNAPSHOT_UPDATE,
        [this](const std::shared_ptr<SnapshotUpdate>& update) { on_snapshot_update(update); });
    for (const auto type : {ServerMessages::SNAPSHOT_COMPLETE, ServerMessages::SNAPSHOT_ERROR}) {
        handlers->add_handler<FinalSnapshotMessage>(
            type, [this](const std::shared_ptr<FinalSnapshotMessage>& message) {
                on_final_snapshot_message(message);
            });
    }
    handlers->set_default_handler(
        [this](std::shared_ptr<ServerMessage>& message) { on_unhandled_message(message); });
    // Input that does not parse keeps the parser's default handler, which drops it.
    auto parser = std::make_shared<BroadcastMessageParser>(ServerMessages::STREAMING);
    demux = std::make_shared<Demux>(std::move(parser), std::move(handlers));
}

OutOfBandSnapshotChannel::~OutOfBandSnapshotChannel() {
    ZARN_DEBUG(zarn::DEB_TRACE, "~OutOfBandSnapshotChannel()");
    stop();
    // close_sockets has normally done this on the component thread; this covers a channel whose
    // thread never got that far. That thread has ended, so the socket is ours now.
    RecoveryChannel::close_data_socket(data_socket, monitor, monitor_thread, status_callback);
}

uint64_t OutOfBandSnapshotChannel::get_notify_socket() {
    return notify_queue.get_notify_socket();
}

bool OutOfBandSnapshotChannel::drain(std::deque<std::unique_ptr<QueuedMessage>>& out) {
    return notify_queue.drain(out);
}

void OutOfBandSnapshotChannel::create_sockets() {
    if (!notify_queue.open(timer_manager)) {
        ZARN_PANIC("Unable to create out of band snapshot notify queue");
    }
    data_socket = get_factories().socket_factory->createShared(ZMQ_XSUB);
    socket_settings.apply(data_socket);
    add_socket(get_name() + "OutOfBandSnapshotSocket", data_socket,
               [this](zmq::multipart_t& message) { demux->process(message); });
    RecoveryChannel::start_monitor(get_factories(), data_socket, status_callback, monitor,
                                   monitor_thread);
}

void OutOfBandSnapshotChannel::close_sockets() {
    RecoveryChannel::close_data_socket(data_socket, monitor, monitor_thread, status_callback);
}

Error OutOfBandSnapshotChannel::handle_request(zmq::multipart_t& request,
                                               zmq::multipart_t& /*reply*/) {
    if (!data_socket) {
        return Error(Error::OPERATION_FAILED, "OutOfBandSnapshotChannel has no data socket");
    }
    return RecoveryChannel::handle_data_request(snapshot_texts(), boost::uuids::to_string(get_id()),
                                                *data_socket, status_callback, request);
}

void OutOfBandSnapshotChannel::on_snapshot_update(const std::shared_ptr<SnapshotUpdate>& update) {
    if (!update) {
        return;
    }
    const std::string& topic = update->get_topic();
    if (topic.size() <= kOneTimeTopicLength) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR,
                 "Snapshot update with topic "
                     << token_prefix(topic)
                     << " contained subscribed topic with too few characters: expected at least "
                     << kOneTimeTopicLength << ", actual: " << topic.size());
        return;
    }
    current_topic.assign(topic, 0, kOneTimeTopicLength);

    // The character after the one-time topic separates it from the subscribed topic; its value
    // is not checked.
    auto record = std::make_unique<QueuedMessage>();
    record->set_topic(topic.data() + kOneTimeTopicLength + 1,
                      topic.size() - kOneTimeTopicLength - 1);
    record->timestamp = 0;
    record->receive_time = 0;
    if (!record->set_message(update->get_message_binary(), allocator)) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Failed to parse data as MD_Message");
        return;
    }
    if (!record->set_topic_fields(update->get_version())) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Could not assign topic fields");
        return;
    }
    // Only queued records are counted, so the final message reports what the application got.
    int32_t& count = message_counts[current_topic];
    if (count < std::numeric_limits<int32_t>::max()) {
        ++count;
    }
    notify_queue.push(record);
}

void OutOfBandSnapshotChannel::on_final_snapshot_message(
    const std::shared_ptr<FinalSnapshotMessage>& message) {
    if (!message) {
        return;
    }
    const auto it = message_counts.find(message->get_one_time_topic());
    if (it != message_counts.end()) {
        message->set_actual_message_count(it->second);
        message_counts.erase(it);
    }
    if (message_callback) {
        message_callback(message);
    }
}

void OutOfBandSnapshotChannel::on_unhandled_message(const std::shared_ptr<ServerMessage>& message) {
    ZARN_LOG(zarn::ZARN_LOG_ERROR,
             "Message with unhandled type sent to out of band snapshot channel: "
                 << (message ? printable(*message) : std::string("{ }")));
}

}  // namespace Norvane::Quessel
