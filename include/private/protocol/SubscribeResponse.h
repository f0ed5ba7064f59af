#pragma once

#include "protocol/OneTimeTopicResponse.h"

namespace Norvane::Quessel {

// The server's confirmation that a subscription is active.
class SubscribeResponse final : public OneTimeTopicResponse {
public:
    SubscribeResponse();
    ~SubscribeResponse() override;
};

}  // namespace Norvane::Quessel
