#pragma once

#include "protocol/RequestIdResponse.h"

namespace Norvane::Quessel {

// The server's answer to a logout request.
class LogoutResponse final : public RequestIdResponse {
public:
    LogoutResponse();
    ~LogoutResponse() override;
};

}  // namespace Norvane::Quessel
