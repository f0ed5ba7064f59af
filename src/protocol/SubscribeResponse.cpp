/*
 * Ties the SUBSCRIBE_RESPONSE type to OneTimeTopicResponse, which reads both topics.
 */
#include "protocol/SubscribeResponse.h"

namespace Norvane::Quessel {

SubscribeResponse::SubscribeResponse() : OneTimeTopicResponse(ServerMessages::SUBSCRIBE_RESPONSE) {}

SubscribeResponse::~SubscribeResponse() = default;

}  // namespace Norvane::Quessel
