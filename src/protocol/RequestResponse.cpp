/*
 * Ties the REQUEST_RESPONSE type to RequestIdResponse, which reads the frames.
 */
#include "protocol/RequestResponse.h"

namespace Norvane::Quessel {

RequestResponse::RequestResponse() : RequestIdResponse(ServerMessages::REQUEST_RESPONSE) {}

RequestResponse::~RequestResponse() = default;

}  // namespace Norvane::Quessel
