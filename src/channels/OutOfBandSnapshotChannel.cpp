/*
 * Turns the multipart messages of one data socket into queued records and final notices. The
 * constructor builds the demultiplexer, create_sockets feeds the socket's messages into it, and
 * the type of a parsed message picks its handler. An update becomes a QueuedMessage; a final
 * message is given its count and delivered; other types are only logged. The handlers capture
 * this, so the channel must be stopped before the object goes away.
 */
#include "channels/OutOfBandSnapshotChannel.h"

#include <utility>

#include "datapath/QueuedMessage.h"
#include "protocol/BroadcastMessageHandlerMap.h"
#include "protocol/BroadcastMessageParser.h"
#include "protocol/OneTimeTopic.h"
#include "zarn/zarn_Log.h"

namespace Norvane::Quessel {

OutOfBandSnapshotChannel::OutOfBandSnapshotChannel(const ChannelOptions& options)
    : DataChannel("OutOfBandSnapshotChannel",
                  Texts{"OutOfBandSnapshotChannel", "out of band snapshot channel",
                        "Out of band snapshot channel"},
                  options) {
    auto handlers = std::make_shared<BroadcastMessageHandlerMap<ServerMessages::StreamingType>>();
    handlers->add_handler<SnapshotUpdate>(
        ServerMessages::SNAPSHOT_UPDATE,
        [this](const std::shared_ptr<SnapshotUpdate>& update) { on_snapshot_update(update); });
    // Both types arrive as a FinalSnapshotMessage, so an error takes the same path as a
    // completion: it too is given its count and delivered.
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
    // The handlers call into this object, so the channel has to stop while the object is still
    // whole; in a base class destructor it would be too late.
    stop();
}

void OutOfBandSnapshotChannel::create_sockets() {
    open_data_socket(
        "OutOfBandSnapshotSocket", [this](zmq::multipart_t& message) { demux->process(message); },
        "Unable to create out of band snapshot notify queue");
}

void OutOfBandSnapshotChannel::on_snapshot_update(const std::shared_ptr<SnapshotUpdate>& update) {
    if (!update) {
        return;
    }
    const std::string& topic = update->get_topic();
    auto record = std::make_unique<QueuedMessage>();
    // A refused topic drops the update here, before its payload is parsed.
    if (!take_record_topic("Snapshot update", topic.data(), topic.size(), *record)) {
        return;
    }
    record->timestamp = 0;
    record->receive_time = 0;
    if (!record->set_message(update->get_message_binary(), record_allocator())) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Failed to parse data as MD_Message");
        return;
    }
    // A failure here discards the record although its payload was parsed: queue_record gets only
    // records that passed the topic, payload and field steps.
    if (!record->set_topic_fields(update->get_version())) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Could not assign topic fields");
        return;
    }
    queue_record(record);
}

void OutOfBandSnapshotChannel::on_final_snapshot_message(
    const std::shared_ptr<FinalSnapshotMessage>& message) {
    if (!message) {
        return;
    }
    int32_t count = 0;
    // Without a count the message keeps the value it came with, and it is delivered all the same.
    if (take_count(message->get_one_time_topic(), count)) {
        message->set_actual_message_count(count);
    }
    deliver(message);
}

void OutOfBandSnapshotChannel::on_unhandled_message(const std::shared_ptr<ServerMessage>& message) {
    // "{" + the message's text + " }", its one-time topics cut: they are access tokens.
    ZARN_LOG(
        zarn::ZARN_LOG_ERROR,
        "Message with unhandled type sent to out of band snapshot channel: "
            << (message ? redact_tokens("{" + message->to_string() + " }") : std::string("{ }")));
}

}  // namespace Norvane::Quessel
