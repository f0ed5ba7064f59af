#pragma once

#include "protocol/RequestIdResponse.h"

namespace Norvane::Quessel {

// The server's answer to a request without a dedicated response.
class RequestResponse final : public RequestIdResponse {
public:
    RequestResponse();
    ~RequestResponse() override;
};

}  // namespace Norvane::Quessel
