/*
 * Defines the RequestIdResponse whose type is fixed to LOGIN_RESPONSE.
 */
#include "protocol/LoginResponse.h"

namespace Norvane::Quessel {

LoginResponse::LoginResponse() : RequestIdResponse(ServerMessages::LOGIN_RESPONSE) {}

LoginResponse::~LoginResponse() = default;

}  // namespace Norvane::Quessel
