/*
 * Adds a message count to what FinalSnapshotMessage reads and prints.
 */
#include "protocol/SnapshotComplete.h"

namespace Norvane::Quessel {

SnapshotComplete::SnapshotComplete() : FinalSnapshotMessage(ServerMessages::SNAPSHOT_COMPLETE) {}

SnapshotComplete::~SnapshotComplete() = default;

bool SnapshotComplete::parse(const ServerMessages::Header& header, zmq::multipart_t& multipart) {
    // The count is a little-endian 32-bit number in frame 4: bytes 05 00 00 00 give 5. A shorter
    // frame fails the parse.
    return FinalSnapshotMessage::parse(header, multipart) &&
           ServerMessages::read_uint32_frame(multipart, 4, message_count_);
}

std::string SnapshotComplete::to_string() const {
    return FinalSnapshotMessage::to_string() + " message count [" + std::to_string(message_count_) +
           "]";
}

}  // namespace Norvane::Quessel
