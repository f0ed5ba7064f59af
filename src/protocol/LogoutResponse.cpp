/*
 * Defines the RequestIdResponse whose type is fixed to LOGOUT_RESPONSE.
 */
#include "protocol/LogoutResponse.h"

namespace Norvane::Quessel {

LogoutResponse::LogoutResponse() : RequestIdResponse(ServerMessages::LOGOUT_RESPONSE) {}

LogoutResponse::~LogoutResponse() = default;

}  // namespace Norvane::Quessel
