#pragma once

#include "protocol/TopicPermissionResponse.h"

namespace Norvane::Quessel {

// The server's answer to a time-recovery request.
class RecoveryPermissionResponse final : public TopicPermissionResponse {
public:
    RecoveryPermissionResponse();
    ~RecoveryPermissionResponse() override;
};

}  // namespace Norvane::Quessel
