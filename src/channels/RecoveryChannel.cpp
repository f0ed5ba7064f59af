/*
 * Receives recovery records and the message that ends them from one data socket.
 * on_recovery_message checks the frames, decodes the second one into the header member and
 * branches on its type. An update is turned into a QueuedMessage and queued, while a completion is
 * parsed with that same header, given its count and delivered. Both handlers index frames without
 * testing the size again, so they depend on the checks made before the branch.
 */
#include "channels/RecoveryChannel.h"

#include <memory>

#include "datapath/QueuedMessage.h"
#include "protocol/OneTimeTopic.h"
#include "protocol/RecoveryComplete.h"
#include "protocol/ServerMessages.h"
#include "zarn/zarn_Log.h"

namespace Norvane::Quessel {

namespace {

// Covers the three indexes below: a message of 2 frames is refused, one of 4 passes and its last
// frame is not looked at by the update path.
constexpr size_t kMinimumFrames = 3;
constexpr size_t kTopicFrame = 0;
constexpr size_t kHeaderFrame = 1;
constexpr size_t kRecordFrame = 2;

}  // namespace

RecoveryChannel::RecoveryChannel(const ChannelOptions& options)
    : DataChannel("RecoveryChannel",
                  Texts{"RecoveryChannel", "recovery channel", "Recovery channel"}, options) {}

RecoveryChannel::~RecoveryChannel() {
    ZARN_DEBUG(zarn::DEB_TRACE, "~RecoveryChannel()");
    // The socket's handler captures this, so the channel must stop before any part of the object
    // is destroyed.
    stop();
}

void RecoveryChannel::create_sockets() {
    open_data_socket(
        "RecoverySocket", [this](zmq::multipart_t& message) { on_recovery_message(message); },
        "Unable to create recovery notify queue");
}

void RecoveryChannel::on_recovery_message(zmq::multipart_t& message) {
    if (message.size() < kMinimumFrames) {
        // The topic frame starts with a one-time topic, an access token.
        ZARN_LOG(zarn::ZARN_LOG_ERROR,
                 "Received message with too few frames: " << describe_frames(message, kTopicFrame));
        return;
    }
    // An empty frame has no type to branch on, so it is refused before decoding.
    if (message[kHeaderFrame].empty()) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Received message with bad metadata");
        return;
    }
    // A header shorter than the full nine bytes is accepted with timestamp 0.
    ServerMessages::decode_header(message[kHeaderFrame], header);
    switch (header.type) {
        case ServerMessages::RECOVERY_UPDATE:
            on_recovery_update(message);
            break;
        case ServerMessages::RECOVERY_COMPLETE:
            on_recovery_complete(message);
            break;
        default:
            // Types this channel does not know are dropped without a word.
            break;
    }
}

void RecoveryChannel::on_recovery_update(zmq::multipart_t& message) {
    const zmq::message_t& topic = message[kTopicFrame];
    auto record = std::make_unique<QueuedMessage>();
    // Pointer and length go together because a ZeroMQ frame has no terminating zero.
    if (!take_record_topic("Recovery message", static_cast<const char*>(topic.data()), topic.size(),
                           *record)) {
        return;
    }
    record->timestamp = 0;
    record->receive_time = 0;
    if (!record->set_message(message[kRecordFrame], record_allocator())) {
        // Not counted: the end-of-recovery report must not claim a record that never reached
        // the application.
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Failed to parse data as MD_Message");
        return;
    }
    queue_record(record);
}

void RecoveryChannel::on_recovery_complete(zmq::multipart_t& message) {
    auto complete = std::make_shared<RecoveryComplete>();
    // Uses the header that on_recovery_message has just decoded from this same message, so the
    // method must not be called on its own.
    if (!complete->parse(header, message)) {
        ZARN_DEBUG(zarn::DEB_TRACE,
                   "Bad message from server: " << describe_frames(message, kTopicFrame));
        return;
    }
    int32_t count = 0;
    // When there is no count the report keeps its own value and is still delivered.
    if (take_count(complete->get_topic(), count)) {
        complete->set_actual_message_count(static_cast<uint32_t>(count));
    }
    deliver(complete);
}

}  // namespace Norvane::Quessel
