/*
 * Decodes a streaming message that ties a topic to a request id and a one-time topic. The caller
 * chooses the type, while the source is fixed as STREAMING.
 */
#include "protocol/FinalSnapshotMessage.h"

#include <boost/uuid/uuid_io.hpp>

#include "zarn/zarn_text.h"

namespace Norvane::Quessel {

FinalSnapshotMessage::FinalSnapshotMessage(uint8_t type)
    : MessageWithTopic(ServerMessages::STREAMING, type) {}

// Fills the fields directly, without a parse; the topic is not among the arguments.
FinalSnapshotMessage::FinalSnapshotMessage(uint8_t type, const boost::uuids::uuid& request_id,
                                           const std::string& one_time_topic)
    : MessageWithTopic(ServerMessages::STREAMING, type),
      request_id_(request_id),
      one_time_topic_(one_time_topic) {}

FinalSnapshotMessage::~FinalSnapshotMessage() = default;

bool FinalSnapshotMessage::parse(const ServerMessages::Header& header,
                                 zmq::multipart_t& multipart) {
    // The base reads the topic from frame 0 before the id and the one-time topic are taken from
    // frames 2 and 3.
    return MessageWithTopic::parse(header, multipart) &&
           ServerMessages::read_uuid_frame(multipart, 2, request_id_) &&
           ServerMessages::read_string_frame(multipart, 3, one_time_topic_);
}

std::string FinalSnapshotMessage::to_string() const {
    // The locally counted records are compared by the engine, not printed.
    return MessageWithTopic::to_string() + " request id [" + boost::uuids::to_string(request_id_) +
           "]" + " one time topic [" + zarn::printable(one_time_topic_) + "]";
}

}  // namespace Norvane::Quessel
