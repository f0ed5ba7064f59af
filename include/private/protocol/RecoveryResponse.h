#pragma once

#include "protocol/RequestTopicResponse.h"

namespace Norvane::Quessel {

// The server's final answer to a time-recovery request.
class RecoveryResponse final : public RequestTopicResponse {
public:
    RecoveryResponse();
    ~RecoveryResponse() override;
};

}  // namespace Norvane::Quessel
