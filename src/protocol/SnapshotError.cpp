/*
 * Carries the error text of a snapshot, either read from a server message or given to the
 * constructor by local code.
 */
#include "protocol/SnapshotError.h"

#include "zarn/zarn_text.h"

namespace Norvane::Quessel {

SnapshotError::SnapshotError() : FinalSnapshotMessage(ServerMessages::SNAPSHOT_ERROR) {}

SnapshotError::SnapshotError(const boost::uuids::uuid& request_id,
                             const std::string& one_time_topic, const std::string& error_message)
    : FinalSnapshotMessage(ServerMessages::SNAPSHOT_ERROR, request_id, one_time_topic),
      error_message_(error_message) {}

SnapshotError::~SnapshotError() = default;

bool SnapshotError::parse(const ServerMessages::Header& header, zmq::multipart_t& multipart) {
    // An empty frame 4 is accepted and gives an empty error text; only a missing frame fails the
    // parse.
    return FinalSnapshotMessage::parse(header, multipart) &&
           ServerMessages::read_string_frame(multipart, 4, error_message_);
}

std::string SnapshotError::to_string() const {
    return FinalSnapshotMessage::to_string() + " error message [" +
           zarn::printable(error_message_) + "]";
}

}  // namespace Norvane::Quessel
