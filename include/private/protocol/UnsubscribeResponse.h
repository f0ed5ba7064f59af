#pragma once

#include "protocol/OneTimeTopicResponse.h"

namespace Norvane::Quessel {

// The server's confirmation that a subscription has ended.
class UnsubscribeResponse final : public OneTimeTopicResponse {
public:
    UnsubscribeResponse();
    ~UnsubscribeResponse() override;
};

}  // namespace Norvane::Quessel
