/*
 * Ties the SNAPSHOT_RESPONSE type to RequestTopicResponse, which reads the frames.
 */
#include "protocol/SnapshotResponse.h"

namespace Norvane::Quessel {

SnapshotResponse::SnapshotResponse() : RequestTopicResponse(ServerMessages::SNAPSHOT_RESPONSE) {}

SnapshotResponse::~SnapshotResponse() = default;

}  // namespace Norvane::Quessel
