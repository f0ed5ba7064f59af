/*
 * Ties the RECOVERY_RESPONSE type to RequestTopicResponse, which reads the frames.
 */
#include "protocol/RecoveryResponse.h"

namespace Norvane::Quessel {

RecoveryResponse::RecoveryResponse() : RequestTopicResponse(ServerMessages::RECOVERY_RESPONSE) {}

RecoveryResponse::~RecoveryResponse() = default;

}  // namespace Norvane::Quessel
