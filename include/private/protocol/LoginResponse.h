#pragma once

#include "protocol/RequestIdResponse.h"

namespace Norvane::Quessel {

// The server's answer to a login request.
class LoginResponse final : public RequestIdResponse {
public:
    LoginResponse();
    ~LoginResponse() override;
};

}  // namespace Norvane::Quessel
