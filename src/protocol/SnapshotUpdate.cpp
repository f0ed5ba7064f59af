#include "protocol/SnapshotUpdate.h"

#include <boost/uuid/uuid_io.hpp>

#include "zarn/zarn_Log.h"
#include "zarn/zarn_text.h"

namespace Norvane::Quessel {

namespace {
constexpr size_t PAYLOAD_FRAME = 4;
}  // namespace

SnapshotUpdate::SnapshotUpdate()
    : MessageWithTopic(ServerMessages::STREAMING, ServerMessages::SNAPSHOT_UPDATE) {}

SnapshotUpdate::~SnapshotUpdate() = default;

bool SnapshotUpdate::parse(const ServerMessages::Header& header, zmq::multipart_t& multipart) {
    if (!MessageWithTopic::parse(header, multipart) ||
        !ServerMessages::read_uuid_frame(multipart, 2, request_id_) ||
        !ServerMessages::read_string_frame(multipart, 3, subject_) ||
        !ServerMessages::check_frame_index(multipart, PAYLOAD_FRAME)) {
        return false;
    }
    // Snapshots can be large: take the payload over instead of copying it. Parsing must not
    // throw, so a refused move is reported like any other unreadable field.
    try {
        message_binary_.move(multipart[PAYLOAD_FRAME]);
    } catch (const zmq::error_t& e) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Failed to take over frame "
                                           << PAYLOAD_FRAME << " of snapshot update: " << e.what());
        return false;
    }
    return true;
}

std::string SnapshotUpdate::to_string() const {
    return MessageWithTopic::to_string() + " request id [" + boost::uuids::to_string(request_id_) +
           "]" + " subject [" + zarn::printable(subject_) + "]" + " message binary [" +
           message_binary_.str() + "]";
}

}  // namespace Norvane::Quessel
