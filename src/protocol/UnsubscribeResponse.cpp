/*
 * Ties the UNSUBSCRIBE_RESPONSE type to OneTimeTopicResponse, which reads both topics.
 */
#include "protocol/UnsubscribeResponse.h"

namespace Norvane::Quessel {

UnsubscribeResponse::UnsubscribeResponse()
    : OneTimeTopicResponse(ServerMessages::UNSUBSCRIBE_RESPONSE) {}

UnsubscribeResponse::~UnsubscribeResponse() = default;

}  // namespace Norvane::Quessel
