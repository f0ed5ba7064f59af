/*
 * Ties the SNAPSHOT_PERMISSION_RESPONSE type to TopicPermissionResponse, where the frames are read
 * and printed.
 */
#include "protocol/SnapshotPermissionResponse.h"

namespace Norvane::Quessel {

SnapshotPermissionResponse::SnapshotPermissionResponse()
    : TopicPermissionResponse(ServerMessages::SNAPSHOT_PERMISSION_RESPONSE) {}

SnapshotPermissionResponse::~SnapshotPermissionResponse() = default;

}  // namespace Norvane::Quessel
