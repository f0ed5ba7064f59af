#pragma once

#include "protocol/RequestTopicResponse.h"

namespace Norvane::Quessel {

// The server's final answer to an out-of-band snapshot request.
class SnapshotResponse final : public RequestTopicResponse {
public:
    SnapshotResponse();
    ~SnapshotResponse() override;
};

}  // namespace Norvane::Quessel
