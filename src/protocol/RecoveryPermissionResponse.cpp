/*
 * Ties the RECOVERY_PERMISSION_RESPONSE type to TopicPermissionResponse, where the frames are read
 * and printed.
 */
#include "protocol/RecoveryPermissionResponse.h"

namespace Norvane::Quessel {

RecoveryPermissionResponse::RecoveryPermissionResponse()
    : TopicPermissionResponse(ServerMessages::RECOVERY_PERMISSION_RESPONSE) {}

RecoveryPermissionResponse::~RecoveryPermissionResponse() = default;

}  // namespace Norvane::Quessel
