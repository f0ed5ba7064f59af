#pragma once

#include "protocol/TopicPermissionResponse.h"

namespace Norvane::Quessel {

// The server's answer to an out-of-band snapshot request.
class SnapshotPermissionResponse final : public TopicPermissionResponse {
public:
    SnapshotPermissionResponse();
    ~SnapshotPermissionResponse() override;
};

}  // namespace Norvane::Quessel
